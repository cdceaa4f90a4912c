// Page script's side of npruntime objects (a plug-in's scriptable object,
// the page's window object): script reads their properties and calls their
// methods by name, with values converted to and from NPVariants.
#ifndef KIVO_HOST_NPOBJECTBINDING_H
#define KIVO_HOST_NPOBJECTBINDING_H

#include <kivo/platform/npapi.h>

struct duk_hthread;

namespace kivo
{
namespace host
{

class PageScript;

/// Pushes a script object standing for an npruntime object, taking over
/// one reference (null pushes null). Its properties are looked up on the
/// object when read: a method is a function that invokes it, a property its
/// converted value; an object whose class has a default method is itself
/// a function that calls it. Every call goes through the host, so the
/// object of a destroyed instance refuses it; a refusal throws with the
/// reason the plug-in gave, when it gave one.
void pushNPObject(duk_hthread* ctx, PageScript& script, NPObject* object);

/// Makes the properties that the page's window object holds now readable
/// (and writable) on script's global object: window.vos3dhelper.
void bindWindowObject(duk_hthread* ctx, PageScript& script);

} // namespace host
} // namespace kivo

#endif
