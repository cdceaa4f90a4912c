// The viewport's realization and frame loop: everything here runs on the
// render thread, except pause(), setDone() and waitForFrame().
#include <kivo/basic/Log>
#include <kivo/display/3D/AnimationUpdateHandler>
#include <kivo/display/3D/Avatar>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/DeviceHandler>
#include <kivo/display/3D/MultiCameraKeySwitchManipulator>
#include <kivo/display/3D/Viewpoint>
#include <kivo/display/3D/Viewport3D>
#include <kivo/platform/KeyState>

#include "x11/NativeWindow.h"

#include <osg/Timer>
#include <osg/Viewport>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

namespace
{

/// The time base shared by every viewport of the process: the first
/// realization's tick, and the reference time of the first frame drawn.
osg::Timer_t processStartTick()
{
    static const osg::Timer_t tick = osg::Timer::instance()->tick();
    return tick;
}

std::atomic<double>& firstFrameTime()
{
    static std::atomic<double> first(-1.0);
    return first;
}

} // namespace

void Viewport3D::realize()
{
    DatabaseLock hold;
    initDevices();
    setThreadingModel(osgViewer::ViewerBase::SingleThreaded);
    bool ready = getCamera()->getGraphicsContext() != nullptr || createGraphicsContext();
    // Without a context osgViewer would open windows of its own across the
    // screens: never realize the base then.
    if (ready)
        osgViewer::Viewer::realize();
    bool realized = ready && osgViewer::Viewer::isRealized();
    if (realized && _window)
        reparentIntoHost();
    setStartTick(processStartTick());
    if (getUpdateVisitor())
        getUpdateVisitor()->setNodeMaskOverride(0xFFFFFFFFu);

    createHUD();
    _sceneData->addChild(_hudCamera.get());
    updateHUD();
    _handlers.push_back(new AnimationUpdateHandler(this));
    if (_keySwitch)
    {
        _keySwitch->setNode(_sceneData.get());
        osg::ref_ptr<osgGA::GUIEventAdapter> event = getEventQueue()->createEvent();
        _keySwitch->home(*event, *this);
    }
    _realized = realized;
    if (!realized)
        kivoLog::log(ERROR) << "kivo::display::viz3D::Viewport3D::realize : no graphics context could be made; "
                               "nothing will be drawn."
                            << endl;
}

bool Viewport3D::createGraphicsContext()
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return false;
    osg::ref_ptr<osg::GraphicsContext::Traits> traits = new osg::GraphicsContext::Traits;
    traits->readDISPLAY();
    traits->setUndefinedScreenDetailsToDefaultScreen();
    traits->x = 0;
    traits->y = 0;
    traits->doubleBuffer = true;
    traits->windowDecoration = false;
    traits->sharedContext = nullptr;
    if (_window)
    {
        unsigned int width = 0, height = 0;
        if (!x11::windowSize(traits->displayName(), _window, width, height))
        {
            kivoLog::log(ERROR) << "kivo::display::viz3D::Viewport3D::realize : the host window " << _window
                                << " cannot be read." << endl;
            return false;
        }
        traits->width = static_cast<int>(width);
        traits->height = static_cast<int>(height);
        traits->overrideRedirect = true;
    }
    else
    {
        traits->width = static_cast<int>(_offscreenWidth);
        traits->height = static_cast<int>(_offscreenHeight);
        traits->pbuffer = true;
    }
    osg::ref_ptr<osg::GraphicsContext> context = osg::GraphicsContext::createGraphicsContext(traits.get());
    if (!context)
        return false;
    osg::Camera* camera = getCamera();
    camera->setGraphicsContext(context.get());
    camera->setViewport(new osg::Viewport(0, 0, traits->width, traits->height));
    camera->setDrawBuffer(GL_BACK);
    camera->setReadBuffer(GL_BACK);
    camera->setProjectionMatrixAsPerspective(30.0, static_cast<double>(traits->width) / traits->height, 1.0, 10000.0);
    return true;
}

void Viewport3D::reparentIntoHost()
{
    osgViewer::ViewerBase::Windows windows;
    getWindows(windows);
    for (osgViewer::GraphicsWindow* window : windows)
        if (!x11::reparent(window, _window))
            kivoLog::log(ERROR) << "kivo::display::viz3D::Viewport3D::realize : the view cannot be placed in window "
                                << _window << "." << endl;
}

void Viewport3D::initDevices()
{
    for (auto& device : _deviceHandlers)
        device->initDevice(getEventQueue());
}

void Viewport3D::handleDevices()
{
    for (std::size_t i = 0; i < _deviceHandlers.size(); ++i)
    {
        boost::intrusive_ptr<DeviceHandler> device = _deviceHandlers[i];
        device->handleDevice();
    }
}

void Viewport3D::initView()
{
    if (_avatar && _avatar->getViewpoint())
        Viewpoint::viewpointCallBack(static_cast<Node3D*>(_avatar->getViewpoint()), nullptr, nullptr);
}

int Viewport3D::run()
{
    {
        std::lock_guard<std::mutex> guard(_flagMutex);
        _loopEnded = false;
    }
    bool failed = false;
    try
    {
        DatabaseLock hold;
        initView();
    }
    catch (...)
    {
        endLoop("initView failed");
        failed = true;
    }
    while (!failed && !_doneFlag.load())
    {
        if (_paused.load())
        {
            // Paused: wait for resume or done instead of turning at full speed.
            {
                std::unique_lock<std::mutex> lock(_flagMutex);
                _flagChanged.wait_for(lock, std::chrono::milliseconds(50),
                                      [this] { return !_paused.load() || _doneFlag.load() || _redrawAsked.load(); });
            }
            if (_paused.load() && !_doneFlag.load() && _redrawAsked.exchange(false) && !redrawPaused())
            {
                failed = true;
                break;
            }
            continue;
        }
        if (!frameStep())
        {
            failed = true;
            break;
        }
        if (!_realized)
        {
            // Nothing is drawn; do not burn a core counting frames.
            std::unique_lock<std::mutex> lock(_flagMutex);
            _flagChanged.wait_for(lock, std::chrono::milliseconds(10), [this] { return _doneFlag.load(); });
        }
        else
            // The global lock is not fair: give the other threads their turn.
            std::this_thread::yield();
    }
    if (!failed)
    {
        try
        {
            // The last sync notifies listeners of currentFrame and
            // currentTime, which other threads read under the lock.
            DatabaseLock hold;
            sync();
        }
        catch (...)
        {
            endLoop("the last sync failed");
            failed = true;
        }
    }
    osgViewer::ViewerBase::setDone(true);
    if (_hadFocus)
        kivo::platform::keys::eventTable().clear();
    releaseGraphics();
    {
        std::lock_guard<std::mutex> guard(_flagMutex);
        _loopEnded = true;
    }
    _flagChanged.notify_all();
    return failed ? 1 : 0;
}

void Viewport3D::requestRedraw()
{
    osgViewer::Viewer::requestRedraw();
    {
        std::lock_guard<std::mutex> guard(_flagMutex);
        _redrawAsked = true;
    }
    _flagChanged.notify_all();
}

namespace
{
/// Runs one step of the loop under the global database lock; anything it
/// throws ends the loop with its reason, and the step answers false.
template <class Step> bool guardedStep(Viewport3D& viewport, Step step, void (Viewport3D::*endLoop)(const std::string&))
{
    try
    {
        DatabaseLock hold;
        step();
        return true;
    }
    catch (const char* text)
    {
        (viewport.*endLoop)(text ? text : "");
    }
    catch (const std::exception& error)
    {
        (viewport.*endLoop)(error.what());
    }
    catch (...)
    {
        (viewport.*endLoop)("unknown exception");
    }
    return false;
}
} // namespace

bool Viewport3D::redrawPaused()
{
    if (!_realized)
        return true;
    return guardedStep(
        *this,
        [this]
        {
            // The same picture again: no event, no update, no frame counted;
            // queued window operations (a resize) are applied first.
            osgViewer::ViewerBase::setDone(false);
            applyPendingOperations();
            renderingTraversals();
        },
        &Viewport3D::endLoop);
}

bool Viewport3D::frameStep()
{
    return guardedStep(
        *this,
        [this]
        {
            // osgViewer stops its traversals once it thinks the view is done
            // (all windows closed); our own flag decides.
            osgViewer::ViewerBase::setDone(false);
            dropRemovedHandlerNodes();
            applyPendingOperations();
            handleDevices();
            checkKeyboardFocus();
            sync();
            update();
            renderingTraversals();
        },
        &Viewport3D::endLoop);
}

void Viewport3D::checkKeyboardFocus()
{
    // A round trip to the X server: about twice a second is enough.
    if (!_realized || _lastFrameSeen % 30 != 0)
        return;
    osgViewer::ViewerBase::Windows windows;
    getWindows(windows);
    bool focus = false;
    for (osgViewer::GraphicsWindow* window : windows)
        focus = focus || x11::hasFocus(window, _window);
    // Keys released elsewhere never reach this window: let them all up.
    if (_hadFocus && !focus)
        kivo::platform::keys::eventTable().clear();
    _hadFocus = focus;
}

void Viewport3D::endLoop(const std::string& reason)
{
    kivoLog::log(ERROR) << "kivo::display::viz3D::Viewport3D::run : the frame loop ends: " << reason << endl;
    {
        std::lock_guard<std::mutex> guard(_flagMutex);
        _failure = reason;
        _doneFlag = true;
    }
    _flagChanged.notify_all();
}

void Viewport3D::sync()
{
    advance();
    ++(*currentFrame);
    double reference = getFrameStamp()->getReferenceTime();
    double first = firstFrameTime().load();
    if (first < 0.0 && firstFrameTime().compare_exchange_strong(first, reference))
        first = reference;
    double previous = currentTime->getValue() + first;
    currentTime->setValue(reference - first);
    _lastFrameTime = reference - previous;
    int frame = currentFrame->getValue();
    {
        std::lock_guard<std::mutex> guard(_flagMutex);
        _lastFrameSeen = frame;
    }
    _flagChanged.notify_all();
}

void Viewport3D::update()
{
    eventTraversal();
    if (_keySwitch)
        getCamera()->setViewMatrix(_keySwitch->getInverseMatrix());
    if (MultiCameraKeySwitchManipulator* multi = dynamic_cast<MultiCameraKeySwitchManipulator*>(_keySwitch.get()))
    {
        // The master camera and the slaves that follow its view are placed
        // with it; every other slave takes the next manipulator's view, from
        // the second on. Cameras past the list keep their views.
        unsigned int next = 1;
        for (unsigned int i = 0; i < getNumSlaves(); ++i)
        {
            osg::Camera* camera = getSlave(i)._camera.get();
            if (!camera || camera->getReferenceFrame() == osg::Transform::RELATIVE_RF)
                continue;
            osgGA::CameraManipulator* manipulator = multi->getMatrixManipulator(next++);
            if (!manipulator)
                break;
            camera->setViewMatrix(manipulator->getInverseMatrix());
        }
    }
    updateTraversal();
    // The pass on FRAME ran before this traversal copied the fields into
    // the scene graph; a second pass here hands out the matrices those
    // copies changed, so world matrices are right in the frame that draws
    // them. With nothing updated it returns at once.
    computeTransforms();
}

void Viewport3D::pause(bool paused)
{
    {
        std::lock_guard<std::mutex> guard(_flagMutex);
        _paused = paused;
    }
    _flagChanged.notify_all();
}

void Viewport3D::setDone(bool done)
{
    {
        std::lock_guard<std::mutex> guard(_flagMutex);
        _doneFlag = done;
    }
    _flagChanged.notify_all();
}

bool Viewport3D::waitForFrame(int frame, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(_flagMutex);
    return _flagChanged.wait_for(lock, timeout, [this, frame] { return _lastFrameSeen >= frame || _loopEnded; }) &&
           _lastFrameSeen >= frame;
}

void Viewport3D::releaseGraphics()
{
    osgViewer::ViewerBase::Contexts contexts;
    getContexts(contexts);
    for (osg::GraphicsContext* context : contexts)
        context->close();
}

std::string Viewport3D::getFailure() const
{
    std::lock_guard<std::mutex> guard(_flagMutex);
    return _failure;
}

} // namespace viz3D
} // namespace display
} // namespace kivo
