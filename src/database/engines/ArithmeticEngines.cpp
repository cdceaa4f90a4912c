/*
 * Computes float, vector and rotation outputs from input fields. Except in the last engine,
 * updateField answers false for a field that isOut turns down, then takes an EvaluationLock, reads
 * its inputs and stores a result in _out. The two engines with an "op" share applyOperation, which
 * works in double and narrows at the store. VectorNormEngine keeps a change flag instead: its
 * input callback sets the flag and marks the outputs, and updateField recomputes only while the
 * flag is set.
 */
#include <kivo/database/engines/ArithmeticEngines>
#include <kivo/basic/Log>

#include <cmath>
#include <string>

namespace kivo
{
namespace database
{

using kivo::basic::Quat;
using kivo::basic::Vec3;

namespace
{

/// Stores a op b in out for the operations "add", "sub", "mul" and "div";
/// a zero divisor leaves out as it is. An unknown op leaves it too, and is
/// reported when unknownIsError.
void applyOperation(const char* engine, const std::string& op, double a, double b, SFFloat* out, bool unknownIsError)
{
    if (op == "add")
        out->setValue(static_cast<float>(a + b));
    else if (op == "sub")
        out->setValue(static_cast<float>(a - b));
    else if (op == "mul")
        out->setValue(static_cast<float>(a * b));
    else if (op == "div")
    {
        // Negative zero compares equal to 0.0 and is caught too; a NaN divisor is not, and the
        // stored quotient is then NaN.
        if (b == 0.0)
            kivoLog::log(ERROR) << "kivo::database::" << engine << "::updateField : Divide by zero." << endl;
        else
            out->setValue(static_cast<float>(a / b));
    }
    else if (unknownIsError)
    {
        kivoLog::log(ERROR) << "kivo::database::" << engine << "::updateField : Unknown operation (" << op << ")"
                            << endl;
    }
}

} // namespace

// ------------------------------------------------------- EngineConstantOp

EngineConstantOp::EngineConstantOp(SFFloat* in) : EngineClass(in)
{
    KIVOScopedLock guard(this);
    // With these defaults a new engine adds 1 to its input: 2.5 gives 3.5.
    _op = new SFString(INPUT, "op", this, std::string("add"));
    _constant = new SFFloat(INPUT, "constant", this, 1.0f);
}

bool EngineConstantOp::updateField(IConnectedField* field)
{
    if (!isOut(field))
        return false;
    EvaluationLock hold(this);
    const double x = _in->getValue();
    const double c = _constant->getValue();
    applyOperation("EngineConstantOp", _op->getValue(), x, c, _out, true);
    return true;
}

// --------------------------------------------------------------- EngineOp

EngineOp::EngineOp(SFFloat* in1, SFFloat* in2) : EngineClass(in1, in2)
{
    KIVOScopedLock guard(this);
    _op = new SFString(INPUT, "op", this, std::string("add"));
}

bool EngineOp::updateField(IConnectedField* field)
{
    if (!isOut(field))
        return false;
    EvaluationLock hold(this);
    const double a = _in1->getValue();
    const double b = _in2->getValue();
    // The false leaves an unknown op unreported, where EngineConstantOp logs an error; a zero
    // divisor is logged for both.
    applyOperation("EngineOp", _op->getValue(), a, b, _out, false);
    return true;
}

// ------------------------------------------------------------- EngineMean

EngineMean::EngineMean(SFFloat* in1, SFFloat* in2) : EngineClass(in1, in2) {}

bool EngineMean::updateField(IConnectedField* field)
{
    if (!isOut(field))
        return false;
    EvaluationLock hold(this);
    const double a = _in1->getValue();
    const double b = _in2->getValue();
    // In double the sum of two finite floats cannot overflow: 3e38 and 3e38 make 6e38, beyond the
    // float range, and halve to 3e38, which fits again.
    _out->setValue(static_cast<float>((a + b) * 0.5));
    return true;
}

// -------------------------------------------------------- VectorConstruct

VectorConstruct::VectorConstruct() = default;

bool VectorConstruct::updateField(IConnectedField* field)
{
    if (!isOut(field))
        return false;
    EvaluationLock hold(this);
    const float x = _in1->getValue();
    const float y = _in2->getValue();
    const float z = _in3->getValue();
    _out->setValue(Vec3(x, y, z));
    return true;
}

// ------------------------------------------------------ RotationConstruct

RotationConstruct::RotationConstruct() = default;

bool RotationConstruct::updateField(IConnectedField* field)
{
    if (!isOut(field))
        return false;
    EvaluationLock hold(this);
    const Vec3 axis = _in1->getValue();
    const float angle = _in2->getValue();
    Quat rotation;
    // makeRotate takes the angle first, the reverse of the inputs, where _in1 is the axis and _in2
    // the angle.
    rotation.makeRotate(angle, axis);
    _out->setValue(rotation);
    return true;
}

// ------------------------------------------------------ _DEBUG_EngineTest

_DEBUG_EngineTest::_DEBUG_EngineTest() = default;

bool _DEBUG_EngineTest::updateField(IConnectedField* field)
{
    if (!isOut(field))
        return false;
    EvaluationLock hold(this);
    const double in = _in->getValue();
    // An input of 5000 gives 5 - 4.937, about 0.063.
    const float z = static_cast<float>(in / 1000.0 - static_cast<double>(4.937f));
    _out->setValue(Vec3(2.591f, -1.611f, z));
    return true;
}

// ----------------------------------------------------- _DEBUG_EngineTest2

_DEBUG_EngineTest2::_DEBUG_EngineTest2() = default;

bool _DEBUG_EngineTest2::updateField(IConnectedField* field)
{
    if (!isOut(field))
        return false;
    EvaluationLock hold(this);
    const double in = _in->getValue();
    const float t = static_cast<float>(in / 1000.0);
    // t is an angle in radians, so the x and y parts go round once per 6283 or so of input. With z
    // at -1 the length before normalizing is about 1.414, never 0: input 0 gives (1, 0, -1), then
    // about (0.707, 0, -0.707).
    Vec3 direction(static_cast<float>(std::cos(static_cast<double>(t))),
                   static_cast<float>(std::sin(static_cast<double>(t))), -1.0f);
    direction.normalize();
    _out->setValue(direction);
    return true;
}

// ------------------------------------------------------- VectorNormEngine

VectorNormEngine::VectorNormEngine() : _vectorChanged(true)
{
    KIVOScopedLock guard(this);
    _vector = new SFVec3(INPUT, "vector", this);
    _norm = new SFFloat(OUTPUT, "norm", this);
    startWithInputsFrom();
}

// Without a given fn, inputChanged replaces the base class's callback, which would mark the
// outputs but leave _vectorChanged unset, so that updateField kept the old norm. A caller's own fn
// replaces inputChanged altogether.
void VectorNormEngine::listenToInputs(CallbackFunction fn)
{
    Engine::listenToInputs(fn ? fn : &VectorNormEngine::inputChanged);
}

void VectorNormEngine::inputChanged(Listener* listener, CallbackEvent* event, void*)
{
    VectorNormEngine* engine = dynamic_cast<VectorNormEngine*>(listener);
    if (!engine)
    {
        KIVO_LOG_AT(FATAL, "src/database/engines/ArithmeticEngines")
            << "kivo::database::VectorNormEngine::inputChanged : received illegal argument (the listener is not a "
               "VectorNormEngine)."
            << endl;
        return;
    }
    KIVOScopedLock guard(engine);
    // Set before the outputs are marked: listeners run inside the marking, and one that asks for
    // "norm" there must find the flag up.
    engine->_vectorChanged = true;
    markOutputsFromCallback(engine, event);
}

bool VectorNormEngine::updateField(IConnectedField*)
{
    EvaluationLock hold(this);
    // The stored norm still holds, so the request counts as met.
    if (!_vectorChanged)
        return true;
    const Vec3 v = _vector->getValue();
    // Cleared after the read, which covers a source that announced itself
    // while being brought up to date, and before the store, whose listeners
    // may change "vector" again.
    _vectorChanged = false;
    _vector->connected().setHasChanged(false);
    const long double x = v.x(), y = v.y(), z = v.z();
    // Rounded to float before the root is taken: (3, 4, 0) gives 25, then 5.
    const float squared = static_cast<float>(x * x + y * y + z * z);
    _norm->setValue(std::sqrt(squared));
    return true;
}

} // namespace database
} // namespace kivo
