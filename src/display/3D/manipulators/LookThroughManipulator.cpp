/*
 * Computes camera views from the world positions of scene nodes: one manipulator views the node of
 * one path along the line to the node of a second, the other takes its pose straight from a single
 * path. Paths are only observed, so each matrix request starts again from the live nodes and has a
 * fallback for a dead path. In the first, handle() records the last two mouse events and
 * calcMovement() turns them into a new distance, which the next getInverseMatrix() uses.
 */
#include <kivo/display/3D/handlers/Events>
#include <kivo/display/3D/manipulators/LookThroughManipulator>
#include <kivo/display/3D/manipulators/ViewpointManipulator>

#include <osg/Transform>

#include <cmath>

typedef osgGA::GUIEventAdapter EA;

namespace kivo
{
namespace display
{
namespace viz3D
{

namespace
{

/// The world matrix of an observed path, with its nodes held while it is
/// computed; false for an empty path or one whose node died.
bool worldMatrix(const osg::ObserverNodePath& observed, osg::Matrixd& matrix)
{
    osg::RefNodePath held;
    if (!observed.getRefNodePath(held) || held.empty())
        return false;
    osg::NodePath path;
    path.reserve(held.size());
    for (const osg::ref_ptr<osg::Node>& node : held)
        path.push_back(node.get());
    // true leaves out an absolute or parentless camera and what lies above it, so the viewer's own
    // view matrix does not enter the result.
    matrix = osg::computeLocalToWorld(path, true);
    return true;
}

// The returned pointers hold no reference, so the caller must keep the nodes alive; a path with a
// dead node comes back empty, not shortened.
osg::NodePath livePath(const osg::ObserverNodePath& observed)
{
    osg::NodePath path;
    if (!observed.getNodePath(path))
        path.clear();
    return path;
}

bool finite(const osg::Matrixd& matrix)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (!std::isfinite(matrix(i, j)))
                return false;
    return true;
}

} // namespace

// With up at zero the AT and THROUGH modes cannot build a view, so getInverseMatrix() returns
// _lastView until up gets a direction or a mode ending in NORMAL is chosen.
LookThroughManipulator::LookThroughManipulator()
    : _distance(1.0), _minimumZoomScale(0.05f), _modelScale(0.01f), _up(0.0, 0.0, 0.0), _upMode(AT),
      _deltaThrough(0.0, 0.0, 0.0), _deltaAt(0.0, 0.0, 0.0)
{
}

LookThroughManipulator::LookThroughManipulator(const LookThroughManipulator& other)
    : osg::Object(other, osg::CopyOp::SHALLOW_COPY), osg::Callback(other, osg::CopyOp::SHALLOW_COPY),
      osgGA::CameraManipulator(other), _distance(other._distance), _minimumZoomScale(other._minimumZoomScale),
      _modelScale(other._modelScale), _lookAt(other._lookAt), _lookThrough(other._lookThrough), _up(other._up),
      _upMode(other._upMode), _deltaThrough(other._deltaThrough), _deltaAt(other._deltaAt), _previous(other._previous),
      _latest(other._latest), _lastView(other._lastView)
{
}

LookThroughManipulator::~LookThroughManipulator() = default;

osg::NodePath LookThroughManipulator::getlookAtNodePath() const
{
    return livePath(_lookAt);
}

osg::NodePath LookThroughManipulator::getlookThroughNodePath() const
{
    return livePath(_lookThrough);
}

// up comes in as the configured direction and leaves in world space. A path that fails leaves its
// default in place: center as the caller set it, through at (0, 0, 1).
void LookThroughManipulator::computeEyeCenterUp(osg::Vec3d& eye, osg::Vec3d& center, osg::Vec3d& up) const
{
    osg::Matrixd matrix;
    if (worldMatrix(_lookAt, matrix))
    {
        center = matrix.getTrans();
        // up is a direction: it turns with the node's frame and never
        // takes on the node's position.
        if (_upMode == AT)
            up = osg::Matrixd::transform3x3(up, matrix);
    }
    osg::Vec3d through(0.0, 0.0, 1.0);
    if (worldMatrix(_lookThrough, matrix))
    {
        through = matrix.getTrans();
        if (_upMode == THROUGH)
            up = osg::Matrixd::transform3x3(up, matrix);
    }
    if (_upMode == AT_NORMAL)
    {
        up = center;
        up.normalize();
    }
    else if (_upMode == THROUGH_NORMAL)
    {
        up = through;
        up.normalize();
    }
    // The eye lies on the line from center to through, _distance beyond through. With zero deltas,
    // center (0, 0, 0), through (0, 0, 4) and _distance 1 give length 4 and an eye at (0, 0, 5);
    // _distance -1 gives (0, 0, 3), and center then becomes (0, 0, 4).
    osg::Vec3d d = (through - center) + _deltaAt;
    const double length = d.length();
    const osg::Vec3d n = length > 0.0 ? d / length : d;
    eye = center + n * (length + _distance) + _deltaThrough;
    if (_distance < 0.0)
        center = through;
}

osg::Matrixd LookThroughManipulator::getInverseMatrix() const
{
    osg::Vec3d eye(0.0, 0.0, 0.0);
    osg::Vec3d center(0.0, 0.0, 0.0);
    osg::Vec3d up = _up;
    computeEyeCenterUp(eye, center, up);
    const osg::Vec3d line = center - eye;
    // lookAt() needs a viewing direction and an up not parallel to it. Otherwise, or when the
    // result is not finite, the last good view stays; NaN fails these comparisons too.
    if (line.length2() > 0.0 && (line ^ up).length2() > 0.0)
    {
        osg::Matrixd view = osg::Matrixd::lookAt(eye, center, up);
        if (finite(view))
            _lastView = view;
    }
    return _lastView;
}

osg::Matrixd LookThroughManipulator::getMatrix() const
{
    return osg::Matrixd::inverse(getInverseMatrix());
}

void LookThroughManipulator::flushMouseEventStack()
{
    _previous = nullptr;
    _latest = nullptr;
}

void LookThroughManipulator::addMouseEvent(const EA& ea)
{
    _previous = _latest;
    _latest = &ea;
}

// The limit is 0.1 normalized units per second: 0.05 travelled in 0.1 s exceeds 0.01 and counts as
// moving.
bool LookThroughManipulator::isMoving() const
{
    if (!_previous || !_latest)
        return false;
    const float dx = _latest->getXnormalized() - _previous->getXnormalized();
    const float dy = _latest->getYnormalized() - _previous->getYnormalized();
    const float travelled = std::sqrt(dx * dx + dy * dy);
    const float elapsed = static_cast<float>(_latest->getTime() - _previous->getTime());
    return travelled > 0.1f * elapsed;
}

bool LookThroughManipulator::calcMovement()
{
    if (!_previous || !_latest)
        return false;
    const float dx = _latest->getXnormalized() - _previous->getXnormalized();
    const float dy = _latest->getYnormalized() - _previous->getYnormalized();
    if (dx == 0.0f && dy == 0.0f)
        return false;
    // The mask must be the right button alone. A dy of 0.1 takes _distance from 2.0 to 2.2; with
    // the default scales, a step that would end at 0.05 * 0.01 = 0.0005 or below is dropped, not
    // clamped.
    if (_previous->getButtonMask() == EA::RIGHT_MOUSE_BUTTON)
    {
        const double scale = 1.0 + static_cast<double>(dy);
        if (_distance * scale > _minimumZoomScale * _modelScale)
            _distance *= scale;
    }
    return true;
}

bool LookThroughManipulator::handle(const EA& ea, osgGA::GUIActionAdapter& us)
{
    switch (ea.getEventType())
    {
    case EA::RELEASE:
        if (ea.getButtonMask() == 0 && isMoving())
        {
            // The recorded pair stays in place after a fast release, so each FRAME applies its
            // zoom step again until a later push flushes it; continuous updates keep those frames
            // coming.
            if (calcMovement())
            {
                us.requestRedraw();
                us.requestContinuousUpdate(true);
            }
            return true;
        }
        // A slow release ends the zoom as a press does.
        [[fallthrough]];
    case EA::PUSH:
        // Emptying the pair first leaves only this event, so calcMovement() finds no previous one
        // and the zoom stops.
        flushMouseEventStack();
        addMouseEvent(ea);
        if (calcMovement())
            us.requestRedraw();
        us.requestContinuousUpdate(false);
        return true;
    case EA::DRAG:
        addMouseEvent(ea);
        if (calcMovement())
            us.requestRedraw();
        us.requestContinuousUpdate(false);
        return true;
    case EA::FRAME:
        if (calcMovement())
            us.requestRedraw();
        return false;
    default:
        return false;
    }
}

ViewpointManipulator::ViewpointManipulator() = default;

ViewpointManipulator::ViewpointManipulator(const ViewpointManipulator& other)
    : osg::Object(other, osg::CopyOp::SHALLOW_COPY), osg::Callback(other, osg::CopyOp::SHALLOW_COPY),
      osgGA::CameraManipulator(other), _path(other._path)
{
}

ViewpointManipulator::~ViewpointManipulator() = default;

osg::NodePath ViewpointManipulator::getPath() const
{
    return livePath(_path);
}

osg::Matrixd ViewpointManipulator::getMatrix() const
{
    osg::Matrixd matrix;
    if (!worldMatrix(_path, matrix))
        return osg::Matrixd::identity();
    return matrix;
}

osg::Matrixd ViewpointManipulator::getInverseMatrix() const
{
    return osg::Matrixd::inverse(getMatrix());
}

} // namespace viz3D
} // namespace display
} // namespace kivo
