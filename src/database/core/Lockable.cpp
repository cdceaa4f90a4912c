#include <kivo/database/core/Lockable>
#include <kivo/basic/Log>

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kivo
{
namespace database
{

namespace detail
{

__thread std::uint32_t tMonitorThreadTag __attribute__((tls_model("initial-exec"))) = 0;

bool gWaitersFenceOthers = false;

namespace
{

/// How often a waiter tries the owner word before it counts itself and
/// sleeps: most monitors are held for a few field reads.
constexpr int kSpins = 100;

int membarrier(int command)
{
    return static_cast<int>(syscall(SYS_membarrier, command, 0, 0));
}

/// Registers the process for the private expedited barrier before any
/// monitor is left with a plain store; where the kernel has none, leaves
/// stay fenced.
__attribute__((constructor(101))) void registerWaitersBarrier()
{
    if (kFencedLeaveOnly)
        return;
    const int supported = membarrier(MEMBARRIER_CMD_QUERY);
    if (supported < 0 || !(supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED))
        return;
    gWaitersFenceOthers = membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

} // namespace

std::uint32_t newThreadTag()
{
    static std::atomic<std::uint32_t> next{1};
    std::uint32_t tag = next.fetch_add(1, std::memory_order_relaxed);
    // Past four thousand million threads the tags come round again, skipping 0.
    if (!tag)
        return newThreadTag();
    tMonitorThreadTag = tag;
    return tag;
}

void CompactRecursiveMutex::lockContended(std::uint32_t self)
{
    auto tryTake = [this, self]
    {
        std::uint32_t expected = 0;
        return _owner.load(std::memory_order_relaxed) == 0 &&
               _owner.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed);
    };
    for (int spin = 0; spin < kSpins; ++spin)
    {
        if (tryTake())
            return;
        __builtin_ia32_pause();
    }
    // Counted first, then the owner word read: a leave reads the count after
    // its store, so one of the two sees the other. The leave's store may
    // still wait in its thread's store buffer while it reads the count; the
    // barrier drains every other thread's before this reads the owner word.
    _waiters.fetch_add(1, std::memory_order_seq_cst);
    if (!kFencedLeaveOnly && gWaitersFenceOthers)
        membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED);
    for (;;)
    {
        std::uint32_t owner = _owner.load(std::memory_order_seq_cst);
        if (owner == 0)
        {
            if (_owner.compare_exchange_strong(owner, self, std::memory_order_acquire, std::memory_order_relaxed))
                break;
            continue;
        }
        // Sleeps only while the word still names the owner it saw: a leave
        // after the read changes it, and wakes this thread if it sleeps.
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&_owner), FUTEX_WAIT_PRIVATE, owner, nullptr, nullptr, 0);
    }
    _waiters.fetch_sub(1, std::memory_order_relaxed);
}

void CompactRecursiveMutex::refuseUnlock()
{
    kivoLog::log(ERROR)
        << "kivo::database::Lockable::unlock : The monitor is not held by this thread; it stays as it is." << endl;
}

void CompactRecursiveMutex::tooDeep()
{
    kivoLog::log(FATAL) << "kivo::database::Lockable::lock : The monitor is entered more than 65535 times by one "
                           "thread; the entry is refused."
                        << endl;
}

void CompactRecursiveMutex::wakeOne()
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&_owner), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace detail

Lockable::~Lockable()
{
    // Wait for any thread still inside the monitor before it goes. Almost
    // always nobody is, and nobody can enter any more.
    if (!_monitor.held())
        return;
    _monitor.lock();
    _monitor.unlock();
}

} // namespace database
} // namespace kivo
