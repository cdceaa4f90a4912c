#include <kivo/database/engines/Interpolators>
#include <kivo/database/engines/NumericCast>

#include <mutex>

namespace kivo
{
namespace database
{

using kivo::basic::Quat;
using kivo::basic::Vec3;

std::map<Type*, Type*> Interpolator::s_interpTypes;

namespace
{

// A scene plug-in may register interpolators while another thread asks.
std::mutex& interpolatorTypesLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

} // namespace

Interpolator::Interpolator(SFFloat* alpha) : Engine()
{
    KIVOScopedLock guard(this);
    _alpha = new SFFloat(INPUT, "alpha", this, 0.0f);
    startWithInputsFrom(std::make_pair(_alpha, alpha));
}

Interpolator* Interpolator::createInstance(Type* fieldType)
{
    Type* interpolatorType = nullptr;
    {
        std::lock_guard<std::mutex> guard(interpolatorTypesLock());
        auto found = s_interpTypes.find(fieldType);
        if (found == s_interpTypes.end())
            return nullptr;
        interpolatorType = found->second;
    }
    return createInstanceAs<Interpolator>(interpolatorType);
}

void Interpolator::setInterpolatorType(Type* fieldType, Type* interpolatorType)
{
    std::lock_guard<std::mutex> guard(interpolatorTypesLock());
    s_interpTypes[fieldType] = interpolatorType;
}

void Interpolator::listenToInputs(CallbackFunction fn)
{
    Engine::listenToInputs(fn ? fn : &Interpolator::inputChanged);
}

bool Interpolator::inputCallbackMarksOnly(CallbackFunction fn) const
{
    return fn == &Interpolator::inputChanged || Engine::inputCallbackMarksOnly(fn);
}

void Interpolator::inputChanged(Listener* listener, CallbackEvent* event, void*)
{
    // Only listenToInputs attaches this private function, and only to the
    // interpolator's own inputs: the listener is an Interpolator.
    Interpolator* engine = static_cast<Interpolator*>(listener);
    if (!engine)
        return;
    KIVOScopedLock guard(engine);
    if (!event || event->getCallbackSource() != static_cast<CallbackSource*>(engine->_alpha))
        engine->_keysPending = true;
    // An output added from outside, or a change before "out" is made,
    // takes the general way, which marks every output.
    if (engine->_outRoute && engine->outputCount() == 1)
        detail::markOwnOutputs(event, engine->_outRoute);
    else
        markOutputsFromCallback(engine, event);
}

// ---------------------------------------------------------- linear blends

// The term of "prev" is widened before the sum, as the float interpolator
// always did; the sum is rounded once.
template <> float SimpleInterpolatorDefault<SFFloat>::blend(const float& prev, const float& next, float alpha)
{
    return static_cast<float>(next * alpha + static_cast<double>(prev * (1.0f - alpha)));
}

// The float sum truncated toward zero; an extrapolation beyond the int
// range (or a NaN "alpha") is clamped rather than undefined.
template <> int SimpleInterpolatorDefault<SFInt>::blend(const int& prev, const int& next, float alpha)
{
    const float p = static_cast<float>(prev);
    const float n = static_cast<float>(next);
    return detail::truncateToInt(n * alpha + static_cast<double>(p * (1.0f - alpha)));
}

template <> Vec3 SimpleInterpolatorDefault<SFVec3>::blend(const Vec3& prev, const Vec3& next, float alpha)
{
    return prev * (1.0f - alpha) + next * alpha;
}

template class SimpleInterpolatorDefault<SFFloat>;
template class SimpleInterpolatorDefault<SFInt>;
template class SimpleInterpolatorDefault<SFVec3>;

// ------------------------------------------------------------------ others

bool Interpolator_SFBool::updateField(IConnectedField* field)
{
    if (!isOut(field))
        return false;
    detail::EvaluationHold<4> hold(this, _alpha, _next, _prev, _out);
    const float alpha = _alpha->getValue();
    const bool prev = _prev->getValue();
    const bool next = _next->getValue();
    _out->setValue(alpha < 0.5f ? prev : next);
    return true;
}

bool Interpolator_SFQuat::updateField(IConnectedField* field)
{
    if (!isOut(field))
        return false;
    detail::EvaluationHold<4> hold(this, _alpha, _next, _prev, _out);
    const float alpha = _alpha->getValue();
    const Quat prev = _prev->getValue();
    const Quat next = _next->getValue();
    Quat blended;
    blended.slerp(alpha, prev, next);
    _out->setValue(blended);
    return true;
}

} // namespace database
} // namespace kivo
