#include "MMUManipulatorNode.h"

#include <kivo/display/3D/Converter>

#include <cmath>
#include <limits>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

namespace
{

constexpr float kParked = std::numeric_limits<float>::quiet_NaN();

bool isParked(const kivo::basic::Vec3& v)
{
    return std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]);
}

} // namespace

KIVO_REGISTER_TYPE_AS(MMUManipulatorNode, Node, "MMUManipulator", new MMUManipulatorNode(nullptr, nullptr))

MMUManipulatorNode::MMUManipulatorNode(Manager* manager, CallbackThread* thread) : ManipulatorNode(manager, thread)
{
    headRotation = new SFQuat(OUTPUT, "headRotation", this);
    power = new SFFloat(OUTPUT, "power", this, 1.0f);
    powerIn = new SFFloat(INPUT, "powerIn", this, 0.0f);
    powerConsumption = new SFFloat(INPUT, "powerConsumption", this, 0.1f);
    oxygenIn = new SFFloat(INPUT, "oxygenIn", this, 0.0f);
    oxygen = new SFFloat(OUTPUT, "oxygen", this, 1.0f);
    oxygenConsumption = new SFFloat(INPUT, "oxygenConsumption", this, 0.02f);
    deltaPosition = new SFVec3(INPUT, "deltaPosition", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    maxRadius = new SFFloat(INPUT, "maxRadius", this, 0.0f);

    osg::ref_ptr<MMUManipulator> manipulator = new MMUManipulator;
    manipulator->bindFields(headRotation, power, oxygen);
    power->setValue(manipulator->getPower());
    oxygen->setValue(manipulator->getOxygen());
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
    return static_cast<MMUManipulator*>(getMatrixManipulator());
}

template <class Field, class Value> void MMUManipulatorNode::park(Field* field, const Value& parked)
{
    if (field->getSource())
        return;
    // Announced again, and met below as nothing to take.
    field->setValue(parked);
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
    const kivo::basic::Vec3 velocity = self->deltaPosition->getValue();
    if (isParked(velocity))
        return;
    self->getMMUManipulator()->setVelocity(Converter::convertToOsg(velocity));
    self->park(self->deltaPosition, kivo::basic::Vec3(kParked, kParked, kParked));
}

void MMUManipulatorNode::oxygenInCallBack(Listener* listener, CallbackEvent*, void*)
{
    MMUManipulatorNode* self = static_cast<MMUManipulatorNode*>(listener);
    const float value = self->oxygenIn->getValue();
    if (std::isnan(value))
        return;
    self->getMMUManipulator()->setOxygen(value);
    self->park(self->oxygenIn, kParked);
}

void MMUManipulatorNode::powerInCallBack(Listener* listener, CallbackEvent*, void*)
{
    MMUManipulatorNode* self = static_cast<MMUManipulatorNode*>(listener);
    const float value = self->powerIn->getValue();
    if (std::isnan(value))
        return;
    self->getMMUManipulator()->setPower(value);
    self->park(self->powerIn, kParked);
}

void MMUManipulatorNode::maxRadiusCallBack(Listener* listener, CallbackEvent*, void*)
{
    MMUManipulatorNode* self = static_cast<MMUManipulatorNode*>(listener);
    self->getMMUManipulator()->setMaxRadius(self->maxRadius->getValue());
}

} // namespace viz3D
} // namespace display
} // namespace kivo
