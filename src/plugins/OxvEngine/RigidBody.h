// The cargo vehicle as a rigid body, advanced in fixed explicit Euler steps.
#ifndef KIVO_PLUGINS_OXVENGINE_RIGIDBODY_H
#define KIVO_PLUGINS_OXVENGINE_RIGIDBODY_H

#include <kivo/basic/Quat>
#include <kivo/basic/Vec3>

namespace kivo
{
namespace oxv
{

using kivo::basic::Quat;
using kivo::basic::Vec3;

struct RigidBody
{
    /// Accumulated for the next step: force in the world frame, torque in
    /// the body frame.
    Vec3 force{0.0f, 0.0f, 0.0f};
    Vec3 torque{0.0f, 0.0f, 0.0f};
    float mass = 1.0f;
    /// Principal moments about the body axes.
    Vec3 inertia{1.0f, 1.0f, 1.0f};
    Vec3 position{0.0f, 0.0f, 0.0f};
    Vec3 velocity{0.0f, 0.0f, 0.0f};
    Quat orientation;
    /// Body frame, radians per second.
    Vec3 angularVelocity{0.0f, 0.0f, 0.0f};

    /// Adds a body-frame thrust, turned into the world frame.
    void addForce(const Vec3& bodyForce);
    void addTorque(const Vec3& bodyTorque) { torque += bodyTorque; }

    void integrate(float dt);

    /// One step of the damped spring that pulls the body into the target
    /// pose, the closing speed held at 0.2.
    void captureStep(const Vec3& target, const Quat& targetRotation, float dt);
};

/// v with the rotation q applied (v as a row vector times q's matrix).
Vec3 applyRotation(const Quat& q, const Vec3& v);
/// v with the rotation q undone.
Vec3 undoRotation(const Quat& q, const Vec3& v);

} // namespace oxv
} // namespace kivo

#endif
