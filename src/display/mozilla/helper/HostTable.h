// The host's functions as the helper keeps them (NP_Initialize copies the
// table), and the calls the helper makes through it.
#ifndef KIVO_HELPER_HOSTTABLE_H
#define KIVO_HELPER_HOSTTABLE_H

#include <kivo/platform/npapi.h>

namespace kivo
{
namespace helper
{

/// The copy of the host's table; entries the host did not give are null.
const NPNetscapeFuncs& host();

} // namespace helper
} // namespace kivo

#endif
