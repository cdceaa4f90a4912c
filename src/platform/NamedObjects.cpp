#include <kivo/platform/NamedMutex>
#include <kivo/platform/Report>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define KIVO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIVO_THREAD_SANITIZER 1
#endif
#endif
#ifndef KIVO_THREAD_SANITIZER
#define KIVO_THREAD_SANITIZER 0
#endif

namespace kivo
{
namespace platform
{

namespace
{

bool isSafeNamePart(const std::string& text)
{
    for (char c : text)
    {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// Written into the first word once the object is initialised; a different
// kind under the same name is refused, as a Windows mutex and event cannot
// share one.
constexpr uint32_t kMutexReady = 0x4b4d5458; // "KMTX"
constexpr uint32_t kEventReady = 0x4b45564e; // "KEVN"

std::string describeErrno(const char* call)
{
    return std::string(call) + ": " + std::strerror(errno);
}

struct Mapping
{
    void* memory;
    uint32_t readyMark;
};

std::mutex& mappingsMutex()
{
    static std::mutex* m = new std::mutex();
    return *m;
}

// Never destroyed: handles may outlive static destruction.
std::map<std::pair<dev_t, ino_t>, Mapping>& mappings()
{
    static auto* m = new std::map<std::pair<dev_t, ino_t>, Mapping>();
    return *m;
}

/// Opens (creating when needed) and maps the shared object, initialising it
/// once. Initialisation runs under an flock of the object: a creator that
/// dies half-way leaves it uninitialised, and the next opener starts again.
void* openShared(const char* where, const std::string& base, std::size_t size, uint32_t readyMark,
                 void (*initialise)(void*, const void*), const void* arguments, std::string& fullName)
{
    fullName = ipcName(base);
    if (fullName.empty())
    {
        Report(where, "invalid name \"" + base + "\"");
        return nullptr;
    }
    int fd = ::shm_open(fullName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        Report(where, fullName + " " + describeErrno("shm_open"));
        return nullptr;
    }
    struct FdCloser
    {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};

    struct stat info;
    if (::fstat(fd, &info) != 0)
    {
        Report(where, fullName + " " + describeErrno("fstat"));
        return nullptr;
    }
    // Another user's object (planted under our name) is never trusted.
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    {
        Report(where, fullName + " belongs to another user or is open to others; refused");
        return nullptr;
    }
    if (::flock(fd, LOCK_EX) != 0)
    {
        Report(where, fullName + " " + describeErrno("flock"));
        return nullptr;
    }
    struct Unlocker
    {
        int fd;
        ~Unlocker() { ::flock(fd, LOCK_UN); }
    } unlocker{fd};

    if (::fstat(fd, &info) != 0)
    {
        Report(where, fullName + " " + describeErrno("fstat"));
        return nullptr;
    }
    // One mapping per object and process, kept until the process ends: the
    // kernel releases a robust mutex of a dying owner through that mapping,
    // so a handle closed while its mutex is held must not unmap it.
    std::lock_guard<std::mutex> holdMappings(mappingsMutex());
    auto known = mappings().find({info.st_dev, info.st_ino});
    if (known != mappings().end())
    {
        if (known->second.readyMark != readyMark)
        {
            Report(where, fullName + " is another kind of named object; refused");
            return nullptr;
        }
        return known->second.memory;
    }
    if (static_cast<std::size_t>(info.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    {
        Report(where, fullName + " " + describeErrno("ftruncate"));
        return nullptr;
    }
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED)
    {
        Report(where, fullName + " " + describeErrno("mmap"));
        return nullptr;
    }
    auto* ready = static_cast<std::atomic<uint32_t>*>(memory);
    uint32_t mark = ready->load(std::memory_order_acquire);
    if (mark == 0)
    {
        initialise(memory, arguments);
        ready->store(readyMark, std::memory_order_release);
    }
    else if (mark != readyMark)
    {
        Report(where, fullName + " is another kind of named object; refused");
        ::munmap(memory, size);
        return nullptr;
    }
    mappings()[{info.st_dev, info.st_ino}] = Mapping{memory, readyMark};
    return memory;
}

timespec deadlineAfter(clockid_t clock, int milliseconds)
{
    timespec now;
    ::clock_gettime(clock, &now);
    long long nanos = now.tv_nsec + static_cast<long long>(milliseconds % 1000) * 1000000LL;
    now.tv_sec += milliseconds / 1000 + static_cast<time_t>(nanos / 1000000000LL);
    now.tv_nsec = static_cast<long>(nanos % 1000000000LL);
    return now;
}

} // namespace

std::string ipcName(const std::string& base)
{
    const char* prefixText = std::getenv("KIVO_IPC_PREFIX");
    std::string prefix = prefixText ? prefixText : "";
    if (base.empty() || !isSafeNamePart(base) || !isSafeNamePart(prefix))
        return std::string();
    std::string name = "/" + prefix + base + "." + std::to_string(::geteuid());
    // NAME_MAX bounds a name in /dev/shm, without its leading '/'.
    if (name.size() - 1 > 250)
        return std::string();
    return name;
}

namespace
{

/// Removes the shared memory of a named object; false for a name that
/// cannot be one, or when nothing of that name is there.
bool removeShared(const std::string& base)
{
    const std::string fullName = ipcName(base);
    return !fullName.empty() && ::shm_unlink(fullName.c_str()) == 0;
}

} // namespace

// ---------------------------------------------------------------- NamedMutex

struct NamedMutex::Shared
{
    std::atomic<uint32_t> ready;
    // The owner's thread id and its depth, written only by the owner while
    // it holds the mutex: lets unlock refuse a non-owner before reaching
    // pthread, where that would be undefined for some mutex kinds and is
    // reported as a fault by the thread sanitizer.
    std::atomic<pid_t> owner;
    uint32_t depth;
    pthread_mutex_t mutex;
};

namespace
{

void initialiseMutex(void* memory, const void*)
{
    auto* shared = new (memory) NamedMutex::Shared();
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    // Robust: a dying owner releases it and the next taker is told so.
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    // Recursive: the owning thread may take it again, as a Windows mutex;
    // this also makes an unlock by a non-owner fail with EPERM.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&shared->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

} // namespace

std::unique_ptr<NamedMutex> NamedMutex::open(const std::string& name)
{
    std::string fullName;
    void* memory =
        openShared("NamedMutex::open", name, sizeof(Shared), kMutexReady, &initialiseMutex, nullptr, fullName);
    if (!memory)
        return nullptr;
    return std::unique_ptr<NamedMutex>(new NamedMutex(fullName, static_cast<Shared*>(memory)));
}

bool NamedMutex::remove(const std::string& name)
{
    return removeShared(name);
}

NamedMutex::NamedMutex(std::string name, Shared* shared) : _name(std::move(name)), _shared(shared) {}

NamedMutex::~NamedMutex() = default;

NamedMutex::Result NamedMutex::lock(int milliseconds)
{
    int rc;
    if (milliseconds < 0)
    {
        rc = pthread_mutex_lock(&_shared->mutex);
    }
    else if (milliseconds == 0)
    {
        rc = pthread_mutex_trylock(&_shared->mutex);
    }
    else
    {
#if KIVO_THREAD_SANITIZER
        // The thread sanitizer does not learn of a lock that
        // pthread_mutex_timedlock takes over from a dead owner, and then
        // reports its unlock; its builds poll with trylock instead.
        timespec deadline = deadlineAfter(CLOCK_MONOTONIC, milliseconds);
        for (;;)
        {
            rc = pthread_mutex_trylock(&_shared->mutex);
            timespec now;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            if (rc != EBUSY || now.tv_sec > deadline.tv_sec ||
                (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
                break;
            ::usleep(1000);
        }
#else
        timespec deadline = deadlineAfter(CLOCK_REALTIME, milliseconds);
        rc = pthread_mutex_timedlock(&_shared->mutex, &deadline);
#endif
    }
    switch (rc)
    {
    case 0:
        if (_shared->depth++ == 0)
            _shared->owner.store(::gettid(), std::memory_order_relaxed);
        return Acquired;
    case EOWNERDEAD:
        // The owner died holding it; whatever it guarded may be half done,
        // which is why the caller is told.
        pthread_mutex_consistent(&_shared->mutex);
        _shared->depth = 1;
        _shared->owner.store(::gettid(), std::memory_order_relaxed);
        return AcquiredAbandoned;
    case EBUSY:
    case ETIMEDOUT:
        return TimedOut;
    default:
        errno = rc;
        Report("NamedMutex::lock", _name + " " + describeErrno("pthread_mutex_lock"));
        return Failed;
    }
}

bool NamedMutex::unlock()
{
    if (_shared->owner.load(std::memory_order_relaxed) != ::gettid() || _shared->depth == 0)
    {
        errno = EPERM;
        return false;
    }
    if (--_shared->depth == 0)
        _shared->owner.store(0, std::memory_order_relaxed);
    int rc = pthread_mutex_unlock(&_shared->mutex);
    if (rc != 0)
    {
        errno = rc;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- NamedEvent

struct NamedEvent::Shared
{
    std::atomic<uint32_t> ready;
    uint32_t manualReset;
    uint32_t signalled;
    uint32_t reserved;
    pthread_mutex_t mutex;
    pthread_cond_t changed;
};

namespace
{

struct EventArguments
{
    bool manualReset;
    bool initial;
};

void initialiseEvent(void* memory, const void* arguments)
{
    const auto* given = static_cast<const EventArguments*>(arguments);
    auto* shared = new (memory) NamedEvent::Shared();
    shared->manualReset = given->manualReset ? 1 : 0;
    shared->signalled = given->initial ? 1 : 0;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&shared->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    pthread_condattr_t conditionAttributes;
    pthread_condattr_init(&conditionAttributes);
    pthread_condattr_setpshared(&conditionAttributes, PTHREAD_PROCESS_SHARED);
    pthread_condattr_setclock(&conditionAttributes, CLOCK_MONOTONIC);
    pthread_cond_init(&shared->changed, &conditionAttributes);
    pthread_condattr_destroy(&conditionAttributes);
}

/// The event's own mutex is held only for a few instructions, but a process
/// may still die inside them; its state is a single flag and stays valid.
bool lockEvent(pthread_mutex_t* mutex)
{
    int rc = pthread_mutex_lock(mutex);
    if (rc == EOWNERDEAD)
        rc = pthread_mutex_consistent(mutex);
    return rc == 0;
}

} // namespace

std::unique_ptr<NamedEvent> NamedEvent::open(const std::string& name, bool manualReset, bool initial)
{
    EventArguments arguments{manualReset, initial};
    std::string fullName;
    void* memory =
        openShared("NamedEvent::open", name, sizeof(Shared), kEventReady, &initialiseEvent, &arguments, fullName);
    if (!memory)
        return nullptr;
    return std::unique_ptr<NamedEvent>(new NamedEvent(fullName, static_cast<Shared*>(memory)));
}

bool NamedEvent::remove(const std::string& name)
{
    return removeShared(name);
}

NamedEvent::NamedEvent(std::string name, Shared* shared) : _name(std::move(name)), _shared(shared) {}

NamedEvent::~NamedEvent() = default;

bool NamedEvent::wait(int milliseconds)
{
    if (!lockEvent(&_shared->mutex))
        return false;
    timespec deadline{};
    if (milliseconds > 0)
        deadline = deadlineAfter(CLOCK_MONOTONIC, milliseconds);
    while (!_shared->signalled && milliseconds != 0)
    {
        int rc = milliseconds < 0 ? pthread_cond_wait(&_shared->changed, &_shared->mutex)
                                  : pthread_cond_timedwait(&_shared->changed, &_shared->mutex, &deadline);
        if (rc == EOWNERDEAD)
            pthread_mutex_consistent(&_shared->mutex);
        else if (rc == ETIMEDOUT)
            break;
    }
    bool signalled = _shared->signalled != 0;
    if (signalled && !_shared->manualReset)
        _shared->signalled = 0;
    pthread_mutex_unlock(&_shared->mutex);
    return signalled;
}

bool NamedEvent::set()
{
    if (!lockEvent(&_shared->mutex))
        return false;
    _shared->signalled = 1;
    if (_shared->manualReset)
        pthread_cond_broadcast(&_shared->changed);
    else
        pthread_cond_signal(&_shared->changed);
    pthread_mutex_unlock(&_shared->mutex);
    return true;
}

bool NamedEvent::reset()
{
    if (!lockEvent(&_shared->mutex))
        return false;
    _shared->signalled = 0;
    pthread_mutex_unlock(&_shared->mutex);
    return true;
}

bool NamedEvent::isManualReset() const
{
    return _shared->manualReset != 0;
}

} // namespace platform
} // namespace kivo
