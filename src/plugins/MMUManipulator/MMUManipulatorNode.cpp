/*
 * Ties scene fields to a manipulator in both directions. The constructor makes the fields, gives
 * the manipulator the three outputs to write, installs it and registers a callback for each input.
 * An announced input then reaches its static callback, which finds the node through the listener
 * pointer, reads the field and passes the value to the matching setter. The destructor undoes the
 * output binding.
 */
#include "MMUManipulatorNode.h"

#include <kivo/display/3D/Converter>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(MMUManipulatorNode, Node, "MMUManipulator", new MMUManipulatorNode(nullptr, nullptr))

MMUManipulatorNode::MMUManipulatorNode(Manager* manager, CallbackThread* thread) : ManipulatorNode(manager, thread)
{
    headRotation = new SFQuat(OUTPUT, "headRotation", this);
    power = new SFFloat(OUTPUT, "power", this, 1.0f);
    // Since a RefillField announces even an unchanged value, writing 1 twice refills twice, and
    // writing 0 over the default 0 still empties the supply.
    powerIn = new RefillField<SFFloat>(INPUT, "powerIn", this, 0.0f);
    powerConsumption = new SFFloat(INPUT, "powerConsumption", this, 0.1f);
    oxygenIn = new RefillField<SFFloat>(INPUT, "oxygenIn", this, 0.0f);
    oxygen = new SFFloat(OUTPUT, "oxygen", this, 1.0f);
    oxygenConsumption = new SFFloat(INPUT, "oxygenConsumption", this, 0.02f);
    deltaPosition = new RefillField<SFVec3>(INPUT, "deltaPosition", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    maxRadius = new SFFloat(INPUT, "maxRadius", this, 0.0f);

    osg::ref_ptr<MMUManipulator> manipulator = new MMUManipulator;
    manipulator->bindFields(headRotation, power, oxygen);
    // The outputs take over the manipulator's own starting supplies, so the 1.0 given above need
    // not match them.
    power->setValue(manipulator->getPower());
    oxygen->setValue(manipulator->getOxygen());
    // The local reference ends with the constructor; the callbacks and the destructor fetch the
    // manipulator through the node again.
    setMatrixManipulator(manipulator.get());

    registerCbInput(registerCallback(&MMUManipulatorNode::powerConsumptionCallBack), powerConsumption, nullptr);
    registerCbInput(registerCallback(&MMUManipulatorNode::oxygenConsumptionCallBack), oxygenConsumption, nullptr);
    registerCbInput(registerCallback(&MMUManipulatorNode::deltaPositionCallBack), deltaPosition, nullptr);
    registerCbInput(registerCallback(&MMUManipulatorNode::oxygenInCallBack), oxygenIn, nullptr);
    registerCbInput(registerCallback(&MMUManipulatorNode::powerInCallBack), powerIn, nullptr);
    registerCbInput(registerCallback(&MMUManipulatorNode::maxRadiusCallBack), maxRadius, nullptr);
}

MMUManipulatorNode::~MMUManipulatorNode()
{
    // The viewport's key switch may keep the manipulator after this node:
    // it must not write into fields whose node is gone.
    getMMUManipulator()->bindFields(nullptr, nullptr, nullptr);
}

MMUManipulator* MMUManipulatorNode::getMMUManipulator()
{
    // The cast is unchecked: it holds only while the node's current manipulator is an
    // MMUManipulator, as the one installed by the constructor is.
    return static_cast<MMUManipulator*>(getMatrixManipulator());
}

void MMUManipulatorNode::powerConsumptionCallBack(Listener* listener, CallbackEvent*, void*)
{
    MMUManipulatorNode* self = static_cast<MMUManipulatorNode*>(listener);
    self->getMMUManipulator()->setPowerConsumption(self->powerConsumption->getValue());
}

void MMUManipulatorNode::oxygenConsumptionCallBack(Listener* listener, CallbackEvent*, void*)
{
    MMUManipulatorNode* self = static_cast<MMUManipulatorNode*>(listener);
    self->getMMUManipulator()->setOxygenConsumption(self->oxygenConsumption->getValue());
}

void MMUManipulatorNode::deltaPositionCallBack(Listener* listener, CallbackEvent*, void*)
{
    MMUManipulatorNode* self = static_cast<MMUManipulatorNode*>(listener);
    // The value is used as a velocity, not as a step: 0 0 0.5 sets half a scene unit per second
    // along the view's z axis.
    self->getMMUManipulator()->setVelocity(Converter::convertToOsg(self->deltaPosition->getValue()));
}

void MMUManipulatorNode::oxygenInCallBack(Listener* listener, CallbackEvent*, void*)
{
    MMUManipulatorNode* self = static_cast<MMUManipulatorNode*>(listener);
    self->getMMUManipulator()->setOxygen(self->oxygenIn->getValue());
}

void MMUManipulatorNode::powerInCallBack(Listener* listener, CallbackEvent*, void*)
{
    MMUManipulatorNode* self = static_cast<MMUManipulatorNode*>(listener);
    // The supply is set, not topped up: with 0.3 left, a powerIn of 1 gives 1, not 1.3.
    self->getMMUManipulator()->setPower(self->powerIn->getValue());
}

void MMUManipulatorNode::maxRadiusCallBack(Listener* listener, CallbackEvent*, void*)
{
    MMUManipulatorNode* self = static_cast<MMUManipulatorNode*>(listener);
    self->getMMUManipulator()->setMaxRadius(self->maxRadius->getValue());
}

} // namespace viz3D
} // namespace display
} // namespace kivo
