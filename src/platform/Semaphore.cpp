/*
 * A counting semaphore built on a mutex and a condition variable: posts add to the count, and each
 * successful wait takes one off.
 */
#include <kivo/platform/Semaphore>

#include <chrono>

namespace kivo
{
namespace platform
{

void Semaphore::post(uint32_t count)
{
    {
        std::lock_guard<std::mutex> hold(_mutex);
        _count += count;
    }
    // Notifying after the lock is released spares a woken thread from blocking on it at once.
    if (count == 1)
        _available.notify_one();
    else
        _available.notify_all();
}

void Semaphore::wait()
{
    std::unique_lock<std::mutex> hold(_mutex);
    _available.wait(hold, [this] { return _count > 0; });
    --_count;
}

bool Semaphore::wait_for(int milliseconds)
{
    std::unique_lock<std::mutex> hold(_mutex);
    auto available = [this] { return _count > 0; };
    // A negative time waits without limit; 0 only tests the count.
    if (milliseconds < 0)
        _available.wait(hold, available);
    else if (!_available.wait_for(hold, std::chrono::milliseconds(milliseconds), available))
        return false;
    --_count;
    return true;
}

uint32_t Semaphore::value() const
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(_count);
}

} // namespace platform
} // namespace kivo
