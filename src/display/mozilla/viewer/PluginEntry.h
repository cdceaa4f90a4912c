// The host's calls the viewer plug-in makes, through the table copied at
// initialisation.
#ifndef KIVO_VIEWER_PLUGINENTRY_H
#define KIVO_VIEWER_PLUGINENTRY_H

#include <kivo/platform/npapi.h>

namespace kivo
{
namespace viewer
{

/// Null when the host gave no allocator.
void* hostMemAlloc(uint32_t size);
/// NPERR_GENERIC_ERROR when the host gave no such call.
NPError hostGetURL(NPP instance, const char* url, const char* target);

} // namespace viewer
} // namespace kivo

#endif
