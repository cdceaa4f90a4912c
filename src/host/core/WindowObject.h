// The page's window object for npruntime plug-ins: a bag of properties that
// plug-ins may set (the helper publishes its script object there) and page
// script may read.
#ifndef KIVO_HOST_CORE_WINDOWOBJECT_H
#define KIVO_HOST_CORE_WINDOWOBJECT_H

#include <kivo/platform/npapi.h>

#include <string>
#include <vector>

namespace kivo
{
namespace host
{

/// A new window object with one reference, made through the host's table so
/// that the host tracks it like any other object.
NPObject* createWindowObject();

/// The names of the properties it holds, in order.
std::vector<std::string> windowObjectNames(NPObject* window);

/// Drops every property (releasing the objects and strings they hold) while
/// the object itself may still be referenced elsewhere.
void clearWindowObject(NPObject* window);

} // namespace host
} // namespace kivo

#endif
