// One embed of the helper: the named render lock and screen-grab event, the
// published script object, the progress thread, painting, the cursor and
// the right-click filter.
#ifndef KIVO_HELPER_HELPERINSTANCE_H
#define KIVO_HELPER_HELPERINSTANCE_H

#include "FileStorage.h"

#include <kivo/platform/NamedMutex>
#include <kivo/platform/npapi.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kivo
{
namespace helper
{

class HelperInstance
{
public:
    /// A wait that would have no end waits this long at most: the page's
    /// thread must not freeze (the docking engine's "rlock" does the same).
    static constexpr int kLongestWaitMs = 10000;

    /// How a screen-grab wait asked for that many milliseconds goes.
    struct ScreenGrabWait
    {
        int milliseconds;
        /// Whether an unsignalled event ends the call with a refusal.
        bool givesUp;
    };
    /// A negative wait (no limit) and any wait above the longest one wait
    /// the longest wait and then give up; shorter waits are as asked.
    static constexpr ScreenGrabWait screenGrabWait(int milliseconds)
    {
        return milliseconds < 0 || milliseconds > kLongestWaitMs ? ScreenGrabWait{kLongestWaitMs, true}
                                                                 : ScreenGrabWait{milliseconds, false};
    }

    /// Opens the named objects, takes the page's window object and
    /// publishes the script object "vos3dhelper" on it.
    explicit HelperInstance(NPP instance);
    /// Releases the render lock when held, the page's window object and the
    /// scriptable object handed to the host.
    ~HelperInstance();

    HelperInstance(const HelperInstance&) = delete;
    HelperInstance& operator=(const HelperInstance&) = delete;

    bool isStarted() const { return _started; }
    /// At the first window: starts the progress thread.
    void start(const NPWindow& window);
    /// Every window the host gives (windowless ones too): where to paint.
    void setWindow(const NPWindow& window);
    /// Stops the progress thread and the filter; the object may then go.
    void shutdown();
    int16_t handleEvent(void* event);

    /// The object handed to the host (made at the first request), with one
    /// reference for the caller.
    NPObject* scriptableObject();

    // ----- the script methods
    /// allowAll false: swallow every right click; true: let them all through.
    void enableRightClick(bool allowAll);
    /// Right clicks pass only strictly inside the rectangle (screen pixels).
    void enableRightClick(int left, int top, int right, int bottom);
    // Each call that answers false puts the reason, fit for page script,
    // into *why.
    bool writeFile(const std::string& data, const std::string& path, std::string* why);
    bool readFile(const std::string& path, NPVariant* result, std::string* why);
    int32_t getCursor() const { return static_cast<int32_t>(_cursor); }
    void setCursor(int32_t which);
    /// False when a wait gave up (screenGrabWait); *signalled otherwise.
    bool checkScreenGrab(int milliseconds, bool* signalled, std::string* why);
    void setScreenGrab(bool on);
    /// False when an endless wait gave up or the lock failed.
    bool renderLock(bool take, std::string* why);
    bool renderLockHeld() const { return _lockHeld; }

    /// Whether a right click at the screen position is swallowed.
    bool swallowsRightClick(int xRoot, int yRoot) const;

private:
    void stopProgressThread();
    void installFilter();
    void removeFilter();
    void* display() const;
    unsigned long topLevel() const;
    void paint();

    NPP _instance;
    std::thread _progress;
    std::mutex _progressMutex;
    std::condition_variable _progressStop;
    bool _stopping = false;
    std::unique_ptr<platform::NamedEvent> _screenGrab;
    std::unique_ptr<platform::NamedMutex> _renderLock;
    bool _lockHeld = false;
    NPWindow _window{};
    KxWindowInfo _windowInfo{};
    bool _haveWindow = false;
    bool _started = false;
    NPObject* _pageWindow = nullptr;
    NPObject* _scriptable = nullptr;
    KxHostServices* _services = nullptr;
    int _filter = 0;
    bool _haveRectangle = false;
    int _left = 0, _top = 0, _right = 0, _bottom = 0;
    unsigned long _cursor = 0;
    unsigned long _cursors[2] = {0, 0};
    std::string _text;
    FileStorage _storage;
};

} // namespace helper
} // namespace kivo

#endif
