// Records field changes in the order they happen, as "label=value" texts
// ("label!" for a trigger), for tests of sensors and actions.
#ifndef KIVO_TESTS_DISPLAY3D_FIELDRECORDER_H
#define KIVO_TESTS_DISPLAY3D_FIELDRECORDER_H

#include <kivo/database/core/Callback>
#include <kivo/database/fields/Field>
#include <kivo/database/fields/SField>

#include <sstream>
#include <string>
#include <vector>

namespace kivo
{
namespace test
{

// Turns field callbacks into a list of texts that a test can compare or count. Each watch()
// registers the same static callback with a label of its own as data, and changed() casts the
// listener back to the recorder and appends label and value to the public list.
class FieldRecorder : public kivo::database::Listener
{
public:
    /// Records every change of field under label.
    void watch(kivo::database::Field* field, const std::string& label)
    {
        // The label lives on the heap because the callback keeps its address, which must survive
        // growth of the vector.
        _labels.push_back(new std::string(label));
        registerCbInput(registerCallback(&FieldRecorder::changed), field, _labels.back());
    }
    ~FieldRecorder() override
    {
        for (std::string* label : _labels)
            delete label;
    }

    std::vector<std::string> changes;
    int count(const std::string& text) const
    {
        int n = 0;
        for (const std::string& c : changes)
            n += c == text ? 1 : 0;
        return n;
    }

private:
    static void changed(kivo::database::Listener* listener, kivo::database::CallbackEvent* event, void* data)
    {
        FieldRecorder* self = static_cast<FieldRecorder*>(listener);
        kivo::database::Field* field = dynamic_cast<kivo::database::Field*>(event->getCallbackSource());
        std::ostringstream text;
        text << *static_cast<std::string*>(data);
        std::ostringstream value;
        // A trigger is not written, so its value text stays empty and gives "label!". A field that
        // writes nothing ends up the same way.
        if (field && !field->isInstanceOf(kivo::database::SFTrigger::getClassType()))
            field->write(value);
        if (value.str().empty())
            text << "!";
        else
            text << "=" << value.str();
        self->changes.push_back(text.str());
    }

    std::vector<std::string*> _labels;
};

} // namespace test
} // namespace kivo

#endif
