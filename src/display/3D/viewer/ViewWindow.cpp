/*
 * Makes the X11 surface that a viewer draws on, either a window meant for a host window or an
 * offscreen pbuffer, and answers questions about it afterwards. createContext picks the kind by
 * whether _host is set and has attach hang the context on the camera. placeInHost works on windows
 * that already exist, so it comes after the viewer has been realized. Later calls find their
 * windows through the viewer, or read sizes from the traits of the camera's context. Between calls
 * the object remembers the host, the offscreen size and whether the view had the focus at the last
 * check.
 */
#include <kivo/basic/Log>
#include <kivo/display/3D/viewer/ViewWindow>

#include "../x11/NativeWindow.h"

#include <osg/Viewport>
#include <osgViewer/api/X11/GraphicsWindowX11>

#include <cstdlib>

namespace kivo
{
namespace display
{
namespace viz3D
{

// Takes both numbers or neither: 800 by 20000 leaves the former width as well as the former
// height. createContext reads the size when it makes the pbuffer, so a later call does not change
// a surface that exists.
void ViewWindow::setOffscreenSize(unsigned int width, unsigned int height)
{
    if (width > 0 && height > 0 && width <= 16384 && height <= 16384)
    {
        _offscreenWidth = width;
        _offscreenHeight = height;
    }
}

// An unset and an empty DISPLAY both count as none. The server itself is not contacted, so true
// does not promise that a context can be made.
bool ViewWindow::haveDisplay()
{
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

namespace
{
osg::ref_ptr<osg::GraphicsContext::Traits> surfaceTraits(unsigned int width, unsigned int height)
{
    osg::ref_ptr<osg::GraphicsContext::Traits> traits = new osg::GraphicsContext::Traits;
    // The display must be read first: the next call fills in only the display and screen numbers
    // that are still undefined.
    traits->readDISPLAY();
    traits->setUndefinedScreenDetailsToDefaultScreen();
    traits->x = 0;
    traits->y = 0;
    traits->width = static_cast<int>(width);
    traits->height = static_cast<int>(height);
    traits->doubleBuffer = true;
    traits->windowDecoration = false;
    traits->sharedContext = nullptr;
    return traits;
}
} // namespace

osg::ref_ptr<osg::GraphicsContext::Traits> ViewWindow::windowTraits(unsigned int width, unsigned int height)
{
    osg::ref_ptr<osg::GraphicsContext::Traits> traits = surfaceTraits(width, height);
    // With override-redirect set, the window manager neither decorates nor places the window,
    // which would otherwise interfere with moving it into a host.
    traits->overrideRedirect = true;
    return traits;
}

// On failure returns null and writes *reason, which must therefore point to a string; on success
// *reason is left untouched.
osg::ref_ptr<osgViewer::GraphicsWindow> ViewWindow::openWindow(osg::GraphicsContext::Traits* traits,
                                                               std::string* reason)
{
    osg::ref_ptr<osg::GraphicsContext> context = osg::GraphicsContext::createGraphicsContext(traits);
    osg::ref_ptr<osgViewer::GraphicsWindowX11> window = dynamic_cast<osgViewer::GraphicsWindowX11*>(context.get());
    if (!window || !window->valid() || !window->getDisplay() || !window->getEventDisplay() || !window->getWindow())
    {
        // A context can exist although its window failed one of the checks, so it is closed
        // explicitly before the last reference here goes.
        if (context)
            context->close();
        *reason = "no GL window could be made";
        return nullptr;
    }
    return window;
}

void ViewWindow::moveIntoHost(osgViewer::GraphicsWindow* window, NativeWindow host)
{
    x11::moveIntoHost(window, host);
}

// Sizes come from the context's own traits, so viewport and aspect ratio agree with the surface:
// 800 by 600 gives a ratio of 1.333. The traits must carry a nonzero height. GL_BACK relies on the
// double buffering asked for in surfaceTraits.
void ViewWindow::attach(osg::Camera* camera, osg::GraphicsContext* context)
{
    const osg::GraphicsContext::Traits* traits = context->getTraits();
    camera->setGraphicsContext(context);
    camera->setViewport(new osg::Viewport(0, 0, traits->width, traits->height));
    camera->setDrawBuffer(GL_BACK);
    camera->setReadBuffer(GL_BACK);
    camera->setProjectionMatrixAsPerspective(30.0, static_cast<double>(traits->width) / traits->height, 1.0, 10000.0);
}

// Each failure returns before attach, so the camera is then left as it was.
bool ViewWindow::createContext(osg::Camera* camera) const
{
    if (!haveDisplay())
        return false;
    osg::ref_ptr<osg::GraphicsContext::Traits> traits;
    if (_host)
    {
        unsigned int width = 0, height = 0;
        // The zeros only hold the place: the host's size can be asked for once the traits supply
        // the display name, and is filled in below.
        traits = windowTraits(0, 0);
        if (!x11::windowSize(traits->displayName(), _host, width, height))
        {
            kivoLog::log(ERROR) << "kivo::display::viz3D::Viewport3D::realize : the host window " << _host
                                << " cannot be read." << endl;
            return false;
        }
        traits->width = static_cast<int>(width);
        traits->height = static_cast<int>(height);
    }
    else
    {
        traits = surfaceTraits(_offscreenWidth, _offscreenHeight);
        traits->pbuffer = true;
    }
    osg::ref_ptr<osg::GraphicsContext> context = osg::GraphicsContext::createGraphicsContext(traits.get());
    if (!context)
        return false;
    attach(camera, context.get());
    return true;
}

// A window that cannot be placed is logged and the loop goes on; the caller is not told.
void ViewWindow::placeInHost(osgViewer::ViewerBase& viewer) const
{
    osgViewer::ViewerBase::Windows windows;
    viewer.getWindows(windows);
    for (osgViewer::GraphicsWindow* window : windows)
        if (!x11::reparent(window, _host))
            kivoLog::log(ERROR) << "kivo::display::viz3D::Viewport3D::realize : the view cannot be placed in window "
                                << _host << "." << endl;
}

void ViewWindow::resize(osgViewer::ViewerBase& viewer, unsigned int width, unsigned int height)
{
    osgViewer::ViewerBase::Windows windows;
    viewer.getWindows(windows);
    for (osgViewer::GraphicsWindow* window : windows)
    {
        // A window that has the size already is left alone: osgViewer
        // waits a tenth of a second after every change it makes.
        const osg::GraphicsContext::Traits* traits = window->getTraits();
        if (traits && traits->x == 0 && traits->y == 0 && traits->width == static_cast<int>(width) &&
            traits->height == static_cast<int>(height))
            continue;
        window->setWindowRectangle(0, 0, static_cast<int>(width), static_cast<int>(height));
    }
}

void ViewWindow::useCursor(osgViewer::ViewerBase& viewer, bool on)
{
    osgViewer::ViewerBase::Windows windows;
    viewer.getWindows(windows);
    for (osgViewer::GraphicsWindow* window : windows)
        window->useCursor(on);
}

// Gives 0 while the camera has no context, for instance before realization, so callers must not
// divide by it unchecked.
unsigned int ViewWindow::width(const osg::Camera* camera)
{
    const osg::GraphicsContext* context = camera->getGraphicsContext();
    return context && context->getTraits() ? static_cast<unsigned int>(context->getTraits()->width) : 0u;
}

unsigned int ViewWindow::height(const osg::Camera* camera)
{
    const osg::GraphicsContext* context = camera->getGraphicsContext();
    return context && context->getTraits() ? static_cast<unsigned int>(context->getTraits()->height) : 0u;
}

// 0.0 stands for "no known rate": there is no windowing system, no context, a pbuffer that no
// screen shows, or a screen that reports nothing positive.
double ViewWindow::refreshRate(osg::GraphicsContext* context)
{
    osg::GraphicsContext::WindowingSystemInterface* system = osg::GraphicsContext::getWindowingSystemInterface();
    if (!system || !context || !context->getTraits() || context->getTraits()->pbuffer)
        return 0.0;
    osg::GraphicsContext::ScreenSettings settings;
    system->getScreenSettings(*context->getTraits(), settings);
    return settings.refreshRate > 0.0 ? settings.refreshRate : 0.0;
}

void ViewWindow::close(osgViewer::ViewerBase& viewer)
{
    // Contexts are asked for rather than windows because a pbuffer is not a GraphicsWindow and
    // would be missed.
    osgViewer::ViewerBase::Contexts contexts;
    viewer.getContexts(contexts);
    for (osg::GraphicsContext* context : contexts)
        context->close();
}

// Reports the change, not the state: if successive checks find focus, none, none, the results are
// false, true, false. Each call overwrites _hadFocus, so a second caller would use up the loss
// that the first is waiting for.
bool ViewWindow::focusLost(osgViewer::ViewerBase& viewer)
{
    osgViewer::ViewerBase::Windows windows;
    viewer.getWindows(windows);
    bool focus = false;
    for (osgViewer::GraphicsWindow* window : windows)
        focus = focus || x11::hasFocus(window, _host);
    const bool lost = _hadFocus && !focus;
    _hadFocus = focus;
    return lost;
}

} // namespace viz3D
} // namespace display
} // namespace kivo
