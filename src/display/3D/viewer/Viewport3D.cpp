/*
 * Joins a database group to an OpenSceneGraph viewer: display nodes added as children are drawn
 * below _sceneRoot, and field changes reach the viewer through the callbacks that setUpViewer
 * registers. Many changes go through runBetweenFrames, which runs them at once under the database
 * lock until the viewport is realized and hands them to the frame loop from then on. Events enter
 * through one dispatcher that works on the list in _chain. Handlers and manipulators that came
 * from nodes in a field are also noted in _chain, so that they can be withdrawn once their node
 * has left the field.
 */
#include <kivo/basic/Log>
#include <kivo/database/core/Type>
#include <kivo/display/3D/handlers/AnimationUpdateHandler>
#include <kivo/display/3D/nodes/Avatar>
#include <kivo/display/3D/Converter>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/handlers/DeviceHandler>
#include <kivo/display/3D/handlers/EventDispatcher>
#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/handlers/Providers>
#include <kivo/display/3D/nodes/Viewpoint>
#include <kivo/display/3D/viewer/Viewport3D>
#include <kivo/display/3D/viewer/ModelCache>

#include <osg/Viewport>
#include <osgGA/TrackballManipulator>
#include <osgViewer/Renderer>

#include <algorithm>
#include <cstdlib>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

namespace
{

/// Whether a field event announces one appended element: a push reaches a
/// callback twice, once as the multi-value event and once as a plain one.
bool isAppend(CallbackEvent* event)
{
    // The plain event of a push fails this cast, as does a null event, so a callback that acts on
    // appends acts once for each push.
    MFieldCallbackEvent* multi = dynamic_cast<MFieldCallbackEvent*>(event);
    return multi && multi->getKind() == MFieldCallbackEvent::PUSH;
}

/// The element a push appended: the field's last.
boost::intrusive_ptr<Node> appended(MFNode* field)
{
    // Size and element are read under one lock so that the index stays valid. The returned pointer
    // keeps the node alive after the lock is gone; an empty field gives null, which the callers'
    // casts turn into "nothing to do".
    KIVOScopedLock guard(field);
    unsigned int size = field->size();
    return size ? (*field)[size - 1] : boost::intrusive_ptr<Node>();
}

} // namespace

KIVO_REGISTER_TYPE_AS(Viewport3D, Group, "viewport3d", new Viewport3D)

ModelCache& Viewport3D::getModelCache()
{
    return ModelCache::shared();
}

Viewport3D::Viewport3D()
    : Group(nullptr), Listener(nullptr, nullptr), _lastFrameTime(0.0), _realized(false), _sceneModifCallback(nullptr),
      _viewpointPath(nullptr, nullptr, nullptr)
{
    // The database's count owns the viewport; this reference keeps any
    // OpenSceneGraph code that takes and drops one from deleting it.
    osg::Referenced::ref();
    setUpViewer();
}

Viewport3D::~Viewport3D()
{
    kivoLog::log(DEBUG) << "File src/display/3D/Viewport3D (line 98) "
                           "kivo::display::viz3D::Viewport3D::~Viewport3D : ~~~Viewport3D"
                        << endl;
    // Teardown order matters: the scene is detached while the children are still listed, and the
    // dispatcher is taken out of the viewer before _chain, whose handler list it points to, is
    // emptied.
    _transforms.invalidate();
    detachFromScene();
    removeEventHandler(_dispatcher.get());
    _chain.clear();
    _manipulators.clear();
    _deviceHandlers.clear();
    _avatar = nullptr;
    _touchSensors.clear();
    _proximitySensors.clear();
    _viewpoints.clear();
    _lights.clear();
    _animations.clear();
    // Balances the ref() in the constructor. A plain unref() could reach zero and delete an object
    // whose destructor is already running.
    osg::Referenced::unref_nodelete();
}

void Viewport3D::detachFromScene()
{
    // Nodes that outlive the viewport must not keep pointing at it, and the
    // groups must not keep its scene-modification callback.
    std::vector<boost::intrusive_ptr<Node>> children;
    {
        // The children are copied first and the iterator ends with this block, so removeViewport3D
        // is not called in the middle of a walk over the list. The copies also keep each node
        // alive until it has been told.
        NodeListIterator it = buildChildrenIterator();
        for (; it != getChildren().end(); ++it)
            children.push_back(*it);
    }
    for (auto& child : children)
        if (Node3D* display = dynamic_cast<Node3D*>(child.get()))
            display->removeViewport3D(this);
}

void Viewport3D::setUpViewer()
{
    init();
    Node3D::init();
    Avatar::init();
    authorizedTypes.clear();
    authorizedTypes.insert(Node3D::getClassType());
    authorizedTypes.insert(Avatar::getClassType());

    _sceneModifCallback = registerCallback(&Viewport3D::sceneModifCallback);

    ambientColor = new SFVec3(INPUT, "ambientColor", this, kivo::basic::Vec3(0.2f, 0.2f, 0.2f));
    currentTime = new SFTime(INPUT, "currentTime", this, 0.0);
    currentFrame = new SFInt(INPUT, "currentFrame", this, 0);
    currentManip = new SFInt(INPUT, "currentManip", this, 0);
    manipulators = new MFNode(INPUT, "manipulators", this);
    eventHandlers = new MFNode(INPUT, "eventHandlers", this);
    HUD = new MFNode(INPUT, "HUD", this);
    devices = new MFNode(INPUT, "devices", this);
    homeCenter = new SFVec3(INPUT, "homeCenter", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    homeEye = new SFVec3(INPUT, "homeEye", this, kivo::basic::Vec3(0.0f, -1.0f, 0.0f));
    homeUp = new SFVec3(INPUT, "homeUp", this, kivo::basic::Vec3(0.0f, 0.0f, 1.0f));
    autoComputeHomePosition = new SFBool(INPUT, "autoComputeHomePosition", this, true);
    loading = new SFBool(INPUT, "loading", this, false);
    // homeEye, homeCenter, homeUp and autoComputeHomePosition get no callback here.
    // addMatrixManipulator reads them when a manipulator arrives, so they need to be set before
    // that.
    registerCbInput(registerCallback(&Viewport3D::ambientColorCallback), ambientColor, nullptr);
    registerCbInput(registerCallback(&Viewport3D::manipulatorsCallback), manipulators, nullptr);
    registerCbInput(registerCallback(&Viewport3D::currentManipCallback), currentManip, nullptr);
    registerCbInput(registerCallback(&Viewport3D::eventHandlersCallback), eventHandlers, nullptr);
    registerCbInput(registerCallback(&Viewport3D::devicesCallback), devices, nullptr);
    registerCbInput(registerCallback(&Viewport3D::HUDCallback), HUD, nullptr);

    // The frame loop is ours: one thread, and no key or event of osgViewer
    // ends it.
    setThreadingModel(osgViewer::ViewerBase::SingleThreaded);
    setKeyEventSetsDone(0);
    setQuitEventSetsDone(false);
    // Display nodes hidden by their node mask still take field changes.
    if (getUpdateVisitor())
        getUpdateVisitor()->setNodeMaskOverride(0xFFFFFFFFu);

    getCamera()->setClearColor(osg::Vec4(0.0f, 0.0f, 0.0f, 1.0f));
    osg::StateSet* global = getCamera()->getOrCreateStateSet();
    global->setMode(GL_LIGHTING, osg::StateAttribute::ON);
    // Keeps unit normals at unit length under a uniform scale, so that scaled models are lit
    // properly; it does not correct a non-uniform scale.
    global->setMode(GL_RESCALE_NORMAL, osg::StateAttribute::ON);
    _lightModel = new osg::LightModel;
    // The field got its initial value before its callback was registered, so that value is carried
    // over by hand.
    _lightModel->setAmbientIntensity(Converter::convertTCtoOC(ambientColor->getValue()));
    global->setAttributeAndModes(_lightModel.get(), osg::StateAttribute::ON);

    // The nesting is _sceneDecorator, _sceneData, _sceneRoot. Children go under _sceneRoot, while
    // realize() hangs the HUD camera beside it under _sceneData; the bound of _sceneRoot therefore
    // covers the scene alone, which the home position depends on.
    _sceneDecorator = new osg::Group;
    _sceneDecorator->setName("SceneDecorator");
    _sceneData = new osg::Group;
    _sceneData->setName("SceneData");
    _sceneRoot = new osg::Group;
    _sceneData->addChild(_sceneRoot.get());
    _sceneDecorator->addChild(_sceneData.get());
    setSceneData(_sceneDecorator.get());

    // The dispatcher gets the address of the chain's list, so _chain has to stay in place for as
    // long as the dispatcher is registered.
    _dispatcher = new EventDispatcher(&_chain.getHandlers());
    addEventHandler(_dispatcher.get());

    boost::intrusive_ptr<User3D> user(new User3D(nullptr, nullptr));
    _avatar = new Avatar;
    _avatar->setName("DefaultAvatar");
    user->avatar->setValue(_avatar);

    boost::intrusive_ptr<Viewpoint> viewpoint(new Viewpoint(nullptr, nullptr));
    viewpoint->setName("DefaultViewpoint");
    viewpoint->position->setValue(kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    viewpoint->orientation->setValue(kivo::basic::Quat(0.0f, 0.0f, -0.707107f, 0.707107f));
    addChild(viewpoint);
    // The path leads from this group down to the viewpoint, so it can be looked up only after
    // addChild.
    if (Path* path = findPathFromNode(viewpoint.get()))
        _avatar->viewpoint->setValue(path);
}

boost::intrusive_ptr<Viewport3D> Viewport3D::createDefault(Node* sceneRoot)
{
    // The result of addChild is not passed on: a root that is not a Node3D is refused and the
    // viewport comes back without it, just as for a null root.
    boost::intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    viewport->addMatrixManipulator(new osgGA::TrackballManipulator, "Trackball");
    if (sceneRoot)
        viewport->addChild(sceneRoot);
    return viewport;
}

// ----- children

bool Viewport3D::addChild(boost::intrusive_ptr<Node> child)
{
    // Anything but a Node3D is refused before the group sees it; a null child fails the same cast.
    Node3D* display = dynamic_cast<Node3D*>(child.get());
    if (!display)
        return false;
    // Held over both the group's list and the scene graph, so that whoever takes the lock finds
    // the two in agreement.
    DatabaseLock hold;
    if (!Group::addChild(child))
        return false;
    // A node without an OSG node still becomes a child and learns of the viewport; it just adds
    // nothing to draw.
    if (display->getOsgNode())
        _sceneRoot->addChild(display->getOsgNode());
    display->addViewport3D(this);
    Node3D::sceneShapeChanged();
    return true;
}

bool Viewport3D::removeChild(boost::intrusive_ptr<Node> child)
{
    if (!child)
        return false;
    DatabaseLock hold;
    // The group may give up its reference here; the by-value parameter keeps the child alive for
    // the cleanup below.
    if (!Group::removeChild(child))
        return false;
    if (Node3D* display = dynamic_cast<Node3D*>(child.get()))
    {
        if (display->getOsgNode())
            _sceneRoot->removeChild(display->getOsgNode());
        display->removeViewport3D(this);
    }
    _transforms.invalidate();
    Node3D::sceneShapeChanged();
    return true;
}

Viewpoint* Viewport3D::addViewpoint(kivo::basic::Vec3 position, kivo::basic::Quat orientation, float focal)
{
    boost::intrusive_ptr<Viewpoint> viewpoint(new Viewpoint(nullptr, nullptr));
    viewpoint->position->setValue(position);
    viewpoint->orientation->setValue(orientation);
    viewpoint->focal->setValue(focal);
    _viewpoints.add(viewpoint.get());
    // The avatar gets its own copy of _viewpointPath as it stands now. Call setViewpointPath
    // first, since a later call does not reach this copy.
    _avatar->viewpoint->setValue(new Path(_viewpointPath));
    return viewpoint.get();
}

void Viewport3D::setViewpointPath(const Path& path)
{
    _viewpointPath = path;
}

// ----- scene modification

void Viewport3D::sceneModifCallback(Listener* listener, CallbackEvent* event, void*)
{
    if (!listener)
    {
        kivoLog::log(FATAL) << "File src/display/3D/Viewport3D (line 340) "
                               "kivo::display::viz3D::Viewport3D::sceneModifCallback : callBack called on a NULL "
                               "viewport3D."
                            << endl;
        return;
    }
    NodeContainerCallbackEvent* change = dynamic_cast<NodeContainerCallbackEvent*>(event);
    // An event of another type fails the cast and is treated like one without a node.
    if (!change || !change->getNode())
    {
        kivoLog::log(ERROR) << "kivo::display::viz3D::Viewport3D::sceneModifCallback : callBack called with a NULL "
                               "data. This data must be the node added/removed. Exiting."
                            << endl;
        // Throws a string literal, so a handler for std::exception does not catch it; it takes one
        // for const char*.
        throw "Fatal error output in kivoLogStream.";
    }
    Viewport3D* self = static_cast<Viewport3D*>(listener);
    // Comes before the Node3D test, so adding or removing a node that draws nothing counts as a
    // change of shape too.
    Node3D::sceneShapeChanged();
    Node3D* node = dynamic_cast<Node3D*>(change->getNode());
    if (!node)
        return;
    if (change->getNCCBType() == NodeContainerCallbackEvent::CHILD_REMOVED)
    {
        // The transform pass must not keep a removed subtree alive.
        self->_transforms.invalidate();
        node->removeViewport3D(self);
    }
    else if (change->getNCCBType() == NodeContainerCallbackEvent::CHILD_ADDED)
        // The group already shows its other children; only the new one (and
        // its subtree) needs the viewport.
        node->addViewport3D(self);
}

// ----- cameras and views

bool Viewport3D::bindToViewpoint(const Path& path)
{
    DatabaseLock hold;
    osgGA::KeySwitchMatrixManipulator* keySwitch = _manipulators.getKeySwitch();
    if (!keySwitch)
        return false;
    // Moves the manipulator, not the camera: update() derives the view matrix from the key switch
    // in each frame, so a view matrix set directly would be overwritten.
    keySwitch->setByMatrix(Node3D::getOSGMatrix(path));
    return true;
}

bool Viewport3D::setViewpointToCurrentPosition(const Path& path)
{
    DatabaseLock hold;
    // An empty path gives a null tail, which fails the cast below and ends in false.
    boost::intrusive_ptr<Node> tail = path.getSize() > 0 ? path.getTail() : boost::intrusive_ptr<Node>();
    Viewpoint* viewpoint = dynamic_cast<Viewpoint*>(tail.get());
    // The key switch is checked here because getCurrentPositionAndOrientation returns nothing and
    // would leave the fields unchanged without a word.
    if (!viewpoint || !_manipulators.getKeySwitch())
        return false;
    getCurrentPositionAndOrientation(viewpoint->position, viewpoint->orientation, path);
    return true;
}

void Viewport3D::getCurrentPositionAndOrientation(SFVec3* position, SFQuat* orientation, const Path& path)
{
    DatabaseLock hold;
    osgGA::KeySwitchMatrixManipulator* keySwitch = _manipulators.getKeySwitch();
    if (!keySwitch)
        return;
    kivo::basic::Matrix camera = Converter::convertToKivo(keySwitch->getMatrix());
    if (path.getSize() > 0)
    {
        // A viewpoint's fields are relative to its parent, so the world matrix of the path without
        // its tail is divided out. With the parent moved by (10, 0, 0) and the camera at (12, 0,
        // 0), the position becomes (2, 0, 0). The copy spares the caller's path; an empty path
        // skips this step and gives world values.
        Path parent(path);
        parent.popTail();
        camera *= kivo::basic::Matrix::inverse(Converter::convertToKivo(Node3D::getOSGMatrix(parent)));
    }
    kivo::basic::Quat rotation;
    camera.get(rotation);
    // Either field may be null when the caller wants only the other.
    if (position)
        position->setValue(camera.getTrans());
    if (orientation)
        orientation->setValue(rotation);
}

void Viewport3D::forceCursorVisibility(bool on)
{
    runBetweenFrames([this, on] { ViewWindow::useCursor(*this, on); });
}

unsigned int Viewport3D::getWidth() const
{
    return ViewWindow::width(getCamera());
}

unsigned int Viewport3D::getHeight() const
{
    return ViewWindow::height(getCamera());
}

osgUtil::SceneView* Viewport3D::getSceneView()
{
    osgViewer::Renderer* renderer = dynamic_cast<osgViewer::Renderer*>(getCamera()->getRenderer());
    // Null when the camera's renderer is not osgViewer's own, so callers have to check.
    return renderer ? renderer->getSceneView(0) : nullptr;
}

void Viewport3D::setWindow(NativeWindow window)
{
    // The host is used while realize() makes the context and places the window, so a change after
    // that is ignored.
    if (!_realized)
        _viewWindow.setHost(window);
}

void Viewport3D::setOffscreenSize(unsigned int width, unsigned int height)
{
    _viewWindow.setOffscreenSize(width, height);
}

void Viewport3D::resizeWindow(unsigned int width, unsigned int height)
{
    // The sizes are captured by value because, once realized, the operation can run after this
    // call has returned.
    runBetweenFrames([this, width, height] { ViewWindow::resize(*this, width, height); });
}

kivo::basic::Vec3 Viewport3D::getAmbientColor()
{
    return ambientColor->getValue();
}

// Changes the light model and does not write the ambientColor field: a write would fire
// ambientColorCallback, which calls this method again.
void Viewport3D::setAmbientColor(kivo::basic::Vec3 colour)
{
    osg::Vec4f intensity = Converter::convertTCtoOC(colour);
    runBetweenFrames([this, intensity] { _lightModel->setAmbientIntensity(intensity); });
}

// ----- HUD

void Viewport3D::createHUD()
{
    _hudCamera = new osg::Camera;
    // One HUD unit is one pixel with the origin at the lower left: on an 800 by 600 surface, (400,
    // 300) is the centre. The context must exist by now, since width and height read 0 without
    // one.
    _hudCamera->setProjectionMatrix(osg::Matrixd::ortho2D(0.0, getWidth(), 0.0, getHeight()));
    // An absolute frame ignores the main camera's view and projection, so the HUD stays put while
    // the user moves about.
    _hudCamera->setReferenceFrame(osg::Transform::ABSOLUTE_RF);
    _hudCamera->setViewMatrix(osg::Matrixd::identity());
    // Only depth is cleared: the scene's colours remain as background, and no part of the scene
    // can hide the HUD. This needs the HUD to be drawn after the scene, hence POST_RENDER below.
    _hudCamera->setClearMask(GL_DEPTH_BUFFER_BIT);
    _hudCamera->setRenderOrder(osg::Camera::POST_RENDER, 0);
}

void Viewport3D::updateHUD()
{
    // Picks up what was put in the field before the camera existed; later pushes arrive through
    // HUDCallback. A second call would add the same nodes again, as an osg::Group accepts a child
    // twice.
    KIVOScopedLock guard(HUD);
    for (unsigned int i = 0; i < HUD->size(); ++i)
    {
        boost::intrusive_ptr<Node> element = (*HUD)[i];
        Node3D* display = dynamic_cast<Node3D*>(element.get());
        if (display && display->getOsgNode())
            _hudCamera->addChild(display->getOsgNode());
    }
}

// ----- field callbacks

void Viewport3D::ambientColorCallback(Listener* listener, CallbackEvent*, void*)
{
    Viewport3D* self = static_cast<Viewport3D*>(listener);
    self->setAmbientColor(self->ambientColor->getValue());
}

void Viewport3D::currentManipCallback(Listener* listener, CallbackEvent*, void*)
{
    Viewport3D* self = static_cast<Viewport3D*>(listener);
    // The index is read now, not when the operation runs, so each queued change carries the value
    // of its own event.
    int index = self->currentManip->getValue();
    self->runBetweenFrames([self, index] { self->_manipulators.selectIndex(index); });
}

void Viewport3D::manipulatorsCallback(Listener* listener, CallbackEvent* event, void*)
{
    Viewport3D* self = static_cast<Viewport3D*>(listener);
    // The plain event that goes with each push takes this branch as well. By then the pushed node
    // is in the field and still offers its manipulator.
    if (!isAppend(event))
    {
        // Only appends give; any other change may have taken nodes out.
        self->dropGrantsOfRemovedNodes(self->manipulators, HandlerChain::kManipulators);
        return;
    }
    boost::intrusive_ptr<Node> node = appended(self->manipulators);
    ManipulatorProvider* provider = dynamic_cast<ManipulatorProvider*>(node.get());
    osgGA::CameraManipulator* manipulator = provider ? provider->getMatrixManipulator() : nullptr;
    if (!manipulator)
        return;
    // Keeps the manipulator alive until it is noted below, whatever happens to its node meanwhile.
    osg::ref_ptr<osgGA::CameraManipulator> held(manipulator);
    self->addMatrixManipulator(manipulator, provider->getManipulatorAlias());
    DatabaseLock hold;
    // Records that this manipulator came from the field, which is what dropGrantsOfRemovedNodes
    // works from. One passed straight to addMatrixManipulator gets no such record.
    self->_chain.noteGrant(HandlerChain::kManipulators, held.get());
}

void Viewport3D::eventHandlersCallback(Listener* listener, CallbackEvent* event, void*)
{
    Viewport3D* self = static_cast<Viewport3D*>(listener);
    if (!isAppend(event))
    {
        self->dropGrantsOfRemovedNodes(self->eventHandlers, HandlerChain::kEventHandlers);
        return;
    }
    boost::intrusive_ptr<Node> node = appended(self->eventHandlers);
    EventHandlerProvider* provider = dynamic_cast<EventHandlerProvider*>(node.get());
    // A node that is no provider, or a provider without a handler, is passed over without an
    // error.
    osgGA::GUIEventHandler* handler = provider ? provider->getEventHandler() : nullptr;
    if (!handler)
        return;
    self->addHandler(handler);
    DatabaseLock hold;
    self->_chain.noteGrant(HandlerChain::kEventHandlers, handler);
}

// The frame loop calls this at the start of a frame, ahead of the pending operations, so that
// removals queued here take effect before that frame handles its events.
void Viewport3D::dropRemovedHandlerNodes()
{
    dropGrantsOfRemovedNodes(manipulators, HandlerChain::kManipulators);
    dropGrantsOfRemovedNodes(eventHandlers, HandlerChain::kEventHandlers);
}

void Viewport3D::dropGrantsOfRemovedNodes(MFNode* field, HandlerChain::GrantField kind)
{
    DatabaseLock hold;
    for (osg::ref_ptr<osgGA::GUIEventHandler>& granted : _chain.takeBackUnoffered(kind, field))
    {
        // The cast relies on manipulatorsCallback noting camera manipulators under this kind;
        // noting any other handler as kManipulators would make it invalid.
        if (kind == HandlerChain::kManipulators)
            removeMatrixManipulator(static_cast<osgGA::CameraManipulator*>(granted.get()));
        else
            removeHandler(granted.get());
    }
}

void Viewport3D::HUDCallback(Listener* listener, CallbackEvent* event, void*)
{
    if (!isAppend(event))
        return;
    Viewport3D* self = static_cast<Viewport3D*>(listener);
    boost::intrusive_ptr<Node> node = appended(self->HUD);
    Node3D* display = dynamic_cast<Node3D*>(node.get());
    if (!display || !display->getOsgNode())
        return;
    // The operation holds the OSG node itself, so it stays valid even if the database node goes
    // before the operation runs.
    osg::ref_ptr<osg::Node> drawn = display->getOsgNode();
    // Before realization there is no HUD camera: it picks the field up then.
    self->runBetweenFrames(
        [self, drawn]
        {
            if (self->_hudCamera)
                self->_hudCamera->addChild(drawn.get());
        });
}

void Viewport3D::devicesCallback(Listener* listener, CallbackEvent* event, void*)
{
    if (!isAppend(event))
        return;
    Viewport3D* self = static_cast<Viewport3D*>(listener);
    boost::intrusive_ptr<Node> node = appended(self->devices);
    boost::intrusive_ptr<DeviceHandler> device(dynamic_cast<DeviceHandler*>(node.get()));
    if (!device)
        return;
    self->runBetweenFrames(
        [self, device]
        {
            // Before realization a device is only stored, and realize() hands the event queue to
            // all stored devices through initDevices.
            self->_deviceHandlers.push_back(device);
            // A device added after realization would otherwise never get its queue.
            if (self->_realized)
                device->initDevice(self->getEventQueue());
        });
}

// ----- handlers and manipulators

void Viewport3D::addHandler(osgGA::GUIEventHandler* handler)
{
    if (!handler)
        return;
    // The operation owns a reference, so the caller may drop its own as soon as this returns, even
    // if the handler joins the chain later. The same holds for prependHandler and removeHandler.
    osg::ref_ptr<osgGA::GUIEventHandler> held(handler);
    runBetweenFrames([this, held] { _chain.append(held.get()); });
}

void Viewport3D::prependHandler(osgGA::GUIEventHandler* handler)
{
    if (!handler)
        return;
    osg::ref_ptr<osgGA::GUIEventHandler> held(handler);
    runBetweenFrames([this, held] { _chain.prepend(held.get()); });
}

void Viewport3D::removeHandler(osgGA::GUIEventHandler* handler)
{
    if (!handler)
        return;
    osg::ref_ptr<osgGA::GUIEventHandler> held(handler);
    runBetweenFrames([this, held] { _chain.remove(held.get()); });
}

void Viewport3D::addMatrixManipulator(osgGA::CameraManipulator* manipulator, const std::string& alias)
{
    if (!manipulator)
        return;
    osg::ref_ptr<osgGA::CameraManipulator> held(manipulator);
    DatabaseLock hold;
    // A key switch holds manipulators itself, so it is adopted as the viewport's switch instead of
    // being put inside the present one.
    if (osgGA::KeySwitchMatrixManipulator* keySwitch = dynamic_cast<osgGA::KeySwitchMatrixManipulator*>(manipulator))
    {
        setKeySwitchMatrixManipulator(keySwitch);
        return;
    }
    const ManipulatorSwitch::Home home{osg::Vec3d(Converter::convertToOsg(homeEye->getValue())),
                                       osg::Vec3d(Converter::convertToOsg(homeCenter->getValue())),
                                       osg::Vec3d(Converter::convertToOsg(homeUp->getValue())),
                                       autoComputeHomePosition->getValue()};
    // A key switch comes back only when this call had to make one. It must then join the handler
    // chain once, or it would get no events.
    if (osgGA::KeySwitchMatrixManipulator* made = _manipulators.add(manipulator, alias, home))
        addHandler(made);
    // Before realization this is left to realize(), which homes the key switch itself. Afterwards
    // it has to happen here, and since it homes the current manipulator, adding one at run time
    // can move the camera.
    if (_realized)
    {
        osgGA::KeySwitchMatrixManipulator* keySwitch = _manipulators.getKeySwitch();
        keySwitch->setNode(_sceneData.get());
        osg::ref_ptr<osgGA::GUIEventAdapter> event = getEventQueue()->createEvent();
        keySwitch->home(*event, *this);
    }
}

bool Viewport3D::removeMatrixManipulator(osgGA::CameraManipulator* manipulator)
{
    DatabaseLock hold;
    osg::ref_ptr<osgGA::KeySwitchMatrixManipulator> dropped;
    if (!_manipulators.remove(manipulator, dropped))
        return false;
    // Set when the removal also gave up the key switch, which must then leave the handler chain
    // too. The reference keeps it alive until removeHandler has taken its own.
    if (dropped)
        removeHandler(dropped.get());
    return true;
}

void Viewport3D::setKeySwitchMatrixManipulator(osgGA::KeySwitchMatrixManipulator* keySwitch)
{
    if (!keySwitch)
        return;
    DatabaseLock hold;
    _manipulators.adopt(keySwitch);
    // The key switch gets its events through the chain like any other handler, so adopting it
    // alone would not make it respond.
    addHandler(keySwitch);
}

bool Viewport3D::selectMatrixManipulator(const std::string& name)
{
    DatabaseLock hold;
    if (!_manipulators.select(name))
    {
        kivoLog::log(ERROR) << "kivo::display::viz3D::Viewport3D::selectMatrixManipulator : no manipulator named \""
                            << name << "\"." << endl;
        return false;
    }
    // A successful select implies a key switch, so it is not tested again. In OpenSceneGraph's
    // standard manipulators init() forgets earlier mouse events, so that an old drag is not
    // carried on.
    if (osgGA::CameraManipulator* current = _manipulators.getKeySwitch()->getCurrentMatrixManipulator())
    {
        osg::ref_ptr<osgGA::GUIEventAdapter> event = getEventQueue()->createEvent();
        current->init(*event, *this);
    }
    return true;
}

osgGA::CameraManipulator* Viewport3D::getMatrixManipulator(const std::string& name)
{
    return _manipulators.find(name);
}

const osgGA::CameraManipulator* Viewport3D::getMatrixManipulator(const std::string& name) const
{
    return _manipulators.find(name);
}

void Viewport3D::requestWarpPointer(float x, float y)
{
    // Maps x and y from -1..1 to the range of the event queue: with x from 0 to 800, -1 gives 0
    // and 0.5 gives 1.5 * 0.5 * 800 = 600. Values outside -1..1 are not clamped and land outside
    // the range.
    const osgGA::GUIEventAdapter* state = getEventQueue()->getCurrentEventState();
    float px = state->getXmin() + (x + 1.0f) * 0.5f * (state->getXmax() - state->getXmin());
    float py = state->getYmin() + (y + 1.0f) * 0.5f * (state->getYmax() - state->getYmin());
    osgViewer::Viewer::requestWarpPointer(px, py);
}

// ----- pending operations

void Viewport3D::runBetweenFrames(std::function<void()> operation)
{
    // Until the viewport is realized, and also after a realize() that failed, operations run here
    // on the caller's thread. Afterwards the frame loop has them, so an operation must own or copy
    // what it uses.
    if (!_realized)
    {
        // Callers such as addMatrixManipulator already hold this lock when they get here, so it
        // has to allow the same thread to take it again.
        DatabaseLock hold;
        operation();
        return;
    }
    _loop.runBetweenFrames(std::move(operation));
}

} // namespace viz3D
} // namespace display
} // namespace kivo
