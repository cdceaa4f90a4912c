#include <kivo/display/3D/nodes/PickHandlerNode>
#include <kivo/display/3D/nodes/TouchSensor>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(PickHandlerNode, Node, "PickHandler", new PickHandlerNode)

PickHandlerNode::PickHandlerNode() : _handler(new PickHandler(1.0f))
{
    pickDistance = new SFFloat(INPUT, "pickDistance", this, 1.0f);
    mask = new SFUInt(INPUT, "mask", this, 0xFFFFFFFFu);
    pick = new SFBool(OUTPUT, "pick", this);
    roll = new SFBool(OUTPUT, "roll", this);
    registerCbInput(registerCallback(&PickHandlerNode::distanceCallBack), pickDistance, nullptr);
    registerCbInput(registerCallback(&PickHandlerNode::maskCallBack), mask, nullptr);
    _handler->setRollCBFunction(&PickHandlerNode::rollCBFunc, this);
    _handler->setPickCBFunction(&PickHandlerNode::pickCBFunc, this);
    setEventHandler(_handler.get());
}

PickHandlerNode::~PickHandlerNode()
{
    // The viewport's handler list may keep the handler after this node is
    // gone: it must not call back into it.
    _handler->setRollCBFunction(nullptr, nullptr);
    _handler->setPickCBFunction(nullptr, nullptr);
}

void PickHandlerNode::distanceCallBack(Listener* listener, CallbackEvent*, void*)
{
    PickHandlerNode* self = static_cast<PickHandlerNode*>(listener);
    self->_handler->setPickDistance(self->pickDistance->getValue());
}

void PickHandlerNode::maskCallBack(Listener* listener, CallbackEvent*, void*)
{
    PickHandlerNode* self = static_cast<PickHandlerNode*>(listener);
    self->_handler->setMask(self->mask->getValue());
}

namespace
{

// An output that keeps its value (a pick after a pick, a roll from one
// sensor straight onto another) is still announced, so routes hear it.
void announce(SFBool* field, bool value)
{
    if (field->getValue() == value)
        field->touch();
    else
        field->setValue(value);
}

} // namespace

void PickHandlerNode::rollCBFunc(TouchSensor* sensor, void* data)
{
    announce(static_cast<PickHandlerNode*>(data)->roll, sensor != nullptr);
}

void PickHandlerNode::pickCBFunc(TouchSensor* sensor, void* data)
{
    announce(static_cast<PickHandlerNode*>(data)->pick, sensor != nullptr);
}

} // namespace viz3D
} // namespace display
} // namespace kivo
