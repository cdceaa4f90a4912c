#include <kivo/database/core/CallbackThread>
#include <kivo/database/core/Database>
#include <kivo/database/core/Lockable>

namespace kivo
{
namespace database
{

CallbackThread::CallbackThread() : _state(std::make_shared<State>()), _worker([state = _state] { work(state); }) {}

CallbackThread::~CallbackThread()
{
    {
        std::lock_guard<std::mutex> guard(_state->queueLock);
        _state->stopping = true;
    }
    _state->condition.notify_all();
    Database::wakeWaiters(); // the worker may be waiting for the monitor
    if (_worker.joinable())
    {
        if (_worker.get_id() == std::this_thread::get_id())
            _worker.detach(); // a callback dropped the thread it runs on
        else
            _worker.join();
    }
    std::deque<boost::intrusive_ptr<CallbackEvent>> dropped;
    {
        std::lock_guard<std::mutex> guard(_state->queueLock);
        dropped.swap(_state->queue);
    }
}

bool CallbackThread::scheduleCallback(CallbackEvent* event)
{
    enqueue(_state, event);
    return true;
}

void CallbackThread::enqueue(const std::shared_ptr<State>& state, CallbackEvent* event)
{
    {
        std::lock_guard<std::mutex> guard(state->queueLock);
        if (state->stopping)
            return;
        state->queue.emplace_back(event);
    }
    state->condition.notify_one();
}

void CallbackThread::run()
{
    work(_state);
}

void CallbackThread::work(const std::shared_ptr<State>& held)
{
    // The worker keeps the state alive for itself; it never touches the
    // CallbackThread object, which a callback may have destroyed.
    std::shared_ptr<State> state = held;
    {
        std::lock_guard<std::mutex> guard(state->queueLock);
        state->worker = std::this_thread::get_id();
    }
    for (;;)
    {
        {
            std::unique_lock<std::mutex> guard(state->queueLock);
            state->condition.wait(guard, [&state] { return state->stopping || !state->queue.empty(); });
            if (state->stopping)
                return;
        }
        // The queue lock is never held while waiting for the database
        // monitor or delivering: a thread that holds the monitor may be
        // queueing an event at this moment. Whoever destroys this thread or
        // cancels the queued events may hold the monitor itself: the wait
        // gives up when told to stop or when nothing is left to deliver, and
        // both of them wake it.
        const bool entered = Database::lockUnless(
            [&state]
            {
                std::lock_guard<std::mutex> guard(state->queueLock);
                return state->stopping || state->queue.empty();
            });
        if (!entered)
            continue; // told to stop, or the queue went: back to its condition
        for (;;)
        {
            boost::intrusive_ptr<CallbackEvent> event;
            {
                std::lock_guard<std::mutex> guard(state->queueLock);
                if (state->stopping || state->queue.empty())
                    break;
                event = std::move(state->queue.front());
                state->queue.pop_front();
                Callback* callback = event->getCallback();
                state->delivering = callback ? callback->getListener() : nullptr;
            }
            if (Callback* callback = event->getCallback())
                callback->trigger(event.get());
            {
                std::lock_guard<std::mutex> guard(state->queueLock);
                state->delivering = nullptr;
            }
            state->condition.notify_all();
        }
        Database::unlock();
        state->condition.notify_all();
    }
}

bool CallbackThread::hasEventToProcess()
{
    std::lock_guard<std::mutex> guard(_state->queueLock);
    return !_state->stopping && !_state->queue.empty();
}

bool CallbackThread::processOneEvent()
{
    boost::intrusive_ptr<CallbackEvent> event;
    {
        std::lock_guard<std::mutex> guard(_state->queueLock);
        if (_state->queue.empty())
            return true;
        event = std::move(_state->queue.front());
        _state->queue.pop_front();
    }
    if (Callback* callback = event->getCallback())
        callback->trigger(event.get());
    return true;
}

void CallbackThread::cancel(const std::shared_ptr<State>& state, const Listener* listener)
{
    if (!state)
        return;
    std::deque<boost::intrusive_ptr<CallbackEvent>> dropped;
    bool emptied = false;
    {
        std::lock_guard<std::mutex> guard(state->queueLock);
        for (auto at = state->queue.begin(); at != state->queue.end();)
        {
            Callback* callback = (*at)->getCallback();
            if (callback && callback->getListener() == listener)
            {
                dropped.push_back(std::move(*at));
                at = state->queue.erase(at);
            }
            else
                ++at;
        }
        emptied = !dropped.empty() && state->queue.empty();
    }
    // A worker waiting for the monitor for these events alone goes back to
    // sleep on its queue. The monitor's waiters are never woken with the
    // queue lock held: they test the queue under the monitor's own lock.
    if (emptied)
        Database::wakeWaiters();
    // Once off the queue, no event of the listener can start; one may be
    // under delivery still. A listener destroyed from its own callback is on
    // the worker itself.
    std::unique_lock<std::mutex> guard(state->queueLock);
    if (state->worker != std::this_thread::get_id())
        state->condition.wait(guard, [&] { return state->delivering != listener; });
    guard.unlock();
}

CallbackThread* CallbackThread::getDefaultCallbackThread()
{
    // Never destroyed, like the monitor its worker takes.
    static CallbackThread* defaultThread = new CallbackThread;
    return defaultThread;
}

} // namespace database
} // namespace kivo
