/*
 * Keeps observer registrations in lists by topic name and calls them in the order they were added.
 * The topic map is shared between threads, and _mutex guards each access to it. A notification
 * copies the topic's list under the lock and calls the observers without it, so an observer may
 * add, remove or notify from inside its callback. The removed flag carries a removal to rounds
 * that already hold a copy. Weak registrations whose observer has died are dropped at the end of
 * the round that finds them.
 */
#include <kivo/platform/ObserverService>
#include <kivo/platform/Report>

#include <atomic>
#include <exception>
#include <new>

namespace kivo
{
namespace platform
{

// One entry of a topic's list, shared between that list and the snapshots of running
// notifications, so it outlives its removal for as long as a round still holds it.
struct ObserverService::Registration
{
    // The observer as given: compared by RemoveObserver, never dereferenced
    // for a weak registration.
    nsIObserver* key = nullptr;
    // Set only when weak is null, so a registration holds its observer in exactly one of the two
    // ways.
    ComPtr<nsIObserver> strong;
    ComPtr<nsIWeakReference> weak;
    std::atomic<bool> removed{false};

    // Null means that the observer of a weak registration is gone. Otherwise the returned pointer
    // keeps the observer alive for the length of the call.
    ComPtr<nsIObserver> observer() const { return strong ? strong : queryReferent<nsIObserver>(weak.get()); }
};

ComPtr<ObserverService> ObserverService::create()
{
    return ComPtr<ObserverService>(new ObserverService());
}

ObserverService::~ObserverService() = default;

nsresult ObserverService::QueryInterface(const nsID& iid, void** result)
{
    if (!result)
        return NS_ERROR_NULL_POINTER;
    if (iid.Equals(nsIObserverService::kIID) || iid.Equals(nsISupports::kIID))
    {
        AddRef();
        *result = static_cast<nsIObserverService*>(this);
        return NS_OK;
    }
    *result = nullptr;
    return NS_ERROR_NO_INTERFACE;
}

uint32_t ObserverService::AddRef()
{
    return _refCount.addRef();
}

uint32_t ObserverService::Release()
{
    // The count is kept in a local because the members are gone by the time it is returned.
    uint32_t now = _refCount.release();
    if (now == 0)
    {
        _refCount.stabilize();
        delete this;
    }
    return now;
}

// Duplicates are not looked for: an observer added twice to a topic is called twice per
// notification and needs two removals.
nsresult ObserverService::AddObserver(nsIObserver* observer, const char* topic, bool ownsWeak)
{
    if (!observer || !topic)
        return NS_ERROR_INVALID_ARG;
    try
    {
        auto registration = std::make_shared<Registration>();
        registration->key = observer;
        if (ownsWeak)
            registration->weak = getWeakReference(observer);
        // An observer that cannot give weak references is held strongly.
        if (!registration->weak)
            registration->strong = observer;
        // The lock is taken only now, so the observer's own code, which getWeakReference may run,
        // is never entered with the mutex held.
        std::lock_guard<std::mutex> hold(_mutex);
        _topics[topic].push_back(std::move(registration));
        return NS_OK;
    }
    catch (const std::bad_alloc&)
    {
        return NS_ERROR_OUT_OF_MEMORY;
    }
}

nsresult ObserverService::RemoveObserver(nsIObserver* observer, const char* topic)
{
    if (!observer || !topic)
        return NS_ERROR_INVALID_ARG;
    std::shared_ptr<Registration> found;
    {
        std::lock_guard<std::mutex> hold(_mutex);
        auto entry = _topics.find(topic);
        if (entry == _topics.end())
            return NS_ERROR_FAILURE;
        auto& list = entry->second;
        for (auto it = list.begin(); it != list.end(); ++it)
        {
            if ((*it)->key == observer)
            {
                // Moving the pointer out leaves the list an empty one to erase, so no observer is
                // destroyed under the lock.
                found = std::move(*it);
                list.erase(it);
                break;
            }
        }
        // An emptied topic leaves the map, so names that are no longer used do not pile up.
        if (list.empty())
            _topics.erase(entry);
    }
    if (!found)
        return NS_ERROR_FAILURE;
    // A round that took its snapshot earlier skips this entry if it has not reached it yet. A call
    // already under way is not waited for.
    found->removed.store(true, std::memory_order_release);
    // The strong reference is dropped here, outside the lock: the observer's
    // destructor may itself talk to the service.
    return NS_OK;
}

nsresult ObserverService::NotifyObservers(nsISupports* subject, const char* topic, const char16_t* data)
{
    if (!topic)
        return NS_ERROR_INVALID_ARG;
    // With A, B and C registered, if A removes C and adds D while it is called, this round still
    // calls B, skips C and leaves D for the next notification.
    std::vector<std::shared_ptr<Registration>> snapshot;
    {
        std::lock_guard<std::mutex> hold(_mutex);
        auto entry = _topics.find(topic);
        if (entry == _topics.end())
            return NS_OK;
        snapshot = entry->second;
    }
    // Observers are revived and called outside the lock: dropping the last
    // reference to one may run a destructor that talks to this service.
    std::vector<std::shared_ptr<Registration>> dead;
    for (const auto& registration : snapshot)
    {
        if (registration->removed.load(std::memory_order_acquire))
            continue;
        ComPtr<nsIObserver> observer = registration->observer();
        if (!observer)
        {
            dead.push_back(registration);
            continue;
        }
        // An exception is reported and goes no further, so one failing observer does not keep the
        // later ones from being called.
        try
        {
            observer->Observe(subject, topic, data);
        }
        catch (const std::exception& e)
        {
            Report("ObserverService::NotifyObservers", std::string("observer of \"") + topic + "\" threw: " + e.what());
        }
        catch (...)
        {
            Report("ObserverService::NotifyObservers", std::string("observer of \"") + topic + "\" threw");
        }
    }
    if (!dead.empty())
    {
        // Weak registrations whose observer has died go as they are met.
        std::lock_guard<std::mutex> hold(_mutex);
        // The topic is looked up again because the map may have changed while the observers ran
        // without the lock.
        auto entry = _topics.find(topic);
        if (entry != _topics.end())
        {
            auto& list = entry->second;
            for (const auto& gone : dead)
            {
                for (auto it = list.begin(); it != list.end(); ++it)
                {
                    // Entries are matched by registration and not by observer address, so a newer
                    // registration at the same address is not taken out by mistake.
                    if (*it == gone)
                    {
                        list.erase(it);
                        break;
                    }
                }
            }
            if (list.empty())
                _topics.erase(entry);
        }
    }
    return NS_OK;
}

// Weak registrations of dead observers still count until a notification on the topic clears them
// out.
std::size_t ObserverService::CountObservers(const char* topic) const
{
    if (!topic)
        return 0;
    std::lock_guard<std::mutex> hold(_mutex);
    auto entry = _topics.find(topic);
    return entry == _topics.end() ? 0 : entry->second.size();
}

} // namespace platform
} // namespace kivo
