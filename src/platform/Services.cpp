/*
 * Holds the process-wide observer service and UI thread target, read through atomics and replaced
 * together under a mutex. Only the observer service is reference counted here.
 */
#include <kivo/platform/Services>

#include <atomic>
#include <mutex>

namespace kivo
{
namespace platform
{

namespace
{

std::atomic<nsIObserverService*> gObserverService{nullptr};
std::atomic<EventTarget*> gUIThread{nullptr};
std::mutex gInstallMutex;

} // namespace

nsIObserverService* GetObserverService()
{
    return gObserverService.load(std::memory_order_acquire);
}

EventTarget* GetUIThreadTarget()
{
    return gUIThread.load(std::memory_order_acquire);
}

void SetServices(nsIObserverService* observers, EventTarget* uiThread)
{
    std::lock_guard<std::mutex> hold(gInstallMutex);
    // The new reference is taken before the old one is released, so installing the same service
    // again cannot destroy it.
    if (observers)
        observers->AddRef();
    nsIObserverService* old = gObserverService.exchange(observers, std::memory_order_acq_rel);
    gUIThread.store(uiThread, std::memory_order_release);
    if (old)
        old->Release();
}

} // namespace platform
} // namespace kivo
