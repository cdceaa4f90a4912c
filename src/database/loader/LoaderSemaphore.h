// How a loader hands the end of a load to the threads waiting for its root.
#ifndef KIVO_SRC_DATABASE_LOADER_LOADERSEMAPHORE_H
#define KIVO_SRC_DATABASE_LOADER_LOADERSEMAPHORE_H

#include <condition_variable>
#include <mutex>
#include <string>

namespace kivo
{
namespace database
{
namespace detail
{

/// Hands the end of a load to the threads waiting for the root. Once
/// posted it stays open until the next document starts, so every later ask
/// is answered at once. Only threads of this process wait on it, so it needs
/// no name in the system; its name "LGCS<n>" appears in log texts only.
class LoaderSemaphore
{
public:
    explicit LoaderSemaphore(std::string name) : _name(std::move(name)), _open(false) {}

    void post()
    {
        {
            std::lock_guard<std::mutex> guard(_lock);
            _open = true;
        }
        _posted.notify_all();
    }

    void wait()
    {
        std::unique_lock<std::mutex> guard(_lock);
        _posted.wait(guard, [this] { return _open; });
    }

    /// A new document starts: askers wait for its end.
    void reset()
    {
        std::lock_guard<std::mutex> guard(_lock);
        _open = false;
    }

    const std::string& name() const { return _name; }

private:
    std::string _name;
    std::mutex _lock;
    std::condition_variable _posted;
    bool _open;
};

} // namespace detail
} // namespace database
} // namespace kivo

#endif
