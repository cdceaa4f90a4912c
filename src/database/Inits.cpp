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
#include <kivo/database/fields/FieldClassList>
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

// Every init() registers its parent first; the order matters where one
// reads types it does not register: the field classes before the converters
// and interpolators that read their types, and the converter table before
// the first converter.
void inits()
{
    if (registered)
        return;

    Interface::interfaceInit();
    NodeContainer::interfaceInit();
    NamingContextObjectReference::interfaceInit();
    Node::init();
    Group::init();

    // Each field class registers SField or MField before itself.
    Field::init();
#define KIVO_INIT_FIELD_CLASS(Class, Base) Class::init();
    KIVO_FOR_EACH_FIELD_CLASS(KIVO_INIT_FIELD_CLASS)
#undef KIVO_INIT_FIELD_CLASS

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
