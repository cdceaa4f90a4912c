/*
 * Ties XPCOM objects to callback sources: a table from source to object is filled by addCallback,
 * and one registered function looks up an event's source there and passes the event to handle()
 * for the objects found. The table is shared between the threads that add, remove and deliver, so
 * it is touched only under _mutex. That lock is released before registering, unregistering or
 * handling, so those calls may come back into this class.
 */
#include "Bridge.h"

#include <kivo/display/mozilla/xpcom/CallbackHolder>

namespace kivo
{
namespace xpcom
{

using kivo::database::CallbackEvent;
using kivo::database::CallbackSource;

CallbackHolder::CallbackHolder(CallbackSource* source) : kivo::database::Listener(nullptr, nullptr), _source(source) {}

// The Listener base detaches every callback from its sources.
CallbackHolder::~CallbackHolder() = default;

void CallbackHolder::addCallback(nsISupports* object, CallbackSource* source)
{
    if (!object || !source)
    {
        kivoLog::log(ERROR) << "CallbackHolder::addCallback : null argument" << endl;
        return;
    }
    KIVO_LOG_AT(DEBUG, "src/display/mozilla/xpcom/CallbackHolder.cpp")
        << "CallbackHolder::addCallback : addCallback" << endl;
    kivo::database::Callback* callback = registerCallback(&CallbackHolder::callbackFunction);
    {
        // The entry goes in before the source is registered, so an event that arrives right after
        // registration already finds its object.
        std::lock_guard<std::mutex> hold(_mutex);
        _entries.emplace(source, Entry{ComPtr<nsISupports>(object), callback, source});
    }
    registerCbInput(callback, source, nullptr);
}

void CallbackHolder::removeCallback(nsISupports* object)
{
    KIVO_LOG_AT(DEBUG, "src/display/mozilla/xpcom/CallbackHolder.cpp")
        << "CallbackHolder::removeCallback : removeCallback" << endl;
    // Entries are moved out so that their object references drop at the end of the method, outside
    // the lock; a destructor run by the last release may then call back in here.
    std::vector<Entry> removed;
    {
        std::lock_guard<std::mutex> hold(_mutex);
        for (auto it = _entries.begin(); it != _entries.end();)
        {
            if (it->second.object.get() == object)
            {
                removed.push_back(std::move(it->second));
                it = _entries.erase(it);
            }
            else
                ++it;
        }
    }
    for (Entry& entry : removed)
    {
        bool stillUsed;
        {
            // Asked again for each removed entry. With one object entered for sources A and B and
            // another for A, removing the first detaches B and keeps A.
            std::lock_guard<std::mutex> hold(_mutex);
            stillUsed = _entries.count(entry.source) != 0;
        }
        // The one callback serves every source: a source leaves it only
        // when no entry needs it any more.
        if (!stillUsed)
            unregisterCbInput(entry.callback, entry.source);
    }
}

void CallbackHolder::callbackFunction(kivo::database::Listener* listener, CallbackEvent* event, void*)
{
    auto* self = static_cast<CallbackHolder*>(listener);
    CallbackSource* source = event ? event->getCallbackSource() : nullptr;
    // Holds references of its own, so an object that another thread removes meanwhile stays alive
    // until its handle() call is over.
    std::vector<ComPtr<nsISupports>> objects;
    {
        std::lock_guard<std::mutex> hold(self->_mutex);
        // A null event gives a null source. addCallback refuses null sources, so the lookup finds
        // nothing and ends in the error below.
        auto range = self->_entries.equal_range(source);
        for (auto it = range.first; it != range.second; ++it)
            objects.push_back(it->second.object);
    }
    if (objects.empty())
    {
        kivoLog::log(ERROR) << "CallbackHolder::callbackFunction : Unknown callback source" << endl;
        return;
    }
    for (const auto& object : objects)
        self->handle(object.get(), event);
}

void CallbackHolder::handle(nsISupports*, CallbackEvent*) {}

} // namespace xpcom
} // namespace kivo
