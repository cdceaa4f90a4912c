/*
 * Highlights a transform's children while rollOver is true, by placing one material on the
 * transform's own state set. A change to rollOver or highLightColor reaches the scene in one of
 * two ways: the field callbacks apply it at once when no viewport shows the sensor, otherwise
 * osgUpdateNodeCallback applies it in the update traversal. Viewports learn of the sensor through
 * addViewport3D and forget it through removeViewport3D.
 */
#include <kivo/display/3D/Converter>
#include <kivo/display/3D/nodes/TouchSensor>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osg/StateSet>

#include <iostream>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(TouchSensor, Transform, "touchsensor", new TouchSensor)

TouchSensor::TouchSensor(Manager* manager, CallbackThread* thread)
    : Transform(manager, thread), _material(new osg::Material)
{
    Sensor::interfaceInit();
    trigger = new SFTrigger(INPUT, "trigger", this);
    rollOver = new SFBool(INPUT, "rollOver", this, false);
    highLightColor = new SFVec3(INPUT, "highLightColor", this, kivo::basic::Vec3(1.0f, 0.0f, 0.0f));
    active = new SFBool(INPUT, "active", this, true);
    registerCbInput(registerCallback(&TouchSensor::rollOverCallback), rollOver, nullptr);
    registerCbInput(registerCallback(&TouchSensor::highLightColorCallback), highLightColor, nullptr);
    // The material gets its colour here, so both flags can be cleared below and the first update
    // has nothing left to apply for these fields.
    setHighLightColor(highLightColor->getValue());
    watchField(rollOver);
    watchField(highLightColor);
    rollOver->setHasChanged(false);
    highLightColor->setHasChanged(false);
}

TouchSensor::~TouchSensor() = default;

Interface* TouchSensor::queryInterface(InterfaceType* interfaceType)
{
    // Each cast yields the matching base part of this object, so the returned pointer fits the
    // interface asked for; other types give null.
    if (interfaceType && interfaceType == NodeContainer::getInterfaceType())
        return static_cast<NodeContainer*>(this);
    if (interfaceType && interfaceType == Sensor::getInterfaceType())
        return static_cast<Sensor*>(this);
    return nullptr;
}

void TouchSensor::write()
{
    Transform::write();
}

void TouchSensor::write(TouchSensor* sensor)
{
    if (!sensor)
    {
        std::cout << "TouchSensor node null" << std::endl;
        return;
    }
    sensor->write();
}

void TouchSensor::addViewport3D(Viewport3D* viewport)
{
    if (!viewport)
        return;
    viewport->addTouchSensor(this);
    Transform::addViewport3D(viewport);
}

void TouchSensor::removeViewport3D(Viewport3D* viewport)
{
    if (!viewport)
        return;
    viewport->removeTouchSensor(this);
    Transform::removeViewport3D(viewport);
}

void TouchSensor::setHighLightColor(const kivo::basic::Vec3& colour)
{
    // Only the ambient colour is set. The state set refers to this same material, so a new colour
    // shows without calling highLight again.
    _material->setAmbient(osg::Material::FRONT_AND_BACK, Converter::convertTCtoOC(colour));
}

void TouchSensor::highLight(bool on)
{
    osg::Node* node = getOsgNode();
    if (!node)
        return;
    if (on)
    {
        // OVERRIDE lets this material win over those set on nodes further down, which would
        // otherwise replace it.
        node->getOrCreateStateSet()->setAttributeAndModes(_material.get(),
                                                          osg::StateAttribute::ON | osg::StateAttribute::OVERRIDE);
        return;
    }
    // Switching the attribute "off" would keep it applied: the off bit only
    // gates modes, so the children would keep the highlight for good.
    if (osg::StateSet* state = node->getStateSet())
        state->removeAttribute(_material.get());
}

void TouchSensor::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    Transform::osgUpdateNodeCallback(node, nv);
    if (highLightColor->hasChanged())
    {
        // Cleared before the value is read: a change arriving in between raises the flag again and
        // is applied by the next update.
        highLightColor->setHasChanged(false);
        setHighLightColor(highLightColor->getValue());
    }
    if (rollOver->hasChanged())
    {
        rollOver->setHasChanged(false);
        highLight(rollOver->getValue());
    }
}

// A drawn sensor changes its scene graph only in the update traversal (the
// fields are watched, so a change schedules it); one that no viewport
// shows takes the change at once.
void TouchSensor::rollOverCallback(Listener* listener, CallbackEvent* event, void*)
{
    TouchSensor* self = static_cast<TouchSensor*>(listener);
    // When the change has to wait, nothing is done here and the flag stays raised for
    // osgUpdateNodeCallback to find.
    if (!event || !self->hasViewport())
        self->highLight(self->rollOver->getValue());
}

void TouchSensor::highLightColorCallback(Listener* listener, CallbackEvent* event, void*)
{
    TouchSensor* self = static_cast<TouchSensor*>(listener);
    if (!event || !self->hasViewport())
        self->setHighLightColor(self->highLightColor->getValue());
}

} // namespace viz3D
} // namespace display
} // namespace kivo
