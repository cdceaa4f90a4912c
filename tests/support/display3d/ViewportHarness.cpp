/*
 * Drives one viewport for display tests, either frame by frame on the calling thread or through a
 * loop on a render thread. A capture object attached to the camera as its final draw callback
 * supplies the pixels that tests read back. Input takes the opposite path: positions in -1..1 are
 * scaled to the surface size and put in the viewport's event queue. Realizing comes first in both
 * modes, followed by the event range that this scaling relies on.
 */
#include "ViewportHarness.h"

#include <kivo/display/3D/DatabaseLock>

#include <X11/Xlib.h>

#include <cstdlib>

namespace kivo
{
namespace test
{

using kivo::display::viz3D::Viewport3D;

ViewportHarness::ViewportHarness(boost::intrusive_ptr<Viewport3D> viewport, Options options)
    : _viewport(viewport ? viewport : new Viewport3D), _options(options),
      _capture(new kivo::display::viz3D::FrameCapture), _loopResult(0), _display(nullptr), _hostWindow(0)
{
    _viewport->setOffscreenSize(options.width, options.height);
    _viewport->getCamera()->setFinalDrawCallback(_capture.get());
    // Without a reachable display a Window request falls back to the offscreen surface, and the
    // host window id stays 0.
    if (options.surface == Surface::Window && displayAvailable())
    {
        // The host window lives on the harness's own connection, as a
        // page's window lives on the host program's.
        Display* display = XOpenDisplay(nullptr);
        _display = display;
        int screen = DefaultScreen(display);
        _hostWindow = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, options.width, options.height, 0,
                                          BlackPixel(display, screen), BlackPixel(display, screen));
        XMapWindow(display, _hostWindow);
        // Xlib buffers requests, so this round trip makes the window exist on the server before
        // another connection uses it.
        XSync(display, False);
        _viewport->setWindow(_hostWindow);
    }
}

ViewportHarness::~ViewportHarness()
{
    // A joinable thread means the viewport was realized over there, so releaseGraphics is called
    // here only after realizeHere.
    if (_thread.joinable())
        stopLoop();
    else if (_viewport->isRealized())
        _viewport->releaseGraphics();
    // A viewport passed in by the caller can outlive the harness, so the capture is detached.
    _viewport->getCamera()->setFinalDrawCallback(nullptr);
    if (_display)
    {
        Display* display = static_cast<Display*>(_display);
        XDestroyWindow(display, _hostWindow);
        XCloseDisplay(display);
    }
}

bool ViewportHarness::displayAvailable()
{
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name)
        return false;
    Display* display = XOpenDisplay(name);
    if (!display)
        return false;
    XCloseDisplay(display);
    return true;
}

bool ViewportHarness::realizeHere()
{
    _viewport->realize();
    prepareEventState();
    return _viewport->isRealized();
}

bool ViewportHarness::stepFrames(int n)
{
    for (int i = 0; i < n; ++i)
        if (!_viewport->frameStep())
            return false;
    return true;
}

void ViewportHarness::startLoop()
{
    // Call stopLoop before starting again: assigning to a std::thread that is still joinable
    // terminates the process.
    _thread = std::thread(
        [this]
        {
            _viewport->realize();
            prepareEventState();
            _loopResult = _viewport->run();
        });
}

int ViewportHarness::stopLoop()
{
    _viewport->setDone(true);
    if (_thread.joinable())
        _thread.join();
    // Read after the join, so the render thread's write is complete; it is 0 if no loop ran.
    return _loopResult;
}

int ViewportHarness::currentFrame()
{
    kivo::display::viz3D::DatabaseLock hold;
    return _viewport->currentFrame->getValue();
}

bool ViewportHarness::waitForFrame(int frame, std::chrono::milliseconds timeout)
{
    return _viewport->waitForFrame(frame, timeout);
}

bool ViewportHarness::waitFrames(int n, std::chrono::milliseconds timeout)
{
    // At frame 40 with n = 3 this waits for frame 43.
    return waitForFrame(currentFrame() + n, timeout);
}

bool ViewportHarness::waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        {
            // Held only while pred runs, so that the wait below doesn't block a render thread
            // needing the lock. pred is tried at least once, even with a zero timeout.
            kivo::display::viz3D::DatabaseLock hold;
            if (pred())
                return true;
        }
        if (std::chrono::steady_clock::now() > end)
            return false;
        // Wakes on the next frame or after 100 ms, so pred is still polled when no frames are
        // drawn.
        _viewport->waitForFrame(currentFrame() + 1, std::chrono::milliseconds(100));
    }
}

osg::Vec4 ViewportHarness::pixel(const osg::Image* image, int x, int y)
{
    // Coordinates aren't checked here, and a negative one would wrap to a huge unsigned value.
    return image->getColor(static_cast<unsigned int>(x), static_cast<unsigned int>(y));
}

float ViewportHarness::brightness(const osg::Image* image, int x, int y)
{
    osg::Vec4 colour = pixel(image, x, y);
    return (colour.r() + colour.g() + colour.b()) / 3.0f;
}

void ViewportHarness::prepareEventState()
{
    // Injected events carry the surface's pixel range, as window events do.
    _viewport->getEventQueue()->getCurrentEventState()->setInputRange(0.0f, 0.0f, static_cast<float>(_options.width),
                                                                      static_cast<float>(_options.height));
    _viewport->getEventQueue()->getCurrentEventState()->setMouseYOrientation(
        osgGA::GUIEventAdapter::Y_INCREASING_UPWARDS);
}

void ViewportHarness::pixelPosition(float x, float y, float& px, float& py)
{
    // With a width of 96, x = -1 gives 0, 0.5 gives 72 and 1 gives 96. y needs no flip because the
    // event state has it increasing upwards.
    px = (x + 1.0f) * 0.5f * static_cast<float>(_options.width);
    py = (y + 1.0f) * 0.5f * static_cast<float>(_options.height);
}

void ViewportHarness::movePointer(float x, float y)
{
    float px, py;
    pixelPosition(x, y, px, py);
    _viewport->getEventQueue()->mouseMotion(px, py);
}

void ViewportHarness::pressButton(float x, float y, unsigned int button)
{
    float px, py;
    pixelPosition(x, y, px, py);
    _viewport->getEventQueue()->mouseButtonPress(px, py, button);
}

void ViewportHarness::releaseButton(float x, float y, unsigned int button)
{
    float px, py;
    pixelPosition(x, y, px, py);
    _viewport->getEventQueue()->mouseButtonRelease(px, py, button);
}

void ViewportHarness::pressKey(int key, int unmodifiedKey)
{
    // An unmodified key of 0 means the same as key.
    _viewport->getEventQueue()->keyPress(key, unmodifiedKey ? unmodifiedKey : key);
}

void ViewportHarness::releaseKey(int key, int unmodifiedKey)
{
    _viewport->getEventQueue()->keyRelease(key, unmodifiedKey ? unmodifiedKey : key);
}

void ViewportHarness::closeWindowEvent()
{
    _viewport->getEventQueue()->closeWindow();
}

} // namespace test
} // namespace kivo
