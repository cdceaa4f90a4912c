// What the wrappers share: the exception barrier of every interface
// method, and the factory template's body.
#ifndef KIVO_SRC_XPCOM_BRIDGE_H
#define KIVO_SRC_XPCOM_BRIDGE_H

#include <kivo/basic/Log>
#include <kivo/display/mozilla/xpcom/WrapperFactory>
#include <kivo/platform/nsError>

#include <exception>
#include <new>

namespace kivo
{
namespace xpcom
{

using namespace kivo::platform;

/// A method named by its class and its own name, as the log shows it.
struct MethodName
{
    const char* className;
    const char* method;
};

inline kivoLogStream& operator<<(kivoLogStream& s, const MethodName& name)
{
    return s << name.className << "::" << name.method;
}

/// Runs an interface method's body: nothing may leave through the interface
/// as an exception, so each becomes an error code with its reason logged
/// (a FATAL log line throws, and has logged itself already). where is the
/// method's name, as text or as a MethodName.
template <class Where, class Body> nsresult guarded(const Where& where, Body&& body) noexcept
{
    try
    {
        return body();
    }
    catch (const std::bad_alloc&)
    {
        try
        {
            kivoLog::log(ERROR) << where << " : out of memory" << endl;
        }
        catch (...)
        {
        }
        return NS_ERROR_OUT_OF_MEMORY;
    }
    catch (const std::exception& e)
    {
        try
        {
            kivoLog::log(ERROR) << where << " : " << e.what() << endl;
        }
        catch (...)
        {
        }
        return NS_ERROR_FAILURE;
    }
    catch (...)
    {
        try
        {
            kivoLog::log(ERROR) << where << " : failed with an exception" << endl;
        }
        catch (...)
        {
        }
        return NS_ERROR_FAILURE;
    }
}

template <class Obj, class Wrapper, class Iface>
nsresult WrapperFactory<Obj, Wrapper, Iface>::getWrapper(Obj* object, Iface** result)
{
    return guarded("WrapperFactory::getWrapper",
                   [&]() -> nsresult
                   {
                       if (!result)
                           return NS_ERROR_NULL_POINTER;
                       kivo::database::KIVOScopedLock hold(this);
                       if (!object)
                           return NS_OK;
                       *result = nullptr;
                       auto found = _wrappers.find(object);
                       if (found != _wrappers.end())
                       {
                           // The reference from QueryReferent is the caller's.
                           ComPtr<Iface> alive = queryReferent<Iface>(found->second.get());
                           if (alive)
                           {
                               *result = alive.forget();
                               return NS_OK;
                           }
                           _wrappers.erase(found);
                       }
                       ComPtr<Wrapper> made(Wrapper::create(object));
                       ComPtr<nsIWeakReference> weak = getWeakReference(static_cast<Iface*>(made.get()));
                       if (weak)
                       {
                           _wrappers.emplace(object, std::move(weak));
                           sweepIfGrown();
                       }
                       *result = static_cast<Iface*>(made.forget());
                       return NS_OK;
                   });
}

template <class Obj, class Wrapper, class Iface> std::size_t WrapperFactory<Obj, Wrapper, Iface>::entryCount()
{
    kivo::database::KIVOScopedLock hold(this);
    return _wrappers.size();
}

template <class Obj, class Wrapper, class Iface> void WrapperFactory<Obj, Wrapper, Iface>::sweepIfGrown()
{
    if (_wrappers.size() < 2 * _sizeAfterSweep + 64)
        return;
    for (auto it = _wrappers.begin(); it != _wrappers.end();)
    {
        // Reviving and dropping may release a wrapper for the last time;
        // its destructor does not come back here.
        if (queryReferent<Iface>(it->second.get()))
            ++it;
        else
            it = _wrappers.erase(it);
    }
    _sizeAfterSweep = _wrappers.size();
}

/// getSingleton of the three factories: made once, under the guard, and
/// published with release order so a reader that skips the lock sees it whole.
template <class Factory>
Factory* singletonOf(std::atomic<Factory*>& singleton, kivo::database::Lockable& guard, Factory* (*make)())
{
    Factory* made = singleton.load(std::memory_order_acquire);
    if (made)
        return made;
    kivo::database::KIVOScopedLock hold(guard);
    made = singleton.load(std::memory_order_relaxed);
    if (!made)
    {
        made = make();
        singleton.store(made, std::memory_order_release);
    }
    return made;
}

/// Counts wrappers as they are made, for the identity tests: a new wrapper
/// may reuse the address of a dead one.
struct CreationCounter
{
    std::atomic<unsigned long> count{0};
};

} // namespace xpcom
} // namespace kivo

#endif
