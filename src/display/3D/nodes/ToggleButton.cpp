/*
 * A touch sensor that remembers its state: each trigger flips pushed, from false to true and back.
 * The constructor ties triggerCB to the trigger field that TouchSensor creates, so the base must
 * be built first.
 */
#include <kivo/display/3D/nodes/ToggleButton>

#include <iostream>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(ToggleButton, TouchSensor, "togglebutton", new ToggleButton)

ToggleButton::ToggleButton(Manager* manager, CallbackThread* thread) : TouchSensor(manager, thread)
{
    pushed = new SFBool(INPUT, "pushed", this, false);
    registerCbInput(registerCallback(&ToggleButton::triggerCB), trigger, nullptr);
    // Replaces the red set by TouchSensor, whose constructor has already made the field and
    // registered its callback.
    highLightColor->setValue(kivo::basic::Vec3(0.4f, 0.4f, 0.3f));
}

ToggleButton::~ToggleButton() = default;

void ToggleButton::write()
{
    TouchSensor::write();
}

void ToggleButton::write(ToggleButton* button)
{
    if (!button)
    {
        std::cout << "ToggleButton node null" << std::endl;
        return;
    }
    button->write();
}

void ToggleButton::triggerCB(Listener* listener, CallbackEvent*, void*)
{
    ToggleButton* self = static_cast<ToggleButton*>(listener);
    self->pushed->setValue(!self->pushed->getValue());
}

} // namespace viz3D
} // namespace display
} // namespace kivo
