// The docking engine: flies the cargo vehicle to the station's port under
// key and script control, one simulation tick per change of "in_frame".
#ifndef KIVO_PLUGINS_OXVENGINE_OXVENGINE_H
#define KIVO_PLUGINS_OXVENGINE_OXVENGINE_H

#include "ControlBindings.h"
#include "DockingServices.h"
#include "RigidBody.h"

#include <kivo/database/core/Registration>
#include <kivo/database/engines/Engine>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>

#include <string>
#include <vector>

namespace kivo
{

namespace oxv
{

/// A collision sphere: a name, a centre and a radius.
struct Sphere
{
    char name[32];
    float x, y, z, radius;
};

struct SpherePair
{
    const Sphere* vehicle;
    const Sphere* station;
};

/// The vehicle's spheres, in the vehicle frame before the shift by its port.
extern const Sphere vehicleSpheres[5];
/// The station's spheres, in world coordinates.
extern const Sphere stationSpheres[1];

/// Angles about x, y and z of a rotation (a[2] unused by the read-outs).
Vec3 quatToAngles(const Quat& q);
/// The angle of (x, y) from the x axis, in (-pi, pi]; 0 for a point at the
/// origin.
float planarAngle(float x, float y);

} // namespace oxv

class OXVEngine : public database::Engine
{
public:
    /// The system clock, no keys, and the shared named render lock.
    OXVEngine();
    explicit OXVEngine(oxv::DockingServices services);
    ~OXVEngine() override;

    /// The out_vec pulse when out_vec is asked for; every other output is
    /// answered as it stands. Always true.
    bool updateField(database::IConnectedField* field) override;

    KIVO_DECLARE_EXPLICIT_TYPE()

    /// The new engine, or NULL when memory runs out.
    static database::Object* createNoThrow();

    /// One simulation tick: poll the keys, fly or capture for the time
    /// passed since the last tick, write the outputs.
    void tick();

    /// The station port seen from the vehicle's port, in the port frame.
    oxv::Vec3 portVector() const;
    /// The station's aim point seen from the vehicle, in the port frame.
    oxv::Vec3 stationVector() const;
    /// Fills up to max pairs of touching vehicle and station spheres and
    /// answers how many touch (never more than max).
    int findCollisions(oxv::SpherePair* pairs, int max) const;

    // State, for inspection.
    const oxv::RigidBody& body() const { return _body; }
    bool running() const { return _running; }
    int capture() const { return _capture; }
    float fuel() const { return _fuel; }
    float remainder() const { return _remainder; }
    bool renderLockHeld() const { return _renderMutexHeld; }
    const oxv::ControlBindings& bindings() const { return _bindings; }

    static const oxv::Vec3 dockTarget;
    static const oxv::Quat dockRotation;

private:
    static OXVEngine* engineOf(database::Listener* listener);
    static void onEnabled(database::Listener* listener, database::CallbackEvent* event, void* data);
    static void onCommand(database::Listener* listener, database::CallbackEvent* event, void* data);
    static void onPosCtrls(database::Listener* listener, database::CallbackEvent* event, void* data);
    static void onRotCtrls(database::Listener* listener, database::CallbackEvent* event, void* data);
    static void onInFrame(database::Listener* listener, database::CallbackEvent* event, void* data);

    void runCommand(const std::string& text);
    void parseControls(const std::string& text, bool replace);
    void applyInit(const std::vector<std::string>& pieces);
    void resetState();
    void takeRenderLock();
    void releaseRenderLock();

    void freeFlight(float& elapsed);
    void capturePhase(float& elapsed);
    void writeOutputs(bool blink);
    float tiltDegrees() const;

    oxv::DockingServices _services;

    oxv::RigidBody _body;
    std::uint32_t _lastTick;
    float _remainder;
    float _fuel;
    bool _running;
    int _capture;
    oxv::Vec3 _starOffset;
    int _starPosFixed;
    bool _renderMutexHeld;
    oxv::ControlBindings _bindings;

    database::SFFloat* _inFloat;
    database::SFFloat* _inKey;
    database::SFInt* _inFrame;
    database::MFNode* _inHud;
    database::SFInt* _enabled;
    database::SFInt* _dockState;
    database::SFString* _command;
    database::SFString* _posctrls;
    database::SFString* _rotctrls;
    database::SFVec3* _outVec;
    database::SFQuat* _outRot;
    database::SFString* _channelStatus;
    database::SFVec3* _oxvPos;
    database::SFQuat* _oxvRot;
    database::SFString* _oxvSpeed;
    database::SFVec3* _oxvSpeedColor;
    database::SFFloat* _oxvFuelcons;
    database::SFQuat* _vosDir;
    database::SFVec3* _starPos;
    database::SFVec2* _hudpos[11];
    database::SFString* _tmdata[10];
};

} // namespace kivo

#endif
