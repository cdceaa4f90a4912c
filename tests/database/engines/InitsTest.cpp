/*
 * Checks the state inits() leaves behind. One table of class names is looked up in the type
 * registry to compare the parent type and to create an instance, whose C++ class is then tested; a
 * second table looks up interfaces by name. The remaining tests call inits() or single class
 * init() functions again, expecting the same type pointers, the same number of engine children and
 * an empty log, or probe lookup and the factory tables. The fixtures run inits() before each test,
 * so the tests themselves rely on repeated calls being harmless.
 */
#include "EngineTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <kivo/database/fields/FieldClassList>
#include <kivo/database/nodes/Group>
#include <kivo/database/core/Interface>
#include <kivo/database/nodes/NamingContextObjectReference>
#include <kivo/database/nodes/NodeContainer>
#include <kivo/database/nodes/User>
#include <kivo/database/engines/ArithmeticEngines>
#include <kivo/database/engines/Converters>
#include <kivo/database/engines/Functions>
#include <kivo/database/engines/Interpolators>
#include <kivo/database/engines/TimeEngine>

using kivo::test::LogCapture;

namespace
{

// Gives each class a plain function whose address fits in a table row. The cast also accepts
// derived classes, so a caller that needs the exact class must compare getType() as well.
template <class C> bool isA(Object* object)
{
    return dynamic_cast<C*>(object) != nullptr;
}

struct RegisteredCase
{
    // Must have the registered spelling, such as "group" in lower case: the lookup ignores case,
    // but the test also compares this text exactly with getName().
    const char* name;
    const char* parent;            // NULL: none
    bool (*isRightClass)(Object*); // NULL: abstract, creates nothing
};
KIVO_NAMED_CASE(RegisteredCase)

// Every type inits() registers.
const RegisteredCase kRegisteredRows[] = {
    {"Object", nullptr, nullptr},
    {"Node", "Object", &isA<Node>},
    {"group", "Node", &isA<Group>},
    {"Field", "Object", nullptr},
    {"SField", "Field", nullptr},
    {"MField", "Field", nullptr},
// clang-format off
#define KIVO_REGISTERED_FIELD(Class, Base) {#Class, #Base, &isA<Class>},
    KIVO_FOR_EACH_FIELD_CLASS(KIVO_REGISTERED_FIELD)
#undef KIVO_REGISTERED_FIELD
    // clang-format on
    {"Engine", "Node", nullptr},
    {"EngineOp", "Engine", &isA<EngineOp>},
    {"EngineConstantOp", "Engine", &isA<EngineConstantOp>},
    {"EngineMean", "Engine", &isA<EngineMean>},
    {"VectorConstruct", "Engine", &isA<VectorConstruct>},
    {"RotationConstruct", "Engine", &isA<RotationConstruct>},
    {"_DEBUG_EngineTest", "Engine", &isA<_DEBUG_EngineTest>},
    {"_DEBUG_EngineTest2", "Engine", &isA<_DEBUG_EngineTest2>},
    {"Function", "Engine", nullptr},
    {"TimeIntFunction", "Function", &isA<TimeIntFunction>},
    {"Converter_SFInt_SFFloat", "Engine", &isA<Converter_SFInt_SFFloat>},
    {"Converter_SFFloat_SFInt", "Engine", &isA<Converter_SFFloat_SFInt>},
    {"Converter_SFTime_SFFloat", "Engine", &isA<Converter_SFTime_SFFloat>},
    {"Converter_SFFloat_SFTime", "Engine", &isA<Converter_SFFloat_SFTime>},
    {"Converter_SFInt_SFBool", "Engine", &isA<Converter_SFInt_SFBool>},
    {"Converter_SFBool_MFInt", "Engine", &isA<Converter_SFBool_MFInt>},
    {"Converter_SFBool_SFInt", "Engine", &isA<Converter_SFBool_SFInt>},
    {"Converter_SFBool_SFTrigger", "Engine", &isA<Converter_SFBool_SFTrigger>},
    {"Converter_SFTrigger_SFInt", "Engine", &isA<Converter_SFTrigger_SFInt>},
    {"Converter_SFTime_SFString", "Engine", &isA<Converter_SFTime_SFString>},
    {"Converter_SFFloat_SFString", "Engine", &isA<Converter_SFFloat_SFString>},
    {"Converter_SFInt_SFString", "Engine", &isA<Converter_SFInt_SFString>},
    {"Converter_SFQuat_SFString", "Engine", &isA<Converter_SFQuat_SFString>},
    {"DataSource", "Engine", nullptr},
    {"Interpolator_SFBool", "Engine", &isA<Interpolator_SFBool>},
    {"Interpolator_SFFloat", "Engine", &isA<Interpolator_SFFloat>},
    {"Interpolator_SFInt", "Engine", &isA<Interpolator_SFInt>},
    {"Interpolator_SFVec3", "Engine", &isA<Interpolator_SFVec3>},
    {"Interpolator_SFQuat", "Engine", &isA<Interpolator_SFQuat>},
    {"TimeEngine", "Engine", &isA<TimeEngine>},
    {"VectorNormEngine", "Engine", &isA<VectorNormEngine>},
    {"User", "Node", &isA<User>},
};

class DatabaseInitsType : public EngineTestWithParam<RegisteredCase>
{
};

TEST_P(DatabaseInitsType, CreatedByName)
{
    const RegisteredCase& row = GetParam();
    Type* type = Type::checkTypeOfClass(row.name);
    ASSERT_NE(type, nullptr) << "registered";
    EXPECT_STREQ(type->getName(), row.name);
    if (row.parent)
    {
        ASSERT_NE(type->getParentType(), nullptr);
        EXPECT_STREQ(type->getParentType()->getName(), row.parent);
    }
    else
    {
        EXPECT_EQ(type->getParentType(), nullptr);
    }

    LogCapture capture(WARNING);
    boost::intrusive_ptr<Object> made(type->createInstance());
    // An abstract type ends here, before the log is checked, so a message logged by the refused
    // creation does not fail the row.
    if (!row.isRightClass)
    {
        EXPECT_EQ(made, nullptr) << "abstract";
        return;
    }
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(row.isRightClass(made.get()));
    // Pins the exact type, since isRightClass would also accept an instance of a subclass.
    EXPECT_EQ(made->getType(), type);
    EXPECT_TRUE(capture.messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, DatabaseInitsType, testing::ValuesIn(kRegisteredRows), kivoCaseName);

struct InterfaceCase
{
    const char* name;
    // The getter itself is stored, not its result, because the table exists before SetUp() has
    // called inits(); the test calls it afterwards.
    InterfaceType* (*registered)();
};
KIVO_NAMED_CASE(InterfaceCase)

const InterfaceCase kInterfaceRows[] = {
    {"Interface", &Interface::getInterfaceType},
    {"NodeContainer", &NodeContainer::getInterfaceType},
    {"NamingContextObjectReference", &NamingContextObjectReference::getInterfaceType},
};

class DatabaseInitsInterface : public EngineTestWithParam<InterfaceCase>
{
};

TEST_P(DatabaseInitsInterface, Registered)
{
    const InterfaceCase& row = GetParam();
    InterfaceType* type = InterfaceType::checkInterfaceTypeOfInterface(row.name);
    ASSERT_NE(type, nullptr);
    // Lookup by name and the interface's own getter must lead to the same object, not just to two
    // with equal names.
    EXPECT_EQ(type, row.registered());
    EXPECT_STREQ(type->getName(), row.name);
}

INSTANTIATE_TEST_SUITE_P(Rows, DatabaseInitsInterface, testing::ValuesIn(kInterfaceRows), kivoCaseName);

class DatabaseInits : public EngineTest
{
};

TEST_F(DatabaseInits, SecondCallRegistersNothing)
{
    // Taken after SetUp() has already run inits(), so the call below is at least the second, and a
    // type registered twice under Engine would raise this count.
    std::size_t engineChildren = Engine::getClassType()->getChilds().size();
    Type* timeEngine = TimeEngine::getClassType();
    LogCapture capture;
    inits();
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(Engine::getClassType()->getChilds().size(), engineChildren);
    EXPECT_EQ(TimeEngine::getClassType(), timeEngine);
}

TEST_F(DatabaseInits, ClassInitAgainChangesNothing)
{
    std::size_t engineChildren = Engine::getClassType()->getChilds().size();
    Type* op = EngineOp::getClassType();
    LogCapture capture;
    // One class from each of four families: arithmetic engine, converter, interpolator and
    // function. Their init() functions are called directly here, without going through inits().
    EngineOp::init();
    Converter_SFBool_SFInt::init();
    Interpolator_SFVec3::init();
    TimeIntFunction::init();
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(EngineOp::getClassType(), op);
    EXPECT_EQ(Engine::getClassType()->getChilds().size(), engineChildren);
}

TEST_F(DatabaseInits, TablesAreFilled)
{
    // Registering a type does not by itself show that the factories can find it, so one converter
    // and one interpolator are requested by field type. The converter's source type comes first,
    // then its target: SFBool to SFInt gives Converter_SFBool_SFInt.
    boost::intrusive_ptr<Engine> converter(ConverterFactory::create(SFBool::getClassType(), SFInt::getClassType()));
    ASSERT_TRUE(converter);
    EXPECT_EQ(converter->getType(), Converter_SFBool_SFInt::getClassType());
    boost::intrusive_ptr<Interpolator> interpolator(Interpolator::createInstance(SFVec3::getClassType()));
    ASSERT_TRUE(interpolator);
    EXPECT_EQ(interpolator->getType(), Interpolator_SFVec3::getClassType());
}

TEST_F(DatabaseInits, NamesAreCaseInsensitive)
{
    // Both spellings differ in case from the registered "TimeEngine" and "group", yet must yield
    // the same type objects.
    EXPECT_EQ(Type::checkTypeOfClass("timeengine"), TimeEngine::getClassType());
    EXPECT_EQ(Type::checkTypeOfClass("GROUP"), Group::getClassType());
}

} // namespace
