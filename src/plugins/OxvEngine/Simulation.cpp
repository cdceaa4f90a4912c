// The docking simulation: fixed 5 ms steps of free flight with a docking
// check and a collision test against the station, or of the capture that
// pulls the vehicle into its docked pose; then the read-outs.
#include "OXVEngine.h"

#include "Text.h"

#include <kivo/basic/Matrix>

#include <algorithm>
#include <cmath>

namespace kivo
{

using namespace kivo::database;
using kivo::basic::Matrix;
using oxv::Quat;
using oxv::Vec3;

namespace oxv
{

const Sphere vehicleSpheres[5] = {{"Collision_0", 0.0452446f, 0.0103655f, -5.39332f, 4.5f},
                                  {"Sphere01", -2.77787f, -9.01476f, -7.30644f, 1.5f},
                                  {"Sphere02", 2.76749f, -9.09207f, -7.30644f, 1.5f},
                                  {"Sphere03", -2.77787f, 9.04818f, -7.30644f, 1.5f},
                                  {"Sphere04", 2.76749f, 8.97087f, -7.30644f, 1.5f}};

// In the docked pose the vehicle's first sphere lies about 40.17 from this centre, just over the
// radius sum of 35.5 + 4.5 = 40. A larger radius on either would report a collision at the dock.
const Sphere stationSpheres[1] = {{"Sphere01", 0.0f, 0.0f, -4.25f, 35.5f}};

namespace
{

constexpr float kStep = 0.005f;
// Limits a tick to 40 steps; time beyond that, after a long pause between frames, is dropped.
constexpr float kMaxElapsed = 0.2f;
constexpr float kRadToDeg = 180.0f / static_cast<float>(M_PI);

// Docked, the vehicle's origin is 4.3 from this port along y while its own port reaches 5 ahead,
// so the ports end up 0.7 past each other. The capture covers that last stretch.
const Vec3 stationPort(0.0f, 35.479f, -4.25f);
const Vec3 vehiclePort(0.0f, 0.0f, 5.0f);
// A half turn that reverses z, so an approaching vehicle sees the station port at negative z.
const Quat portFrame(3.14159f, Vec3(0.707107f, -0.707107f, 0.0f));
const Vec3 stationAim(0.0f, -1.55f, 3.9f);
const Vec3 aimShift(0.0f, -0.4f, 0.0f);

/// Thrust (channels 2, 1, 3) and torque (4, 5, 6) per unit of channel value.
struct ChannelAxis
{
    int channel;
    Vec3 unit;
};
// A channel value of 1 gives a force of 0.5, which at mass 1 adds 0.0025 to the speed in one step.
const ChannelAxis thrusters[3] = {
    {2, Vec3(0.5f, 0.0f, 0.0f)}, {1, Vec3(0.0f, 0.5f, 0.0f)}, {3, Vec3(0.0f, 0.0f, 0.5f)}};
const ChannelAxis torquers[3] = {
    {4, Vec3(0.025f, 0.0f, 0.0f)}, {5, Vec3(0.0f, 0.025f, 0.0f)}, {6, Vec3(0.0f, 0.0f, 0.025f)}};

/// Rounding can carry a normalised component just past 1, where acos and
/// asin give NaN, and a NaN angle passes every "exceeds" check.
float clampUnit(float value)
{
    return std::max(-1.0f, std::min(1.0f, value));
}

/// v scaled to length 1; a zero vector stays zero.
Vec3 unitOrZero(const Vec3& v)
{
    const float length = v.length();
    return length > 0.0f ? v / length : Vec3(0.0f, 0.0f, 0.0f);
}

} // namespace

Vec3 quatToAngles(const Quat& q)
{
    const float x = q.x(), y = q.y(), z = q.z(), w = q.w();
    // Only the middle angle needs the clamp, as atan2 accepts values of any size.
    return Vec3(std::atan2(2.0f * (y * z + w * x), w * w - x * x - y * y + z * z),
                std::asin(clampUnit(-2.0f * (x * z - w * y))),
                std::atan2(2.0f * (x * y + w * z), w * w + x * x - y * y - z * z));
}

float planarAngle(float x, float y)
{
    const float length = std::sqrt(x * x + y * y);
    if (length < 1e-7f)
        return 0.0f;
    // acos covers only the half circle from 0 to pi, so the sign of y picks the side: (0, 2) gives
    // pi/2 and (0, -2) gives -pi/2.
    const float c = std::acos(clampUnit(x / length));
    return y > 0.0f ? c : -c;
}

} // namespace oxv

Vec3 OXVEngine::portVector() const
{
    // First into the vehicle frame, then relative to its port, then into the port's axes. The
    // subtraction must sit between the two rotations because vehiclePort is given in the vehicle
    // frame.
    const Vec3 a = oxv::undoRotation(_body.orientation, oxv::stationPort - _body.position);
    return oxv::undoRotation(oxv::portFrame, a - oxv::vehiclePort);
}

Vec3 OXVEngine::stationVector() const
{
    // This is where the aim point would be if the vehicle were docked, moved by aimShift. In the
    // docked pose only that shift of 0.4 remains, along the port's axis.
    const Vec3 target = oxv::applyRotation(dockRotation, oxv::stationAim) + dockTarget + oxv::aimShift;
    const Vec3 a = oxv::undoRotation(_body.orientation, target - _body.position);
    return oxv::undoRotation(oxv::portFrame, a - oxv::stationAim);
}

int OXVEngine::findCollisions(oxv::SpherePair* pairs, int max) const
{
    Matrix vehicle;
    // The order places a sphere as the vehicle carries it: shift by the port, rotate, then move to
    // the position. Shifting after the rotation would leave the shift in world axes.
    vehicle.setTrans(vehicle.getTrans() + oxv::vehiclePort);
    vehicle.postMult(Matrix(_body.orientation));
    vehicle.setTrans(vehicle.getTrans() + _body.position);
    const Matrix station;

    int count = 0;
    for (const oxv::Sphere& mine : oxv::vehicleSpheres)
    {
        const Vec3 c = vehicle.preMult(Vec3(mine.x, mine.y, mine.z));
        for (const oxv::Sphere& theirs : oxv::stationSpheres)
        {
            const float d = (station.preMult(Vec3(theirs.x, theirs.y, theirs.z)) - c).length();
            // Spheres that exactly touch do not count, since the test is strict.
            if (d < mine.radius + theirs.radius)
            {
                if (count < max)
                    pairs[count] = oxv::SpherePair{&mine, &theirs};
                ++count;
                if (count >= max)
                    return count;
            }
        }
    }
    return count;
}

float OXVEngine::tiltDegrees() const
{
    // The angle between the vehicle's z axis and world -y, 0 when it points straight at the dock.
    const Vec3 zAxis = oxv::unitOrZero(oxv::applyRotation(_body.orientation, Vec3(0.0f, 0.0f, 1.0f)));
    return std::acos(oxv::clampUnit(-zAxis.y())) * oxv::kRadToDeg;
}

void OXVEngine::tick()
{
    const std::uint32_t now = _services.clock->tickMs();
    // Changes every half second: at 1700 ms the quotient is 3, which is odd, so blink is true.
    const bool blink = ((static_cast<std::int32_t>(now) / 500) % 2) != 0;
    // The modular difference keeps a wrap of the counter a short positive
    // interval; only a clock that went back gives a negative one.
    const std::int32_t passed = static_cast<std::int32_t>(now - _lastTick);
    _lastTick = now;
    // Adds the part of a step left over last time: 12 ms gives two steps of 5 ms and carries 2 ms
    // on, so no time is lost to rounding down.
    float elapsed = static_cast<float>(passed) / 1000.0f + _remainder;
    elapsed = std::max(0.0f, std::min(oxv::kMaxElapsed, elapsed));

    // The keys are read once per tick, so all steps of this tick fly with the same channel values.
    if (_bindings.poll(*_services.keys))
        _channelStatus->setValue(_bindings.statusText());

    if (_capture == 0)
        freeFlight(elapsed);
    else
        capturePhase(elapsed);

    writeOutputs(blink);
}

void OXVEngine::freeFlight(float& elapsed)
{
    const float dt = oxv::kStep;
    while (dt <= elapsed)
    {
        for (const oxv::ChannelAxis& thruster : oxv::thrusters)
        {
            // Fuel counts thrusting time per active axis, whatever the channel's strength: two
            // active axes over 200 steps add 2.
            const Vec3 v = thruster.unit * _bindings.channel(thruster.channel);
            if (v.length() > 1e-7f)
                _fuel += dt;
            _body.addForce(v);
        }
        for (const oxv::ChannelAxis& torquer : oxv::torquers)
        {
            const Vec3 v = torquer.unit * _bindings.channel(torquer.channel);
            if (v.length() > 1e-7f)
                _fuel += dt;
            _body.addTorque(v);
        }
        _body.integrate(dt);

        const Vec3 p = portVector();
        std::string text =
            oxv::formatFixed7(p.x()) + " " + oxv::formatFixed7(p.y()) + " " + oxv::formatFixed7(p.length()) + "\n";

        // -1 means too far for the docking check, 0 passed, and above 0 failed. The checks run in
        // order and the first that fails gives the code.
        int code = -1;
        if (p.length() < 0.5f)
        {
            code = 0;
            // A vehicle at rest has a zero direction here, which reads as 90 degrees from the
            // approach line and so gives code 4.
            const Vec3 approach = oxv::unitOrZero(_body.velocity);
            // Compares squares, so the sideways offset may reach about 0.447.
            if (p.x() * p.x() + p.y() * p.y() > 0.2f)
                code = 2;
            else if (tiltDegrees() > 8.0f)
                code = 3;
            else if (std::acos(oxv::clampUnit(-approach.y())) * oxv::kRadToDeg > 30.0f)
                code = 4;
            else if (_body.velocity.length() > 0.2f)
                code = 5;
        }
        // The collision test also runs after a passed docking check and can overrule it with code
        // 1; a vehicle that already failed skips it.
        if (code < 1)
        {
            // Room for 10 is enough, as five vehicle spheres against one station sphere give at
            // most 5 pairs.
            oxv::SpherePair pairs[10];
            const int found = findCollisions(pairs, 10);
            if (found < 1)
            {
                text += "No collisions\n";
            }
            else
            {
                text += "Collisions:\n";
                for (int i = found - 1; i >= 0; --i)
                    text += std::string(pairs[i].vehicle->name) + " <-> " + pairs[i].station->name + "\n";
                code = 1;
            }
        }
        if (code > 0)
        {
            _dockState->setValue(code);
            _running = false;
            text += "Docking failed. Error " + std::to_string(code);
        }
        _tmdata[7]->setValue(text);
        elapsed -= dt;

        // A failed vehicle stays in free flight, stopped, with its report
        // standing; a passed check hands over to the capture from the next
        // tick on, so no later step of this tick can fail a captured vehicle.
        if (code > 0)
        {
            elapsed = 0.0f;
            break;
        }
        if (code == 0)
        {
            _capture = 1;
            break;
        }
    }
    // After a pass the unused time stays here and the capture spends it in the next tick; after a
    // failure it is 0.
    _remainder = elapsed;
    _oxvFuelcons->setValue(_fuel);
}

void OXVEngine::capturePhase(float& elapsed)
{
    const float dt = oxv::kStep;
    _tmdata[7]->setValue("Docking capture...");
    while (dt <= elapsed)
    {
        _body.captureStep(dockTarget, dockRotation, dt);
        elapsed -= dt;
    }
    _remainder = elapsed;
    // Arrival is judged by position alone and tested even when no step was run. _capture stays 1,
    // so another approach needs "reset" first.
    if ((_body.position - dockTarget).length() < 0.1f)
    {
        _running = false;
        _dockState->setValue(0);
        _tmdata[7]->setValue("Docking finished!");
    }
}

void OXVEngine::writeOutputs(bool blink)
{
    _oxvPos->setValue(_body.position);
    _oxvRot->setValue(_body.orientation);

    // With a nonzero setting the offset is a world position; otherwise it is carried along and
    // turned with the vehicle.
    if (_starPosFixed != 0)
        _starPos->setValue(_starOffset);
    else
        _starPos->setValue(_body.position + oxv::applyRotation(_body.orientation, _starOffset));

    // At the docked point itself there is no direction to close along.
    const Vec3 towardsDock = oxv::unitOrZero(dockTarget - _body.position);
    // The product of two vectors is their dot product, so s is positive while closing in and
    // negative while moving away.
    const float s = towardsDock * _body.velocity;
    _oxvSpeed->setValue(oxv::formatFixed7(s));
    // Above 0.2 in either direction the colour alternates between red and white with blink;
    // otherwise it stays white.
    _oxvSpeedColor->setValue(std::fabs(s) > 0.2f && blink ? Vec3(255.0f, 0.0f, 0.0f) : Vec3(255.0f, 255.0f, 255.0f));

    const float distance = (dockTarget - _body.position).length();
    // Within 0.1, the distance at which the capture finishes, the read-out shows plain zero.
    _tmdata[5]->setValue(oxv::formatFixed7(distance > 0.1f ? distance : 0.0f));
    _tmdata[6]->setValue(oxv::formatFixed7(tiltDegrees()));

    // The attitude relative to the docked one, so both angles read about 0 when aligned.
    const Vec3 angles = oxv::quatToAngles(dockRotation.inverse() * _body.orientation);
    _tmdata[3]->setValue(oxv::formatFixed7(angles.x() * oxv::kRadToDeg));
    _tmdata[4]->setValue(oxv::formatFixed7(angles.y() * oxv::kRadToDeg));

    _tmdata[0]->setValue(oxv::formatFixed7(_body.angularVelocity.x() * oxv::kRadToDeg));
    _tmdata[1]->setValue(oxv::formatFixed7(_body.angularVelocity.y() * oxv::kRadToDeg));
    _tmdata[2]->setValue(oxv::formatFixed7(_body.angularVelocity.z() * oxv::kRadToDeg));

    const Vec3 d = stationVector();
    // Only the direction across the port's axis counts, so z is left out and the result is a turn
    // about z.
    _vosDir->setValue(Quat(oxv::planarAngle(d.x(), d.y()), Vec3(0.0f, 0.0f, 1.0f)));
}

} // namespace kivo
