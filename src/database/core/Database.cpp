#include <kivo/database/core/Database>
#include <kivo/database/core/Lockable>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace kivo
{
namespace database
{

namespace
{

/// What a thread that finds the monitor held sleeps on: made on the first
/// wait, so that entering and leaving a free monitor never reach it.
struct Sleep
{
    std::mutex mutex; // lets a waiter test and sleep without missing a notice
    std::condition_variable freed;
};

Sleep& sleep()
{
    // Never destroyed: the frame loop may still wait while the process ends.
    static Sleep* instance = new Sleep;
    return *instance;
}

/// A re-entrant monitor. Entering a free monitor and leaving it are one
/// atomic operation each on the owner word (none while the process has one
/// thread); only a thread that finds it held goes to the condition, so that
/// it can wait for the monitor to be free and for a reason to give up at the
/// same time: the delivery thread sleeps in the kernel until one or the other
/// happens. Its state is set up before any code runs and never destroyed, so
/// the frame loop may take it while the process starts or ends.
class Monitor
{
public:
    constexpr Monitor() = default;

    void lock()
    {
        enterOrWait(
            [this](std::condition_variable& freed, std::unique_lock<std::mutex>& guard, std::uint32_t me)
            {
                freed.wait(guard, [&] { return take(me); });
                return true;
            });
    }

    void unlock()
    {
        if (_owner.load(std::memory_order_relaxed) != detail::threadTag())
            return; // not held by this thread: nothing to leave
        if (--_depth != 0)
            return;
        if (detail::onlyThread())
        {
            _owner.store(0, std::memory_order_relaxed); // nobody else to wait
            return;
        }
        _owner.store(0);
        // A waiter counts itself before it tries the owner word, and this
        // reads the count after freeing it: either the waiter sees the
        // monitor free, or this sees the waiter and wakes it.
        if (_waiters.load() != 0)
            wake();
    }

    bool lockFor(std::chrono::milliseconds timeout)
    {
        return enterOrWait([&](std::condition_variable& freed, std::unique_lock<std::mutex>& guard, std::uint32_t me)
                           { return freed.wait_for(guard, timeout, [&] { return take(me); }); });
    }

    bool lockUnless(const std::function<bool()>& giveUp)
    {
        return enterOrWait(
            [&](std::condition_variable& freed, std::unique_lock<std::mutex>& guard, std::uint32_t me)
            {
                for (;;)
                {
                    if (take(me))
                        return true;
                    if (giveUp())
                        return false;
                    freed.wait(guard);
                }
            });
    }

    bool awaited() const { return _waiters.load(std::memory_order_relaxed) != 0; }

    void wake()
    {
        // Taking the lock orders this call after any waiter's test (of the
        // owner word, or of its reason to give up), so the notice cannot fall
        // between its test and its wait.
        Sleep& asleep = sleep();
        {
            std::lock_guard<std::mutex> guard(asleep.mutex);
        }
        asleep.freed.notify_all();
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

    /// Enters a free monitor, or one this thread holds, at once; otherwise
    /// runs `wait` (freed, guard, this thread's tag) with the thread counted
    /// as a waiter and the sleep mutex held, and answers what it answers.
    template <class Wait> bool enterOrWait(Wait&& wait)
    {
        const std::uint32_t me = detail::threadTag();
        return enterAgain(me) || take(me) || waitToEnter(me, wait);
    }

    /// Out of line, so that entering a free monitor saves no registers.
    template <class Wait> [[gnu::noinline]] bool waitToEnter(std::uint32_t me, Wait& wait)
    {
        Sleep& asleep = sleep();
        std::unique_lock<std::mutex> guard(asleep.mutex);
        Waiting waiting(_waiters);
        return wait(asleep.freed, guard, me);
    }

    /// Only this thread ever writes its own tag to the owner word, so a
    /// relaxed read that finds it there is sure the monitor is its own.
    bool enterAgain(std::uint32_t me)
    {
        if (_owner.load(std::memory_order_relaxed) != me)
            return false;
        ++_depth;
        return true;
    }

    bool take(std::uint32_t me)
    {
        std::uint32_t none = 0;
        if (detail::onlyThread() && _owner.load(std::memory_order_relaxed) == none)
            _owner.store(me, std::memory_order_relaxed);
        else if (!_owner.compare_exchange_strong(none, me))
            return false;
        _depth = 1;
        return true;
    }

    std::atomic<std::uint32_t> _owner{0}; // the holder's thread tag, 0 when free
    unsigned long _depth = 0;             // read and written by the owner alone
    std::atomic<unsigned> _waiters{0};
};

Monitor databaseMonitor;

} // namespace

void Database::lock()
{
    databaseMonitor.lock();
}

void Database::unlock()
{
    databaseMonitor.unlock();
}

bool Database::tryLockFor(std::chrono::milliseconds timeout)
{
    return databaseMonitor.lockFor(timeout);
}

bool Database::lockUnless(const std::function<bool()>& giveUp)
{
    return databaseMonitor.lockUnless(giveUp);
}

bool Database::lockAwaited()
{
    return databaseMonitor.awaited();
}

void Database::wakeWaiters()
{
    databaseMonitor.wake();
}

} // namespace database
} // namespace kivo
