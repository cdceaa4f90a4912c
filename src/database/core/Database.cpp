#include <kivo/database/core/Database>

#include <mutex>
#include <thread>

namespace kivo
{
namespace database
{

namespace
{

std::recursive_timed_mutex& databaseMonitor()
{
    // Never destroyed: the frame loop may still take it while the process ends.
    static std::recursive_timed_mutex* monitor = new std::recursive_timed_mutex;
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
    // Polled rather than a timed wait: ThreadSanitizer does not see a timed
    // lock of the monitor (pthread_mutex_clocklock) and then reports the
    // matching unlock as the unlock of a free mutex.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (databaseMonitor().try_lock())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

} // namespace database
} // namespace kivo
