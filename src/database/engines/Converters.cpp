/*
 * Converts field values to other field types: a bool to a list of one int, a trigger to an int
 * that toggles, and numbers and rotations to text. The trigger converter has no input value to
 * read, so its callback records the firing in a flag that the next evaluation of "out" uses up.
 * The number converters only supply convertValue, while the rotation one evaluates itself through
 * a stream.
 */
#include <kivo/database/engines/Converters>
#include <kivo/basic/Log>

#include "../fields/TextCodec.h"

#include <locale>
#include <sstream>

namespace kivo
{
namespace database
{

namespace
{

std::string generalText(double value)
{
    std::string out;
    text::NumberStyle().append(out, value);
    return out;
}

std::string decimalText(int value)
{
    std::string out;
    text::appendInteger(out, value);
    return out;
}

} // namespace

// ------------------------------------------------- Converter_SFBool_MFInt

bool Converter_SFBool_MFInt::updateField(IConnectedField* field)
{
    if (!isOut(field))
        return false;
    EvaluationLock hold(this);
    const bool on = _in->getValue();
    _out->clear();
    // The list was cleared first, so it holds just this entry: -1 for true, -2 for false.
    _out->push(on ? -1 : -2, true);
    return true;
}

// --------------------------------------------- Converter_SFBool_SFTrigger

bool Converter_SFBool_SFTrigger::updateField(IConnectedField*)
{
    return false;
}

// ---------------------------------------------- Converter_SFTrigger_SFInt

Converter_SFTrigger_SFInt::Converter_SFTrigger_SFInt() : _togglePending(false)
{
    KIVOScopedLock guard(this);
    _in = new SFTrigger(INPUT, "in", this);
    _out = new SFInt(OUTPUT, "out", this, 0);
    startWithInputsFrom();
}

void Converter_SFTrigger_SFInt::listenToInputs(CallbackFunction fn)
{
    // The base class's callback would only mark the outputs; cbFunction also records that the
    // trigger fired.
    Engine::listenToInputs(fn ? fn : &Converter_SFTrigger_SFInt::cbFunction);
}

void Converter_SFTrigger_SFInt::cbFunction(Listener* listener, CallbackEvent* event, void*)
{
    Converter_SFTrigger_SFInt* converter = dynamic_cast<Converter_SFTrigger_SFInt*>(listener);
    if (!converter)
    {
        KIVO_LOG_AT(FATAL, "src/database/engines/Converters")
            << "kivo::database::Converter_SFTrigger_SFInt::cbFunction : received illegal argument (the listener is "
               "not a Converter_SFTrigger_SFInt)."
            << endl;
        return;
    }
    KIVOScopedLock guard(converter);
    // A flag, not a counter: several firings before the next evaluation toggle the output once. It
    // is set before the marking, whose listeners may evaluate "out" at once.
    converter->_togglePending = true;
    markOutputsFromCallback(converter, event);
}

bool Converter_SFTrigger_SFInt::updateField(IConnectedField* field)
{
    if (field != &_out->connected())
        return false;
    EvaluationLock hold(this);
    if (_togglePending)
    {
        // Cleared before the store, whose listeners may fire "in" again.
        _togglePending = false;
        // The stored value, not getValue: that would ask for this very
        // evaluation again.
        const int current = _out->storedValue();
        // From the initial 0, successive evaluated firings give -1, -2, -1 and so on. A stored
        // value other than 0, -1 or -2 stays as it is, though the firing is used up.
        if (current == 0 || current == -2)
            _out->setValue(-1);
        else if (current == -1)
            _out->setValue(-2);
    }
    return true;
}

// ------------------------------------------------------- text converters

std::string Converter_SFTime_SFString::convertValue(const double& value)
{
    return generalText(value);
}

std::string Converter_SFFloat_SFString::convertValue(const double& value)
{
    return generalText(value);
}

std::string Converter_SFInt_SFString::convertValue(const int& value)
{
    return decimalText(value);
}

bool Converter_SFQuat_SFString::updateField(IConnectedField* field)
{
    if (!isOut(field))
        return false;
    EvaluationLock hold(this);
    std::ostringstream text;
    // The stream would otherwise take the global locale, which could write 0.5 with a decimal
    // comma.
    text.imbue(std::locale::classic());
    _in->write(text);
    _out->setValue(text.str());
    return true;
}

} // namespace database
} // namespace kivo
