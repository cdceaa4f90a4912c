/*
 * Checks how interface types are registered by name and how objects answer queries for them. Knob
 * keeps its type in a static pointer that interfaceInit fills once, and Radio hands out its Knob
 * part when asked for that type. Registered names outlive a single test, so a test that needs one
 * calls the init method first.
 */
#include <kivo/database/core/Interface>
#include <kivo/database/core/Object>

#include "LogCapture.h"

#include <gtest/gtest.h>

using namespace kivo::database;
using kivo::test::LogCapture;

namespace
{

class Knob : public Interface
{
public:
    static InterfaceType* getInterfaceType() { return _interfaceType; }
    static void interfaceInit()
    {
        if (!_interfaceType)
            _interfaceType = new InterfaceType("interfaceTestKnob");
    }
    static InterfaceType* _interfaceType;
};
InterfaceType* Knob::_interfaceType = nullptr;

class Radio : public Object, public Knob
{
public:
    Interface* queryInterface(InterfaceType* t) override
    {
        // The null test is needed because getInterfaceType() is itself null until interfaceInit
        // has run, and a null argument would then match.
        if (t && t == Knob::getInterfaceType())
            return static_cast<Knob*>(this);
        return nullptr;
    }
};

class PlainObject : public Object
{
public:
};

TEST(Interface, InitIsIdempotentAndNamesAreCaseSensitive)
{
    Interface::interfaceInit();
    InterfaceType* first = Interface::getInterfaceType();
    Interface::interfaceInit();
    EXPECT_EQ(Interface::getInterfaceType(), first);
    EXPECT_EQ(InterfaceType::checkInterfaceTypeOfInterface("Interface"), first);
    EXPECT_EQ(InterfaceType::checkInterfaceTypeOfInterface("interface"), nullptr);
    EXPECT_STREQ(first->getName(), "Interface");
}

TEST(Interface, DuplicateIdentifierIsFatal)
{
    Knob::interfaceInit();
    LogCapture capture;
    // Knob already holds this name, so the constructor logs and throws a C string; the lookup
    // below must still find Knob's type.
    EXPECT_THROW(new InterfaceType("interfaceTestKnob"), const char*);
    EXPECT_TRUE(capture.contains("File src/database/InterfaceType (line "));
    EXPECT_TRUE(capture.contains(") kivo::database::InterfaceType::InterfaceType : A type with the name: "
                                 "interfaceTestKnob has already been declared, aborting ]"));
    EXPECT_EQ(InterfaceType::checkInterfaceTypeOfInterface("interfaceTestKnob"), Knob::getInterfaceType());
}

TEST(Interface, UnknownIdentifierLogsOncePerCall)
{
    LogCapture capture;
    EXPECT_EQ(InterfaceType::getInterfaceTypeOfInterface("Sensorish"), nullptr);
    EXPECT_EQ(InterfaceType::getInterfaceTypeOfInterface("Sensorish"), nullptr);
    // A failed lookup is not remembered: two calls give two entries, and neither throws.
    std::vector<std::string> expected(
        2,
        "ERROR: kivo::database::InterfaceType::registerInterface : Dynamic class initialization error for: Sensorish");
    EXPECT_EQ(capture.messages(), expected);
}

TEST(Interface, QueryAnswersOnlyCarriedInterfaces)
{
    Knob::interfaceInit();
    // Registered so that the Interface query below passes a real type, not null: Radio derives
    // from Interface through Knob, yet matches Knob's type alone.
    Interface::interfaceInit();
    Radio radio;
    PlainObject plain;
    Interface* answer = radio.queryInterface(Knob::getInterfaceType());
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(dynamic_cast<Knob*>(answer), static_cast<Knob*>(&radio));
    EXPECT_EQ(radio.queryInterface(Interface::getInterfaceType()), nullptr);
    EXPECT_EQ(radio.queryInterface(nullptr), nullptr);
    EXPECT_EQ(plain.queryInterface(Knob::getInterfaceType()), nullptr);
}

} // namespace
