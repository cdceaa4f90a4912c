// The viewport's realization and frame loop: everything here runs on the
// render thread, except pause(), setDone() and waitForFrame().
#include <kivo/basic/Log>
#include <kivo/display/3D/handlers/AnimationUpdateHandler>
#include <kivo/display/3D/nodes/Avatar>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/handlers/DeviceHandler>
#include <kivo/display/3D/manipulators/MultiCameraKeySwitchManipulator>
#include <kivo/display/3D/nodes/Viewpoint>
#include <kivo/display/3D/viewer/Viewport3D>
#include <kivo/platform/KeyState>

#include <kivo/database/core/Database>
#include <kivo/database/nodes/NodeContainer>
#include <kivo/database/nodes/Path>

#include <osg/Timer>
#include <osg/Viewport>
#include <osgDB/DatabasePager>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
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

/// Whether two camera matrices are the same to within rounding.
bool sameMatrix(const osg::Matrixd& a, const osg::Matrixd& b)
{
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            if (std::abs(a(row, column) - b(row, column)) > 1e-9 * (1.0 + std::abs(a(row, column))))
                return false;
    return true;
}

} // namespace

void Viewport3D::setFrameRate(double perSecond)
{
    _loop.setFrameRate(perSecond);
}

void Viewport3D::setFrameClock(std::shared_ptr<FrameClock> clock)
{
    _loop.setFrameClock(std::move(clock));
}

void Viewport3D::realize()
{
    DatabaseLock hold;
    initDevices();
    setThreadingModel(osgViewer::ViewerBase::SingleThreaded);
    bool ready = getCamera()->getGraphicsContext() != nullptr || _viewWindow.createContext(getCamera());
    // Without a context osgViewer would open windows of its own across the
    // screens: never realize the base then.
    if (ready)
        osgViewer::Viewer::realize();
    bool realized = ready && osgViewer::Viewer::isRealized();
    if (realized && _viewWindow.getHost())
        _viewWindow.placeInHost(*this);
    setStartTick(processStartTick());
    if (getUpdateVisitor())
        getUpdateVisitor()->setNodeMaskOverride(0xFFFFFFFFu);

    createHUD();
    _sceneData->addChild(_hudCamera.get());
    updateHUD();
    _chain.append(new AnimationUpdateHandler(this));
    if (osgGA::KeySwitchMatrixManipulator* keySwitch = _manipulators.getKeySwitch())
    {
        keySwitch->setNode(_sceneData.get());
        osg::ref_ptr<osgGA::GUIEventAdapter> event = getEventQueue()->createEvent();
        keySwitch->home(*event, *this);
        // The scene's fields reach its matrices only in the first frame's
        // update: the home is placed again then (homeWithScene).
        _homeMatrix = keySwitch->getMatrix();
    }
    _homePlaced = false;
    _homeAwaitsScene = false;
    _realized = realized;
    if (!realized)
        kivoLog::log(ERROR) << "kivo::display::viz3D::Viewport3D::realize : no graphics context could be made; "
                               "nothing will be drawn."
                            << endl;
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
    FrameLoop::Steps steps;
    steps.begin = [this] { initView(); };
    steps.frame = [this] { frameContents(); };
    steps.redraw = [this]
    {
        // The same picture again: no event, no update, no frame counted;
        // queued window operations (a resize) are applied first.
        osgViewer::ViewerBase::setDone(false);
        _loop.applyPendingOperations();
        renderingTraversals();
    };
    steps.last = [this] { sync(); };
    steps.end = [this]
    {
        osgViewer::ViewerBase::setDone(true);
        if (_viewWindow.hadFocus())
            kivo::platform::keys::eventTable().clear();
        releaseGraphics();
    };
    steps.drawing = [this] { return _realized.load(); };
    steps.refreshRate = [this] { return ViewWindow::refreshRate(getCamera()->getGraphicsContext()); };
    return _loop.run(steps);
}

void Viewport3D::requestRedraw()
{
    osgViewer::Viewer::requestRedraw();
    _loop.requestRedraw();
}

bool Viewport3D::frameStep()
{
    return _loop.guarded([this] { frameContents(); });
}

void Viewport3D::frameContents()
{
    // osgViewer stops its traversals once it thinks the view is done
    // (all windows closed); our own flag decides.
    osgViewer::ViewerBase::setDone(false);
    dropRemovedHandlerNodes();
    _loop.applyPendingOperations();
    handleDevices();
    checkKeyboardFocus();
    sync();
    update();
    homeWithScene();
    renderingTraversals();
    noteModelsLoading();
}

void Viewport3D::homeWithScene()
{
    osgGA::KeySwitchMatrixManipulator* keySwitch = _manipulators.getKeySwitch();
    if (!keySwitch || !keySwitch->getCurrentMatrixManipulator() || (_homePlaced && !_homeAwaitsScene))
        return;
    const bool empty = !_sceneRoot->getBound().valid();
    if (!_homePlaced)
    {
        _homePlaced = true;
        // A camera moved since realization (by a script's binding) stays.
        if (!sameMatrix(keySwitch->getMatrix(), _homeMatrix))
            return;
        _homeFromScene = autoComputeHomePosition->getValue() &&
                         keySwitch->getCurrentMatrixManipulator()->getAutoComputeHomePosition();
        placeHome();
        _homeAwaitsScene = empty && _homeFromScene;
        _framesSinceModels = 0;
        return;
    }
    if (empty)
        return;
    // The first models arrived: the home found nothing to frame, so it is
    // placed again, unless the user or a script moved the camera meanwhile;
    // the models asked for together are waited for (a few seconds' frames
    // at most), so that the frame takes them all in.
    if (loading->getValue() && ++_framesSinceModels < 300)
        return;
    _homeAwaitsScene = false;
    if (sameMatrix(keySwitch->getMatrix(), _homeMatrix))
        placeHome();
}

void Viewport3D::placeHome()
{
    osgGA::KeySwitchMatrixManipulator* keySwitch = _manipulators.getKeySwitch();
    osgGA::CameraManipulator* current = keySwitch->getCurrentMatrixManipulator();
    if (_homeFromScene)
    {
        osg::Matrixd viewpoint;
        if (firstViewpointMatrix(viewpoint))
        {
            // A scene's author placed its first viewpoint for viewing it: the
            // camera starts there, turning about a point as far along its
            // line of sight as the scene's centre is away.
            const osg::Vec3d eye = viewpoint.getTrans();
            const osg::Quat turn = viewpoint.getRotate();
            const osg::BoundingSphere bound = _sceneRoot->getBound();
            double distance = bound.valid() ? (bound.center() - eye).length() : 10.0;
            if (!(distance > 1e-3))
                distance = 1.0;
            current->setHomePosition(eye, eye + turn * osg::Vec3d(0.0, 0.0, -distance),
                                     turn * osg::Vec3d(0.0, 1.0, 0.0), false);
        }
        else
            current->setAutoComputeHomePosition(true);
    }
    keySwitch->setNode(_sceneData.get());
    osg::ref_ptr<osgGA::GUIEventAdapter> event = getEventQueue()->createEvent();
    keySwitch->home(*event, *this);
    _homeMatrix = keySwitch->getMatrix();
    getCamera()->setViewMatrix(keySwitch->getInverseMatrix());
}

namespace
{
/// The first Viewpoint in a depth-first walk of the database children below
/// a group; the viewport's own default viewpoint is left out.
Viewpoint* firstViewpointBelow(NodeContainer* group, const NodeContainer* viewport)
{
    std::vector<boost::intrusive_ptr<Node>> children;
    {
        NodeListIterator it = group->buildChildrenIterator();
        for (; it != group->getChildren().end(); ++it)
            children.push_back(*it);
    }
    for (const boost::intrusive_ptr<Node>& child : children)
    {
        if (Viewpoint* viewpoint = dynamic_cast<Viewpoint*>(child.get()))
        {
            if (group != viewport || viewpoint->getName() != "DefaultViewpoint")
                return viewpoint;
        }
        else if (NodeContainer* below = dynamic_cast<NodeContainer*>(child.get()))
        {
            if (Viewpoint* found = firstViewpointBelow(below, viewport))
                return found;
        }
    }
    return nullptr;
}
} // namespace

bool Viewport3D::firstViewpointMatrix(osg::Matrixd& matrix)
{
    Viewpoint* viewpoint = firstViewpointBelow(this, this);
    if (!viewpoint)
        return false;
    std::unique_ptr<Path> path(findPathFromNode(viewpoint));
    if (!path)
        return false;
    matrix = Node3D::getOSGMatrix(*path);
    return true;
}

void Viewport3D::noteModelsLoading()
{
    osgDB::DatabasePager* pager = getDatabasePager();
    const bool busy = pager && pager->getRequestsInProgress();
    if (busy != loading->getValue())
        loading->setValue(busy);
}

void Viewport3D::checkKeyboardFocus()
{
    // A round trip to the X server: about twice a second is enough.
    if (!_realized || _loop.lastFrameSeen() % 30 != 0)
        return;
    // Keys released elsewhere never reach this window: let them all up.
    if (_viewWindow.focusLost(*this))
        kivo::platform::keys::eventTable().clear();
}

void Viewport3D::sync()
{
    advance();
    if (_loop.clock().stampsFrames())
    {
        const double now = _loop.clock().now();
        getFrameStamp()->setReferenceTime(now);
        getFrameStamp()->setSimulationTime(now);
    }
    ++(*currentFrame);
    double reference = getFrameStamp()->getReferenceTime();
    double first = firstFrameTime().load();
    if (first < 0.0 && firstFrameTime().compare_exchange_strong(first, reference))
        first = reference;
    double previous = currentTime->getValue() + first;
    currentTime->setValue(reference - first);
    _lastFrameTime = reference - previous;
    _loop.noteFrame(currentFrame->getValue());
}

void Viewport3D::update()
{
    eventTraversal();
    osgGA::KeySwitchMatrixManipulator* keySwitch = _manipulators.getKeySwitch();
    if (keySwitch)
        getCamera()->setViewMatrix(keySwitch->getInverseMatrix());
    if (MultiCameraKeySwitchManipulator* multi = dynamic_cast<MultiCameraKeySwitchManipulator*>(keySwitch))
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
    _loop.pause(paused);
}

void Viewport3D::setDone(bool done)
{
    _loop.setDone(done);
}

bool Viewport3D::waitForFrame(int frame, std::chrono::milliseconds timeout)
{
    return _loop.waitForFrame(frame, timeout);
}

void Viewport3D::releaseGraphics()
{
    ViewWindow::close(*this);
}

std::string Viewport3D::getFailure() const
{
    return _loop.getFailure();
}

} // namespace viz3D
} // namespace display
} // namespace kivo
