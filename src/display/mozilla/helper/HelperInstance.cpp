/*
 * Holds the state of one embed and does the work behind its script methods, its window and its
 * painting. The constructor gathers what the host and the system offer and keeps null for what is
 * missing, so each method tests its own resource and answers or returns early. The host's window
 * calls feed start() and setWindow(), whose stored copy paint() uses on Expose. Script calls reach
 * the file, cursor, event, lock and right-click methods. shutdown() ends the thread and the mouse
 * filter, which both use this object, and the destructor then gives back the rest.
 */
#include "HelperInstance.h"

#include "HostTable.h"
#include "ScriptablePluginObject.h"

#include <kivo/basic/Log>
#include <kivo/platform/NamedEvent>

#include <X11/Xlib.h>
#include <X11/cursorfont.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kivo
{
namespace helper
{

namespace
{

const char* const kRenderLockName = "vos3d_rendering_locker";
const char* const kScreenGrabName = "vos3d_screengrab_event";

// No wait of the helper's holds the page longer than the others.
static_assert(FileStorage::kLockWait == std::chrono::milliseconds(HelperInstance::kLongestWaitMs));

/// KIVO_HELPER_STORAGE, or the folder "storage" beside the page; empty when
/// neither is known (then nothing is stored).
std::string storageRoot(NPP instance)
{
    // The environment setting wins, and an empty one counts as unset. Otherwise a page folder
    // "/srv/page" gives "/srv/page/storage".
    const char* setting = std::getenv("KIVO_HELPER_STORAGE");
    if (setting && *setting)
        return setting;
    const char* folder = nullptr;
    if (host().getvalue && host().getvalue(instance, NPNVkxDocumentFolder, &folder) == NPERR_NO_ERROR && folder &&
        *folder)
        return std::string(folder) + "/storage";
    return std::string();
}

int rightClickFilter(void* data, int button, int /*down*/, int xRoot, int yRoot)
{
    // The press and its release are judged alike, so a swallowed press
    // never leaves its release behind.
    if (button != 3)
        return 0;
    // data is the instance that installFilter() passed along, so the filter must be removed before
    // that instance is destroyed. 1 swallows the click, 0 lets it through.
    return static_cast<HelperInstance*>(data)->swallowsRightClick(xRoot, yRoot) ? 1 : 0;
}

} // namespace

// Construction goes on when something is missing: the member stays null and the methods that need
// it cope with that later.
HelperInstance::HelperInstance(NPP instance) : _instance(instance), _storage(storageRoot(instance))
{
    _screenGrab = platform::NamedEvent::open(kScreenGrabName, true, false);
    _renderLock = platform::NamedMutex::open(kRenderLockName);
    if (!_screenGrab || !_renderLock)
        kivoLog::log(ERROR) << "npvoshlp : the named objects \"" << kScreenGrabName << "\" and \"" << kRenderLockName
                            << "\" could not all be opened; their methods answer false." << endl;

    // The window object is this instance's own: another helper on the page
    // takes and releases its own reference.
    if (host().getvalue &&
        (host().getvalue(instance, NPNVWindowNPObject, &_pageWindow) != NPERR_NO_ERROR || !_pageWindow))
        _pageWindow = nullptr;
    // A host may offer a shorter service table than this header declares. It is taken only if it
    // reaches removeMouseFilter, so later code can read any entry up to there and need only test
    // it for null.
    if (host().getvalue && (host().getvalue(instance, NPNVkxHostServices, &_services) != NPERR_NO_ERROR || !_services ||
                            _services->size < offsetof(KxHostServices, removeMouseFilter) + sizeof(void*)))
        _services = nullptr;

    if (_pageWindow && host().createobject && host().setproperty && host().getstringidentifier)
    {
        // This object is separate from the one scriptableObject() makes. createobject gives one
        // reference; the page's property takes its own, so ours is released straight after.
        NPObject* published = host().createobject(instance, ScriptablePluginObject::npClass());
        if (published)
        {
            NPVariant value;
            value.type = NPVariantType_Object;
            value.value.objectValue = published;
            host().setproperty(instance, _pageWindow, host().getstringidentifier("vos3dhelper"), &value);
            host().releaseobject(published);
        }
    }
    // The text is cut to 127 bytes. Without an agent string it stays empty and paint() shows "foo"
    // instead.
    const char* agent = host().uagent ? host().uagent(instance) : nullptr;
    _text = agent ? std::string(agent).substr(0, 127) : std::string();
}

HelperInstance::~HelperInstance()
{
    // Needed even without a prior shutdown(): destroying a std::thread that is still joinable ends
    // the process.
    stopProgressThread();
    removeFilter();
    if (_lockHeld && _renderLock)
        _renderLock->unlock();
    _lockHeld = false;
    if (display())
    {
        // 0 marks a cursor that setCursor() never made. _cursor is only a copy of one of these ids
        // and is not freed itself.
        for (unsigned long& cursor : _cursors)
            if (cursor)
                XFreeCursor(static_cast<Display*>(display()), cursor);
    }
    if (_pageWindow && host().releaseobject)
        host().releaseobject(_pageWindow);
    if (_scriptable && host().releaseobject)
        host().releaseobject(_scriptable);
    // Objects the page still holds answer false from now on.
    ScriptablePluginObject::invalidateAll(_instance);
}

void HelperInstance::start(const NPWindow& window)
{
    setWindow(window);
    // Assigning to a joinable std::thread also ends the process, so an earlier thread is joined
    // first.
    stopProgressThread();
    {
        // Cleared before the new thread exists; a flag left over from the last stop would end it
        // at once.
        std::lock_guard<std::mutex> hold(_progressMutex);
        _stopping = false;
    }
    // The progress thread shows nothing; it only waits to be stopped.
    _progress = std::thread(
        [this]
        {
            std::unique_lock<std::mutex> hold(_progressMutex);
            // The predicate ignores spurious wakeups and also sees a stop requested before the
            // thread got here, when the notification itself would be missed.
            _progressStop.wait(hold, [this] { return _stopping; });
        });
    _started = true;
}

void HelperInstance::setWindow(const NPWindow& window)
{
    // The host's structures are copied, and ws_info is pointed at our own copy so that it does not
    // depend on the host's memory. Without ws_info the previous _windowInfo stays as it was.
    _window = window;
    if (window.ws_info)
    {
        _windowInfo = *window.ws_info;
        _window.ws_info = &_windowInfo;
    }
    _haveWindow = true;
}

void HelperInstance::stopProgressThread()
{
    // Not joinable means never started or already joined, so repeated calls are fine.
    if (!_progress.joinable())
        return;
    {
        // The flag changes under the mutex so the thread cannot miss it between testing it and
        // going to sleep. The lock is dropped before join(), because the thread needs it to return
        // from its wait; joining while holding it would deadlock.
        std::lock_guard<std::mutex> hold(_progressMutex);
        _stopping = true;
    }
    _progressStop.notify_all();
    _progress.join();
}

void HelperInstance::shutdown()
{
    stopProgressThread();
    removeFilter();
    // A later window with a handle would start the helper again. The render lock, cursors and host
    // objects stay until the destructor.
    _started = false;
}

void* HelperInstance::display() const
{
    // When the service exists its answer is final, even null; the standard query is used only
    // without it.
    if (_services && _services->xDisplay)
        return _services->xDisplay(_instance);
    void* shown = nullptr;
    if (host().getvalue && host().getvalue(_instance, NPNVxDisplay, &shown) == NPERR_NO_ERROR)
        return shown;
    return nullptr;
}

unsigned long HelperInstance::topLevel() const
{
    if (_services && _services->topLevel)
        return _services->topLevel(_instance);
    return _haveWindow ? _windowInfo.topLevel : 0;
}

int16_t HelperInstance::handleEvent(void* event)
{
    auto* x = static_cast<XEvent*>(event);
    // X sends exposed areas as a series whose count falls to 0. Counts 2, 1, 0 thus paint once, at
    // the end, and paint() redraws the whole area.
    if (x && x->type == Expose && x->xexpose.count == 0)
        paint();
    return 0;
}

void HelperInstance::paint()
{
    auto* shown = static_cast<Display*>(display());
    // The outline below is drawn at width - 1 by height - 1, so at least 2 pixels each way are
    // needed for it to have any extent.
    if (!shown || !_haveWindow || _window.width < 2 || _window.height < 2)
        return;
    // Windowless, the helper paints its place on the page's window.
    Drawable target = _window.window ? reinterpret_cast<Window>(_window.window) : _windowInfo.topLevel;
    if (!target)
        return;
    // In its own window the area starts at 0, 0; on the page's window it starts at the embed's
    // offset.
    int x = _window.window ? 0 : _window.x;
    int y = _window.window ? 0 : _window.y;
    int screen = DefaultScreen(shown);
    GC gc = XCreateGC(shown, target, 0, nullptr);
    XSetForeground(shown, gc, WhitePixel(shown, screen));
    XFillRectangle(shown, target, gc, x, y, _window.width, _window.height);
    XSetForeground(shown, gc, BlackPixel(shown, screen));
    // XDrawRectangle covers one pixel more than the size given, so the right and bottom edges
    // would fall outside without the - 1.
    XDrawRectangle(shown, target, gc, x, y, _window.width - 1, _window.height - 1);
    if (XFontStruct* font = XLoadQueryFont(shown, "fixed"))
    {
        std::string text = _text.empty() ? "foo" : _text;
        XSetFont(shown, gc, font->fid);
        int width = XTextWidth(font, text.c_str(), static_cast<int>(text.size()));
        int left = x + (static_cast<int>(_window.width) - width) / 2;
        // Centres the glyph box, not the baseline. Height 100, ascent 11 and descent 2 give 54, so
        // the text spans 43 to 56. Text wider than the area makes left fall before x.
        int baseline = y + (static_cast<int>(_window.height) + font->ascent - font->descent) / 2;
        XDrawString(shown, target, gc, left, baseline, text.c_str(), static_cast<int>(text.size()));
        XFreeFont(shown, font);
    }
    XFreeGC(shown, gc);
    XFlush(shown);
}

NPObject* HelperInstance::scriptableObject()
{
    // Made once and kept. The reference held here is released in the destructor; each call adds
    // another for its caller.
    if (!_scriptable)
    {
        if (!host().createobject)
            return nullptr;
        _scriptable = host().createobject(_instance, ScriptablePluginObject::npClass());
        if (!_scriptable)
            return nullptr;
    }
    return host().retainobject ? host().retainobject(_scriptable) : nullptr;
}

bool HelperInstance::swallowsRightClick(int xRoot, int yRoot) const
{
    if (!_haveRectangle)
        return true;
    // The edges themselves are outside. With left 10 and right 20, x from 11 to 19 can pass while
    // 10 and 20 are swallowed. A rectangle with swapped or equal edges lets nothing through.
    return !(_left < xRoot && xRoot < _right && _top < yRoot && yRoot < _bottom);
}

void HelperInstance::installFilter()
{
    // _filter 0 means none is installed, so at most one is in place and a failed attempt can be
    // repeated.
    if (_filter || !_services || !_services->installMouseFilter)
        return;
    _filter = _services->installMouseFilter(_instance, rightClickFilter, this);
}

void HelperInstance::removeFilter()
{
    if (_filter && _services && _services->removeMouseFilter)
        _services->removeMouseFilter(_instance, _filter);
    _filter = 0;
}

void HelperInstance::enableRightClick(bool allowAll)
{
    // Without a rectangle, swallowsRightClick() answers true everywhere, so an installed filter
    // blocks every right click.
    _haveRectangle = false;
    if (allowAll)
        removeFilter();
    else
        installFilter();
}

void HelperInstance::enableRightClick(int left, int top, int right, int bottom)
{
    _haveRectangle = true;
    _left = left;
    _top = top;
    _right = right;
    _bottom = bottom;
    // The edges are stored first, so the newly installed filter judges its first click by the new
    // rectangle.
    removeFilter();
    installFilter();
}

bool HelperInstance::writeFile(const std::string& data, const std::string& path, std::string* why)
{
    if (_storage.writeFile(data, path, why))
        return true;
    kivoLog::log(WARNING) << "npvoshlp : writeFile refused: " << *why << "." << endl;
    return false;
}

bool HelperInstance::readFile(const std::string& path, NPVariant* result, std::string* why)
{
    if (!host().memalloc)
    {
        *why = "the host gives no memory for the content";
        return false;
    }
    char* bytes = nullptr;
    uint32_t size = 0;
    // The content is allocated with the host's memalloc because the host frees the string in the
    // result. On failure the result is not touched.
    if (!_storage.readFile(path, host().memalloc, &bytes, &size, why))
    {
        kivoLog::log(WARNING) << "npvoshlp : readFile refused: " << *why << "." << endl;
        return false;
    }
    result->type = NPVariantType_String;
    result->value.stringValue.UTF8Characters = bytes;
    result->value.stringValue.UTF8Length = size;
    return true;
}

void HelperInstance::setCursor(int32_t which)
{
    // Zero and negative numbers choose the watch, positive ones the arrow. Each cursor is made on
    // first use and reused after that.
    int index = which <= 0 ? 0 : 1;
    auto* shown = static_cast<Display*>(display());
    Window top = topLevel();
    if (!shown || !top)
        return;
    if (!_cursors[index])
        _cursors[index] = XCreateFontCursor(shown, index == 0 ? XC_watch : XC_left_ptr);
    XDefineCursor(shown, top, _cursors[index]);
    // Xlib buffers requests; without the flush the change might not show until something else is
    // sent.
    XFlush(shown);
    // X cannot be asked for a window's cursor: the last one set is the answer.
    _cursor = _cursors[index];
}

bool HelperInstance::checkScreenGrab(int milliseconds, bool* signalled, std::string* why)
{
    if (!_screenGrab)
    {
        *why = std::string("the event \"") + kScreenGrabName + "\" could not be opened";
        return false;
    }
    // 500 waits 500 ms, and no signal is then an ordinary answer: true with *signalled false. -1
    // or 20000 waits 10000 ms and fails if unsignalled. Exactly 10000 counts as asked for, so it
    // does not give up.
    const ScreenGrabWait wait = screenGrabWait(milliseconds);
    *signalled = _screenGrab->wait(wait.milliseconds);
    if (wait.givesUp && !*signalled)
    {
        *why = std::string("gave up: the event \"") + kScreenGrabName + "\" was not signalled for " +
               std::to_string(kLongestWaitMs) + " ms";
        kivoLog::log(ERROR) << "npvoshlp : checkScreenGrab " << *why << "." << endl;
        return false;
    }
    return true;
}

void HelperInstance::setScreenGrab(bool on)
{
    if (!_screenGrab)
        return;
    if (on)
        _screenGrab->set();
    else
        _screenGrab->reset();
}

bool HelperInstance::renderLock(bool take, std::string* why)
{
    if (!_renderLock)
    {
        *why = std::string("the render lock \"") + kRenderLockName + "\" could not be opened";
        return false;
    }
    // Taking a lock already held, or releasing one not held, falls through to true. The lock is
    // never taken twice by one instance, so a single release is enough.
    if (take && !_lockHeld)
    {
        switch (_renderLock->lock(kLongestWaitMs))
        {
        case platform::NamedMutex::Acquired:
        case platform::NamedMutex::AcquiredAbandoned:
            // A holder that died gave the lock back: it is ours now.
            _lockHeld = true;
            return true;
        case platform::NamedMutex::TimedOut:
            *why = std::string("gave up: the render lock \"") + kRenderLockName + "\" stayed held elsewhere for " +
                   std::to_string(kLongestWaitMs) + " ms";
            kivoLog::log(ERROR) << "npvoshlp : renderLock " << *why << "." << endl;
            return false;
        case platform::NamedMutex::Failed:
            break;
        }
        *why = std::string("failed: the render lock \"") + kRenderLockName + "\" could not be taken";
        kivoLog::log(ERROR) << "npvoshlp : renderLock " << *why << "." << endl;
        return false;
    }
    if (!take && _lockHeld)
    {
        // When the release fails _lockHeld stays true, so a later call can try again.
        if (!_renderLock->unlock())
        {
            *why = std::string("failed: the render lock \"") + kRenderLockName +
                   "\" was taken on another thread, which alone can release it";
            kivoLog::log(ERROR) << "npvoshlp : renderLock " << *why << "." << endl;
            return false;
        }
        _lockHeld = false;
    }
    return true;
}

} // namespace helper
} // namespace kivo
