/*
 * Gives pointer-driven camera manipulators their shared groundwork: warping and hiding the
 * pointer, adding up its movement, a base class that passes events to its hooks only while it
 * captures the pointer, a look-at rotation and a segment hit test. addPointerStep() turns two
 * events into a step and warps the pointer back when it nears the window's edge; pointerAtCentre()
 * lets it ignore the event that follows. Helpers that depend on the adapter's type try Viewport3D
 * first.
 */
#include <kivo/display/3D/handlers/Events>
#include <kivo/display/3D/manipulators/ManipulatorSupport>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osg/ApplicationUsage>
#include <osg/Matrixd>
#include <osgViewer/View>
#include <osgViewer/ViewerBase>

#include <cmath>

typedef osgGA::GUIEventAdapter EA;

namespace kivo
{
namespace display
{
namespace viz3D
{

void warpPointerToCentre(const EA& ea, osgGA::GUIActionAdapter& us)
{
    if (dynamic_cast<Viewport3D*>(&us))
        us.requestWarpPointer(0.0f, 0.0f);
    else
        us.requestWarpPointer((ea.getXmin() + ea.getXmax()) * 0.5f, (ea.getYmin() + ea.getYmax()) * 0.5f);
}

bool pointerAtCentre(const EA& ea)
{
    // A warp lands on a whole pixel, so half a pixel counts as the centre
    // when the input range is in pixels; a range of -1..1 asks for the
    // exact centre.
    float width = ea.getXmax() - ea.getXmin();
    float height = ea.getYmax() - ea.getYmin();
    // Half a pixel is 1 / width in normalized units, as the window spans 2 of them: 0.00125 at 800
    // pixels. The factor 1.001 allows for float rounding, and the limit 2.5 tells a pixel range
    // from -1..1, whose width is 2.
    float toleranceX = width > 2.5f ? 1.0f / width * 1.001f : 0.0f;
    float toleranceY = height > 2.5f ? 1.0f / height * 1.001f : 0.0f;
    return std::fabs(ea.getXnormalized()) <= toleranceX && std::fabs(ea.getYnormalized()) <= toleranceY;
}

void setCursorVisible(osgGA::GUIActionAdapter& us, bool visible)
{
    if (Viewport3D* viewport = dynamic_cast<Viewport3D*>(&us))
        viewport->forceCursorVisibility(visible);
    else if (osgViewer::ViewerBase* viewer = dynamic_cast<osgViewer::ViewerBase*>(&us))
    {
        osgViewer::ViewerBase::Windows windows;
        viewer->getWindows(windows);
        for (osgViewer::GraphicsWindow* window : windows)
            window->useCursor(visible);
    }
}

// Returns false, with the steps untouched, when the movement must not count. The steps are added
// to and not cleared here, so the caller resets them.
bool addPointerStep(const EA* previous, const EA& latest, float& stepX, float& stepY, osgGA::GUIActionAdapter& us)
{
    if (!previous)
    {
        us.requestContinuousUpdate(false);
        return true;
    }
    // The event after a warp to the centre says nothing of the user's hand.
    if (pointerAtCentre(*previous))
        return false;
    float dx = latest.getXnormalized() - previous->getXnormalized();
    float dy = latest.getYnormalized() - previous->getYnormalized();
    // A warp from 0.8 back to 0 would show up as a step of -0.8. Warps below start only beyond
    // 0.75, so such a jump exceeds this 0.5 limit and is dropped.
    if (std::fabs(dx) > 0.5f || std::fabs(dy) > 0.5f)
        return false;
    stepX += dx;
    stepY += dy;
    if (std::fabs(latest.getXnormalized()) > 0.75f || std::fabs(latest.getYnormalized()) > 0.75f)
        warpPointerToCentre(latest, us);
    us.requestContinuousUpdate(false);
    return true;
}

float PointerCaptureManipulator::getX(const EA& ea) const
{
    return capturesPointer() ? 0.0f : events::pointerX(ea);
}

float PointerCaptureManipulator::getY(const EA& ea) const
{
    return capturesPointer() ? 0.0f : events::pointerY(ea);
}

void PointerCaptureManipulator::getUsage(osg::ApplicationUsage& usage) const
{
    usage.addKeyboardMouseBinding("Fly: Space", "Reset the viewing position to home");
}

void PointerCaptureManipulator::setNode(osg::Node* node)
{
    _node = node;
    if (getAutoComputeHomePosition())
        computeHomePosition();
}

bool PointerCaptureManipulator::handle(const EA& ea, osgGA::GUIActionAdapter& us)
{
    // Tested before the capture check, so the right button alone can both start and end the
    // capture.
    if (events::isType(ea, EA::PUSH) && ea.getButtonMask() == EA::RIGHT_MOUSE_BUTTON)
        return toggleCapture(us);
    if (!capturesPointer())
        return true;
    switch (ea.getEventType())
    {
    case EA::PUSH:
        buttonPressed(ea);
        enterHistory(ea);
        return true;
    case EA::RELEASE:
        buttonReleased(ea);
        enterHistory(ea);
        return true;
    case EA::DRAG:
    case EA::MOVE:
        // pointerMoved() is not passed the event, so the event must be in the history first.
        enterHistory(ea);
        return pointerMoved(us);
    case EA::KEYDOWN:
        keyDown(ea);
        return true;
    case EA::KEYUP:
        keyUp(ea);
        return true;
    case EA::FRAME:
        enterHistory(ea);
        if (frameStep(ea, us))
            us.requestRedraw();
        return false;
    case EA::RESIZE:
        init(ea, us);
        us.requestRedraw();
        return true;
    default:
        return false;
    }
}

void PointerCaptureManipulator::setByInverseMatrix(const osg::Matrixd& matrix)
{
    setByMatrix(osg::Matrixd::inverse(matrix));
}

// Returns false and leaves rotation alone when eye and center coincide or up is parallel to the
// view; the negated tests also catch NaN.
bool lookAtRotation(const osg::Vec3f& eye, const osg::Vec3f& center, const osg::Vec3f& up, osg::Quat& rotation)
{
    osg::Vec3f f = center - eye;
    if (!(f.normalize() > 0.0f))
        return false;
    osg::Vec3f s = f ^ up;
    if (!(s.normalize() > 0.0f))
        return false;
    osg::Vec3f u = s ^ f;
    u.normalize();
    // This is the rotation of a view matrix, world to camera, so its inverse is the camera's
    // orientation. Eye at the origin, center (0, 1, 0) and up (0, 0, 1) give s = (1, 0, 0), u =
    // (0, 0, 1) and a quarter turn about x.
    osg::Matrixd matrix(s.x(), u.x(), -f.x(), 0.0, s.y(), u.y(), -f.y(), 0.0, s.z(), u.z(), -f.z(), 0.0, 0.0, 0.0, 0.0,
                        1.0);
    rotation = matrix.getRotate().inverse();
    return true;
}

// The result can be null, as for a view without scene data, while SegmentProbe::hits() takes a
// reference: test it first.
osg::Node* collisionScene(osgGA::GUIActionAdapter& us, osg::Node* fallback)
{
    if (Viewport3D* viewport = dynamic_cast<Viewport3D*>(&us))
        return viewport->getSceneRoot();
    if (osgViewer::View* view = dynamic_cast<osgViewer::View*>(&us))
        return view->getSceneData();
    return fallback;
}

SegmentProbe::SegmentProbe()
    : _intersector(new osgUtil::LineSegmentIntersector(osgUtil::Intersector::MODEL, osg::Vec3d(), osg::Vec3d())),
      _visitor(new osgUtil::IntersectionVisitor(_intersector.get()))
{
    // One hit settles a yes or no answer, so the search can end there; that hit need not be the
    // nearest.
    _intersector->setIntersectionLimit(osgUtil::Intersector::LIMIT_ONE);
}

// Each call reuses the same intersector and visitor, so a probe serves one thread at a time.
bool SegmentProbe::hits(osg::Node& scene, const osg::Vec3d& start, const osg::Vec3d& end, osg::Node::NodeMask mask)
{
    _intersector->setStart(start);
    _intersector->setEnd(end);
    // Clears the last test's hit and the intersector's disabled count.
    _intersector->reset();
    _visitor->reset();
    _visitor->setTraversalMask(mask);
    scene.accept(*_visitor);
    return _intersector->containsIntersections();
}

} // namespace viz3D
} // namespace display
} // namespace kivo
