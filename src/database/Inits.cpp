#include <kivo/database/Inits>
#include <kivo/database/nodes/Group>
#include <kivo/database/core/Interface>
#include <kivo/database/nodes/NamingContextObjectReference>
#include <kivo/database/nodes/Node>
#include <kivo/database/nodes/NodeContainer>
#include <kivo/database/nodes/User>
#include <kivo/database/engines/ArithmeticEngines>
#include <kivo/database/engines/ConverterFactory>
#include <kivo/database/engines/Converters>
#include <kivo/database/engines/Functions>
#include <kivo/database/engines/Interpolators>
#include <kivo/database/engines/TimeEngine>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>

namespace kivo
{
namespace database
{

namespace
{

bool registered = false;

} // namespace

// The order matters where an init() reads its parent's type without
// registering it: "Node" before "Engine", "Engine" before "DataSource",
// the field classes before the converters and interpolators that read
// their types, and the converter table before the first converter.
void inits()
{
    if (registered)
        return;

    Interface::interfaceInit();
    NodeContainer::interfaceInit();
    NamingContextObjectReference::interfaceInit();
    Node::init();
    Group::init();

    Field::init();
    SField::init();
    SFBool::init();
    SFFloat::init();
    SFDouble::init();
    SFInt::init();
    SFUInt::init();
    SFMatrix::init();
    SFPath::init();
    SFQuat::init();
    SFString::init();
    SFVec2::init();
    SFVec3::init();
    SFVec3::init();
    SFTrigger::init();
    SFTime::init();
    SFNode::init();

    MField::init();
    MFBool::init();
    MFVec3::init();
    MFFloat::init();
    MFInt::init();
    MFMatrix::init();
    MFQuat::init();
    MFString::init();
    MFVec2::init();
    MFVec3::init();
    MFNode::init();
    MFTime::init();

    Engine::init();
    EngineOp::init();
    EngineConstantOp::init();
    EngineMean::init();
    VectorConstruct::init();
    RotationConstruct::init();
    _DEBUG_EngineTest::init();
    _DEBUG_EngineTest2::init();

    Function::init();
    TimeIntFunction::init();

    ConverterFactory::init();
    Converter_SFInt_SFFloat::init();
    Converter_SFFloat_SFInt::init();
    Converter_SFTime_SFFloat::init();
    Converter_SFFloat_SFTime::init();
    Converter_SFInt_SFBool::init();
    Converter_SFBool_MFInt::init();
    Converter_SFBool_SFInt::init();
    Converter_SFBool_SFTrigger::init();
    Converter_SFTrigger_SFInt::init();
    Converter_SFTime_SFString::init();
    Converter_SFFloat_SFString::init();
    Converter_SFInt_SFString::init();
    Converter_SFQuat_SFString::init();

    DataSource::init();

    Interpolator_SFBool::init();
    Interpolator_SFFloat::init();
    Interpolator_SFInt::init();
    Interpolator_SFVec3::init();
    Interpolator_SFQuat::init();

    TimeEngine::init();
    VectorNormEngine::init();

    User::init();

    registered = true;
}

} // namespace database
} // namespace kivo
