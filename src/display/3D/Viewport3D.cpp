/*
 * Shows a database scene group through an osgViewer viewer. Children added to the group are
 * mirrored under _sceneRoot, and the transform pass hands display nodes their world matrices from
 * a flat list that is rebuilt when the scene's shape changes. Field callbacks turn nodes put into
 * manipulators, eventHandlers, HUD and devices into objects the viewer works with. Work on the
 * viewer that must not meet a running frame goes through runBetweenFrames: done at once before
 * realization, queued afterwards until applyPendingOperations runs.
 */
#include <kivo/basic/Log>
#include <kivo/database/core/Type>
#include <kivo/display/3D/AnimationUpdateHandler>
#include <kivo/display/3D/Avatar>
#include <kivo/display/3D/Converter>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/DeviceHandler>
#include <kivo/display/3D/EventDispatcher>
#include <kivo/display/3D/Group3D>
#include <kivo/display/3D/Providers>
#include <kivo/display/3D/Viewpoint>
#include <kivo/display/3D/Viewport3D>
#include <kivo/display/3D/viewer/ModelCache>

#include "FloatMatrices.h"

#include <osg/Viewport>
#include <osgGA/TrackballManipulator>
#include <osgViewer/Renderer>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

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
    // The plain twin of a push fails the cast and counts as no append, so an appended node is
    // taken up once, not twice.
    MFieldCallbackEvent* multi = dynamic_cast<MFieldCallbackEvent*>(event);
    return multi && multi->getKind() == MFieldCallbackEvent::PUSH;
}

/// The element a push appended: the field's last.
boost::intrusive_ptr<Node> appended(MFNode* field)
{
    // The result holds its own reference, taken under the field's lock, so the node stays alive
    // after the lock is gone. An empty field gives null.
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
    : Group(nullptr), Listener(nullptr, nullptr), _transformShapeSeen(0), _transformUpdatesSeen(0),
      _transformsBuilt(false), _lastFrameTime(0.0), _paused(false), _doneFlag(false), _realized(false),
      _lastFrameSeen(0), _sceneModifCallback(nullptr), _viewpointPath(nullptr, nullptr, nullptr), _loopEnded(false)
{
    // The database's count owns the viewport; this reference keeps any
    // OpenSceneGraph code that takes and drops one from deleting it.
    osg::Referenced::ref();
    setUpViewer();
    _clock = FrameClock::steady();
    // kivohost's --fps reaches the viewports of its plug-ins this way.
    if (const char* text = std::getenv("KIVO_FPS"))
    {
        double rate = 0.0;
        const char* end = text + std::strlen(text);
        // from_chars takes no leading blank or plus sign and stops at the first character that
        // does not fit. "60" is read to its end and accepted; "60fps" stops at the f, so read.ptr
        // is not end and the text is refused. A NaN fails both range comparisons.
        auto read = std::from_chars(text, end, rate);
        if (read.ec == std::errc() && read.ptr == end && rate >= 0.0 && rate <= 1000.0)
            _frameRate = rate;
        else
            kivoLog::log(WARNING) << "kivo::display::viz3D::Viewport3D : KIVO_FPS \"" << text
                                  << "\" is no number of frames a second from 0 to 1000; frames keep the "
                                     "display's pace."
                                  << endl;
    }
}

Viewport3D::~Viewport3D()
{
    kivoLog::log(DEBUG) << "File src/display/3D/Viewport3D (line 98) "
                           "kivo::display::viz3D::Viewport3D::~Viewport3D : ~~~Viewport3D"
                        << endl;
    _transformEntries.clear();
    detachFromScene();
    // The dispatcher works on a pointer to _handlers, so it leaves the viewer before that list is
    // emptied.
    removeEventHandler(_dispatcher.get());
    _fieldHandlers.clear();
    _fieldManipulators.clear();
    _manipulatorAliases.clear();
    _handlers.clear();
    _keySwitch = nullptr;
    _deviceHandlers.clear();
    _manipulatorNames.clear();
    _avatar = nullptr;
    _touchSensors.clear();
    _proximitySensors.clear();
    _viewpoints.clear();
    _lights.clear();
    _animations.clear();
    // Balances the ref() of the constructor without deleting, as the object is already being
    // destroyed. OpenSceneGraph warns about a Referenced destroyed with a count above zero.
    osg::Referenced::unref_nodelete();
}

void Viewport3D::detachFromScene()
{
    // Nodes that outlive the viewport must not keep pointing at it, and the
    // groups must not keep its scene-modification callback.
    std::vector<boost::intrusive_ptr<Node>> children;
    {
        // The children are copied into counted pointers first, so the walk over the list is over
        // before removeViewport3D runs on any of them.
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
    // Registered after the fields exist and carry their defaults, so the defaults themselves
    // trigger none of these callbacks.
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
    global->setMode(GL_RESCALE_NORMAL, osg::StateAttribute::ON);
    _lightModel = new osg::LightModel;
    _lightModel->setAmbientIntensity(Converter::convertTCtoOC(ambientColor->getValue()));
    global->setAttributeAndModes(_lightModel.get(), osg::StateAttribute::ON);

    // The chain is SceneDecorator, SceneData, _sceneRoot. Children go under _sceneRoot, while
    // manipulators get _sceneData as the node from which they work out a home position.
    _sceneDecorator = new osg::Group;
    _sceneDecorator->setName("SceneDecorator");
    _sceneData = new osg::Group;
    _sceneData->setName("SceneData");
    _sceneRoot = new osg::Group;
    _sceneData->addChild(_sceneRoot.get());
    _sceneDecorator->addChild(_sceneData.get());
    setSceneData(_sceneDecorator.get());

    _dispatcher = new EventDispatcher(&_handlers);
    addEventHandler(_dispatcher.get());

    boost::intrusive_ptr<User3D> user(new User3D(nullptr, nullptr));
    _avatar = new Avatar;
    _avatar->setName("DefaultAvatar");
    user->avatar->setValue(_avatar);

    boost::intrusive_ptr<Viewpoint> viewpoint(new Viewpoint(nullptr, nullptr));
    viewpoint->setName("DefaultViewpoint");
    viewpoint->position->setValue(kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    // As x, y, z, w this is a turn of -90 degrees about z: the sine and cosine of 45 degrees are
    // both 0.707107, with the sign on z.
    viewpoint->orientation->setValue(kivo::basic::Quat(0.0f, 0.0f, -0.707107f, 0.707107f));
    addChild(viewpoint);
    // The path is looked up after addChild, since it leads to the viewpoint through the scene it
    // has just joined. If none is found, the avatar's viewpoint field is not set here.
    if (Path* path = findPathFromNode(viewpoint.get()))
        _avatar->viewpoint->setValue(path);
}

boost::intrusive_ptr<Viewport3D> Viewport3D::createDefault(Node* sceneRoot)
{
    boost::intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    // The viewport is not realized yet, so the manipulator is entered at once and no home position
    // is worked out.
    viewport->addMatrixManipulator(new osgGA::TrackballManipulator, "Trackball");
    // A sceneRoot that is no Node3D is refused by addChild, and the viewport comes back without
    // it.
    if (sceneRoot)
        viewport->addChild(sceneRoot);
    return viewport;
}

// ----- children

bool Viewport3D::addChild(boost::intrusive_ptr<Node> child)
{
    Node3D* display = dynamic_cast<Node3D*>(child.get());
    if (!display)
        return false;
    DatabaseLock hold;
    // The group decides first. A child it refuses leaves no trace under _sceneRoot and is not told
    // of this viewport.
    if (!Group::addChild(child))
        return false;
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
    // The child parameter holds a reference, so the node outlives the group's own reference while
    // it is unhooked below.
    if (!Group::removeChild(child))
        return false;
    if (Node3D* display = dynamic_cast<Node3D*>(child.get()))
    {
        if (display->getOsgNode())
            _sceneRoot->removeChild(display->getOsgNode());
        display->removeViewport3D(this);
    }
    // The entries hold references and would keep the removed subtree alive. With the list empty,
    // the indices in _localTransformEntries point nowhere, so _transformsBuilt must go false too:
    // it forces a rebuild before they are read again.
    _transformEntries.clear();
    _transformsBuilt = false;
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
    // The avatar gets its own copy of _viewpointPath as it stands now; a later setViewpointPath
    // does not reach that copy.
    _avatar->viewpoint->setValue(new Path(_viewpointPath));
    return viewpoint.get();
}

void Viewport3D::setViewpointPath(const Path& path)
{
    // Assignment goes through Path::pushBack, so the stored path is watched and is cut when a
    // container on it loses the next node.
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
    if (!change || !change->getNode())
    {
        kivoLog::log(ERROR) << "kivo::display::viz3D::Viewport3D::sceneModifCallback : callBack called with a NULL "
                               "data. This data must be the node added/removed. Exiting."
                            << endl;
        // A string literal is thrown, so a handler for const char* catches it and one for
        // std::exception does not.
        throw "Fatal error output in kivoLogStream.";
    }
    // The cast is unchecked. It relies on this callback being registered for a Viewport3D, as
    // setUpViewer does.
    Viewport3D* self = static_cast<Viewport3D*>(listener);
    Node3D::sceneShapeChanged();
    Node3D* node = dynamic_cast<Node3D*>(change->getNode());
    if (!node)
        return;
    if (change->getNCCBType() == NodeContainerCallbackEvent::CHILD_REMOVED)
    {
        // The transform pass must not keep a removed subtree alive.
        self->_transformEntries.clear();
        self->_transformsBuilt = false;
        node->removeViewport3D(self);
    }
    else if (change->getNCCBType() == NodeContainerCallbackEvent::CHILD_ADDED)
        // The group already shows its other children; only the new one (and
        // its subtree) needs the viewport.
        node->addViewport3D(self);
}

// ----- transform pass

void Viewport3D::computeTransforms()
{
    // The pass ends in one of three ways: a full rebuild if the shape changed or no list exists,
    // nothing if no display node has updated since the last pass, or a walk over the entries with
    // a local transform. The counters are compared for inequality only, so the size of a step does
    // not matter.
    std::uint64_t shape = Node3D::sceneShapeChanges();
    std::uint64_t updates = Node3D::updatesRun();
    if (!_transformsBuilt || shape != _transformShapeSeen)
    {
        // Read before the walk: a change made during it is seen next pass.
        _transformShapeSeen = shape;
        _transformUpdatesSeen = updates;
        rebuildTransformEntries();
        return;
    }
    if (updates == _transformUpdatesSeen)
        return; // no display node updated anywhere: every world matrix holds
    _transformUpdatesSeen = updates;
    // Entries before `redoUntil` lie below a node whose world matrix moved:
    // all of them were redone with it.
    int redoUntil = 0;
    // The nodes lie scattered over the heap, and each look misses the
    // cache: the lines of a node some entries ahead are asked for early
    // (its table pointer, and the world matrix with the update count next
    // to it), so that the misses overlap instead of following each other.
    constexpr std::size_t kAhead = 8;
    const std::size_t count = _localTransformEntries.size();
    for (std::size_t k = 0; k < count; ++k)
    {
        // The bound keeps the look-ahead inside the list: with 20 entries, k = 12 would ask for
        // index 20, so nothing is prefetched. A prefetch is a hint and changes no result.
        if (k + kAhead < count)
        {
            const Node3D* ahead = _transformEntries[_localTransformEntries[k + kAhead]].node.get();
            const char* world = reinterpret_cast<const char*>(&ahead->getTransformMatrix());
            __builtin_prefetch(ahead);
            __builtin_prefetch(world);
            __builtin_prefetch(world + sizeof(osg::Matrixf));
        }
        const int local = _localTransformEntries[k];
        // Works because the local entries are in ascending order. If entry 0 has end 4 and moved,
        // entries 1 to 3 were redone with it, redoUntil is 4, and the walk takes up again from
        // entry 4.
        if (local < redoUntil)
            continue;
        TransformEntry& entry = _transformEntries[local];
        // Outside a moved subtree only a node's own update can move its
        // world matrix.
        if (entry.node->getUpdateCount() == entry.updateCount)
            continue;
        // An update that leaves the world matrix as it was stops here. The subtree is not touched,
        // and a descendant with a local transform of its own is still checked on its turn.
        if (!recomputeTransformEntry(entry))
            continue;
        // Its subtree follows it: every node there takes its new world.
        for (int i = local + 1; i < entry.end; ++i)
            recomputeTransformEntry(_transformEntries[i]);
        redoUntil = entry.end;
    }
}

bool Viewport3D::recomputeTransformEntry(TransformEntry& entry)
{
    // Noted first and whatever the result, so the same update does not bring the entry back in the
    // next pass.
    entry.updateCount = entry.node->getUpdateCount();
    osg::Matrixf matrix; // the identity, under the scene's root
    // The parent's world must already be current. It is, as a parent has a lower index than its
    // children and entries are done in ascending order.
    if (entry.parent >= 0)
        detail::copyMatrix(matrix, _transformEntries[entry.parent].world);
    entry.node->applyLocalTransform(matrix);
    // An unmoved node hears nothing: receiveWorldMatrix is called here only when the matrix
    // differs from the stored one.
    if (detail::sameMatrix(matrix, entry.world))
        return false;
    detail::copyMatrix(entry.world, matrix);
    entry.node->receiveWorldMatrix(matrix);
    return true;
}

void Viewport3D::rebuildTransformEntries()
{
    // Two steps: flattenTransforms lists the subtrees, then the loop below gives out matrices in
    // index order, so a parent's world is ready before a child reads it.
    _transformEntries.clear();
    {
        NodeListIterator it = buildChildrenIterator();
        for (; it != getChildren().end(); ++it)
            if (Node3D* display = dynamic_cast<Node3D*>((*it).get()))
                flattenTransforms(display, -1);
    }
    // Every node hears its world matrix once after a change of shape.
    for (TransformEntry& entry : _transformEntries)
    {
        osg::Matrixf matrix = entry.parent < 0 ? osg::Matrixf::identity() : _transformEntries[entry.parent].world;
        entry.updateCount = entry.node->getUpdateCount();
        entry.node->applyLocalTransform(matrix);
        // An entry without a local transform is left out of _localTransformEntries. Until the next
        // rebuild it is recomputed only as part of a moved subtree.
        entry.local = entry.node->hasLocalTransform();
        entry.world = matrix;
        entry.node->receiveWorldMatrix(matrix);
    }
    _localTransformEntries.clear();
    for (int i = 0; i < static_cast<int>(_transformEntries.size()); ++i)
        if (_transformEntries[i].local)
            _localTransformEntries.push_back(i);
    _transformsBuilt = true;
}

void Viewport3D::flattenTransforms(Node3D* node, int parent)
{
    // A parent comes before its descendants, and end is one past the last of them. For A with
    // children B and D, and C below B, the entries are A (0, end 4), B (1, end 3), C (2, end 3)
    // and D (3, end 4). A node reached by two routes gets two entries.
    const int index = static_cast<int>(_transformEntries.size());
    _transformEntries.push_back(TransformEntry{node, parent, index + 1, 0u, true, osg::Matrixf::identity()});
    if (NodeContainer* container = NodeContainer::asNodeContainer(node))
    {
        NodeListIterator it = container->buildChildrenIterator();
        for (; it != container->getChildren().end(); ++it)
            if (Node3D* child = dynamic_cast<Node3D*>((*it).get()))
                flattenTransforms(child, index);
    }
    // Looked up again by index: the recursive push_back calls may have moved the vector's storage,
    // so a reference taken earlier would dangle.
    _transformEntries[index].end = static_cast<int>(_transformEntries.size());
}

void Viewport3D::computeTransforms(osg::Matrixf matrix, Node3D* node)
{
    // matrix is this call's own copy, so siblings each start from their parent's world. Unlike the
    // pass above, this walk neither reads nor updates _transformEntries and tells each node its
    // matrix even if it has not changed.
    node->applyLocalTransform(matrix);
    node->receiveWorldMatrix(matrix);
    NodeContainer* container = NodeContainer::asNodeContainer(node);
    if (!container)
        return;
    NodeListIterator it = container->buildChildrenIterator();
    for (; it != container->getChildren().end(); ++it)
        if (Node3D* child = dynamic_cast<Node3D*>((*it).get()))
            computeTransforms(matrix, child);
}

// ----- cameras and views

bool Viewport3D::bindToViewpoint(const Path& path)
{
    DatabaseLock hold;
    if (!_keySwitch)
        return false;
    _keySwitch->setByMatrix(Node3D::getOSGMatrix(path));
    return true;
}

bool Viewport3D::setViewpointToCurrentPosition(const Path& path)
{
    DatabaseLock hold;
    boost::intrusive_ptr<Node> tail = path.getSize() > 0 ? path.getTail() : boost::intrusive_ptr<Node>();
    Viewpoint* viewpoint = dynamic_cast<Viewpoint*>(tail.get());
    // The position is written into the path's own tail, which has to be a Viewpoint; for an empty
    // path tail is null and the cast fails.
    if (!viewpoint || !_keySwitch)
        return false;
    getCurrentPositionAndOrientation(viewpoint->position, viewpoint->orientation, path);
    return true;
}

void Viewport3D::getCurrentPositionAndOrientation(SFVec3* position, SFQuat* orientation, const Path& path)
{
    DatabaseLock hold;
    if (!_keySwitch)
        return;
    kivo::basic::Matrix camera = Converter::convertToKivo(_keySwitch->getMatrix());
    if (path.getSize() > 0)
    {
        // popTail works on a copy and leaves the caller's path whole. The camera is expressed
        // relative to the tail's parent: with the parent moved 10 along x and the camera at x =
        // 12, the position stored is x = 2.
        Path parent(path);
        parent.popTail();
        camera *= kivo::basic::Matrix::inverse(Converter::convertToKivo(Node3D::getOSGMatrix(parent)));
    }
    kivo::basic::Quat rotation;
    camera.get(rotation);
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
    return renderer ? renderer->getSceneView(0) : nullptr;
}

void Viewport3D::setWindow(NativeWindow window)
{
    if (!_realized)
        _viewWindow.setHost(window);
}

void Viewport3D::setOffscreenSize(unsigned int width, unsigned int height)
{
    _viewWindow.setOffscreenSize(width, height);
}

void Viewport3D::resizeWindow(unsigned int width, unsigned int height)
{
    runBetweenFrames([this, width, height] { ViewWindow::resize(*this, width, height); });
}

kivo::basic::Vec3 Viewport3D::getAmbientColor()
{
    return ambientColor->getValue();
}

void Viewport3D::setAmbientColor(kivo::basic::Vec3 colour)
{
    osg::Vec4f intensity = Converter::convertTCtoOC(colour);
    // Converted now, applied between frames: the light model is read while a frame is drawn.
    runBetweenFrames([this, intensity] { _lightModel->setAmbientIntensity(intensity); });
}

// ----- HUD

void Viewport3D::createHUD()
{
    _hudCamera = new osg::Camera;
    // One unit is one pixel: for a window of 800 by 600, (0, 0) is the lower left corner and (800,
    // 600) the upper right.
    _hudCamera->setProjectionMatrix(osg::Matrixd::ortho2D(0.0, getWidth(), 0.0, getHeight()));
    _hudCamera->setReferenceFrame(osg::Transform::ABSOLUTE_RF);
    _hudCamera->setViewMatrix(osg::Matrixd::identity());
    // Only depth is cleared: the scene's colours stay, and the HUD drawn after it is not hidden
    // behind nearer scene objects.
    _hudCamera->setClearMask(GL_DEPTH_BUFFER_BIT);
    _hudCamera->setRenderOrder(osg::Camera::POST_RENDER, 0);
}

void Viewport3D::updateHUD()
{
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
    int index = self->currentManip->getValue();
    self->runBetweenFrames(
        [self, index]
        {
            // Tested when the operation runs, not when the field changed, as manipulators may come
            // or go in between. The index is a place in key order; one out of range is ignored.
            if (self->_keySwitch && index >= 0 &&
                static_cast<unsigned int>(index) < self->_keySwitch->getNumMatrixManipulators())
                self->_keySwitch->selectMatrixManipulator(static_cast<unsigned int>(index));
        });
}

void Viewport3D::manipulatorsCallback(Listener* listener, CallbackEvent* event, void*)
{
    Viewport3D* self = static_cast<Viewport3D*>(listener);
    // The plain twin of a push lands here as well; while the grants are still offered it changes
    // nothing.
    if (!isAppend(event))
    {
        // Only appends give; any other change may have taken nodes out.
        self->dropGrantsOfRemovedNodes(self->manipulators, self->_fieldManipulators, true);
        return;
    }
    boost::intrusive_ptr<Node> node = appended(self->manipulators);
    ManipulatorProvider* provider = dynamic_cast<ManipulatorProvider*>(node.get());
    osgGA::CameraManipulator* manipulator = provider ? provider->getMatrixManipulator() : nullptr;
    if (!manipulator)
        return;
    osg::ref_ptr<osgGA::CameraManipulator> held(manipulator);
    self->addMatrixManipulator(manipulator, provider->getManipulatorAlias());
    DatabaseLock hold;
    // Noted so that dropGrantsOfRemovedNodes can take the manipulator back once no listed node
    // offers it.
    self->_fieldManipulators.push_back(FieldGrant{held.get()});
}

void Viewport3D::eventHandlersCallback(Listener* listener, CallbackEvent* event, void*)
{
    Viewport3D* self = static_cast<Viewport3D*>(listener);
    if (!isAppend(event))
    {
        self->dropGrantsOfRemovedNodes(self->eventHandlers, self->_fieldHandlers, false);
        return;
    }
    boost::intrusive_ptr<Node> node = appended(self->eventHandlers);
    EventHandlerProvider* provider = dynamic_cast<EventHandlerProvider*>(node.get());
    osgGA::GUIEventHandler* handler = provider ? provider->getEventHandler() : nullptr;
    if (!handler)
        return;
    // After realization this only queues the handler, while the grant is noted at once. A removal
    // asked for before the next frame is queued behind it, so the order holds.
    self->addHandler(handler);
    DatabaseLock hold;
    self->_fieldHandlers.push_back(FieldGrant{handler});
}

void Viewport3D::dropRemovedHandlerNodes()
{
    // Grants are matched by what nodes offer now, so this also catches a node that is still listed
    // but has come to offer something else.
    dropGrantsOfRemovedNodes(manipulators, _fieldManipulators, true);
    dropGrantsOfRemovedNodes(eventHandlers, _fieldHandlers, false);
}

void Viewport3D::dropGrantsOfRemovedNodes(MFNode* field, std::vector<FieldGrant>& grants, bool manipulators)
{
    // A grant is matched by what a listed node offers now, not by the node:
    // the viewport holds no node, so a node taken out is released at once
    // (and a new node at a freed one's address is no match).
    auto offered = [manipulators](Node* node) -> osgGA::GUIEventHandler*
    {
        if (manipulators)
        {
            ManipulatorProvider* provider = dynamic_cast<ManipulatorProvider*>(node);
            return provider ? provider->getMatrixManipulator() : nullptr;
        }
        EventHandlerProvider* provider = dynamic_cast<EventHandlerProvider*>(node);
        return provider ? provider->getEventHandler() : nullptr;
    };
    DatabaseLock hold;
    if (grants.empty())
        return; // nothing given: the field is not even looked at
    std::vector<FieldGrant> dropped;
    {
        KIVOScopedLock guard(field);
        const unsigned int size = field->size();
        // The common case, once a frame: every grant is still offered by a
        // listed node (as often as it was granted). No allocation.
        bool allOffered = true;
        for (std::size_t i = 0; i < grants.size() && allOffered; ++i)
        {
            // Counts how often this object was granted up to here. Granted twice but listed once,
            // the second grant wants 2, finds 1, and the slower path below runs.
            unsigned int wanted = 1;
            for (std::size_t j = 0; j < i; ++j)
                wanted += grants[j].granted == grants[i].granted ? 1u : 0u;
            unsigned int listed = 0;
            for (unsigned int k = 0; k < size && listed < wanted; ++k)
                listed += offered((*field)[k].get()) == grants[i].granted.get() ? 1u : 0u;
            allOffered = listed >= wanted;
        }
        if (allOffered)
            return;
        std::vector<osgGA::GUIEventHandler*> present;
        // A node that offers nothing adds a null, which matches no grant, since the callbacks do
        // not grant a null.
        for (unsigned int k = 0; k < size; ++k)
            present.push_back(offered((*field)[k].get()));
        // Each offer still there keeps one grant.
        std::vector<FieldGrant> stay;
        for (FieldGrant& grant : grants)
        {
            auto found = std::find(present.begin(), present.end(), grant.granted.get());
            if (found == present.end())
                dropped.push_back(std::move(grant));
            else
            {
                // The offer is used up: with two equal grants and one offer, the first grant stays
                // and the second is dropped.
                present.erase(found);
                stay.push_back(std::move(grant));
            }
        }
        grants.swap(stay);
    }
    // The removals run after the field's lock is released and work on grants already taken out of
    // the list.
    for (FieldGrant& grant : dropped)
    {
        if (manipulators)
            removeMatrixManipulator(static_cast<osgGA::CameraManipulator*>(grant.granted.get()));
        else
            removeHandler(grant.granted.get());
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
    osg::ref_ptr<osgGA::GUIEventHandler> held(handler);
    // Handlers are asked in list order and EventDispatcher stops at the first that handles an
    // event (frame events reach them all), so one added here comes after those already listed;
    // prependHandler puts it before them. held keeps the handler alive while the operation waits.
    runBetweenFrames([this, held] { _handlers.push_back(held); });
}

void Viewport3D::prependHandler(osgGA::GUIEventHandler* handler)
{
    if (!handler)
        return;
    osg::ref_ptr<osgGA::GUIEventHandler> held(handler);
    runBetweenFrames([this, held] { _handlers.insert(_handlers.begin(), held); });
}

void Viewport3D::removeHandler(osgGA::GUIEventHandler* handler)
{
    if (!handler)
        return;
    osg::ref_ptr<osgGA::GUIEventHandler> held(handler);
    runBetweenFrames(
        [this, held]
        {
            // Takes out one entry, the first. A handler added twice needs two removals, which
            // matches one removal per dropped grant.
            auto found = std::find(_handlers.begin(), _handlers.end(), held);
            if (found != _handlers.end())
                _handlers.erase(found);
        });
}

void Viewport3D::addMatrixManipulator(osgGA::CameraManipulator* manipulator, const std::string& alias)
{
    if (!manipulator)
        return;
    osg::ref_ptr<osgGA::CameraManipulator> held(manipulator);
    DatabaseLock hold;
    if (osgGA::KeySwitchMatrixManipulator* keySwitch = dynamic_cast<osgGA::KeySwitchMatrixManipulator*>(manipulator))
    {
        setKeySwitchMatrixManipulator(keySwitch);
        return;
    }
    if (!_keySwitch)
    {
        osg::ref_ptr<osgGA::KeySwitchMatrixManipulator> keySwitch = new osgGA::KeySwitchMatrixManipulator;
        // The home fields are read when the key switch is created, not each time a manipulator is
        // added to it.
        keySwitch->setHomePosition(osg::Vec3d(Converter::convertToOsg(homeEye->getValue())),
                                   osg::Vec3d(Converter::convertToOsg(homeCenter->getValue())),
                                   osg::Vec3d(Converter::convertToOsg(homeUp->getValue())),
                                   autoComputeHomePosition->getValue());
        _keySwitch = keySwitch;
        addHandler(keySwitch.get());
    }
    unsigned int index = _keySwitch->getNumMatrixManipulators();
    // After a removal the next free key may lie past 1024 + the count.
    const auto& keys = _keySwitch->getKeyManipMap();
    // The new key is kept above the others, so the new manipulator is last in the map and index,
    // the old count, is its position. With keys 1024, 1025 and 1026 and the first removed, the
    // count is 2 and 1024 + 2 is taken, so the key becomes 1027.
    int key = static_cast<int>(1024 + index);
    if (!keys.empty() && keys.rbegin()->first >= key)
        key = keys.rbegin()->first + 1;
    _keySwitch->addMatrixManipulator(key, manipulator->className(), manipulator);
    // A second manipulator of the same class takes over the class name; different aliases still
    // tell the two apart.
    _manipulatorNames[manipulator->className()] = std::make_pair(index, index);
    if (!alias.empty())
    {
        _manipulatorNames[alias] = std::make_pair(index, index);
        _manipulatorAliases.emplace_back(held, alias);
    }
    if (_realized)
    {
        // Once the viewer is realized, the key switch hands the scene to its manipulators and goes
        // to the home position, so adding a manipulator also moves a camera already in use.
        _keySwitch->setNode(_sceneData.get());
        osg::ref_ptr<osgGA::GUIEventAdapter> event = getEventQueue()->createEvent();
        _keySwitch->home(*event, *this);
    }
}

bool Viewport3D::removeMatrixManipulator(osgGA::CameraManipulator* manipulator)
{
    DatabaseLock hold;
    if (!manipulator || !_keySwitch)
        return false;
    // The map may hold the last other reference, and the pointer is still compared after the
    // erase.
    osg::ref_ptr<osgGA::CameraManipulator> held(manipulator);
    if (manipulator == _keySwitch.get())
    {
        removeHandler(_keySwitch.get());
        _keySwitch = nullptr;
        _manipulatorNames.clear();
        _manipulatorAliases.clear();
        return true;
    }
    auto& keys = _keySwitch->getKeyManipMap();
    auto found = std::find_if(keys.begin(), keys.end(),
                              [manipulator](const auto& entry) { return entry.second.second.get() == manipulator; });
    if (found == keys.end())
        return false;
    // Erasing shifts the indices behind it by one, so the names are rebuilt at the end: with A at
    // 0 and B at 1, removing A puts B at 0.
    keys.erase(found);
    _manipulatorAliases.erase(std::remove_if(_manipulatorAliases.begin(), _manipulatorAliases.end(),
                                             [manipulator](const auto& entry)
                                             { return entry.first.get() == manipulator; }),
                              _manipulatorAliases.end());
    if (keys.empty())
    {
        // The key switch would go on placing the camera from the manipulator
        // it still holds as current.
        removeHandler(_keySwitch.get());
        _keySwitch = nullptr;
    }
    else if (_keySwitch->getCurrentMatrixManipulator() == manipulator)
        _keySwitch->selectMatrixManipulator(0);
    rebuildManipulatorNames();
    return true;
}

void Viewport3D::rebuildManipulatorNames()
{
    _manipulatorNames.clear();
    if (!_keySwitch)
        return;
    unsigned int index = 0;
    // Walks in key order, the order the key switch uses for its indices. When two manipulators
    // share a class name, the later one keeps it, as in addMatrixManipulator.
    for (const auto& entry : _keySwitch->getKeyManipMap())
    {
        osgGA::CameraManipulator* manipulator = entry.second.second.get();
        _manipulatorNames[manipulator->className()] = std::make_pair(index, index);
        for (const auto& alias : _manipulatorAliases)
            if (alias.first.get() == manipulator)
                _manipulatorNames[alias.second] = std::make_pair(index, index);
        ++index;
    }
}

void Viewport3D::setKeySwitchMatrixManipulator(osgGA::KeySwitchMatrixManipulator* keySwitch)
{
    if (!keySwitch)
        return;
    DatabaseLock hold;
    _keySwitch = keySwitch;
    for (unsigned int i = 0; i < keySwitch->getNumMatrixManipulators(); ++i)
        if (osgGA::CameraManipulator* held = keySwitch->getMatrixManipulatorWithIndex(i))
            _manipulatorNames.emplace(held->className(), std::make_pair(i, i));
    addHandler(keySwitch);
}

bool Viewport3D::selectMatrixManipulator(const std::string& name)
{
    DatabaseLock hold;
    auto found = _manipulatorNames.find(name);
    if (found == _manipulatorNames.end() || !_keySwitch)
    {
        kivoLog::log(ERROR) << "kivo::display::viz3D::Viewport3D::selectMatrixManipulator : no manipulator named \""
                            << name << "\"." << endl;
        return false;
    }
    _keySwitch->selectMatrixManipulator(found->second.first);
    if (osgGA::CameraManipulator* current = _keySwitch->getCurrentMatrixManipulator())
    {
        osg::ref_ptr<osgGA::GUIEventAdapter> event = getEventQueue()->createEvent();
        current->init(*event, *this);
    }
    return true;
}

osgGA::CameraManipulator* Viewport3D::getMatrixManipulator(const std::string& name)
{
    auto found = _manipulatorNames.find(name);
    if (found == _manipulatorNames.end() || !_keySwitch)
        return nullptr;
    return _keySwitch->getMatrixManipulatorWithIndex(found->second.second);
}

const osgGA::CameraManipulator* Viewport3D::getMatrixManipulator(const std::string& name) const
{
    auto found = _manipulatorNames.find(name);
    if (found == _manipulatorNames.end() || !_keySwitch)
        return nullptr;
    return _keySwitch->getMatrixManipulatorWithIndex(found->second.second);
}

void Viewport3D::requestWarpPointer(float x, float y)
{
    const osgGA::GUIEventAdapter* state = getEventQueue()->getCurrentEventState();
    // Maps -1..1 onto the coordinate range of the event queue. With Xmin 0 and Xmax 800, x = 0.5
    // gives (0.5 + 1) * 0.5 * 800 = 600.
    float px = state->getXmin() + (x + 1.0f) * 0.5f * (state->getXmax() - state->getXmin());
    float py = state->getYmin() + (y + 1.0f) * 0.5f * (state->getYmax() - state->getYmin());
    osgViewer::Viewer::requestWarpPointer(px, py);
}

// ----- pending operations

void Viewport3D::runBetweenFrames(std::function<void()> operation)
{
    if (!_realized)
    {
        // Callers such as addMatrixManipulator already hold a DatabaseLock here, so the lock has
        // to let the same thread in twice.
        DatabaseLock hold;
        operation();
        return;
    }
    std::lock_guard<std::mutex> guard(_pendingMutex);
    // Operations keep the order of their calls, so a handler added and then removed between two
    // frames ends up out of the list.
    _pending.push_back(std::move(operation));
}

void Viewport3D::applyPendingOperations()
{
    std::vector<std::function<void()>> pending;
    {
        std::lock_guard<std::mutex> guard(_pendingMutex);
        // The list is swapped out and the mutex released before any operation runs. An operation
        // that calls runBetweenFrames would otherwise lock the mutex a second time; its new work
        // waits for the next call instead.
        pending.swap(_pending);
    }
    for (auto& operation : pending)
        operation();
}

} // namespace viz3D
} // namespace display
} // namespace kivo
