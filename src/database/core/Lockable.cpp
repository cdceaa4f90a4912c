#include <kivo/database/core/Lockable>
#include <kivo/basic/Log>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kivo
{
namespace database
{

namespace detail
{

__thread std::uint32_t tMonitorThreadTag __attribute__((tls_model("initial-exec"))) = 0;

std::uint32_t newThreadTag()
{
    static std::atomic<std::uint32_t> next{1};
    std::uint32_t tag = next.fetch_add(1, std::memory_order_relaxed) & 0x7fffffffu;
    // Past two thousand million threads the tags come round again, skipping 0.
    if (!tag)
        return newThreadTag();
    tMonitorThreadTag = tag;
    return tag;
}

void CompactRecursiveMutex::lockContended(std::uint32_t self)
{
    // Taken with the waiting bit set, since others may still sleep here:
    // the leave that follows then wakes one of them.
    for (;;)
    {
        std::uint32_t word = _word.load(std::memory_order_relaxed);
        if (word == 0)
        {
            if (_word.compare_exchange_weak(word, self | kWaiting, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return;
            continue;
        }
        if (!(word & kWaiting) &&
            !_word.compare_exchange_weak(word, word | kWaiting, std::memory_order_relaxed, std::memory_order_relaxed))
            continue;
        syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&_word), FUTEX_WAIT_PRIVATE, word | kWaiting, nullptr,
                nullptr, 0);
    }
}

void CompactRecursiveMutex::refuseUnlock()
{
    kivoLog::log(ERROR)
        << "kivo::database::Lockable::unlock : The monitor is not held by this thread; it stays as it is." << endl;
}

void CompactRecursiveMutex::wakeOne()
{
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&_word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

} // namespace detail

Lockable::~Lockable()
{
    // Wait for any thread still inside the monitor before it goes. Almost
    // always nobody is, and nobody can enter any more. A leave touches the
    // monitor's memory no more after its one exchange (a wake is a system
    // call on the address), so seeing it free is enough.
    if (!_monitor.held())
        return;
    _monitor.lock();
    _monitor.unlock();
}

} // namespace database
} // namespace kivo
