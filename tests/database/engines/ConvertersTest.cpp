/*
 * Checks the field converters through tables of rows, then the factory that picks a converter
 * class for a pair of field types. A conversion row carries one function that sets "in" and one
 * that reads "out" as text, so fields of unlike types share one table and one test body. The order
 * is create, set, read, because the read is what computes "out". Later tests cover registration,
 * list, quaternion and trigger outputs, a route through a converter, and the trigger-to-int
 * toggle, which keeps its state in its own output.
 */
#include "EngineTestSupport.h"
#include "NamedCase.h"

#include <kivo/database/engines/Converters>
#include <kivo/database/nodes/Group>

#include <charconv>
#include <climits>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using kivo::basic::Quat;
using kivo::basic::Vec3;

namespace
{

// A plain C++ cast of infinity or NaN to int is undefined, so the rows using these two pin down
// the results the converter has to define for itself: the int limits for the infinities and 0 for
// NaN.
const float kFloatInf = std::numeric_limits<float>::infinity();
const float kFloatNaN = std::numeric_limits<float>::quiet_NaN();

// Values shown as text, so that one table holds every converter.
std::string show(int value)
{
    return std::to_string(value);
}
// Needed beside the int overload: without it a bool would be promoted to int and show as "1" or
// "0".
std::string show(bool value)
{
    return value ? "true" : "false";
}
template <typename Real> std::string showReal(Real value)
{
    // The shortest form of a double fits easily in 64 characters. to_chars writes no terminating
    // zero, so the string must be cut at written.ptr.
    char text[64];
    auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}
std::string show(float value)
{
    return showReal(value);
}
std::string show(double value)
{
    return showReal(value);
}
// The quotes keep a text result apart from a number in the table: the text "100" needs escaped
// quotes in its row, the number does not. They also make an empty text visible.
std::string show(const std::string& value)
{
    return "\"" + value + "\"";
}

// F is named by the row and V is deduced from the argument. The value is copied into the function,
// because the row is built long before a test calls it, and the field is looked up only then, on
// the engine that test has made.
template <class F, typename V> std::function<void(Engine&)> setIn(V value)
{
    return [value](Engine& engine) { fieldOf<F>(&engine, "in")->setValue(value); };
}

// For rows that test the value "in" has from construction: a fresh bool converts to -1, so it
// starts as true, and a fresh int gives the text "0".
std::function<void(Engine&)> leaveIn()
{
    return [](Engine&) {};
}

// getValue() brings a dirty "out" up to date before it answers, so this call runs the conversion.
// The value type of F then selects the show() overload.
template <class F> std::function<std::string(Engine&)> outText()
{
    return [](Engine& engine) { return show(fieldOf<F>(&engine, "out")->getValue()); };
}

// Lists need a reader of their own, since the text is built from size() and the elements instead
// of one getValue().
std::function<std::string(Engine&)> listText()
{
    return [](Engine& engine)
    {
        MFInt* out = fieldOf<MFInt>(&engine, "out");
        // size() answers the stored list; the dirty list is computed first.
        out->connected().update();
        // The comma goes before each element except the first, so one element gives "[-1]" and an
        // empty list "[]".
        std::string text = "[";
        for (unsigned int i = 0; i < out->size(); ++i)
            text += (i ? "," : "") + std::to_string((*out)[i]);
        return text + "]";
    };
}

// One conversion: the converter class by name, how to fill its input and how to read its output.
// Conversion to int drops the fraction toward zero (-2.7 gives -2) and clamps beyond the int range
// (3e9 gives 2147483647). Conversion to text keeps six significant digits, so 123456789 becomes
// "1.23457e+08".
struct ConversionCase
{
    const char* name;
    const char* typeName;
    std::function<void(Engine&)> set;
    std::function<std::string(Engine&)> read;
    // Must match the output of show() character for character, including the quotes around a text
    // and the brackets around a list.
    const char* expected;
};
KIVO_NAMED_CASE(ConversionCase)

const ConversionCase kConversionRows[] = {
    {"IntToFloat", "Converter_SFInt_SFFloat", setIn<SFInt>(7), outText<SFFloat>(), "7"},
    {"IntToNearestFloat", "Converter_SFInt_SFFloat", setIn<SFInt>(16777217), outText<SFFloat>(), "16777216"},
    {"FloatToIntTruncates", "Converter_SFFloat_SFInt", setIn<SFFloat>(2.7f), outText<SFInt>(), "2"},
    {"FloatToIntTowardZero", "Converter_SFFloat_SFInt", setIn<SFFloat>(-2.7f), outText<SFInt>(), "-2"},
    {"FloatToIntBelowOne", "Converter_SFFloat_SFInt", setIn<SFFloat>(0.999f), outText<SFInt>(), "0"},
    {"FloatToIntLargestBelowRange", "Converter_SFFloat_SFInt", setIn<SFFloat>(2147483520.0f), outText<SFInt>(),
     "2147483520"},
    {"FloatToIntLowestInRange", "Converter_SFFloat_SFInt", setIn<SFFloat>(-2147483648.0f), outText<SFInt>(),
     "-2147483648"},
    {"FloatToIntAboveRangeClamps", "Converter_SFFloat_SFInt", setIn<SFFloat>(3e9f), outText<SFInt>(), "2147483647"},
    {"FloatToIntBelowRangeClamps", "Converter_SFFloat_SFInt", setIn<SFFloat>(-3e9f), outText<SFInt>(), "-2147483648"},
    {"FloatToIntInfinityClamps", "Converter_SFFloat_SFInt", setIn<SFFloat>(kFloatInf), outText<SFInt>(), "2147483647"},
    {"FloatToIntMinusInfinityClamps", "Converter_SFFloat_SFInt", setIn<SFFloat>(-kFloatInf), outText<SFInt>(),
     "-2147483648"},
    {"FloatToIntNaNIsZero", "Converter_SFFloat_SFInt", setIn<SFFloat>(kFloatNaN), outText<SFInt>(), "0"},
    {"TimeToNearestFloat", "Converter_SFTime_SFFloat", setIn<SFTime>(0.1), outText<SFFloat>(), "0.1"},
    {"TimeBeyondFloatRange", "Converter_SFTime_SFFloat", setIn<SFTime>(1e300), outText<SFFloat>(), "inf"},
    {"FloatToTimeExact", "Converter_SFFloat_SFTime", setIn<SFFloat>(0.1f), outText<SFTime>(), "0.10000000149011612"},
    {"IntZeroToFalse", "Converter_SFInt_SFBool", setIn<SFInt>(0), outText<SFBool>(), "false"},
    {"IntNonZeroToTrue", "Converter_SFInt_SFBool", setIn<SFInt>(-5), outText<SFBool>(), "true"},
    {"TrueToOn", "Converter_SFBool_SFInt", setIn<SFBool>(true), outText<SFInt>(), "-1"},
    {"FalseToOff", "Converter_SFBool_SFInt", setIn<SFBool>(false), outText<SFInt>(), "-2"},
    {"FreshBoolToIntIsOn", "Converter_SFBool_SFInt", leaveIn(), outText<SFInt>(), "-1"},
    {"TrueToOnList", "Converter_SFBool_MFInt", setIn<SFBool>(true), listText(), "[-1]"},
    {"FalseToOffList", "Converter_SFBool_MFInt", setIn<SFBool>(false), listText(), "[-2]"},
    {"TimeText", "Converter_SFTime_SFString", setIn<SFTime>(3.14159265), outText<SFString>(), "\"3.14159\""},
    {"TimeTextWhole", "Converter_SFTime_SFString", setIn<SFTime>(100.0), outText<SFString>(), "\"100\""},
    {"TimeTextLarge", "Converter_SFTime_SFString", setIn<SFTime>(1e20), outText<SFString>(), "\"1e+20\""},
    {"TimeTextSevenDigits", "Converter_SFTime_SFString", setIn<SFTime>(123456789.0), outText<SFString>(),
     "\"1.23457e+08\""},
    {"TimeTextSmall", "Converter_SFTime_SFString", setIn<SFTime>(0.0001), outText<SFString>(), "\"0.0001\""},
    {"TimeTextTiny", "Converter_SFTime_SFString", setIn<SFTime>(0.00001), outText<SFString>(), "\"1e-05\""},
    {"FloatTextPi", "Converter_SFFloat_SFString", setIn<SFFloat>(3.14159265f), outText<SFString>(), "\"3.14159\""},
    {"FloatTextWhole", "Converter_SFFloat_SFString", setIn<SFFloat>(100.0f), outText<SFString>(), "\"100\""},
    {"FloatTextHalf", "Converter_SFFloat_SFString", setIn<SFFloat>(0.5f), outText<SFString>(), "\"0.5\""},
    {"FloatTextNegative", "Converter_SFFloat_SFString", setIn<SFFloat>(-0.25f), outText<SFString>(), "\"-0.25\""},
    {"IntTextNegative", "Converter_SFInt_SFString", setIn<SFInt>(-42), outText<SFString>(), "\"-42\""},
    {"IntTextZero", "Converter_SFInt_SFString", leaveIn(), outText<SFString>(), "\"0\""},
    {"IntTextLowest", "Converter_SFInt_SFString", setIn<SFInt>(INT_MIN), outText<SFString>(), "\"-2147483648\""},
};

class ConverterConversion : public EngineTestWithParam<ConversionCase>
{
};

TEST_P(ConverterConversion, Result)
{
    const ConversionCase& row = GetParam();
    boost::intrusive_ptr<Engine> converter = kivo::test::createByName<Engine>(row.typeName);
    ASSERT_TRUE(converter);
    // Has to come before the read: the expected text describes the value computed from this input.
    row.set(*converter);
    EXPECT_EQ(row.read(*converter), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ConverterConversion, testing::ValuesIn(kConversionRows), kivoCaseName);

// ---------------------------------------------------------- names, table

struct NameCase
{
    // Used twice: as the class name to create from, and as the type name expected both from that
    // engine and from the one the factory makes.
    const char* name;
    // What getName() answers on a converter that nobody has named. It is not the same for all
    // classes: some start with a placeholder text, others with an empty name.
    const char* nodeName;
    // Together with the output class below, this is both the expected field type and the key for
    // the factory lookup.
    const char* in;
    const char* out;
};
KIVO_NAMED_CASE(NameCase)

const NameCase kNameRows[] = {
    {"Converter_SFInt_SFFloat", "-Unnamed ConverterSField-", "SFInt", "SFFloat"},
    {"Converter_SFFloat_SFInt", "-Unnamed ConverterSField-", "SFFloat", "SFInt"},
    {"Converter_SFTime_SFFloat", "-Unnamed ConverterSField-", "SFTime", "SFFloat"},
    {"Converter_SFFloat_SFTime", "-Unnamed ConverterSField-", "SFFloat", "SFTime"},
    {"Converter_SFInt_SFBool", "", "SFInt", "SFBool"},
    {"Converter_SFBool_SFInt", "-Unnamed ConverterSField-", "SFBool", "SFInt"},
    {"Converter_SFBool_MFInt", "", "SFBool", "MFInt"},
    {"Converter_SFBool_SFTrigger", "", "SFBool", "SFTrigger"},
    {"Converter_SFTrigger_SFInt", "", "SFTrigger", "SFInt"},
    {"Converter_SFTime_SFString", "", "SFTime", "SFString"},
    {"Converter_SFFloat_SFString", "", "SFFloat", "SFString"},
    {"Converter_SFInt_SFString", "", "SFInt", "SFString"},
    {"Converter_SFQuat_SFString", "", "SFQuat", "SFString"},
};

class ConverterClassRow : public EngineTestWithParam<NameCase>
{
};

// Goes round in both directions: from the class name to its field types, then from those field
// types through the factory back to the same class. A converter registered for the wrong pair
// fails the second half.
TEST_P(ConverterClassRow, NameFieldsAndFactoryPair)
{
    const NameCase& row = GetParam();
    boost::intrusive_ptr<Engine> converter = kivo::test::createByName<Engine>(row.name);
    ASSERT_TRUE(converter);
    EXPECT_EQ(converter->getName(), row.nodeName);
    EXPECT_STREQ(converter->getType()->getName(), row.name);
    EXPECT_EQ(converter->getType()->getParentType(), Engine::getClassType());
    ASSERT_TRUE(converter->getField(INPUT, "in"));
    ASSERT_TRUE(converter->getField(OUTPUT, "out"));
    EXPECT_STREQ(converter->getField(INPUT, "in")->getType()->getName(), row.in);
    EXPECT_STREQ(converter->getField(OUTPUT, "out")->getType()->getName(), row.out);

    boost::intrusive_ptr<Engine> made(
        ConverterFactory::create(Type::checkTypeOfClass(row.in), Type::checkTypeOfClass(row.out)));
    ASSERT_TRUE(made);
    EXPECT_STREQ(made->getType()->getName(), row.name);
    // The first converter is still held here, so a differing address really means a second object
    // and not reused memory.
    boost::intrusive_ptr<Engine> again(
        ConverterFactory::create(Type::checkTypeOfClass(row.in), Type::checkTypeOfClass(row.out)));
    EXPECT_NE(made, again) << "each call makes a new converter";
}

INSTANTIATE_TEST_SUITE_P(Rows, ConverterClassRow, testing::ValuesIn(kNameRows), kivoCaseName);

// Pairs of existing field classes with no converter between them. A missing pair is not implied by
// its reverse: SFQuat converts to SFString, but SFString does not convert to SFQuat.
struct MissingPairCase
{
    const char* name;
    const char* in;
    const char* out;
};
KIVO_NAMED_CASE(MissingPairCase)

const MissingPairCase kMissingPairRows[] = {
    {"SameClass", "SFFloat", "SFFloat"}, {"FromText", "SFString", "SFInt"}, {"Reversed", "SFString", "SFQuat"},
    {"IntToTime", "SFInt", "SFTime"},    {"ListToBool", "MFInt", "SFBool"},
};

class ConverterMissingPair : public EngineTestWithParam<MissingPairCase>
{
};

// An unknown pair is answered with null, so callers have to test the result before using it.
TEST_P(ConverterMissingPair, CreatesNothing)
{
    const MissingPairCase& row = GetParam();
    EXPECT_EQ(ConverterFactory::create(Type::checkTypeOfClass(row.in), Type::checkTypeOfClass(row.out)), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rows, ConverterMissingPair, testing::ValuesIn(kMissingPairRows), kivoCaseName);

class Converter : public EngineTest
{
};

// Holds only because the pair was already registered when the test starts; otherwise the wrong
// class entered below would be the first.
TEST_F(Converter, FirstRegistrationOfAPairWins)
{
    // The class is deliberately the one for the opposite direction, so an overwritten entry would
    // show in the type of the converter made.
    ConverterFactory::addConverterType(SFInt::getClassType(), SFFloat::getClassType(),
                                       Converter_SFFloat_SFInt::getClassType());
    // Initialising the class once more must also leave the entry usable.
    Converter_SFInt_SFFloat::init();
    boost::intrusive_ptr<Engine> made(ConverterFactory::create(SFInt::getClassType(), SFFloat::getClassType()));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->getType(), Converter_SFInt_SFFloat::getClassType());
}

// A type entered for a pair that makes no engine gives no converter, each
// time it is asked, also after converters of other classes were made.
TEST_F(Converter, TypeMakingNoEngineGivesNothingEveryTime)
{
    boost::intrusive_ptr<Engine> before(ConverterFactory::create(SFInt::getClassType(), SFFloat::getClassType()));
    ASSERT_TRUE(before);
    // Group is a node but no engine, so an instance of it cannot serve as a converter. The pair
    // from SFVec3 to SFTime appears in neither table above, so this entry does not disturb their
    // rows.
    ConverterFactory::addConverterType(SFVec3::getClassType(), SFTime::getClassType(), Group::getClassType());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ConverterFactory::create(SFVec3::getClassType(), SFTime::getClassType()), nullptr);
    // The failed requests must leave the factory working for an ordinary pair, with the same class
    // as before.
    boost::intrusive_ptr<Engine> after(ConverterFactory::create(SFInt::getClassType(), SFFloat::getClassType()));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->getType(), before->getType());
    EXPECT_TRUE(after->getField(INPUT, "in"));
}

// The list goes from empty to [-1] on the first computing read, to [-1, 7, 8] by the pushes, and
// to [-2] once the input is false: a computation replaces the whole content and does not append.
TEST_F(Converter, BoolToListReplacesWhatTheListHeld)
{
    boost::intrusive_ptr<Converter_SFBool_MFInt> converter(new Converter_SFBool_MFInt);
    MFInt* out = fieldOf<MFInt>(converter.get(), "out");
    ASSERT_EQ(out->size(), 0u) << "nothing before the first read";
    EXPECT_EQ(out->contains(-1), true);
    out->push(7, false);
    out->push(8, false);
    fieldOf<SFBool>(converter.get(), "in")->setValue(false);
    // The element is read before the size because this access computes the dirty list; size() on
    // its own would still report the three old entries.
    EXPECT_EQ((*out)[0], -2);
    EXPECT_EQ(out->size(), 1u);
}

// The expected text comes from the input field's own write(), so a change of number format there
// needs no change here.
TEST_F(Converter, QuatTextIsTheFieldsOwnTextForm)
{
    boost::intrusive_ptr<Converter_SFQuat_SFString> converter(new Converter_SFQuat_SFString);
    SFQuat* in = fieldOf<SFQuat>(converter.get(), "in");
    in->setValue(Quat(0.5f, Vec3(0.0f, 1.0f, 0.0f)));
    std::ostringstream expected;
    in->write(expected);
    EXPECT_EQ(fieldOf<SFString>(converter.get(), "out")->getValue(), expected.str());
    // Guards the comparison above, which two empty texts would also pass.
    EXPECT_FALSE(expected.str().empty());
}

// The loader's road: a route from a field of one class through the
// converter into a field of another.
TEST_F(Converter, RouteThroughAConverter)
{
    boost::intrusive_ptr<SFFloat> source(new SFFloat(OUTPUT, "speed", nullptr, 0.0f));
    boost::intrusive_ptr<SFInt> destination(new SFInt(INPUT, "count", nullptr));
    boost::intrusive_ptr<Engine> converter(ConverterFactory::create(SFFloat::getClassType(), SFInt::getClassType()));
    ASSERT_TRUE(converter);
    converter->getField(INPUT, "in")->connectSameType(source.get(), true);
    destination->connectSameType(converter->getField(OUTPUT, "out").get(), true);
    // Attached after both connections, so that only changes sent by the source are counted.
    ChangeCounter heard(destination.get());
    source->setValue(41.9f);
    EXPECT_EQ(destination->getValue(), 41);
    // Only a lower bound: the test demands that the change is heard, not how often.
    EXPECT_GE(heard.count, 1);
    source->setValue(-7.5f);
    EXPECT_EQ(destination->getValue(), -7);
}

// The trigger fires on a change in either direction, not only on true. A fresh input is already
// true, so the first set is no change; false and then true give two firings, and the routed
// trigger receives both.
TEST_F(Converter, BoolToTriggerFiresOnEveryChange)
{
    boost::intrusive_ptr<Converter_SFBool_SFTrigger> converter(new Converter_SFBool_SFTrigger);
    SFBool* in = fieldOf<SFBool>(converter.get(), "in");
    SFTrigger* out = fieldOf<SFTrigger>(converter.get(), "out");
    boost::intrusive_ptr<SFTrigger> routed(new SFTrigger(INPUT, "fire", nullptr));
    routed->connectSameType(out, false);
    ChangeCounter fired(out);
    ChangeCounter firedDownstream(routed.get());
    in->setValue(true);
    EXPECT_EQ(fired.count, 0) << "the value it has already is no change";
    in->setValue(false);
    EXPECT_EQ(fired.count, 1);
    in->setValue(true);
    EXPECT_EQ(fired.count, 2);
    EXPECT_EQ(firedDownstream.count, 2);
    EXPECT_FALSE(converter->updateField(&out->connected())) << "a trigger has nothing to compute";
}

// ----------------------------------------------------------------- toggle

struct ToggleCase
{
    const char* name;
    const char* steps; // f: fire "in"; r<n>: read "out", expect n; s<n>: set "out" to n
};
KIVO_NAMED_CASE(ToggleCase)

const ToggleCase kToggleRows[] = {
    {"FreshReadsZero", "r0"},
    {"ThreeFirings", "f r-1 f r-2 f r-1"},
    {"FiringsBetweenReadsCountOnce", "f f f r-1 f f r-2"},
    {"OtherValueStopsToggling", "f r-1 s5 f r5 f r5"},
    {"OffValueResumes", "s5 f r5 s-2 f r-1"},
    {"ZeroStartsAgain", "f r-1 s0 f r-1 f r-2"},
};

class ConverterToggle : public EngineTestWithParam<ToggleCase>
{
};

// Uses one converter for the whole script, since each result depends on the value left by the
// steps before it.
TEST_P(ConverterToggle, Sequence)
{
    boost::intrusive_ptr<Converter_SFTrigger_SFInt> converter(new Converter_SFTrigger_SFInt);
    boost::intrusive_ptr<SFTrigger> in = converter->getIn();
    boost::intrusive_ptr<SFInt> out = converter->getOut();
    std::istringstream steps(GetParam().steps);
    std::string step;
    int index = 0;
    while (steps >> step)
    {
        if (step == "f")
            in->trigger();
        else if (step[0] == 's')
            out->setValue(std::stoi(step.substr(1)));
        else
            EXPECT_EQ(out->getValue(), std::stoi(step.substr(1))) << "step " << index;
        // Counts every step from 0, firings and sets included, so in "f r-1 f r-2" a failure of
        // the last read is reported as step 3.
        ++index;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ConverterToggle, testing::ValuesIn(kToggleRows), kivoCaseName);

} // namespace
