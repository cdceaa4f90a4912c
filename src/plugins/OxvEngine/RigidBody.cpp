/*
 * Advances the vehicle's motion by one time step, under thrust or under a spring towards a target
 * pose. Callers add forces and torques first and then call integrate, which uses them up;
 * captureStep does both itself.
 */
#include "RigidBody.h"

#include <kivo/basic/Matrix>

#include <cmath>

namespace kivo
{
namespace oxv
{

using kivo::basic::Matrix;

Vec3 applyRotation(const Quat& q, const Vec3& v)
{
    Matrix m;
    q.get(m);
    return m.preMult(v);
}

Vec3 undoRotation(const Quat& q, const Vec3& v)
{
    Matrix m;
    q.get(m);
    Matrix inverse;
    inverse.invert(m);
    return inverse.preMult(v);
}

// The thrust travels as a quaternion with a zero scalar part, turned by the unit orientation.
void RigidBody::addForce(const Vec3& bodyForce)
{
    const Quat turned = orientation.conj() * Quat(bodyForce.x(), bodyForce.y(), bodyForce.z(), 0.0f) * orientation;
    force += turned.asVec3();
}

void RigidBody::integrate(float dt)
{
    // The position moves by the velocity from before this step, so the order of these two lines
    // matters.
    position += velocity * dt;
    velocity += (force / mass) * dt;

    const Vec3 w = angularVelocity;
    const float rate = w.length();
    // Below this rate the axis w / rate would divide by almost zero, so the turn is skipped.
    if (rate > 1e-7f)
    {
        Quat dq(dt * rate, w / rate);
        dq /= dq.length();
        orientation = orientation * (orientation.conj() * dq * orientation);
        // Rounding drifts the length away from 1 over many steps, and conj() undoes a rotation
        // only at unit length.
        orientation /= orientation.length();
    }

    const float ix = inertia.x(), iy = inertia.y(), iz = inertia.z();
    // Euler's equations for a rigid body. With equal moments the cross terms vanish and only
    // torque over moment remains.
    const float ax = (torque.x() - (iz - iy) * w.y() * w.z()) / ix;
    const float ay = (torque.y() - (ix - iz) * w.z() * w.x()) / iy;
    const float az = (torque.z() - (iy - ix) * w.x() * w.y()) / iz;
    angularVelocity += Vec3(ax, ay, az) * dt;

    // Forces last one step; a thrust that should continue must be added again before the next.
    force.set(0.0f, 0.0f, 0.0f);
    torque.set(0.0f, 0.0f, 0.0f);
}

void RigidBody::captureStep(const Vec3& target, const Quat& targetRotation, float dt)
{
    const Vec3 e = target - position;
    force += Vec3(2.0f * e.x(), 0.1f * e.y(), 2.0f * e.z());
    const Vec3 v = velocity;
    // The damping along y grows as the gap closes: the factor is 0.1 at a gap of 1.9 and 2 at no
    // gap.
    force += -Vec3(2.0f * v.x(), 0.2f * v.y() / (std::fabs(e.y()) + 0.1f), 2.0f * v.z());

    Quat r = targetRotation.inverse() * orientation;
    // Turns the attitude error into the body frame, where torque is kept.
    r = orientation * r * orientation.conj();
    float angle;
    Vec3 axis;
    r.getRotate(angle, axis);
    // An error of more than half a turn is the same attitude reached the
    // short way round; steering by the long angle would spin the vehicle.
    if (angle > static_cast<float>(M_PI))
        angle -= 2.0f * static_cast<float>(M_PI);
    torque += -axis * angle;
    torque += -angularVelocity * 2.0f;

    integrate(dt);

    // Capping after the step limits the next move to 0.2 * 0.005, or 0.001 per step.
    if (velocity.length() > 0.2f)
    {
        velocity.normalize();
        velocity *= 0.2f;
    }
}

} // namespace oxv
} // namespace kivo
