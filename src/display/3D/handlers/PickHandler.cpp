/*
 * Turns the pointer's position into touch sensor changes. On frames and button releases, handle()
 * sends a segment through the scene at the pointer and looks up the sensor that encloses the
 * nearest hit. roll() then moves the rollOver flag to that sensor, and a left click within the
 * pick distance goes on to pick(), which fires the trigger. Between events the handler remembers
 * the buttons of the last press and the sensor now rolled over.
 */
#include <kivo/basic/Log>
#include <kivo/database/fields/SField>
#include <kivo/display/3D/handlers/PickHandler>
#include <kivo/display/3D/nodes/TouchSensor>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osgGA/KeySwitchMatrixManipulator>
#include <osgViewer/View>

namespace kivo
{
namespace display
{
namespace viz3D
{

typedef osgGA::GUIEventAdapter EA;

PickHandler::PickHandler(float pickDistance)
    : _pickVisitor(new PickVisitor), _pickDistance(pickDistance), _pressedButtons(0), _rollFunction(nullptr),
      _rollData(nullptr), _pickFunction(nullptr), _pickData(nullptr), _mask(0xFFFFFFFFu),
      _intersector(new osgUtil::LineSegmentIntersector(osg::Vec3d(), osg::Vec3d()))
{
}

// The copy shares the pick visitor but gets its own intersector, since intersect() writes the
// segment and the hits into it.
PickHandler::PickHandler(const PickHandler& other)
    : osg::Object(other), osg::Callback(other), osgGA::GUIEventHandler(other), _pickVisitor(other._pickVisitor),
      _pickDistance(other._pickDistance), _rolled(other._rolled), _pressedButtons(other._pressedButtons),
      _rollFunction(other._rollFunction), _rollData(other._rollData), _pickFunction(other._pickFunction),
      _pickData(other._pickData), _mask(other._mask),
      _intersector(new osgUtil::LineSegmentIntersector(osg::Vec3d(), osg::Vec3d()))
{
}

PickHandler::~PickHandler() = default;

// A limit of zero or less means no limit. Otherwise the distance must be smaller: with a limit of
// 5, a hit at exactly 5 is refused.
bool PickHandler::withinPickDistance(float pickDistance, double localDistance)
{
    return pickDistance <= 0.0f || localDistance < static_cast<double>(pickDistance);
}

// Searches from the hit node up to the root, so of several nested sensors the innermost wins.
TouchSensor* PickHandler::findSensor(const osg::NodePath& path)
{
    for (auto it = path.rbegin(); it != path.rend(); ++it)
        if (TouchSensor* sensor = dynamic_cast<TouchSensor*>(Node3D::getKIVONode(*it)))
            return sensor;
    return nullptr;
}

bool PickHandler::intersect(osg::Camera* camera, osg::Node* scene, float x, float y, unsigned int mask, Hit& hit)
{
    if (!camera || !scene)
        return false;
    osg::Matrixd toWorld;
    if (!toWorld.invert(camera->getViewMatrix() * camera->getProjectionMatrix()))
        return false;
    // x and y are normalized, -1 to 1 across the view, and z runs from -1 on the near plane to 1
    // on the far plane. The inverse matrix turns these two points into the world-space ends of the
    // segment.
    osg::Vec3d start = osg::Vec3d(x, y, -1.0) * toWorld;
    osg::Vec3d end = osg::Vec3d(x, y, 1.0) * toWorld;
    // The intersector and visitor are reused, so the last call's hits must be dropped first.
    _intersector->reset();
    _intersector->setStart(start);
    _intersector->setEnd(end);
    _visitor.reset();
    _visitor.setIntersector(_intersector.get());
    _visitor.setTraversalMask(mask);
    scene->accept(_visitor);
    if (!_intersector->containsIntersections())
        return false;
    // OSG keeps the intersections sorted by their ratio along the segment, so the first is the
    // nearest.
    const osgUtil::LineSegmentIntersector::Intersection& first = *_intersector->getIntersections().begin();
    hit.path = first.nodePath;
    osg::Vec3d localStart = start;
    osg::Vec3d localEnd = end;
    if (first.matrix.valid())
    {
        osg::Matrixd toLocal;
        if (toLocal.invert(*first.matrix))
        {
            localStart = start * toLocal;
            localEnd = end * toLocal;
        }
    }
    // The distance is measured in the hit object's own units. A world segment of 100 under a scale
    // of 2 is 50 long locally, and a ratio of 0.1 gives 5. If the matrix is absent or can't be
    // inverted, it stays in world units.
    hit.localDistance = first.ratio * (localEnd - localStart).length();
    return true;
}

bool PickHandler::handle(const EA& ea, osgGA::GUIActionAdapter& aa)
{
    bool click = false;
    switch (ea.getEventType())
    {
    // A second press overwrites the mask with both buttons: left then right gives 1, then 5, and
    // the release is no longer a left click.
    case EA::PUSH:
        _pressedButtons = ea.getButtonMask();
        return false;
    case EA::RELEASE:
        // The release's own mask no longer holds the released button: the
        // mask of the press tells what was clicked.
        click = _pressedButtons == EA::LEFT_MOUSE_BUTTON;
        _pressedButtons = 0;
        break;
    case EA::FRAME:
        break;
    default:
        return false;
    }

    osgViewer::View* view = dynamic_cast<osgViewer::View*>(&aa);
    if (!view)
        return false;
    Viewport3D* viewport = dynamic_cast<Viewport3D*>(view);
    osgGA::CameraManipulator* manipulator = nullptr;
    osg::Node* scene = nullptr;
    if (viewport)
    {
        if (osgGA::KeySwitchMatrixManipulator* keySwitch = viewport->getKeySwitchMatrixManipulator())
            manipulator = keySwitch->getCurrentMatrixManipulator();
        scene = viewport->getSceneDataGroup();
    }
    else
    {
        manipulator = view->getCameraManipulator();
        if (osgGA::KeySwitchMatrixManipulator* keySwitch =
                dynamic_cast<osgGA::KeySwitchMatrixManipulator*>(manipulator))
            manipulator = keySwitch->getCurrentMatrixManipulator();
        scene = view->getSceneData();
    }

    float x = ea.getXnormalized();
    float y = ea.getYnormalized();
    // A cursor manipulator supplies its own pointer position in place of the event's.
    if (CursorManipulator* cursor = dynamic_cast<CursorManipulator*>(manipulator))
    {
        x = cursor->getX(ea);
        y = cursor->getY(ea);
    }

    TouchSensor* rolled = nullptr;
    TouchSensor* picked = nullptr;
    Hit hit;
    if (intersect(view->getCamera(), scene, x, y, _mask, hit))
    {
        rolled = findSensor(hit.path);
        if (rolled && click && withinPickDistance(_pickDistance, hit.localDistance))
            picked = rolled;
    }
    // Held across the callbacks, which may take the sensor out of the scene.
    boost::intrusive_ptr<TouchSensor> keep(picked);
    // Called with null as well, which is how a sensor loses rollOver when the pointer leaves it.
    // Running on frames catches sensors that move under a resting pointer.
    roll(rolled, manipulator, ea, aa);
    if (!picked)
        return false;
    kivoLog::log(ALWAYS) << "pick " << picked->getName() << endl;
    return pick(picked, manipulator, ea, aa);
}

// Does nothing while the sensor stays the same. On a change from A to B the roll function hears of
// B first, then A's rollOver goes false before B's goes true. _rolled is replaced last, so that
// function still runs with A recorded.
bool PickHandler::roll(TouchSensor* sensor, osgGA::CameraManipulator*, const EA&, osgGA::GUIActionAdapter& aa)
{
    if (sensor == _rolled.get())
        return false;
    boost::intrusive_ptr<TouchSensor> keep(sensor);
    if (_rollFunction)
        _rollFunction(sensor, _rollData);
    if (_rolled)
        _rolled->rollOver->setValue(false);
    if (sensor)
        sensor->rollOver->setValue(true);
    _rolled = sensor;
    aa.requestRedraw();
    return false;
}

// The pick function is called before canPick() is asked, so it also hears of picks that the cursor
// manipulator then turns down. True is returned only when the trigger has fired.
bool PickHandler::pick(TouchSensor* sensor, osgGA::CameraManipulator* manipulator, const EA&,
                       osgGA::GUIActionAdapter& aa)
{
    if (_pickFunction)
        _pickFunction(sensor, _pickData);
    if (CursorManipulator* cursor = dynamic_cast<CursorManipulator*>(manipulator))
        if (!cursor->canPick())
            return false;
    if (!sensor)
        return false;
    sensor->trigger->trigger();
    aa.requestRedraw();
    return true;
}

} // namespace viz3D
} // namespace display
} // namespace kivo
