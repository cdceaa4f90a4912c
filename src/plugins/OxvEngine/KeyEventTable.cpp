/*
 * Passes the symbol lookup to the platform layer, keeping no mapping here.
 */
#include "KeyEventTable.h"

#include <kivo/platform/KeyState>

namespace kivo
{
namespace oxv
{

int virtualKeyOfSymbol(int keySymbol)
{
    return kivo::platform::virtualKeyOfKeySymbol(keySymbol);
}

} // namespace oxv
} // namespace kivo
