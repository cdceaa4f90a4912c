#include <kivo/database/CallbackThread>
#include <kivo/database/Lockable>

namespace kivo {
namespace database {

CallbackThread::CallbackThread() : _stopping(false), _worker([this] { run(); }) {}

CallbackThread::~CallbackThread()
{
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        _stopping = true;
    }
    _condition.notify_all();
    if (_worker.joinable())
    {
        if (_worker.get_id() == std::this_thread::get_id())
            _worker.detach(); // a callback dropped the thread it runs on
        else
            _worker.join();
    }
    _queue.clear();
}

bool CallbackThread::scheduleCallback(CallbackEvent* event)
{
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        _queue.emplace_back(event);
    }
    _condition.notify_one();
    return true;
}

void CallbackThread::run()
{
    for (;;)
    {
        {
            std::unique_lock<std::mutex> guard(_queueLock);
            _condition.wait(guard, [this] { return _stopping || !_queue.empty(); });
            if (_stopping)
                return;
        }
        // The queue lock is never held while waiting for the database
        // monitor or delivering: a thread that holds the monitor may be
        // queueing an event at this moment.
        // Whoever destroys this thread may hold the monitor itself: wait
        // for it in slices and give up once told to stop.
        while (!Database::tryLockFor(std::chrono::milliseconds(10)))
        {
            std::lock_guard<std::mutex> guard(_queueLock);
            if (_stopping)
                return;
        }
        while (hasEventToProcess())
            processOneEvent();
        Database::unlock();
        _condition.notify_all();
    }
}

bool CallbackThread::hasEventToProcess()
{
    std::lock_guard<std::mutex> guard(_queueLock);
    return !_stopping && !_queue.empty();
}

bool CallbackThread::processOneEvent()
{
    boost::intrusive_ptr<CallbackEvent> event;
    {
        std::lock_guard<std::mutex> guard(_queueLock);
        if (_queue.empty())
            return true;
        event = std::move(_queue.front());
        _queue.pop_front();
    }
    if (Callback* callback = event->getCallback())
        callback->trigger(event.get());
    return true;
}

CallbackThread* CallbackThread::getDefaultCallbackThread()
{
    // Never destroyed, like the monitor its worker takes.
    static CallbackThread* defaultThread = new CallbackThread;
    return defaultThread;
}

} // namespace database
} // namespace kivo
