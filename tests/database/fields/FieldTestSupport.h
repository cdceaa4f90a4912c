#ifndef KIVO_TESTS_FIELDTESTSUPPORT_H
#define KIVO_TESTS_FIELDTESTSUPPORT_H

#include <kivo/database/fields/FieldContainer>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>
#include <kivo/database/Inits>
#include <kivo/database/core/Type>

#include <functional>
#include <string>
#include <vector>

namespace kivo
{
namespace test
{

using namespace kivo::database;

inline void initFields()
{
    kivo::database::inits();
}

/// Records, in one shared journal, every event it hears: "label" for a
/// plain event, "label:push" for an appended value.
class Recorder : public Listener
{
public:
    Recorder(std::vector<std::string>& journal, std::string label) : _journal(journal), _label(std::move(label)) {}

    void listenTo(Field* field) { registerCbInput(registerCallback(&Recorder::heard), field, nullptr); }
    void stopListening(Field* field) { unregisterCbInput(getCallback(&Recorder::heard), field); }

    std::function<void(CallbackEvent*)> onEvent;

private:
    static void heard(Listener* listener, CallbackEvent* event, void*)
    {
        auto* self = static_cast<Recorder*>(listener);
        bool push = dynamic_cast<MFieldCallbackEvent*>(event) != nullptr;
        self->_journal.push_back(self->_label + (push ? ":push" : ""));
        if (self->onEvent)
            self->onEvent(event);
    }

    std::vector<std::string>& _journal;
    std::string _label;
};

/// A container that computes "out" as twice "in" on demand, like an engine.
class Doubler : public FieldContainer, public Listener
{
public:
    Doubler()
    {
        in = new SFFloat(INPUT, "in", this, 0.0f);
        out = new SFFloat(OUTPUT, "out", this, 0.0f);
        registerCbInput(registerCallback(&Doubler::inputChanged), in, nullptr);
    }

    bool updateField(IConnectedField* field) override
    {
        if (field != &out->connected())
            return false;
        ++computations;
        lockAll();
        float value = in->getValue() * 2.0f;
        out->setValue(value);
        unlockAll();
        return true;
    }

    SFFloat* in;
    SFFloat* out;
    int computations = 0;

private:
    static void inputChanged(Listener* listener, CallbackEvent*, void*)
    {
        static_cast<Doubler*>(listener)->dirtyOutputs();
    }
};

/// A container that computes nothing: every dirty field asks it in vain.
class Plain : public FieldContainer
{
public:
};

} // namespace test
} // namespace kivo

#endif
