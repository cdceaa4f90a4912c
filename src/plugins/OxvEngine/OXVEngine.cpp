/*
 * Builds the docking engine's fields and turns changes of its inputs into actions. Each callback
 * finds its engine through engineOf: "enabled" starts or stops the simulation, "posctrls" and
 * "rotctrls" fill the one set of key bindings, "command" runs a text command, and "in_frame" runs
 * a tick while the engine is running. The "reset" and "init" commands change the same body, fuel
 * and star state that the tick flies and publishes. The simulation itself can clear the running
 * flag, and "enabled" must then be handled again before ticks resume.
 */
#include "OXVEngine.h"

#include "KeyNames.h"
#include "Text.h"

#include <kivo/basic/Log>

#include <cmath>
#include <new>

namespace kivo
{

using namespace kivo::database;
using oxv::Quat;
using oxv::Vec3;

KIVO_REGISTER_TYPE_AS(OXVEngine, Engine, "OXVEngine", OXVEngine::createNoThrow())

const Vec3 OXVEngine::dockTarget(0.0f, 39.779f, -4.25f);
// A third of a turn, 2.094395 radians, which takes the vehicle's z axis to world -y. tiltDegrees
// measures against that direction, so the docked attitude has a tilt of about 0.
const Quat OXVEngine::dockRotation(2.094395f, Vec3(0.57735f, 0.57735f, -0.57735f));

Object* OXVEngine::createNoThrow()
{
    // Only running out of memory becomes a null; another exception from the constructor passes on
    // to the caller.
    try
    {
        return static_cast<Object*>(new OXVEngine);
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

OXVEngine::OXVEngine() : OXVEngine(oxv::DockingServices::defaults()) {}

OXVEngine::OXVEngine(oxv::DockingServices services)
    : Engine(), _services(std::move(services)), _lastTick(0), _remainder(0.0f), _fuel(0.0f), _running(false),
      _capture(0), _starOffset(0.0f, 0.0f, 0.0f), _starPosFixed(0), _renderMutexHeld(false)
{
    // The tick uses the clock and the keys without a null check, so both get a default here. The
    // render lock may stay null, and takeRenderLock tests for that.
    if (!_services.clock)
        _services.clock = std::make_shared<oxv::MonotonicTickClock>();
    if (!_services.keys)
        _services.keys = std::make_shared<oxv::NoKeysDown>();

    KIVOScopedLock guard(this);
    _inFloat = new SFFloat(INPUT, "in_float", this, 0.0f);
    _inKey = new SFFloat(INPUT, "in_key", this, 0.0f);
    _inFrame = new SFInt(INPUT, "in_frame", this, 0);
    _inHud = new MFNode(INPUT, "in_hud", this, boost::intrusive_ptr<Node>());
    _enabled = new SFInt(INPUT, "enabled", this, 0);
    // -1 means no docking result yet. The simulation writes its result into this input: 0 for
    // docked, 1 to 5 for the reason of a failure.
    _dockState = new SFInt(INPUT, "dockState", this, -1);
    _command = new SFString(INPUT, "command", this);
    _posctrls = new SFString(INPUT, "posctrls", this);
    _rotctrls = new SFString(INPUT, "rotctrls", this);
    _outVec = new SFVec3(OUTPUT, "out_vec", this, Vec3(0.0f, 0.0f, 0.0f));
    _outRot = new SFQuat(OUTPUT, "out_rot", this, Quat());
    _channelStatus = new SFString(OUTPUT, "channelStatus", this);
    // The pose outputs start at these values, not at the pose of _body; an accepted "init" or a
    // tick replaces them.
    _oxvPos = new SFVec3(OUTPUT, "oxv_pos", this, Vec3(0.0f, 0.0f, 10.0f));
    _oxvRot = new SFQuat(OUTPUT, "oxv_rot", this, Quat());
    _oxvSpeed = new SFString(OUTPUT, "oxv_speed", this);
    _oxvSpeedColor = new SFVec3(OUTPUT, "oxv_speed_color", this, Vec3(128.0f, 128.0f, 0.0f));
    _oxvFuelcons = new SFFloat(OUTPUT, "oxv_fuelcons", this, 0.0f);
    _vosDir = new SFQuat(OUTPUT, "vos_dir", this, Quat());
    _starPos = new SFVec3(OUTPUT, "star_pos", this, Vec3(0.0f, 0.0f, 0.0f));
    for (int i = 0; i < 11; ++i)
        _hudpos[i] = new SFVec2(OUTPUT, "hudpos_" + std::to_string(i), this, kivo::basic::Vec2(0.0f, 0.0f));
    for (int i = 0; i < 10; ++i)
        _tmdata[i] = new SFString(OUTPUT, "tmdata_" + std::to_string(i), this);

    // The vehicle starts in the docked pose but in free flight, as _capture is 0. The two ports
    // are 0.7 apart there, beyond the 0.5 at which the docking check begins, so enabling the
    // engine without an "init" does not dock it at once.
    _body.position = dockTarget;
    _body.orientation = dockRotation;

    // The callbacks read the fields and _body, so they are registered only after all of these are
    // set up.
    registerCbInput(registerCallback(&OXVEngine::onEnabled), _enabled, nullptr);
    registerCbInput(registerCallback(&OXVEngine::onCommand), _command, nullptr);
    registerCbInput(registerCallback(&OXVEngine::onPosCtrls), _posctrls, nullptr);
    registerCbInput(registerCallback(&OXVEngine::onRotCtrls), _rotctrls, nullptr);
    registerCbInput(registerCallback(&OXVEngine::onInFrame), _inFrame, nullptr);

    FieldContainer::dirtyOutputs(this);
}

OXVEngine::~OXVEngine()
{
    // The unlock is part of the condition: it is tried only when this engine holds the lock, and a
    // release that succeeds logs nothing.
    if (_renderMutexHeld && _services.renderLock && !_services.renderLock->unlock())
        kivoLog::log(ERROR) << "kivo::OXVEngine::~OXVEngine : The render lock \"" << oxv::renderLockName
                            << "\" taken by \"rlock\" on another thread stays held until that thread releases it or "
                               "the process ends."
                            << endl;
}

bool OXVEngine::updateField(IConnectedField* field)
{
    EvaluationLock hold(this);
    _inFloat->getValue();
    const int frame = _inFrame->getValue();
    // The pulse is computed only for its own field: the other outputs hold
    // what the simulation wrote, the vehicle's attitude above all.
    if (field == &_outVec->connected())
    {
        // Swings between 4 and 0 with a period of 200 frames: frame 0 gives 4, frame 50 gives 2,
        // frame 100 gives 0.
        const float s = static_cast<float>((std::cos(static_cast<double>(frame) / 100.0 * M_PI) + 1.0) * 2.0);
        _outVec->setValue(Vec3(s, s, s));
    }
    return true;
}

OXVEngine* OXVEngine::engineOf(Listener* listener)
{
    // The cast gives null for a null listener as well as for one of another type, so callers must
    // test the result.
    OXVEngine* engine = dynamic_cast<OXVEngine*>(listener);
    if (!engine)
        kivoLog::log(ERROR) << "kivo::OXVEngine : a callback reached a listener that is no docking engine." << endl;
    return engine;
}

void OXVEngine::onEnabled(Listener* listener, CallbackEvent*, void*)
{
    OXVEngine* engine = engineOf(listener);
    if (!engine)
        return;
    // Only the running flag and the time base change here. _capture stays, so a vehicle stopped
    // during the capture goes on with it when enabled again.
    engine->_running = engine->_enabled->getValue() != 0;
    if (engine->_running)
    {
        // The time spent stopped is not simulated.
        engine->_lastTick = engine->_services.clock->tickMs();
        engine->_remainder = 0.0f;
    }
}

void OXVEngine::onCommand(Listener* listener, CallbackEvent*, void*)
{
    if (OXVEngine* engine = engineOf(listener))
        engine->runCommand(engine->_command->getValue());
}

void OXVEngine::onPosCtrls(Listener* listener, CallbackEvent*, void*)
{
    // Both control fields feed the one _bindings; the replace flag, true here and false for
    // "rotctrls", is what tells them apart.
    if (OXVEngine* engine = engineOf(listener))
        engine->parseControls(engine->_posctrls->getValue(), true);
}

void OXVEngine::onRotCtrls(Listener* listener, CallbackEvent*, void*)
{
    if (OXVEngine* engine = engineOf(listener))
        engine->parseControls(engine->_rotctrls->getValue(), false);
}

void OXVEngine::onInFrame(Listener* listener, CallbackEvent*, void*)
{
    OXVEngine* engine = engineOf(listener);
    // The frame number only triggers the tick. The simulated time comes from the clock, so two
    // changes within the same millisecond add no time.
    if (engine && engine->_running)
        engine->tick();
}

void OXVEngine::parseControls(const std::string& text, bool replace)
{
    std::string error;
    if (!_bindings.parse(text, replace, error))
        kivoLog::log(ERROR) << "kivo::OXVEngine::parseControls : Bindings refused, nothing changed: " << error << endl;
}

void OXVEngine::runCommand(const std::string& text)
{
    // The text is a verb followed by comma-separated arguments, as in "init,x:1,vy:-0.1". Verbs
    // are case-sensitive, and an unknown one is ignored without a message. Taking front() relies
    // on splitString giving at least one piece.
    std::vector<std::string> pieces;
    oxv::splitString(text, ",", pieces);
    const std::string& verb = pieces.front();
    if (verb == "reset")
    {
        resetState();
        _command->setValue(std::string());
    }
    else if (verb == "init")
    {
        // verb refers to the first element, so after this erase it no longer holds the verb and
        // must not be read again in this branch.
        pieces.erase(pieces.begin());
        applyInit(pieces);
        _command->setValue(std::string());
    }
    else if (verb == "getkeyname" && pieces.size() >= 2)
    {
        int code = 0;
        if (!oxv::readInt(pieces[1], code))
        {
            kivoLog::log(ERROR) << "kivo::OXVEngine::onCommand : \"getkeyname\" refused: \"" << pieces[1]
                                << "\" is no key code." << endl;
            return;
        }
        const char character = oxv::keyCharacter(code);
        // The command field also carries the answer: "getkeyname,65" leaves "A" in it, and a key
        // without a character leaves it empty.
        _command->setValue(character ? std::string(1, character) : std::string());
    }
    else if (verb == "rlock")
    {
        takeRenderLock();
    }
    else if (verb == "runlock")
    {
        releaseRenderLock();
    }
}

void OXVEngine::takeRenderLock()
{
    // A repeated "rlock" does not take the lock a second time, so a single "runlock" releases it
    // however often it was asked for.
    if (_renderMutexHeld)
        return;
    if (!_services.renderLock)
    {
        kivoLog::log(ERROR) << "kivo::OXVEngine::onCommand : \"rlock\" failed: the render lock \""
                            << oxv::renderLockName << "\" could not be opened." << endl;
        return;
    }
    // This wait blocks the calling thread, for the timeout given in the services.
    switch (_services.renderLock->lock(_services.renderLockTimeoutMs))
    {
    // An abandoned lock, whose last holder ended without releasing it, now belongs to this thread
    // all the same, so it is recorded as held and must be released like the other.
    case oxv::RenderLock::Acquired:
    case oxv::RenderLock::AcquiredAbandoned:
        _renderMutexHeld = true;
        break;
    case oxv::RenderLock::TimedOut:
        kivoLog::log(ERROR) << "kivo::OXVEngine::onCommand : \"rlock\" gave up: the render lock \""
                            << oxv::renderLockName << "\" stayed held elsewhere for " << _services.renderLockTimeoutMs
                            << " ms." << endl;
        break;
    case oxv::RenderLock::Failed:
        kivoLog::log(ERROR) << "kivo::OXVEngine::onCommand : \"rlock\" failed: the render lock \""
                            << oxv::renderLockName << "\" could not be taken." << endl;
        break;
    }
}

void OXVEngine::releaseRenderLock()
{
    // The held flag is set only after a lock call on a non-null renderLock, so passing this test
    // also makes the pointer below usable.
    if (!_renderMutexHeld)
        return;
    // Kept as held when another thread asks: only the taking thread can
    // release the lock, and forgetting it would leave it held for ever.
    if (!_services.renderLock->unlock())
    {
        kivoLog::log(ERROR) << "kivo::OXVEngine::onCommand : \"runlock\" failed: the render lock \""
                            << oxv::renderLockName
                            << "\" was taken on another thread, which alone can release it; it stays held." << endl;
        return;
    }
    _renderMutexHeld = false;
}

// Stops the vehicle and turns it to the docked attitude, but leaves its position, the star
// settings and the running flag alone; "init" is what moves it.
void OXVEngine::resetState()
{
    _body.orientation = dockRotation;
    _body.velocity.set(0.0f, 0.0f, 0.0f);
    _body.angularVelocity.set(0.0f, 0.0f, 0.0f);
    _oxvRot->setValue(_body.orientation);
    _fuel = 0.0f;
    // Without this the next tick would go on pulling the vehicle into the dock instead of flying
    // it.
    _capture = 0;
    _dockState->setValue(-1);
}

namespace
{

// Beyond this the vehicle leaves the range in which single-precision steps
// of 5 ms still move it.
constexpr float kMaxInitValue = 1.0e6f;

enum class InitKey
{
    X,
    Y,
    Z,
    RX,
    RY,
    RZ,
    RA,
    VX,
    VY,
    VZ,
    WX,
    WY,
    WZ,
    FC,
    SPT,
    SOX,
    SOY,
    SOZ,
    // Marks a name that is not in the table; applyInit refuses such a piece before it reaches the
    // switch.
    None
};

// Looks the name up by exact, case-sensitive comparison, so "X" is not found; the caller trims the
// blanks first.
InitKey initKey(const std::string& name)
{
    static const struct
    {
        const char* name;
        InitKey key;
    } keys[] = {{"x", InitKey::X},     {"y", InitKey::Y},    {"z", InitKey::Z},     {"rx", InitKey::RX},
                {"ry", InitKey::RY},   {"rz", InitKey::RZ},  {"ra", InitKey::RA},   {"vx", InitKey::VX},
                {"vy", InitKey::VY},   {"vz", InitKey::VZ},  {"wx", InitKey::WX},   {"wy", InitKey::WY},
                {"wz", InitKey::WZ},   {"fc", InitKey::FC},  {"spt", InitKey::SPT}, {"sox", InitKey::SOX},
                {"soy", InitKey::SOY}, {"soz", InitKey::SOZ}};
    for (const auto& entry : keys)
        if (name == entry.name)
            return entry.key;
    return InitKey::None;
}

} // namespace

void OXVEngine::applyInit(const std::vector<std::string>& pieces)
{
    // Every piece is checked before any is applied, so a mistyped piece
    // leaves the vehicle as it was instead of half placed.
    oxv::RigidBody body = _body;
    // These copies, with body, collect the pieces. The members are assigned only after the loop
    // and the axis check have passed, so each early return leaves the engine untouched.
    float fuel = _fuel;
    bool fuelGiven = false;
    int starPosFixed = _starPosFixed;
    Vec3 starOffset = _starOffset;
    float angle;
    Vec3 axis;
    // The attitude is edited as angle and axis, starting from the present one, so a piece that is
    // not given keeps its present part. From the docked attitude "rz:1" alone changes one axis
    // component; a turn about z alone also needs "rx:0" and "ry:0".
    body.orientation.getRotate(angle, axis);

    for (const std::string& piece : pieces)
    {
        // A blank piece, as in "x:1, ,y:2", is skipped, not refused.
        if (piece.find_first_not_of(" \t") == std::string::npos)
            continue;
        std::vector<std::string> items;
        oxv::splitString(piece, ":", items);
        if (!items.empty())
        {
            // Only the key is trimmed, so " x :5" finds "x"; the value goes to the number readers
            // as it stands.
            const std::size_t first = items[0].find_first_not_of(" \t");
            const std::size_t last = items[0].find_last_not_of(" \t");
            items[0] = first == std::string::npos ? std::string() : items[0].substr(first, last - first + 1);
        }
        const InitKey key = items.size() >= 2 ? initKey(items[0]) : InitKey::None;
        std::string problem;
        float value = 0.0f;
        int whole = 0;
        // The order matters: the count is tested first because the number check reads items[1].
        // The limit allows 1e6 itself and, since value stays 0 for "spt", does not apply to that
        // key.
        if (items.size() < 2)
            problem = "is not key:value";
        else if (key == InitKey::None)
            problem = "names no init key (x y z rx ry rz ra vx vy vz wx wy wz fc spt sox soy soz)";
        else if (key == InitKey::SPT ? !oxv::readInt(items[1], whole) : !oxv::readFloat(items[1], value))
            problem = key == InitKey::SPT ? "has no whole number" : "has no finite number";
        else if (std::fabs(value) > kMaxInitValue)
            problem = "is beyond 1e6";
        if (!problem.empty())
        {
            kivoLog::log(ERROR) << "kivo::OXVEngine::applyInit : \"init\" refused, nothing changed: \"" << piece
                                << "\" " << problem << "." << endl;
            return;
        }
        // A key given twice simply overwrites the earlier value, so the last one counts.
        switch (key)
        {
        case InitKey::X:
            body.position.x() = value;
            break;
        case InitKey::Y:
            body.position.y() = value;
            break;
        case InitKey::Z:
            body.position.z() = value;
            break;
        case InitKey::RX:
            axis.x() = value;
            break;
        case InitKey::RY:
            axis.y() = value;
            break;
        case InitKey::RZ:
            axis.z() = value;
            break;
        // The angle is in radians; "ra:1.5708" is a quarter turn.
        case InitKey::RA:
            angle = value;
            break;
        case InitKey::VX:
            body.velocity.x() = value;
            break;
        case InitKey::VY:
            body.velocity.y() = value;
            break;
        case InitKey::VZ:
            body.velocity.z() = value;
            break;
        case InitKey::WX:
            body.angularVelocity.x() = value;
            break;
        case InitKey::WY:
            body.angularVelocity.y() = value;
            break;
        case InitKey::WZ:
            body.angularVelocity.z() = value;
            break;
        case InitKey::FC:
            fuel = value;
            // Remembers that "fc" was named, so that the fuel output is written even when the
            // value equals the present one and left alone when it was not given.
            fuelGiven = true;
            break;
        case InitKey::SPT:
            starPosFixed = whole;
            break;
        case InitKey::SOX:
            starOffset.x() = value;
            break;
        case InitKey::SOY:
            starOffset.y() = value;
            break;
        case InitKey::SOZ:
            starOffset.z() = value;
            break;
        case InitKey::None:
            break;
        }
    }
    // A zero axis names no rotation at all; the attitude would be lost.
    if (!(axis.length() > 0.0f))
    {
        kivoLog::log(ERROR) << "kivo::OXVEngine::applyInit : \"init\" refused, nothing changed: the attitude axis ("
                            << axis.x() << ", " << axis.y() << ", " << axis.z() << ") has no direction." << endl;
        return;
    }
    // The rotation is built once, after the loop, because the angle and the three axis components
    // may arrive in any order.
    body.orientation.makeRotate(angle, axis.x(), axis.y(), axis.z());

    // From here on nothing can refuse the command. _capture, _dockState and _running are not
    // touched: a vehicle being captured stays in the capture unless "reset" is used as well.
    _body = body;
    _fuel = fuel;
    _starPosFixed = starPosFixed;
    _starOffset = starOffset;
    if (fuelGiven)
        _oxvFuelcons->setValue(_fuel);
    // With 1 the offset is itself the star's position and can be published at once. With 0 it
    // depends on the vehicle's pose, and the next tick works it out.
    if (_starPosFixed == 1)
        _starPos->setValue(_starOffset);
    // Published here and not left to the tick, so a stopped engine shows its new pose too.
    _oxvPos->setValue(_body.position);
    _oxvRot->setValue(_body.orientation);
}

} // namespace kivo
