#include <kivo/database/core/Database>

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

/// A re-entrant monitor built on a condition, so that a thread can wait for
/// it to be free and for a reason to give up at the same time: the delivery
/// thread sleeps in the kernel until one or the other happens.
class Monitor
{
public:
    void lock()
    {
        const std::thread::id me = std::this_thread::get_id();
        std::unique_lock<std::mutex> guard(_mutex);
        if (_depth != 0 && _owner == me)
        {
            ++_depth;
            return;
        }
        _freed.wait(guard, [this] { return _depth == 0; });
        take(me);
    }

    void unlock()
    {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            if (_depth == 0 || _owner != std::this_thread::get_id())
                return; // not held by this thread: nothing to leave
            if (--_depth != 0)
                return;
            _owner = std::thread::id();
        }
        _freed.notify_all();
    }

    bool lockFor(std::chrono::milliseconds timeout)
    {
        const std::thread::id me = std::this_thread::get_id();
        std::unique_lock<std::mutex> guard(_mutex);
        if (_depth != 0 && _owner == me)
        {
            ++_depth;
            return true;
        }
        if (!_freed.wait_for(guard, timeout, [this] { return _depth == 0; }))
            return false;
        take(me);
        return true;
    }

    bool lockUnless(const std::function<bool()>& giveUp)
    {
        const std::thread::id me = std::this_thread::get_id();
        std::unique_lock<std::mutex> guard(_mutex);
        if (_depth != 0 && _owner == me)
        {
            ++_depth;
            return true;
        }
        for (;;)
        {
            if (_depth == 0)
            {
                take(me);
                return true;
            }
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
    void take(std::thread::id me)
    {
        _owner = me;
        _depth = 1;
    }

    std::mutex _mutex; // guards the owner and the depth
    std::condition_variable _freed;
    std::thread::id _owner;
    unsigned long _depth = 0;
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
