/*
 * Flies the camera through the scene with keys, mouse buttons and pointer. The camera is an eye
 * position and a rotation; input handlers don't change these but store a wish: a pointer step, a
 * turn rate and a movement in camera axes. On a frame, calcMovement() turns that into a new
 * rotation and a new eye, unless the collision probe finds something in the way. The pointer step
 * is used once, while movement and turn rate last until a release or another input changes them.
 */
#include <kivo/display/3D/handlers/Events>
#include <kivo/display/3D/manipulators/FlyManipulator>
#include <kivo/display/3D/manipulators/ManipulatorSupport>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osg/Math>
#include <osg/Matrixd>

#include <cmath>

typedef osgGA::GUIEventAdapter EA;

namespace kivo
{
namespace display
{
namespace viz3D
{

FlyManipulator::FlyManipulator()
    : _stepX(0.0f), _stepY(0.0f), _rollSign(-1), _gain(50.0), _turnRate(0.0), _movement(0.0f, 0.0f, 0.0f), _speed(1.0),
      _eye(0.0, 0.0, 0.0), _rotation(), _mouseLook(false)
{
}

FlyManipulator::FlyManipulator(const FlyManipulator& other)
    : osg::Object(other, osg::CopyOp::SHALLOW_COPY), osg::Callback(other, osg::CopyOp::SHALLOW_COPY),
      PointerCaptureManipulator(other), _stepX(other._stepX), _stepY(other._stepY), _rollSign(other._rollSign),
      _gain(other._gain), _turnRate(other._turnRate), _movement(other._movement), _speed(other._speed),
      _eye(other._eye), _rotation(other._rotation), _mouseLook(other._mouseLook)
{
}

FlyManipulator::~FlyManipulator() = default;

// Takes over the camera at once and stops any movement, so the new view doesn't drift off.
void FlyManipulator::setByMatrix(const osg::Matrixd& matrix)
{
    _eye = matrix.getTrans();
    matrix.get(_rotation);
    resetStates();
}

osg::Matrixd FlyManipulator::getMatrix() const
{
    return osg::Matrixd::rotate(_rotation) * osg::Matrixd::translate(_eye);
}

// The exact inverse of getMatrix(): translation and rotation are undone in the opposite order, as
// OSG applies the left factor first.
osg::Matrixd FlyManipulator::getInverseMatrix() const
{
    return osg::Matrixd::translate(-_eye) * osg::Matrixd::rotate(_rotation.inverse());
}

void FlyManipulator::computePosition(const osg::Vec3f& eye, const osg::Vec3f& center, const osg::Vec3f& up)
{
    _eye = eye;
    lookAtRotation(eye, center, up, _rotation);
}

void FlyManipulator::home(const EA& ea, osgGA::GUIActionAdapter& us)
{
    if (getAutoComputeHomePosition())
        computeHomePosition();
    computePosition(osg::Vec3f(_homeEye), osg::Vec3f(_homeCenter), osg::Vec3f(_homeUp));
    us.requestRedraw();
    warpPointerToCentre(ea, us);
    // Comes after the warp, so that the pointer's jump to the centre isn't measured as a turn.
    forgetHistory();
}

void FlyManipulator::init(const EA& ea, osgGA::GUIActionAdapter& us)
{
    us.requestContinuousUpdate(false);
    resetStates();
    if (!events::isType(ea, EA::RESIZE))
        warpPointerToCentre(ea, us);
}

void FlyManipulator::resetStates()
{
    forgetHistory();
    _movement.set(0.0f, 0.0f, 0.0f);
    _rollSign = 1;
}

// Switching mouse look on stops the movement and hides the cursor; switching it off shows the
// cursor again. The result is the new state.
bool FlyManipulator::toggleCapture(osgGA::GUIActionAdapter& us)
{
    _mouseLook = !_mouseLook;
    if (_mouseLook)
        _movement.set(0.0f, 0.0f, 0.0f);
    setCursorVisible(us, !_mouseLook);
    forgetHistory();
    return _mouseLook;
}

// The camera looks along its negative z axis, so -1 flies forward and 1, with a modifier held,
// flies backward.
void FlyManipulator::buttonPressed(const EA& ea)
{
    _movement.set(0.0f, 0.0f, events::hasAnyModifier(ea) ? 1.0f : -1.0f);
}

void FlyManipulator::buttonReleased(const EA&)
{
    _movement.set(0.0f, 0.0f, 0.0f);
}

bool FlyManipulator::pointerMoved(osgGA::GUIActionAdapter& us)
{
    return addPointerStep(_previousEvent.get(), *_latestEvent, _stepX, _stepY, us);
}

bool FlyManipulator::frameStep(const EA&, osgGA::GUIActionAdapter& us)
{
    return calcMovement(us);
}

// Sets the movement in camera axes: x to the right, y up, z backward. Shift doubles the forward
// and backward speed, and Alt turns left and right into a roll. Each key replaces the whole
// vector, so two held keys don't add up to a diagonal.
void FlyManipulator::keyDown(const EA& ea)
{
    int key = events::letterKey(ea);
    bool shift = events::hasShift(ea);
    bool alt = events::hasAlt(ea);
    switch (key)
    {
    case EA::KEY_Up:
    case 'e':
        _movement.set(0.0f, 0.0f, shift ? -2.0f : -1.0f);
        break;
    case EA::KEY_Down:
    case 'd':
        _movement.set(0.0f, 0.0f, shift ? 2.0f : 1.0f);
        break;
    case EA::KEY_Right:
    case 'f':
        // Set, not added: X11 repeats a held key, and the roll must not speed up.
        if (alt)
            _turnRate = 0.05;
        else
            _movement.set(1.0f, 0.0f, 0.0f);
        break;
    case EA::KEY_Left:
    case 's':
        if (alt)
            _turnRate = -0.05;
        else
            _movement.set(-1.0f, 0.0f, 0.0f);
        break;
    case EA::KEY_Page_Up:
        _movement.set(0.0f, 1.0f, 0.0f);
        break;
    case EA::KEY_Page_Down:
        _movement.set(0.0f, -1.0f, 0.0f);
        break;
    default:
        break;
    }
}

void FlyManipulator::keyUp(const EA& ea)
{
    switch (events::letterKey(ea))
    {
    case EA::KEY_Left:
    case EA::KEY_Up:
    case EA::KEY_Right:
    case EA::KEY_Down:
    case EA::KEY_Page_Up:
    case EA::KEY_Page_Down:
    case 'd':
    case 'e':
    case 'f':
    case 's':
    // Releasing Shift or Ctrl stops the flight too; otherwise the doubled speed would outlast the
    // Shift key.
    case EA::KEY_Shift_L:
    case EA::KEY_Shift_R:
    case EA::KEY_Control_L:
    case EA::KEY_Control_R:
        _movement.set(0.0f, 0.0f, 0.0f);
        _turnRate = 0.0;
        break;
    default:
        break;
    }
}

// Does nothing until two events are known. All directions are taken from the rotation at the start
// of the call, so a step made together with a turn still follows the old heading.
bool FlyManipulator::calcMovement(osgGA::GUIActionAdapter& us)
{
    if (!_previousEvent || !_latestEvent)
        return false;
    const osg::Matrixd m = osg::Matrixd::rotate(_rotation);
    const osg::Vec3d a = osg::Vec3d(0.0, 0.0, static_cast<double>(_rollSign)) * m;
    const osg::Vec3d b = osg::Vec3d(0.0, 1.0, 0.0) * m;
    // Without rotation and with _rollSign 1, a is +z, b is +y and c = b ^ a is +x. A _rollSign of
    // -1 flips a and c, and with them the sense of roll and pitch.
    osg::Vec3d c = b ^ a;
    c.normalize();
    if (_stepX != 0.0f || _stepY != 0.0f || _turnRate != 0.0)
    {
        // With the default gain of 50, a pointer step of 0.1 turns the view by 5 degrees, and a
        // turn rate of 0.05 rolls it by 2.5 degrees per call.
        const double toRadians = _gain * osg::PI / 180.0;
        const double pitch = -static_cast<double>(_stepY) * toRadians;
        const double roll = _turnRate * toRadians;
        const double yaw = -static_cast<double>(_stepX) * toRadians;
        osg::Quat qp, qr, qy;
        qp.makeRotate(pitch, c.x(), c.y(), c.z());
        qr.makeRotate(roll, a.x(), a.y(), a.z());
        qy.makeRotate(yaw, b.x(), b.y(), b.z());
        // The axes are already in world space, so the turn is multiplied on the right, to act
        // after the present rotation.
        _rotation = _rotation * (qp * qr * qy);
    }
    if (_movement != osg::Vec3f(0.0f, 0.0f, 0.0f))
    {
        // No frame time enters here: at speed 1 and 60 calls a second, a movement of length 1
        // covers 60 units a second.
        const osg::Vec3d step = osg::Vec3d(_movement * static_cast<float>(_speed)) * m;
        if (step != osg::Vec3d(0.0, 0.0, 0.0) && !blocked(step, us))
            _eye += step;
    }
    // Used up, or one pointer move would go on turning the view on later frames.
    _stepX = _stepY = 0.0f;
    return true;
}

// Tests the path from the eye to its new place. Without a scene nothing blocks. On a hit the
// caller drops the whole step, so the camera stops short and doesn't slide along the surface.
bool FlyManipulator::blocked(const osg::Vec3d& step, osgGA::GUIActionAdapter& us)
{
    osg::Node* scene = collisionScene(us, _node.get());
    if (!scene)
        return false;
    const osg::Vec3f start(_eye);
    const osg::Vec3f end(_eye + step);
    return _probe.hits(*scene, osg::Vec3d(start), osg::Vec3d(end), getIntersectTraversalMask());
}

} // namespace viz3D
} // namespace display
} // namespace kivo
