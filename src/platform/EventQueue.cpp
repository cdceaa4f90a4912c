/*
 * Queues closures under a mutex and runs them on whichever thread calls ProcessPending. A consumer
 * can block in WaitForEvents or poll the descriptor from fd, which is created on first request.
 * The mutex is released while a closure runs, so a closure may itself call Dispatch. The recorded
 * owner thread only answers IsOnCurrentThread; ProcessPending does not check it.
 */
#include <kivo/platform/EventQueue>
#include <kivo/platform/Report>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include <sys/eventfd.h>
#include <unistd.h>

namespace kivo
{
namespace platform
{

EventQueue::EventQueue() : _owner(std::this_thread::get_id()) {}

int EventQueue::fd()
{
    std::lock_guard<std::mutex> hold(_mutex);
    // One attempt only: after a failure later calls return the negative descriptor without a
    // second report.
    if (!_fdMade)
    {
        _fdMade = true;
        // Dispatch signals only when the queue was empty, so closures queued before this call must
        // be counted here: three waiting closures start the counter at 1.
        _fd = ::eventfd(_queue.empty() ? 0 : 1, EFD_CLOEXEC | EFD_NONBLOCK);
        if (_fd < 0)
            Report("EventQueue::fd", std::string("eventfd: ") + std::strerror(errno));
    }
    return _fd;
}

EventQueue::~EventQueue()
{
    // No lock is taken, so no other thread may still be using the queue. Closures still queued are
    // not run.
    if (_fd >= 0)
        ::close(_fd);
}

void EventQueue::Dispatch(std::function<void()> closure)
{
    if (!closure)
        return;
    std::lock_guard<std::mutex> hold(_mutex);
    bool wasEmpty = _queue.empty();
    _queue.push_back(std::move(closure));
    // The descriptor is readable exactly while something is queued: written
    // when the queue fills, drained when it empties, both under the lock.
    if (wasEmpty)
    {
        // Later closures need no wake-up, because waiters sleep only while the queue is empty.
        if (_waiters > 0)
            _wake.notify_all();
        if (_fd >= 0)
        {
            uint64_t one = 1;
            ssize_t written = ::write(_fd, &one, sizeof one);
            (void)written; // a full counter is still readable
        }
    }
}

bool EventQueue::IsOnCurrentThread() const
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _owner == std::this_thread::get_id();
}

void EventQueue::SetOwnerThread()
{
    std::lock_guard<std::mutex> hold(_mutex);
    _owner = std::this_thread::get_id();
}

std::size_t EventQueue::ProcessPending()
{
    std::size_t due;
    {
        std::lock_guard<std::mutex> hold(_mutex);
        // Fixes the batch size, so a closure that queues itself again cannot keep this call
        // running for ever. With two due and the first dispatching a third, two run and one stays.
        due = _queue.size();
    }
    std::size_t ran = 0;
    while (ran < due)
    {
        std::function<void()> closure;
        {
            std::lock_guard<std::mutex> hold(_mutex);
            // A nested or concurrent call may have taken the rest of the batch.
            if (_queue.empty())
                break;
            closure = std::move(_queue.front());
            _queue.pop_front();
            if (_queue.empty() && _fd >= 0)
            {
                uint64_t drained;
                ssize_t got = ::read(_fd, &drained, sizeof drained);
                (void)got; // EAGAIN: nothing was signalled
            }
        }
        // Counted before the call, so a closure that throws still counts as run.
        ++ran;
        try
        {
            closure();
        }
        catch (const std::exception& e)
        {
            Report("EventQueue::ProcessPending", std::string("queued call threw: ") + e.what());
        }
        catch (...)
        {
            Report("EventQueue::ProcessPending", "queued call threw");
        }
    }
    return ran;
}

// Negative waits without limit, zero only looks. True means something is queued; nothing is run
// here.
bool EventQueue::WaitForEvents(int milliseconds)
{
    std::unique_lock<std::mutex> hold(_mutex);
    auto ready = [this] { return !_queue.empty(); };
    if (ready())
        return true;
    ++_waiters;
    bool got;
    if (milliseconds < 0)
    {
        _wake.wait(hold, ready);
        got = true;
    }
    else
        got = _wake.wait_for(hold, std::chrono::milliseconds(milliseconds), ready);
    --_waiters;
    return got;
}

std::size_t EventQueue::Pending() const
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _queue.size();
}

} // namespace platform
} // namespace kivo
