// The bodies of NamedWrapper, instantiated by the node and engine wrappers.
#ifndef KIVO_SRC_XPCOM_NAMEDWRAPPER_H
#define KIVO_SRC_XPCOM_NAMEDWRAPPER_H

#include "Bridge.h"

#include <kivo/display/mozilla/xpcom/NamedWrapper>
#include <kivo/display/mozilla/xpcom/nsKIVOField>
#include <kivo/platform/Utf>

namespace kivo
{
namespace xpcom
{

template <class Self, class Obj, class Iface> NamedWrapper<Self, Obj, Iface>::~NamedWrapper()
{
    // Cuts the weak references while the wrapper is being destroyed, so a holder that resolves one
    // later gets nothing instead of a dangling pointer.
    ClearWeakReferences();
}

template <class Self, class Obj, class Iface>
nsresult NamedWrapper<Self, Obj, Iface>::QueryInterface(const nsID& iid, void** result)
{
    return platform::queryWeakReferencing<Iface>(this, iid, result);
}

template <class Self, class Obj, class Iface> uint32_t NamedWrapper<Self, Obj, Iface>::AddRef()
{
    return addRefCount();
}

template <class Self, class Obj, class Iface> uint32_t NamedWrapper<Self, Obj, Iface>::Release()
{
    // The count is kept in a local because no member may be read once the wrapper has deleted
    // itself.
    uint32_t now = releaseCount();
    if (now == 0)
        delete this;
    return now;
}

template <class Self, class Obj, class Iface> nsresult NamedWrapper<Self, Obj, Iface>::GetName(std::u16string* name)
{
    return guarded(MethodName{Self::className, "GetName"},
                   [&]
                   {
                       if (!name)
                           return NS_ERROR_NULL_POINTER;
                       *name = Utf8ToUtf16(_object->getName());
                       return NS_OK;
                   });
}

template <class Self, class Obj, class Iface> nsresult NamedWrapper<Self, Obj, Iface>::SetName(std::u16string_view name)
{
    return guarded(MethodName{Self::className, "SetName"},
                   [&]
                   {
                       _object->setName(Utf16ToUtf8(name));
                       return NS_OK;
                   });
}

// Answers the object's name as GetName does, but converts it with WidenBytes instead of
// Utf8ToUtf16, so the two results need not agree for a name outside ASCII.
template <class Self, class Obj, class Iface> nsresult NamedWrapper<Self, Obj, Iface>::ToString(std::u16string* text)
{
    return guarded(MethodName{Self::className, "ToString"},
                   [&]
                   {
                       if (!text)
                           return NS_ERROR_NULL_POINTER;
                       *text = WidenBytes(_object->getName());
                       return NS_OK;
                   });
}

// Looks the field up by its UTF-8 name and has the field factory supply the wrapper. A null out
// pointer and an unknown name get different error codes, and in both cases nothing is written
// through the out pointer.
template <class Self, class Obj, class Iface>
nsresult NamedWrapper<Self, Obj, Iface>::GetField(std::u16string_view name, nsIKIVOField** field)
{
    return guarded(MethodName{Self::className, "GetField"},
                   [&]
                   {
                       if (!field)
                           return NS_ERROR_NULL_POINTER;
                       // The intrusive pointer holds the field until the factory call has
                       // returned, so the raw pointer passed to it stays valid during that call.
                       boost::intrusive_ptr<kivo::database::Field> found =
                           _object->getField(kivo::database::INPUT_OUTPUT, Utf16ToUtf8(name));
                       if (!found)
                           return NS_ERROR_NOT_AVAILABLE;
                       return FieldFactory::getSingleton()->getField(found.get(), field);
                   });
}

} // namespace xpcom
} // namespace kivo

#endif
