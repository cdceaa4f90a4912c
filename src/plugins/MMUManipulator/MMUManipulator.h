// The camera of a free-floating astronaut with a manoeuvring unit: thrust
// keys and mouse turns, power spent on thrust and oxygen over time, moves
// stopped by scene geometry and an optional radius, and a head that turns
// within a limit.
#ifndef KIVO_PLUGINS_MMUMANIPULATOR_MMUMANIPULATOR_H
#define KIVO_PLUGINS_MMUMANIPULATOR_MMUMANIPULATOR_H

#include <kivo/database/fields/SField>
#include <kivo/display/3D/manipulators/ManipulatorSupport>

#include <osg/Node>
#include <osg/Quat>
#include <osg/Vec3d>
#include <osg/Vec3f>
#include <osg/ref_ptr>

#include <boost/intrusive_ptr.hpp>

namespace kivo
{
namespace display
{
namespace viz3D
{

/// A right-button press switches manoeuvring on (cursor hidden, pointer
/// held in the middle) and off; while it is off every other event is
/// swallowed and the camera rests. While it is on:
/// - Up/"e" and Down/"d" add forward and backward thrust, Left/"s" and
///   Right/"f" sideways thrust (with Alt: roll); every press, auto-repeats
///   included, adds one step, and a release clears that axis. A left press
///   thrusts forward (backward with Shift, Ctrl, Alt or Meta held).
/// - "k" held reverses forward and backward thrust; Space stops at once.
/// - Pointer motion turns the body; with Ctrl held it turns the head
///   instead, by at most 0.5 rad from the body.
/// Thrust spends power, time spends oxygen; with either gone the unit
/// drifts no more.
class MMUManipulator : public PointerCaptureManipulator
{
public:
    MMUManipulator();

    const char* className() const override { return "MMUManipulator"; }

    /// The node's fields the manipulator writes; null unbinds.
    void bindFields(kivo::database::SFQuat* headRotation, kivo::database::SFFloat* power,
                    kivo::database::SFFloat* oxygen);

    /// Stores the supply (0 when below 0 or not a number) and shows it in
    /// the bound field.
    void setPower(float power);
    void setOxygen(float oxygen);
    /// The view-frame velocity in scene units per second; one with a
    /// component that is not finite stops the unit instead.
    void setVelocity(const osg::Vec3f& velocity);
    /// Takes a head turn of less than 0.5 rad and shows its inverse in the
    /// bound field; a larger one is refused (false).
    bool setHeadRotation(const osg::Quat& headTurn);
    void setPowerConsumption(float rate) { _powerConsumption = rate; }
    void setOxygenConsumption(float rate) { _oxygenConsumption = rate; }
    /// The largest distance from the world origin a move may reach; 0, less
    /// or not a number: no limit.
    void setMaxRadius(float radius) { _maxRadius = radius; }
    /// Forgets the event history and the thrust and stops the unit.
    void stop();
    /// The motion of one FRAME event while active; false when it could not
    /// run (no earlier frame since the last stop).
    bool frameStep(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& us) override;

    bool isActive() const { return _active; }
    float getPower() const { return _power; }
    float getOxygen() const { return _oxygen; }
    float getPowerConsumption() const { return _powerConsumption; }
    float getOxygenConsumption() const { return _oxygenConsumption; }
    float getMaxRadius() const { return _maxRadius; }
    const osg::Vec3f& getVelocity() const { return _velocity; }
    const osg::Vec3f& getAcceleration() const { return _acceleration; }
    float getThrustSign() const { return _thrustSign; }
    double getRollRate() const { return _rollRate; }
    bool isLookMode() const { return _lookMode; }
    const osg::Quat& getHeadTurn() const { return _headTurn; }
    const osg::Vec3d& getPosition() const { return _position; }
    const osg::Quat& getRotation() const { return _rotation; }
    float getMouseDeltaX() const { return _mouseDeltaX; }
    float getMouseDeltaY() const { return _mouseDeltaY; }

    /// Takes the view of matrix as it is: the head keeps its turn, so the
    /// body is turned by the view less the head.
    void setByMatrix(const osg::Matrixd& matrix) override;
    osg::Matrixd getMatrix() const override;
    osg::Matrixd getInverseMatrix() const override;

    void home(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& us) override;
    using osgGA::CameraManipulator::home;
    void init(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& us) override;

protected:
    ~MMUManipulator() override;

    /// While manoeuvring: picks aim at the middle of the window.
    bool capturesPointer() const override { return _active; }

    bool toggleCapture(osgGA::GUIActionAdapter& us) override;
    void buttonPressed(const osgGA::GUIEventAdapter& ea) override;
    void buttonReleased(const osgGA::GUIEventAdapter& ea) override;
    bool pointerMoved(osgGA::GUIActionAdapter& us) override;
    void keyDown(const osgGA::GUIEventAdapter& ea) override;
    void keyUp(const osgGA::GUIEventAdapter& ea) override;
    /// Moves by move (world frame) unless geometry or the radius stops it.
    void moveBy(const osg::Vec3d& move, osgGA::GUIActionAdapter& us);

private:
    boost::intrusive_ptr<kivo::database::SFQuat> _headRotationField;
    boost::intrusive_ptr<kivo::database::SFFloat> _powerField;
    boost::intrusive_ptr<kivo::database::SFFloat> _oxygenField;
    float _mouseDeltaX;
    float _mouseDeltaY;
    double _degreesPerUnit;
    double _rollRate;
    osg::Vec3f _velocity;
    bool _lookMode;
    osg::Quat _headTurn;
    osg::Vec3f _acceleration;
    float _thrustSign;
    osg::Vec3d _position;
    osg::Quat _rotation;
    bool _active;
    float _power;
    float _oxygen;
    float _powerConsumption;
    float _oxygenConsumption;
    float _maxRadius;
    /// The time of the last FRAME since the last stop: the time step runs
    /// from frame to frame, whatever pointer events came between.
    double _lastFrameTime;
    bool _clockRunning;
    SegmentProbe _probe;
};

} // namespace viz3D
} // namespace display
} // namespace kivo

#endif
