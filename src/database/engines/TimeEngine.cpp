#include <kivo/database/engines/TimeEngine>
#include <kivo/database/engines/EvaluationHold>
#include <kivo/basic/Log>

#include <ctime>

namespace kivo
{
namespace database
{

namespace
{

/// The route part of one of the engine's own time fields, whose class is
/// known here: found without asking the field, whose line a frame's mark
/// and evaluation need not otherwise read.
IConnectedField* routeOf(SFTime* field)
{
    return static_cast<ConnectedField<SFTime>*>(field);
}

/// Holds, for a step, the fields given in the container's order.
class FieldsHold
{
public:
    FieldsHold(Field* const* fields, std::size_t count) : _fields(fields), _count(count)
    {
        for (std::size_t i = 0; i < _count; ++i)
            detail::enterMonitor(_fields[i]);
    }
    ~FieldsHold()
    {
        for (std::size_t i = _count; i-- > 0;)
            detail::leaveMonitor(_fields[i]);
    }
    FieldsHold(const FieldsHold&) = delete;
    FieldsHold& operator=(const FieldsHold&) = delete;

private:
    Field* const* _fields;
    std::size_t _count;
};

} // namespace

TimeEngine::TimeEngine()
    : _first(true), _forcePending(true), _speedPending(true), _speedValue(1.0f), _baseSource(0.0), _baseOut(0.0)
{
    KIVOScopedLock guard(this);
    const double now = static_cast<double>(std::time(nullptr));
    _timeSource = new SFTime(INPUT, "timeSource", this, 0.0);
    _forceTime = new SFTime(INPUT, "forceTime", this, 0.0);
    _startDate = new SFTime(INPUT, "startDate", this, now);
    _speed = new SFFloat(INPUT, "speed", this, 1.0f);
    _worldTime = new SFTime(OUTPUT, "worldTime", this, 0.0);
    _timeOut = new SFTime(OUTPUT, "timeOut", this, 0.0);
    startWithInputsFrom();
}

void TimeEngine::listenToInputs(CallbackFunction fn)
{
    Engine::listenToInputs(fn ? fn : &TimeEngine::inputChanged);
}

bool TimeEngine::inputCallbackMarksOnly(CallbackFunction fn) const
{
    // It marks the outputs and notes a jump, which stays noted until the
    // next step: an input's computed value, announced after its mark, adds
    // nothing (and would ask for the jump a second time).
    return fn == &TimeEngine::inputChanged || Engine::inputCallbackMarksOnly(fn);
}

void TimeEngine::inputChanged(Listener* listener, CallbackEvent* event, void*)
{
    // Only listenToInputs attaches this private function, and only to the
    // engine's own inputs: the listener is a TimeEngine, and the checked
    // downcast would cost as much as the rest of the callback.
    TimeEngine* engine = static_cast<TimeEngine*>(listener);
    if (!engine)
    {
        KIVO_LOG_AT(FATAL, "src/database/engines/TimeEngine")
            << "kivo::database::TimeEngine::inputChanged : received illegal argument (the listener is not a "
               "TimeEngine)."
            << endl;
        return;
    }
    KIVOScopedLock guard(engine);
    // Noted before the outputs are marked: a listener of the outputs may
    // read them at once, and that evaluation must see the jump.
    // The source clock's tick (every frame) is told apart by the member
    // among the step's members; the other inputs' are read only then.
    if (!event)
        engine->_speedPending = true;
    else if (CallbackSource* source = event->getCallbackSource();
             source != static_cast<CallbackSource*>(engine->_timeSource))
    {
        if (source == static_cast<CallbackSource*>(engine->_forceTime))
            engine->_forcePending = true;
        else if (source == static_cast<CallbackSource*>(engine->_speed))
            engine->_speedPending = true;
    }
    // Every frame of a scene clock comes here, once per time engine: its
    // own two outputs are marked straight from its members, without the
    // engine's list of all its fields. Outputs added from outside (none of
    // this class's own) take the general way.
    if (engine->outputCount() == 2)
    {
        // "worldTime" is seldom read: mostly still dirty from the last
        // tick, when its mark would change nothing and is not made. Read
        // after this tick, it counts from the new source time either way.
        IConnectedField* worldTime = routeOf(engine->_worldTime);
        if (detail::markChangesNothing(engine->_worldTime, worldTime))
            detail::markOwnOutputs(event, routeOf(engine->_timeOut));
        else
            detail::markOwnOutputs(event, routeOf(engine->_timeOut), worldTime);
    }
    else
        markOutputsFromCallback(engine, event);
}

bool TimeEngine::updateField(IConnectedField* field)
{
    const bool timeOut = field == routeOf(_timeOut);
    const bool worldTime = !timeOut && field == routeOf(_worldTime);
    if (!timeOut && !worldTime)
    {
        // Asked for no output of its own: one clock step, as for any field.
        EvaluationLock hold(this);
        step();
        return true;
    }
    // The fields a step reads and the output it writes, in the container's
    // order: "forceTime" only while a jump is pending and "speed" only
    // after it changed (the engine's monitor, taken first, guards the
    // flags), "startDate" only for "worldTime". The step of a scene clock
    // thus touches two fields, not six. Every field is held, so each is
    // read, and the output stored (update() announces it), without
    // entering it again.
    KIVOScopedLock engineGuard(this);
    const unsigned routes = detail::routesMade();
    if (routes != _speedRoutes)
    {
        _speedPending = true;
        _speedRoutes = routes;
    }
    Field* held[5];
    std::size_t count = 0;
    if (_forcePending && !_first)
        held[count++] = _forceTime;
    if (_speedPending)
        held[count++] = _speed;
    if (worldTime)
        held[count++] = _startDate;
    held[count++] = _timeSource;
    held[count++] = worldTime ? static_cast<Field*>(_worldTime) : static_cast<Field*>(_timeOut);
    FieldsHold hold(held, count);
    if (timeOut)
        _timeOut->setComputedValue(step());
    else
    {
        double date;
        _worldTime->setComputedValue(_startDate->heldValue(date) + step());
    }
    return true;
}

double TimeEngine::step()
{
    // Held by the caller's evaluation: read without entering them again.
    double source;
    const double t = _timeSource->heldValue(source);
    if (_speedPending)
    {
        // Held by the caller only while pending.
        float speed;
        _speedValue = _speed->heldValue(speed);
        _speedPending = false;
    }
    const double s = _speedValue;
    double value;
    if (_first)
    {
        _first = false;
        value = t;
        _baseSource = t;
        _baseOut = t;
        return value;
    }
    if (_forcePending)
    {
        value = _forceTime->getValue();
        _forcePending = false;
        _forceTime->connected().setHasChanged(false);
    }
    else
    {
        value = (t - _baseSource) * s + _baseOut;
    }
    // Re-based at every step, so that a new speed counts from here on
    // and the scene clock never jumps.
    _baseOut = value;
    _baseSource = t;
    // A routed source's flag is its route's: a routed field leaves it as
    // it is, so only an unrouted one is asked to (the caller holds it).
    if (!_timeSource->getSource())
        _timeSource->connected().setHasChanged(false);
    return value;
}

} // namespace database
} // namespace kivo
