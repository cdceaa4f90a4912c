#include <kivo/database/core/Database>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kivo
{
namespace database
{

namespace
{

/// A re-entrant monitor. Entering a free monitor and leaving it are one
/// atomic operation each on the owner word; only a thread that finds it held
/// goes to the condition, so that it can wait for the monitor to be free and
/// for a reason to give up at the same time: the delivery thread sleeps in the
/// kernel until one or the other happens.
class Monitor
{
public:
    void lock()
    {
        const std::thread::id me = std::this_thread::get_id();
        if (enterAgain(me) || take(me))
            return;
        std::unique_lock<std::mutex> guard(_mutex);
        Waiting waiting(_waiters);
        _freed.wait(guard, [&] { return take(me); });
    }

    void unlock()
    {
        if (_owner.load(std::memory_order_relaxed) != std::this_thread::get_id())
            return; // not held by this thread: nothing to leave
        if (--_depth != 0)
            return;
        _owner.store(std::thread::id());
        // A waiter counts itself before it tries the owner word, and this
        // reads the count after freeing it: either the waiter sees the
        // monitor free, or this sees the waiter and wakes it. The empty
        // critical section orders the notice after its wait has begun.
        if (_waiters.load() != 0)
        {
            {
                std::lock_guard<std::mutex> guard(_mutex);
            }
            _freed.notify_all();
        }
    }

    bool lockFor(std::chrono::milliseconds timeout)
    {
        const std::thread::id me = std::this_thread::get_id();
        if (enterAgain(me) || take(me))
            return true;
        std::unique_lock<std::mutex> guard(_mutex);
        Waiting waiting(_waiters);
        return _freed.wait_for(guard, timeout, [&] { return take(me); });
    }

    bool lockUnless(const std::function<bool()>& giveUp)
    {
        const std::thread::id me = std::this_thread::get_id();
        if (enterAgain(me) || take(me))
            return true;
        std::unique_lock<std::mutex> guard(_mutex);
        Waiting waiting(_waiters);
        for (;;)
        {
            if (take(me))
                return true;
            if (giveUp())
                return false;
            _freed.wait(guard);
        }
    }

    void wake()
    {
        // Taking the lock orders this call after any waiter's test of its
        // reason to give up, so the notice cannot fall between its test and
        // its wait.
        {
            std::lock_guard<std::mutex> guard(_mutex);
        }
        _freed.notify_all();
    }

private:
    /// Counts a thread as waiting for as long as it may sleep on the condition.
    class Waiting
    {
    public:
        explicit Waiting(std::atomic<unsigned>& count) : _count(count) { ++_count; }
        ~Waiting() { --_count; }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        std::atomic<unsigned>& _count;
    };

    /// Only this thread ever writes its own id to the owner word, so a
    /// relaxed read that finds it there is sure the monitor is its own.
    bool enterAgain(std::thread::id me)
    {
        if (_owner.load(std::memory_order_relaxed) != me)
            return false;
        ++_depth;
        return true;
    }

    bool take(std::thread::id me)
    {
        std::thread::id none;
        if (!_owner.compare_exchange_strong(none, me))
            return false;
        _depth = 1;
        return true;
    }

    std::atomic<std::thread::id> _owner{std::thread::id()};
    unsigned long _depth = 0; // read and written by the owner alone
    std::atomic<unsigned> _waiters{0};
    std::mutex _mutex; // lets a waiter test and sleep without missing a notice
    std::condition_variable _freed;
};

Monitor& databaseMonitor()
{
    // Never destroyed: the frame loop may still take it while the process ends.
    static Monitor* monitor = new Monitor;
    return *monitor;
}

} // namespace

void Database::lock()
{
    databaseMonitor().lock();
}

void Database::unlock()
{
    databaseMonitor().unlock();
}

bool Database::tryLockFor(std::chrono::milliseconds timeout)
{
    return databaseMonitor().lockFor(timeout);
}

bool Database::lockUnless(const std::function<bool()>& giveUp)
{
    return databaseMonitor().lockUnless(giveUp);
}

void Database::wakeWaiters()
{
    databaseMonitor().wake();
}

} // namespace database
} // namespace kivo
