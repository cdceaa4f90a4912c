// The named render lock as an advisory file lock in the user's runtime
// folder. flock() excludes other processes and is dropped by the kernel
// when the holder dies; a table in this process makes the lock recursive
// for its owning thread and keeps the other threads of the process waiting,
// since two descriptors of one process would exclude each other.
#include "DockingServices.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo
{
namespace oxv
{
namespace
{

/// One per name and process, shared by every lock object of that name.
struct SharedLock
{
    std::mutex mutex;
    std::condition_variable released;
    int fd = -1;
    std::thread::id owner;
    int count = 0;

    ~SharedLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

std::mutex tableMutex;
std::map<std::string, std::weak_ptr<SharedLock>>& table()
{
    static auto* locks = new std::map<std::string, std::weak_ptr<SharedLock>>;
    return *locks;
}

/// A folder that only this user can write: $XDG_RUNTIME_DIR, or one made in
/// /tmp and checked to be a real folder of this user with no access for
/// others, so nobody can plant a link or a file there.
bool lockFolder(std::string& folder, std::string& error)
{
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"))
    {
        struct stat info;
        if (runtime[0] == '/' && ::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid())
        {
            folder = runtime;
            return true;
        }
    }
    folder = "/tmp/kivo-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    {
        error = folder + ": " + std::strerror(errno);
        return false;
    }
    struct stat info;
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 077) != 0)
    {
        error = folder + " is not a private folder of this user";
        return false;
    }
    return true;
}

bool validName(const std::string& name)
{
    if (name.empty() || name.size() > 200)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return false;
    return name[0] != '.';
}

class FileRenderLock final : public RenderLock
{
public:
    explicit FileRenderLock(std::shared_ptr<SharedLock> shared) : _shared(std::move(shared)) {}

    Result lock(int timeoutMs) override
    {
        SharedLock& s = *_shared;
        const auto self = std::this_thread::get_id();
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
        std::unique_lock<std::mutex> guard(s.mutex);
        if (s.owner == self)
        {
            ++s.count;
            return Acquired;
        }
        while (s.owner != std::thread::id())
        {
            if (timeoutMs < 0)
                s.released.wait(guard);
            else if (s.released.wait_until(guard, deadline) == std::cv_status::timeout && s.owner != std::thread::id())
                return TimedOut;
        }
        // Claimed in the table first, so that the other threads of this
        // process wait on the condition instead of racing for the file.
        s.owner = self;
        s.count = 0;
        guard.unlock();
        Result result = takeFile(timeoutMs, deadline);
        guard.lock();
        if (result == Acquired)
        {
            s.count = 1;
        }
        else
        {
            s.owner = std::thread::id();
            s.released.notify_all();
        }
        return result;
    }

    bool unlock() override
    {
        SharedLock& s = *_shared;
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.owner != std::this_thread::get_id() || s.count == 0)
            return false;
        if (--s.count > 0)
            return true;
        ::flock(s.fd, LOCK_UN);
        s.owner = std::thread::id();
        s.released.notify_all();
        return true;
    }

private:
    /// The kernel offers no timed flock(); another process's hold is
    /// polled, a little less often the longer it lasts.
    Result takeFile(int timeoutMs, std::chrono::steady_clock::time_point deadline)
    {
        auto pause = std::chrono::milliseconds(1);
        for (;;)
        {
            if (::flock(_shared->fd, LOCK_EX | LOCK_NB) == 0)
                return Acquired;
            if (errno == EINTR)
                continue;
            if (errno != EWOULDBLOCK)
                return Failed;
            if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)
                return TimedOut;
            std::this_thread::sleep_for(pause);
            if (pause < std::chrono::milliseconds(20))
                pause *= 2;
        }
    }

    std::shared_ptr<SharedLock> _shared;
};

} // namespace

std::unique_ptr<RenderLock> openNamedRenderLock(const std::string& name, std::string& error)
{
    std::string prefix;
    if (const char* value = std::getenv("KIVO_IPC_PREFIX"))
        prefix = value;
    const std::string fullName = prefix + name;
    if (!validName(fullName))
    {
        error = "\"" + fullName + "\" is no valid lock name";
        return nullptr;
    }
    std::string folder;
    if (!lockFolder(folder, error))
        return nullptr;
    const std::string path = folder + "/" + fullName + ".lock";

    std::lock_guard<std::mutex> guard(tableMutex);
    std::shared_ptr<SharedLock> shared = table()[path].lock();
    if (!shared)
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
        {
            error = path + ": " + std::strerror(errno);
            return nullptr;
        }
        shared = std::make_shared<SharedLock>();
        shared->fd = fd;
        table()[path] = shared;
    }
    return std::unique_ptr<RenderLock>(new FileRenderLock(shared));
}

} // namespace oxv
} // namespace kivo
