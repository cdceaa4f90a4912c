// The services of the outside world that the docking engine asks: the
// tick count, the state of the keyboard and the render lock shared with the
// helper plug-in and other processes. Each sits behind a small interface so
// that tests choose the time, the keys and the lock's holder.
#ifndef KIVO_PLUGINS_OXVENGINE_DOCKINGSERVICES_H
#define KIVO_PLUGINS_OXVENGINE_DOCKINGSERVICES_H

#include <kivo/platform/NamedMutex>

#include <cstdint>
#include <memory>
#include <string>

namespace kivo
{
namespace oxv
{

/// A millisecond counter that wraps at 2^32, like the system tick count.
class TickClock
{
public:
    virtual ~TickClock() = default;
    virtual std::uint32_t tickMs() = 0;
};

/// CLOCK_MONOTONIC in milliseconds, cut to 32 bits.
class MonotonicTickClock final : public TickClock
{
public:
    std::uint32_t tickMs() override;
};

/// Whether a key, named by its Windows virtual-key code, is held down while
/// this application has the keyboard focus.
class KeyState
{
public:
    virtual ~KeyState() = default;
    virtual bool isKeyDown(int virtualKey) = 0;
};

/// The key state of a process that hears no keyboard: every key is up.
class NoKeysDown final : public KeyState
{
public:
    bool isKeyDown(int) override { return false; }
};

/// The process's key state: what the viewer's windows heard while they
/// had the focus (or what was set in its place, kivo/platform/KeyState).
class ProcessKeyState final : public KeyState
{
public:
    bool isKeyDown(int virtualKey) override;
};

/// A mutex known by name to every process of the user: recursive for the
/// thread that owns it, freed when the owning process dies, and refusing a
/// release by any other thread.
class RenderLock : public platform::LockWaitResult
{
public:
    virtual ~RenderLock() = default;
    /// Waits at most timeoutMs milliseconds (a negative value: no limit).
    virtual Result lock(int timeoutMs) = 0;
    /// False when the calling thread does not own the lock.
    virtual bool unlock() = 0;
};

/// Opens the named render lock of this user; NULL, with the reason in
/// `error`, when it cannot be opened.
std::unique_ptr<RenderLock> openNamedRenderLock(const std::string& name, std::string& error);

/// The name under which the helper plug-in and the docking engine share
/// the render lock.
extern const char* const renderLockName;

/// What one engine uses of the outside world.
struct DockingServices
{
    std::shared_ptr<TickClock> clock;
    std::shared_ptr<KeyState> keys;
    /// NULL when the lock could not be opened: "rlock" then reports it.
    std::shared_ptr<RenderLock> renderLock;
    /// How long "rlock" waits for another holder before it gives up.
    int renderLockTimeoutMs = 10000;

    /// The system clock, the process's key state, and the shared named
    /// render lock.
    static DockingServices defaults();
};

} // namespace oxv
} // namespace kivo

#endif
