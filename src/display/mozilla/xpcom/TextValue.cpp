/*
 * Replaces the caller's string with a field's text form, written through a stream that appends to
 * that string.
 */
#include "TextValue.h"

#include <kivo/basic/StringSink>

#include <ostream>

namespace kivo
{
namespace xpcom
{

void writeFieldText(kivo::database::Field* field, std::string& out)
{
    out.clear();
    kivo::basic::StringSinkBuffer buffer(out);
    std::ostream stream(&buffer);
    field->write(stream);
}

} // namespace xpcom
} // namespace kivo
