/*
 * Flies the camera like a jet pack with limited power and oxygen. Key and button handlers only
 * record thrust, roll and look mode, and pointer moves leave their deltas in members. frameStep
 * then spends the supplies, updates the velocity, turns the head or the body, and hands the move
 * to moveBy, which checks for collisions and the radius limit. The view is the head turn, then the
 * body's rotation, then the position, and the matrix methods must agree on that order.
 */
#include "MMUManipulator.h"

#include <kivo/basic/Log>
#include <kivo/display/3D/Converter>
#include <kivo/display/3D/handlers/Events>
#include <kivo/display/3D/manipulators/ManipulatorSupport>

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

namespace
{

/// A head turned this far (radians) or more from the body is refused.
constexpr double kHeadLimit = 0.5;
// Thrust steps are in view coordinates, where -z is ahead and -x is left; the opposite directions
// subtract them.
const osg::Vec3f kForwardStep(0.0f, 0.0f, -0.1f);
const osg::Vec3f kSideStep(-0.02f, 0.0f, 0.0f);

bool finite(const osg::Vec3f& v)
{
    return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z());
}

/// The angle of a rotation, in [0, pi]: q and -q are the same rotation.
double angleOf(const osg::Quat& q)
{
    // atan2 needs no clamping, unlike acos, and gives the same angle if the quaternion is not
    // quite of unit length. The absolute w makes q and -q agree.
    const double sinHalf = std::sqrt(q.x() * q.x() + q.y() * q.y() + q.z() * q.z());
    return 2.0 * std::atan2(sinHalf, std::fabs(q.w()));
}

} // namespace

// With these starting values the oxygen lasts 1.0 / 0.02 = 50 seconds, and a _maxRadius of 0 means
// no limit.
MMUManipulator::MMUManipulator()
    : _mouseDeltaX(0.0f), _mouseDeltaY(0.0f), _degreesPerUnit(50.0), _rollRate(0.0), _velocity(0.0f, 0.0f, 0.0f),
      _lookMode(false), _headTurn(), _acceleration(0.0f, 0.0f, 0.0f), _thrustSign(1.0f), _position(0.0, 0.0, 0.0),
      _rotation(), _active(false), _power(1.0f), _oxygen(1.0f), _powerConsumption(0.1f), _oxygenConsumption(0.02f),
      _maxRadius(0.0f), _lastFrameTime(0.0), _clockRunning(false)
{
}

MMUManipulator::~MMUManipulator() = default;

// Any field may be null, since each is tested before it is written. Binding sends nothing by
// itself: a field gets its first value at the next change.
void MMUManipulator::bindFields(kivo::database::SFQuat* headRotation, kivo::database::SFFloat* power,
                                kivo::database::SFFloat* oxygen)
{
    _headRotationField = headRotation;
    _powerField = power;
    _oxygenField = oxygen;
}

void MMUManipulator::setPower(float power)
{
    // Written so that NaN becomes 0 as well as negative values. There is no upper limit.
    _power = power >= 0.0f ? power : 0.0f;
    if (_powerField)
        _powerField->setValue(_power);
}

void MMUManipulator::setOxygen(float oxygen)
{
    _oxygen = oxygen >= 0.0f ? oxygen : 0.0f;
    if (_oxygenField)
        _oxygenField->setValue(_oxygen);
}

void MMUManipulator::setVelocity(const osg::Vec3f& velocity)
{
    // A velocity that is not finite would carry the camera off for good.
    _velocity = finite(velocity) ? velocity : osg::Vec3f(0.0f, 0.0f, 0.0f);
}

bool MMUManipulator::setHeadRotation(const osg::Quat& headTurn)
{
    // The negated comparison also refuses a turn whose angle is NaN. A refused turn leaves both
    // the old head turn and the field as they were.
    if (!(angleOf(headTurn) < kHeadLimit))
        return false;
    _headTurn = headTurn;
    if (_headRotationField)
        _headRotationField->setValue(Converter::convertToKivo(_headTurn.inverse()));
    return true;
}

void MMUManipulator::stop()
{
    forgetHistory();
    // The next frame then only restarts the clock, so the time spent stopped is not counted as one
    // long step.
    _clockRunning = false;
    _acceleration.set(0.0f, 0.0f, 0.0f);
    setVelocity(osg::Vec3f(0.0f, 0.0f, 0.0f));
}

void MMUManipulator::setByMatrix(const osg::Matrixd& matrix)
{
    _position = matrix.getTrans();
    // getMatrix puts the head turn before the body's rotation: taken out
    // here, so that setByMatrix(getMatrix()) changes nothing.
    _rotation = _headTurn.inverse() * matrix.getRotate();
    stop();
}

osg::Matrixd MMUManipulator::getMatrix() const
{
    // OSG multiplies row vectors, so the leftmost factor is applied first.
    return osg::Matrixd::rotate(_headTurn) * osg::Matrixd::rotate(_rotation) * osg::Matrixd::translate(_position);
}

osg::Matrixd MMUManipulator::getInverseMatrix() const
{
    // The factors of getMatrix, each inverted and in reverse order. A change to one method needs
    // the same change in the other.
    return osg::Matrixd::translate(-_position) * osg::Matrixd::rotate(_rotation.inverse()) *
           osg::Matrixd::rotate(_headTurn.inverse());
}

void MMUManipulator::home(const EA& ea, osgGA::GUIActionAdapter& us)
{
    if (getAutoComputeHomePosition())
        computeHomePosition();
    _position = _homeEye;
    lookAtRotation(osg::Vec3f(_homeEye), osg::Vec3f(_homeCenter), osg::Vec3f(_homeUp), _rotation);
    us.requestRedraw();
    warpPointerToCentre(ea, us);
    stop();
}

void MMUManipulator::init(const EA& ea, osgGA::GUIActionAdapter& us)
{
    stop();
    us.requestContinuousUpdate(false);
    setVelocity(osg::Vec3f(0.0f, 0.0f, 0.0f));
    // Every resize comes here: worth a line only when tracing.
    kivoLog::log(INFO) << "MMUManipulator::init" << endl;
    // A resize leaves the pointer where the user has it.
    if (!events::isType(ea, EA::RESIZE))
        warpPointerToCentre(ea, us);
}

bool MMUManipulator::toggleCapture(osgGA::GUIActionAdapter& us)
{
    _active = !_active;
    if (_active)
        setVelocity(osg::Vec3f(0.0f, 0.0f, 0.0f));
    setCursorVisible(us, !_active);
    stop();
    return _active;
}

void MMUManipulator::buttonPressed(const EA& ea)
{
    if (ea.getButton() != EA::LEFT_MOUSE_BUTTON)
        return;
    // NumLock and CapsLock are no modifiers: only a held key reverses.
    if (events::hasAnyModifier(ea))
        _acceleration -= kForwardStep;
    else
        _acceleration += kForwardStep;
}

void MMUManipulator::buttonReleased(const EA& ea)
{
    // Cleared and not subtracted: the modifier may have been let go before the button, and undoing
    // the wrong step would leave thrust behind.
    if (ea.getButton() == EA::LEFT_MOUSE_BUTTON)
        _acceleration.z() = 0.0f;
}

bool MMUManipulator::pointerMoved(osgGA::GUIActionAdapter& us)
{
    // _latestEvent is dereferenced, so an event must have been recorded before this is called.
    return addPointerStep(_previousEvent.get(), *_latestEvent, _mouseDeltaX, _mouseDeltaY, us);
}

void MMUManipulator::keyDown(const EA& ea)
{
    const bool alt = events::hasAlt(ea);
    switch (events::letterKey(ea))
    {
    case EA::KEY_Left:
    case 's':
        // Roll is set, not added: a held key repeats.
        if (alt)
            _rollRate = -0.05;
        else
            _acceleration += kSideStep;
        break;
    case EA::KEY_Right:
    case 'f':
        if (alt)
            _rollRate = 0.05;
        else
            _acceleration -= kSideStep;
        break;
    case EA::KEY_Up:
    case 'e':
        _acceleration += kForwardStep;
        break;
    case EA::KEY_Down:
    case 'd':
        _acceleration -= kForwardStep;
        break;
    case EA::KEY_Control_L:
    case EA::KEY_Control_R:
        // Look mode lasts while the key is held; keyUp ends it.
        _lookMode = true;
        break;
    case EA::KEY_Space:
        _acceleration.set(0.0f, 0.0f, 0.0f);
        setVelocity(osg::Vec3f(0.0f, 0.0f, 0.0f));
        break;
    case 'k':
        // Reverses only the thrust along z, and only until the key is released.
        _thrustSign = -1.0f;
        break;
    default:
        break;
    }
}

void MMUManipulator::keyUp(const EA& ea)
{
    switch (events::letterKey(ea))
    {
    case EA::KEY_Up:
    case EA::KEY_Down:
    case 'e':
    case 'd':
        _acceleration.z() = 0.0f;
        break;
    case EA::KEY_Left:
    case EA::KEY_Right:
    case 's':
    case 'f':
        // Sideways thrust and roll are both cleared without asking about Alt, which may have been
        // released before this key.
        _acceleration.x() = 0.0f;
        _rollRate = 0.0;
        break;
    case EA::KEY_Control_L:
    case EA::KEY_Control_R:
        _lookMode = false;
        break;
    case 'k':
        _thrustSign = 1.0f;
        break;
    default:
        break;
    }
}

bool MMUManipulator::frameStep(const EA& ea, osgGA::GUIActionAdapter& us)
{
    // The step runs from the last frame: pointer events between two frames
    // must not shorten it.
    const double now = ea.getTime();
    // The first frame after a stop has no earlier time to measure from, so it only starts the
    // clock and reports that nothing moved.
    if (!_clockRunning)
    {
        _clockRunning = true;
        _lastFrameTime = now;
        return false;
    }
    const double elapsed = now - _lastFrameTime;
    _lastFrameTime = now;
    // A clock that stands still or runs backwards gives a step of 0, so supplies are never
    // refilled by a negative time.
    const float dt = elapsed > 0.0 ? static_cast<float>(elapsed) : 0.0f;

    // Oxygen drains with time alone, power only with thrust: half a second at a thrust of 0.1
    // costs 0.01 oxygen and 0.1 * 0.5 * 0.1 = 0.005 power at the starting rates.
    setOxygen(_oxygen - _oxygenConsumption * dt);
    setPower(_power - _acceleration.length() * dt * _powerConsumption);
    if (_power > 0.0f)
        setVelocity(_velocity + osg::Vec3f(_acceleration.x(), _acceleration.y(), _acceleration.z() * _thrustSign) * dt);
    // Running out of either supply halts the camera, but it can still turn.
    if (_power <= 0.0f || _oxygen <= 0.0f)
        setVelocity(osg::Vec3f(0.0f, 0.0f, 0.0f));

    // Taken before this frame's turn, so the move below follows the old orientation. It includes
    // the head turn, so looking aside also steers the flight.
    const osg::Matrixd r = osg::Matrixd::rotate(_headTurn) * osg::Matrixd::rotate(_rotation);
    const osg::Vec3d zAxis = r.preMult(osg::Vec3d(0.0, 0.0, 1.0));
    const osg::Vec3d yAxis = r.preMult(osg::Vec3d(0.0, 1.0, 0.0));
    osg::Vec3d side = yAxis ^ zAxis;
    side.normalize();

    if (_lookMode)
    {
        // Only the horizontal motion turns the head, about its up axis.
        if (_mouseDeltaX != 0.0f)
            setHeadRotation(osg::Quat(static_cast<double>(_mouseDeltaX), osg::Vec3d(0.0, 1.0, 0.0)) * _headTurn);
    }
    else if (_mouseDeltaX != 0.0f || _mouseDeltaY != 0.0f || _rollRate != 0.0)
    {
        // With 50 degrees per unit, a pointer delta of 0.1 turns by 5 degrees, and a roll rate of
        // 0.05 rolls by 2.5 degrees per frame.
        const double toRadians = _degreesPerUnit * osg::PI / 180.0;
        osg::Quat qa, qb, qc;
        qa.makeRotate(-static_cast<double>(_mouseDeltaY) * toRadians, side);
        qb.makeRotate(_rollRate * toRadians, zAxis);
        qc.makeRotate(-static_cast<double>(_mouseDeltaX) * toRadians, yAxis);
        // The three axes are in world coordinates, so the turn is applied after the existing
        // rotation.
        _rotation = _rotation * ((qa * qb) * qc);
    }

    if (_velocity != osg::Vec3f(0.0f, 0.0f, 0.0f))
        moveBy(r.preMult(osg::Vec3d(_velocity)), us);

    // The deltas are used up by each full step, or the same pointer movement would turn the view
    // again in the next frame.
    _mouseDeltaX = _mouseDeltaY = 0.0f;
    return true;
}

void MMUManipulator::moveBy(const osg::Vec3d& move, osgGA::GUIActionAdapter& us)
{
    const osg::Vec3d target = _position + move;
    // Without a scene to test against, the collision check is skipped and only the radius limit
    // applies.
    if (osg::Node* scene = collisionScene(us, _node.get()))
        if (_probe.hits(*scene, _position, target, getIntersectTraversalMask()))
        {
            setVelocity(osg::Vec3f(0.0f, 0.0f, 0.0f));
            return;
        }
    // Beyond the radius a move is dropped and the velocity kept; one that
    // brings a camera already outside closer is taken, so it is not caught
    // out there for good.
    const double distance = target.length();
    // Distances are from the world origin. With a radius of 100, a move from 99 to 101 is dropped,
    // while one from 120 to 119 is taken.
    if (!(_maxRadius > 0.0f) || distance < _maxRadius || distance < _position.length())
        _position = target;
}

} // namespace viz3D
} // namespace display
} // namespace kivo
