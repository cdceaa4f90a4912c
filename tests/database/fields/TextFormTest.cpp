// The text forms of the 21 value field classes: what each reader stores,
// logs and leaves in the stream, what each writer writes, which texts read
// back, how a routed field refuses text, and that neither the global nor
// the stream's locale changes a number.
#include <kivo/database/core/Callback>
#include <kivo/database/Inits>
#include <kivo/database/fields/FieldClassList>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>

#include "LogCapture.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>

#include <charconv>
#include <climits>
#include <clocale>
#include <locale>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

using namespace kivo::database;
using kivo::basic::Matrix;
using kivo::basic::Quat;
using kivo::basic::Vec2;
using kivo::basic::Vec3;
using kivo::test::LogCapture;
using Messages = std::vector<std::string>;

namespace
{

// Runs once for each test suite rather than once for the process: every fixture here derives from
// TextForm, whose SetUpTestSuite() calls this, so inits() has to bear being called again.
void initValueFieldClasses()
{
    kivo::database::inits();
}

// ------------------------------------------------ a neutral view of values
//
// Stored values are shown with to_chars, independently of the writers under
// test and of every locale: numbers with 6 significant digits, vectors and
// quaternions in parentheses, matrices in brackets, texts in quotes, lists
// as [a; b].

std::string showText(double value)
{
    // With 6 significant digits in general form the longest results look like "-1.23457e-308", 13
    // characters, so 64 cannot run out and the error code in the result goes unread.
    char buffer[64];
    std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    // to_chars writes no terminating null, so the string is built from the range up to r.ptr and
    // not from the buffer alone.
    return std::string(buffer, r.ptr);
}
std::string showText(float value)
{
    // Widening a float to double is exact, so the 6 digits shown are those of the float itself:
    // 0.1f still shows as "0.1".
    return showText(static_cast<double>(value));
}
std::string showText(int value)
{
    return std::to_string(value);
}
std::string showText(unsigned int value)
{
    return std::to_string(value);
}
std::string showText(bool value)
{
    // Without this overload a bool would be promoted to int and show as 1 or 0, and the expected
    // "true" and "false" in the rows would not match.
    return value ? "true" : "false";
}
std::string showText(const std::string& value)
{
    // The quotes keep an empty text and blanks at either end visible: an empty SFString shows as
    // "" in quotes, while a trigger shows as nothing at all. Quotes inside the text are not
    // escaped.
    return "\"" + value + "\"";
}
std::string showFloats(const float* values, int count, const char* open, const char* close)
{
    // Joins the numbers in storage order with "," and no blank between them, so 1, 2.5 and -3 with
    // parentheses give "(1,2.5,-3)". A count of zero would give just the two brackets.
    std::string out = open;
    for (int i = 0; i < count; ++i)
        out += (i ? "," : "") + showText(values[i]);
    return out + close;
}
std::string showText(const Vec2& v)
{
    return showFloats(v._v, 2, "(", ")");
}
std::string showText(const Vec3& v)
{
    return showFloats(v._v, 3, "(", ")");
}
std::string showText(const Quat& q)
{
    // Shows the four stored components, not the axis and angle that SFQuat reads and writes. The
    // text "0 0 1 1.5" is therefore expected as (0,0,0.681639,0.731689), which are sin(0.75) on
    // the z axis and cos(0.75).
    return showFloats(q._v, 4, "(", ")");
}
std::string showText(const Matrix& m)
{
    // Takes the 16 floats in the order ptr() holds them, with no sign of rows. A translation by 1,
    // 2, 3 shows up in elements 12 to 14: "[1,0,0,0,0,1,0,0,0,0,1,0,1,2,3,1]".
    return showFloats(m.ptr(), 16, "[", "]");
}

template <class F> std::string showSingle(Field& field)
{
    // The cast is unchecked: F must be the class the field was made as. shown() meets this by
    // looking up the maker and the viewer under one name. The showText() overload follows from the
    // type of the stored value.
    return showText(static_cast<F&>(field).storedValue());
}
template <class F> std::string showList(Field& field)
{
    // Elements are parted by "; " and not by ",", because vectors and matrices already use the
    // comma inside: two Vec2 show as "[(1,2); (3,4)]". An empty list shows as "[]", and listOf()
    // builds the same form for long expectations.
    std::string out = "[";
    const auto& values = static_cast<F&>(field).storedValues();
    for (std::size_t i = 0; i < values.size(); ++i)
        out += (i ? "; " : "") + showText(values[i]);
    return out + "]";
}
std::string showNothing(Field&)
{
    // A trigger has no value to compare, so its rows carry an empty stored text and are judged by
    // events, messages and what is left in the stream.
    return "";
}

struct Kind
{
    // Gives back a raw pointer fresh from new, which make() puts into an intrusive_ptr at once. A
    // null pointer here marks a class that kindOf() leaves out of its table.
    Field* (*make)();
    // Casts to the class that make created, so the two pointers of one Kind must not be mixed with
    // those of another.
    std::string (*show)(Field&);
    // True for classes derived from MField. readRow() uses it to decide whether appended-value
    // events are due besides the plain ones.
    bool multi;
};

template <class F> Field* makeField()
{
    // The object starts without an owner; the caller has to wrap it in an intrusive_ptr or it
    // leaks.
    return new F;
}

/// How a test makes and shows a field class; nothing for the reference
/// fields, whose text names the nodes of a scene.
template <class F> Kind kindFor()
{
    // The order of the branches counts: a reference class that is also an MField must be caught
    // here first, and SFTrigger must be caught before the last branch. As these are constexpr
    // branches of a template, those not taken are not instantiated, so no viewer is compiled for a
    // class it does not suit.
    if constexpr (std::is_base_of<NamingContextObjectReference, F>::value)
        return {nullptr, nullptr, false};
    else if constexpr (std::is_same<F, SFTrigger>::value)
        return {&makeField<F>, &showNothing, false};
    else if constexpr (std::is_base_of<MField, F>::value)
        return {&makeField<F>, &showList<F>, true};
    else
        return {&makeField<F>, &showSingle<F>, false};
}

// Looks up a class by the name used in the test rows. The reference is into a table that lives
// until the program ends. A misspelled name makes at() throw std::out_of_range, which fails the
// test instead of calling through a null pointer.
const Kind& kindOf(const std::string& name)
{
    // Built once, at the first call, by a lambda that is run on the spot; later calls find the
    // finished, constant table.
    static const std::map<std::string, Kind> kinds = []
    {
        std::map<std::string, Kind> all;
// The class name itself becomes the key, so SFVec3 is found under "SFVec3". The second macro
// argument is taken because the list passes it, but it is not used. Classes for which kindFor()
// gives a null maker are skipped.
#define KIVO_KIND_OF(Class, Base)                                                                                      \
    if (Kind kind = kindFor<Class>(); kind.make)                                                                       \
        all.emplace(#Class, kind);
        // Expands the macro above for the entries of the field class list, so a class added to
        // that list enters the table without a change here, provided one of the kindFor() branches
        // compiles for it.
        KIVO_FOR_EACH_FIELD_CLASS(KIVO_KIND_OF)
#undef KIVO_KIND_OF
        return all;
    }();
    return kinds.at(name);
}

// The way these tests create their fields. The returned pointer holds a reference, so the field
// lives while this or another counted pointer to it does.
boost::intrusive_ptr<Field> make(const std::string& kind)
{
    return boost::intrusive_ptr<Field>(kindOf(kind).make());
}

// The name must be the one the field was made with, since the viewer behind it casts without a
// check.
std::string shown(const std::string& kind, Field& field)
{
    return kindOf(kind).show(field);
}

/// The log lines without the source position that FATAL, CRITICAL and
/// DEBUG lines carry, so that rows do not depend on header line numbers.
Messages messagesOf(const LogCapture& capture)
{
    static const std::regex position("File [^ ]+ \\(line [0-9]+\\) ");
    Messages out;
    // Order and number of the lines are kept, so a row checks how often and in which sequence
    // something was logged, not merely that it was.
    for (const std::string& line : capture.messages())
        out.push_back(std::regex_replace(line, position, ""));
    return out;
}

std::string wrongType(const char* kind)
{
    // The whole line must match, the method name included. readText() is held to the same rows as
    // read(), so its messages have to say "::read" as well.
    return std::string("ERROR: kivo::database::") + kind + "::read : Wrong type in the value of the field";
}

Messages repeat(const std::string& message, int times)
{
    // The constructor that takes a count and a value: zero times gives an empty list, which equals
    // the expectation that nothing was logged.
    return Messages(static_cast<std::size_t>(times), message);
}

/// Counts what one listener hears: plain events and appended-value events.
struct Heard
{
    // Counts the events that are not an MFieldCallbackEvent. For list fields the rows expect one
    // of these per appended element too, next to the push event.
    int plain = 0;
    int pushes = 0;
};

void hear(Listener*, CallbackEvent* event, void* data)
{
    // The listener hands back the pointer given to registerCbInput(), so it must have been
    // registered with a Heard, and that Heard must still exist when an event arrives.
    Heard* heard = static_cast<Heard*>(data);
    // The type of the event tells the two apart: the cast of an event of another class gives null
    // and falls through to the plain count.
    if (dynamic_cast<MFieldCallbackEvent*>(event))
        ++heard->pushes;
    else
        ++heard->plain;
}

std::string restOf(std::istream& stream)
{
    // A read that reached the end or failed leaves state bits set, and getline would then extract
    // nothing. They are cleared first so that whatever is left can be seen.
    stream.clear();
    std::string rest;
    // Stopping at a null character instead of a line break takes everything up to the end, line
    // breaks included: after SFVec3 reads "1\n2\n3\n4" the rest is "\n4". The inputs must
    // therefore hold no null character.
    std::getline(stream, rest, '\0');
    return rest;
}

// ----------------------------------------------------------- presets

void sfFloat7(Field& f)
{
    // Like all presets, this casts without a check and may be named only in a row of the same
    // kind. The value 7 appears in none of the refused texts, so a stored 7 shows that the old
    // value was kept.
    static_cast<SFFloat&>(f).setValue(7.0f);
}
void sfInt7(Field& f)
{
    static_cast<SFInt&>(f).setValue(7);
}
void sfBoolFalse(Field& f)
{
    // A new SFBool holds true, as the write row without a preset shows by expecting "1". Rows that
    // end in true need this preset, or the read would change nothing and announce nothing.
    static_cast<SFBool&>(f).setValue(false);
}
void sfBoolTrue(Field& f)
{
    // States the starting value outright for rows that end in false, so that the change from true
    // to false, and its one event, does not hang on what a new field holds.
    static_cast<SFBool&>(f).setValue(true);
}
void sfStringX(Field& f)
{
    static_cast<SFString&>(f).setValue("x");
}
void sfStringAB(Field& f)
{
    static_cast<SFString&>(f).setValue("a b");
}
void sfVec2(Field& f)
{
    static_cast<SFVec2&>(f).setValue(Vec2(1.0f, 2.0f));
}
void sfVec3(Field& f)
{
    static_cast<SFVec3&>(f).setValue(Vec3(1.0f, 2.5f, -3.0f));
}
void sfQuatQuarterTurn(Field& f)
{
    // The constructor takes the angle first and then the axis. The stored components become
    // (0,0,0.707107,0.707107), while SFQuat writes the turn back as axis and angle: "0 0 1
    // 1.5708".
    static_cast<SFQuat&>(f).setValue(Quat(1.5707964f, Vec3(0.0f, 0.0f, 1.0f)));
}
void sfMatrixTranslate(Field& f)
{
    Matrix m;
    // Gives a matrix that differs from the identity of a new field, so the row with fifteen
    // numbers can tell a kept value from one that was reset.
    m.makeTranslate(1.0f, 2.0f, 3.0f);
    static_cast<SFMatrix&>(f).setValue(m);
}
void sfMatrixElement1(Field& f)
{
    Matrix m;
    // The rest stays identity. A single value off the diagonal makes the matrix unsymmetrical, so
    // writing by rows and writing by columns give different texts.
    m.ptr()[1] = 5.0f;
    static_cast<SFMatrix&>(f).setValue(m);
}
void sfFloatHalf(Field& f)
{
    static_cast<SFFloat&>(f).setValue(0.5f);
}
void sfFloatMillion(Field& f)
{
    // Exact as a float, being below 2 to the 24th, but one digit longer than the stream's default
    // of 6, so it is written as "1.23457e+06".
    static_cast<SFFloat&>(f).setValue(1234567.0f);
}
void sfFloatPi(Field& f)
{
    static_cast<SFFloat&>(f).setValue(3.14159265f);
}
void sfFloatTiny(Field& f)
{
    // The edge of the general number form: a decimal exponent of -4 is still written out as
    // "0.0001", while -5 would switch to "1e-05". The float lies slightly below 0.0001, but is
    // rounded to 6 digits before the form is chosen.
    static_cast<SFFloat&>(f).setValue(0.0001f);
}
void sfDoubleThird(Field& f)
{
    static_cast<SFDouble&>(f).setValue(1.0 / 3.0);
}
void sfDoubleBig(Field& f)
{
    static_cast<SFDouble&>(f).setValue(1234567.5);
}
void sfDoubleExact(Field& f)
{
    // Exact in binary and short in decimal, so it comes back unchanged in the round trip.
    static_cast<SFDouble&>(f).setValue(-2.75);
}
void sfTime(Field& f)
{
    static_cast<SFTime&>(f).setValue(12.25);
}
void sfIntNegative(Field& f)
{
    static_cast<SFInt&>(f).setValue(-42);
}
void sfIntMillion(Field& f)
{
    static_cast<SFInt&>(f).setValue(1234567);
}
void sfUIntMax(Field& f)
{
    // The largest 32-bit unsigned value. Written through a signed type it would come out as -1.
    static_cast<SFUInt&>(f).setValue(4294967295u);
}
void mfFloat7(Field& f)
{
    static_cast<MFFloat&>(f).push(7.0f, false);
}
void mfFloat123(Field& f)
{
    // Three elements already present tell appending from replacing: after reading "4,5" the list
    // must be [1; 2; 3; 4; 5], where MFInt with the same start is expected to end as [4; 5].
    for (float v : {1.0f, 2.0f, 3.0f})
        static_cast<MFFloat&>(f).push(v, false);
}
void mfFloatList(Field& f)
{
    // The last value needs more than 6 digits, so the written list ends in "1.23457e+06".
    // mfFloatExact() is the variant for the round trip.
    for (float v : {1.5f, 2.0f, -0.25f, 1234567.0f})
        static_cast<MFFloat&>(f).push(v, false);
}
void mfFloatExact(Field& f)
{
    // Each of these is written in full with 6 digits, the last as "1e-05", so reading the text
    // gives the same floats again.
    for (float v : {1.5f, 2.0f, -0.25f, 1e-5f})
        static_cast<MFFloat&>(f).push(v, false);
}
void mfInt123(Field& f)
{
    for (int v : {1, 2, 3})
        static_cast<MFInt&>(f).push(v, false);
}
void mfIntList(Field& f)
{
    // Covers a negative number, zero and a number long enough to be grouped by a locale. Integers
    // are written with all their digits, whatever the precision.
    for (int v : {4, -5, 0, 1234567})
        static_cast<MFInt&>(f).push(v, false);
}
void mfTime9(Field& f)
{
    static_cast<MFTime&>(f).push(9.0, false);
}
void mfTimeList(Field& f)
{
    // Here 1e9 is written as "1e+09", which loses nothing, so this list serves both the writing
    // rows and the round trip.
    for (double v : {1.5, 2.5, 1e9, -0.125})
        static_cast<MFTime&>(f).push(v, false);
}
void mfBoolTrueFalse(Field& f)
{
    static_cast<MFBool&>(f).push(true, false);
    static_cast<MFBool&>(f).push(false, false);
}
void mfStringAB(Field& f)
{
    static_cast<MFString&>(f).push("a", false);
    static_cast<MFString&>(f).push("b", false);
}
void mfVec2List(Field& f)
{
    static_cast<MFVec2&>(f).push(Vec2(1.0f, 2.0f), false);
    static_cast<MFVec2&>(f).push(Vec2(3.5f, -4.0f), false);
}
void mfVec3List(Field& f)
{
    static_cast<MFVec3&>(f).push(Vec3(1.0f, 2.0f, 3.0f), false);
    static_cast<MFVec3&>(f).push(Vec3(4.0f, 5.0f, 6.0f), false);
}
void mfVec3One(Field& f)
{
    // One element that occurs in no input, so that [(9,9,9); (1,2,3)] proves the read appended.
    static_cast<MFVec3&>(f).push(Vec3(9.0f, 9.0f, 9.0f), false);
}
void mfQuatIdentity(Field& f)
{
    static_cast<MFQuat&>(f).push(Quat(), false);
}
void mfMatrixElement1(Field& f)
{
    Matrix m;
    // The same content as in sfMatrixElement1(); MatrixWritersTransposeEachOther depends on the
    // two presets staying alike.
    m.ptr()[1] = 5.0f;
    static_cast<MFMatrix&>(f).push(m, false);
}

// ---------------------------------------------------------- long texts

std::string longWord(std::size_t length, char fill)
{
    return std::string(length, fill);
}

/// "1,1,...,1" with count pieces.
std::string ones(int count)
{
    std::string out;
    // A count of 600 gives 600 digits and 599 commas, 1199 characters on one line.
    for (int i = 0; i < count; ++i)
        out += i ? ",1" : "1";
    return out;
}

std::string listOf(const std::string& element, int count)
{
    // Has to follow the form of showList() exactly: listOf("1", 3) is "[1; 1; 1]".
    std::string out = "[";
    for (int i = 0; i < count; ++i)
        out += (i ? "; " : "") + element;
    return out + "]";
}

/// A number written with far more characters than any fixed word buffer
/// would keep: 1.000...0001 with n zeros.
std::string longNumber(std::size_t zeros)
{
    // With 300 zeros this is 303 characters. The last digit is far below what a float or double
    // can hold, so the value is 1. A reader that cut the word and took the remainder as another
    // number would shift the numbers after it.
    return "1." + std::string(zeros, '0') + "1";
}

class TextForm : public testing::Test
{
protected:
    // Inherited by the parameterised fixtures below, so each of their suites prepares the field
    // classes before its first test.
    static void SetUpTestSuite() { initValueFieldClasses(); }
};

// ======================================================== reading

struct ReadCase
{
    const char* name;
    // Key for kindOf(), spelled exactly like the class.
    const char* kind;
    // Null leaves the field as it was made. A preset runs before the listener is attached, so its
    // own events are not counted.
    void (*preset)(Field&);
    std::string input;
    // In the neutral form of showText(), not in the form the writers use.
    std::string stored;
    // The complete log in order; an empty list demands that nothing was logged.
    Messages messages;
    int announcements; // plain events one listener hears (MF: as many push events too)
    const char* rest;  // left unread in the stream; null: not looked at
};
KIVO_NAMED_CASE(ReadCase)

// clang-format off
const ReadCase kReadRows[] = {
    // Single numbers by the standard extraction.
    {"SFFloatBlankThenNumberWithText", "SFFloat", nullptr, " 2.5xyz", "2.5", {}, 1, "xyz"},
    {"SFFloatNoNumberKeepsValue", "SFFloat", &sfFloat7, "abc", "7", {wrongType("SFFloat")}, 0, "abc"},
    {"SFFloatEmptyText", "SFFloat", &sfFloat7, "", "7", {wrongType("SFFloat")}, 0, ""},
    {"SFFloatBlanksOnly", "SFFloat", &sfFloat7, " \t\n ", "7", {wrongType("SFFloat")}, 0, ""},
    {"SFFloatExponent", "SFFloat", nullptr, "-1.5e3", "-1500", {}, 1, ""},
    {"SFFloatPlusSign", "SFFloat", nullptr, "+.25", "0.25", {}, 1, ""},
    {"SFFloatTwoSigns", "SFFloat", &sfFloat7, "+-1", "7", {wrongType("SFFloat")}, 0, nullptr},
    {"SFFloatExponentWithoutDigits", "SFFloat", &sfFloat7, "1e", "7", {wrongType("SFFloat")}, 0, nullptr},
    {"SFFloatLonePoint", "SFFloat", &sfFloat7, ".", "7", {wrongType("SFFloat")}, 0, nullptr},
    {"SFFloatOverflow", "SFFloat", &sfFloat7, "1e39", "7", {wrongType("SFFloat")}, 0, nullptr},
    {"SFFloatUnderflowIsZero", "SFFloat", &sfFloat7, "1e-50", "0", {}, 1, ""},
    {"SFFloatInfinityIsNoNumber", "SFFloat", &sfFloat7, "inf", "7", {wrongType("SFFloat")}, 0, nullptr},
    {"SFFloatCommaEndsNumber", "SFFloat", nullptr, "1,5", "1", {}, 1, ",5"},
    {"SFFloatSameValueIsSilent", "SFFloat", &sfFloat7, "7.0", "7", {}, 0, ""},
    {"SFFloatLongNumber", "SFFloat", nullptr, longNumber(300), "1", {}, 1, ""},
    {"SFDoubleValue", "SFDouble", nullptr, "0.1 rest", "0.1", {}, 1, " rest"},
    {"SFDoubleOverflow", "SFDouble", nullptr, "1e400", "0", {wrongType("SFDouble")}, 0, nullptr},
    {"SFTimeValue", "SFTime", nullptr, "12.25", "12.25", {}, 1, ""},
    {"SFTimeNoNumber", "SFTime", nullptr, "now", "0", {wrongType("SFTime")}, 0, nullptr},
    {"SFIntTakesTheIntegerPart", "SFInt", nullptr, "1.9", "1", {}, 1, ".9"},
    {"SFIntNegative", "SFInt", nullptr, "-2147483648", "-2147483648", {}, 1, ""},
    {"SFIntPlusSign", "SFInt", nullptr, "+5", "5", {}, 1, ""},
    {"SFIntOutOfRange", "SFInt", &sfInt7, "2147483648", "7", {wrongType("SFInt")}, 0, nullptr},
    {"SFIntNoDigits", "SFInt", &sfInt7, "-x", "7", {wrongType("SFInt")}, 0, nullptr},
    {"SFUIntMinusOneWraps", "SFUInt", nullptr, "-1", "4294967295", {}, 1, ""},
    {"SFUIntOutOfRange", "SFUInt", nullptr, "4294967296", "0", {wrongType("SFUInt")}, 0, nullptr},
    {"SFUIntNoNumber", "SFUInt", nullptr, "many", "0", {wrongType("SFUInt")}, 0, nullptr},

    // Booleans: one word, true for true, 1 and yes in any case.
    {"SFBoolYES", "SFBool", &sfBoolFalse, "YES", "true", {}, 1, ""},
    {"SFBoolTRUE", "SFBool", &sfBoolFalse, "  TRUE  ", "true", {}, 1, "  "},
    {"SFBoolOne", "SFBool", &sfBoolFalse, "1", "true", {}, 1, ""},
    {"SFBoolFalse", "SFBool", nullptr, "false", "false", {}, 1, ""},
    {"SFBoolZero", "SFBool", nullptr, "0", "false", {}, 1, ""},
    {"SFBoolNo", "SFBool", nullptr, "no", "false", {}, 1, ""},
    {"SFBoolOnIsFalse", "SFBool", nullptr, "on", "false", {}, 1, ""},
    {"SFBoolTwoIsFalse", "SFBool", nullptr, "2", "false", {}, 1, ""},
    {"SFBoolEmptyTextLogsAndStoresFalse", "SFBool", &sfBoolTrue, "", "false", {wrongType("SFBool")}, 1, ""},
    {"SFBoolOneWordOnly", "SFBool", &sfBoolFalse, "yes please", "true", {}, 1, " please"},
    {"SFBoolLongWord", "SFBool", &sfBoolTrue, "yes" + longWord(500, 's'), "false", {}, 1, ""},

    // Vectors, rotations, matrices.
    {"SFVec2Value", "SFVec2", nullptr, "1 2", "(1,2)", {}, 1, ""},
    {"SFVec2OneNumber", "SFVec2", &sfVec2, "5", "(1,2)", {wrongType("SFVec2")}, 0, nullptr},
    {"SFVec3Value", "SFVec3", nullptr, "1 2.5 -3", "(1,2.5,-3)", {}, 1, ""},
    {"SFVec3OverLines", "SFVec3", nullptr, "1\n2\n3\n4", "(1,2,3)", {}, 1, "\n4"},
    {"SFVec3SecondIsNoNumber", "SFVec3", &sfVec3, "1 x 3", "(1,2.5,-3)", {wrongType("SFVec3")}, 0, nullptr},
    {"SFQuatHalfTurnAboutZ", "SFQuat", nullptr, "0 0 1 3.14159265", "(0,0,1,-4.37114e-08)", {}, 1, ""},
    {"SFQuatQuarterTurnLongAxis", "SFQuat", nullptr, "0 0 5 1.5707963", "(0,0,0.707107,0.707107)", {}, 1, ""},
    {"SFQuatThreeNumbers", "SFQuat", nullptr, "0 0 1", "(0,0,0,1)", {wrongType("SFQuat")}, 0, nullptr},
    {"SFMatrixSixteenNumbers", "SFMatrix", nullptr, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
     "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]", {}, 1, ""},
    {"SFMatrixFifteenNumbersKeepValue", "SFMatrix", &sfMatrixTranslate, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15",
     "[1,0,0,0,0,1,0,0,0,0,1,0,1,2,3,1]", {wrongType("SFMatrix")}, 0, nullptr},
    {"SFMatrixBarsAreNoNumbers", "SFMatrix", nullptr, "|1,0,0,0|", "[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]",
     {wrongType("SFMatrix")}, 0, nullptr},

    // Strings: one line, of any length.
    {"SFStringFirstLineOnly", "SFString", nullptr, "first line\nsecond", "\"first line\"", {}, 1, "second"},
    {"SFStringKeepsCarriageReturn", "SFString", nullptr, "a\r\nb", "\"a\r\"", {}, 1, "b"},
    {"SFStringKeepsBlanks", "SFString", nullptr, "  two  words ", "\"  two  words \"", {}, 1, ""},
    {"SFStringEmptyTextOverValue", "SFString", &sfStringX, "", "\"\"", {}, 1, ""},
    {"SFStringEmptyTextOverEmpty", "SFString", nullptr, "", "\"\"", {}, 0, ""},
    {"SFStringLongLineWhole", "SFString", nullptr, longWord(1000, 'q') + "\nnext", "\"" + longWord(1000, 'q') + "\"",
     {}, 1, "next"},

    // Triggers fire whatever the text.
    {"SFTriggerEmptyText", "SFTrigger", nullptr, "", "", {}, 1, ""},
    {"SFTriggerLeavesTheText", "SFTrigger", nullptr, "anything", "", {}, 1, "anything"},

    // Lists on one line, split at ','.
    {"MFBoolExactWordsOnly", "MFBool", nullptr, "true,false,TRUE", "[true; false]", {wrongType("MFBool")}, 2, ""},
    {"MFBoolBlanksAreNotAllowed", "MFBool", nullptr, "true, false", "[true]", {wrongType("MFBool")}, 1, ""},
    {"MFBoolOneLine", "MFBool", nullptr, "true\nfalse", "[true]", {}, 1, "false"},
    {"MFBoolEmptyPieceIsWrong", "MFBool", nullptr, "true,,false,", "[true; false]", {wrongType("MFBool")}, 2, ""},
    {"MFFloatAppends", "MFFloat", &mfFloat7, "1.5, 2,x", "[7; 1.5; 2; 0]", {}, 3, ""},
    {"MFFloatSameTextAppends", "MFFloat", &mfFloat123, "4,5", "[1; 2; 3; 4; 5]", {}, 2, ""},
    {"MFFloatLongestNumberAtStart", "MFFloat", nullptr, "1e,1e+,2.5e1x, +3,-.5", "[1; 1; 25; 3; -0.5]", {}, 5, ""},
    {"MFFloatHexadecimal", "MFFloat", nullptr, "0x1p3,0x", "[8; 0]", {}, 2, ""},
    {"MFFloatOverflowIsInfinite", "MFFloat", nullptr, "1e39,-1e39,1e-50", "[inf; -inf; 0]", {}, 3, ""},
    {"MFFloatEmptyLine", "MFFloat", &mfFloat7, "", "[7]", {}, 0, ""},
    {"MFFloatTrailingComma", "MFFloat", nullptr, "1,", "[1]", {}, 1, ""},
    {"MFFloatLongLineWhole", "MFFloat", nullptr, ones(600), listOf("1", 600), {}, 600, ""},
    {"MFIntReplaces", "MFInt", &mfInt123, "4,5", "[4; 5]", {}, 2, ""},
    {"MFIntAtoi", "MFInt", nullptr, "12abc, -7 ,x,+3,1.9", "[12; -7; 0; 3; 1]", {}, 5, ""},
    {"MFIntClampsOutOfRange", "MFInt", nullptr, "99999999999,-99999999999", "[2147483647; -2147483648]", {}, 2, ""},
    {"MFIntEmptyLineClears", "MFInt", &mfInt123, "", "[]", {}, 0, ""},
    {"MFStringPieces", "MFString", nullptr, "a, b,,c,", "[\"a\"; \" b\"; \"\"; \"c\"]", {}, 4, ""},
    {"MFStringLongLineWhole", "MFString", nullptr, longWord(1200, 'a') + ",b",
     "[\"" + longWord(1200, 'a') + "\"; \"b\"]", {}, 2, ""},

    // Times: pieces up to each ',', to the end of the text.
    {"MFTimeReplaces", "MFTime", &mfTime9, "1.5,2.5", "[1.5; 2.5]", {}, 2, ""},
    {"MFTimeEmptyTextClears", "MFTime", &mfTime9, "", "[]", {}, 0, ""},
    {"MFTimeTrailingCommaAddsNothing", "MFTime", nullptr, "1.5,", "[1.5]", {}, 1, ""},
    {"MFTimeBlankPiecesAddNothing", "MFTime", nullptr, " 3 , ,4\n", "[3; 4]", {}, 2, ""},
    {"MFTimePiecesSpanLines", "MFTime", nullptr, "1.5\n,\n2.5\n,3", "[1.5; 2.5; 3]", {}, 3, ""},
    {"MFTimeNoNumberIsSkipped", "MFTime", nullptr, "1,abc,2", "[1; 2]", {wrongType("MFTime")}, 2, ""},
    {"MFTimeTextAfterNumberIgnored", "MFTime", nullptr, "1.5 2.5,3s", "[1.5; 3]", {}, 2, ""},

    // Groups of numbers.
    {"MFVec2Pairs", "MFVec2", nullptr, "1 2 3 4", "[(1,2); (3,4)]", {}, 2, ""},
    {"MFVec2CommaAfterNumber", "MFVec2", nullptr, "1, 2, 3, 4", "[(1,2); (3,4)]", {}, 2, ""},
    {"MFVec2CommaJoinsWords", "MFVec2", nullptr, "1,2 3,4", "[(1,3)]", {}, 1, ""},
    {"MFVec3Triples", "MFVec3", nullptr, "1 2 3 4 5 6", "[(1,2,3); (4,5,6)]", {}, 2, ""},
    {"MFVec3Appends", "MFVec3", &mfVec3One, "1 2 3", "[(9,9,9); (1,2,3)]", {}, 1, ""},
    {"MFVec3OverLines", "MFVec3", nullptr, "1 2 3\n4\t5\n6\n", "[(1,2,3); (4,5,6)]", {}, 2, ""},
    {"MFVec3FirstGroupStartsAtZero", "MFVec3", nullptr, "x 2 3", "[(0,2,3)]", {wrongType("MFVec3")}, 1, ""},
    {"MFVec3LaterGroupKeepsPrevious", "MFVec3", nullptr, "1 2 3 x 5 y", "[(1,2,3); (1,5,3)]",
     repeat(wrongType("MFVec3"), 2), 2, ""},
    {"MFVec3IncompleteLastGroupDropped", "MFVec3", nullptr, "1 2 3 4 5", "[(1,2,3)]", {wrongType("MFVec3")}, 1, ""},
    {"MFVec3LongWordsKeepTheirPlace", "MFVec3", nullptr, longNumber(40) + " " + longNumber(300) + " 3",
     "[(1,1,3)]", {}, 1, ""},
    {"MFVec3LongWordWithoutNumber", "MFVec3", nullptr, "1 " + longWord(100, 'z') + " 3", "[(1,0,3)]",
     {wrongType("MFVec3")}, 1, ""},
    {"MFVec3EmptyText", "MFVec3", nullptr, "", "[]", {}, 0, ""},
    {"MFQuatAxisAndAngle", "MFQuat", nullptr, "0 0 1 3.14159265 0 0 5 1.5707963",
     "[(0,0,1,-4.37114e-08); (0,0,0.707107,0.707107)]", {}, 2, ""},
    {"MFQuatFirstGroupStartsAtNoRotation", "MFQuat", nullptr, "a b c d", "[(0,0,0,1)]", repeat(wrongType("MFQuat"), 4),
     1, ""},
    {"MFQuatLongWord", "MFQuat", nullptr, "0 0 " + longNumber(250) + " 0", "[(0,0,0,1)]", {}, 1, ""},
    {"MFMatrixTwoMatrices", "MFMatrix", nullptr,
     "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 16 15 14 13 12 11 10 9 8 7 6 5 4 3 2 1",
     "[[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]; [16,15,14,13,12,11,10,9,8,7,6,5,4,3,2,1]]", {}, 2, ""},
    {"MFMatrixOneMatrix", "MFMatrix", nullptr, "1 0 0 0 0 1 0 0 0 0 1 0 7 8 9 1", "[[1,0,0,0,0,1,0,0,0,0,1,0,7,8,9,1]]",
     {}, 1, ""},
    {"MFMatrixFirstGroupStartsAtIdentity", "MFMatrix", nullptr, "x 0 0 0 0 x 0 0 0 0 1 0 7 8 9 1",
     "[[1,0,0,0,0,1,0,0,0,0,1,0,7,8,9,1]]", repeat(wrongType("MFMatrix"), 2), 1, ""},
};
// clang-format on

/// Reads a row's text into a new field of its kind, from a stream or from
/// memory, and checks what the field stored, logged and announced.
void readRow(const ReadCase& c, bool fromStream)
{
    boost::intrusive_ptr<Field> field = make(c.kind);
    if (c.preset)
        c.preset(*field);
    // Attached after the preset, so that the counts cover the read alone.
    Listener listener;
    Heard heard;
    listener.registerCbInput(listener.registerCallback(&hear), field.get(), &heard);

    std::istringstream stream(c.input);
    // Made after the field has been created and preset, directly before the read whose messages
    // are to be compared.
    LogCapture capture;
    if (fromStream)
        field->read(stream);
    else
        field->readText(c.input);

    // The comparison has the precision of the neutral view, 6 digits. For "0 0 1 3.14159265" the
    // last component is expected as -4.37114e-08 and not 0: the nearest float to pi is slightly
    // larger than pi, so the cosine of half of it is just below zero.
    EXPECT_EQ(shown(c.kind, *field), c.stored);
    // Messages and stored values have to agree. For MFVec3 the text "1 2 3 x 5 y" gives [(1,2,3);
    // (1,5,3)] and two messages: each bad word logs once and its component keeps the number of the
    // group before.
    EXPECT_EQ(messagesOf(capture), c.messages);
    // Single fields are expected to announce changes, not reads: "7.0" read over 7 gives 0. Lists
    // announce each appended element, so MFFloat holding 7 gives 3 for "1.5, 2,x", and the piece
    // without a number counts as an appended 0.
    EXPECT_EQ(heard.plain, c.announcements);
    // Appended elements raise a push event as well as a plain one. Clearing old elements adds to
    // neither count: MFInt holding 1, 2, 3 and reading "4,5" gives 2 of each, and an empty line
    // gives none.
    EXPECT_EQ(heard.pushes, kindOf(c.kind).multi ? c.announcements : 0);
    // Reading from memory leaves no stream to look at. Most refused numbers carry a null rest, so
    // those rows do not tie the test to the place where the failed extraction stopped.
    if (fromStream && c.rest)
    {
        EXPECT_EQ(restOf(stream), c.rest);
    }
}

class TextFormRead : public TextForm, public testing::WithParamInterface<ReadCase>
{
};

// The rows also fix how the kinds split their text. MFFloat cuts one line at ",", whereas MFVec2
// cuts at blanks and takes the number at the start of each word, so "1,2 3,4" is two words with
// the numbers 1 and 3, one vector (1,3). Range errors differ too: "1e39" is refused by SFFloat but
// stored as infinity by MFFloat, and MFInt clamps where SFInt refuses.
TEST_P(TextFormRead, StoresLogsAndAnnounces)
{
    readRow(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Rows, TextFormRead, testing::ValuesIn(kReadRows), kivoCaseName);

// The same text in memory is read as the stream's text is.
class TextFormReadText : public TextForm, public testing::WithParamInterface<ReadCase>
{
};

// Uses the same rows as the stream test, so a change to one way of reading that the other does not
// follow fails here. What would be left unread is not compared.
TEST_P(TextFormReadText, StoresLogsAndAnnouncesAsTheStreamRead)
{
    readRow(GetParam(), false);
}

INSTANTIATE_TEST_SUITE_P(Rows, TextFormReadText, testing::ValuesIn(kReadRows), kivoCaseName);

// ====================================================== the answer

struct TakenCase
{
    const char* name;
    const char* kind;
    std::string input;
    // The expected answer of readText(). True does not mean that every piece was good: MFVec3 logs
    // the bad word in "1 x 3" and still answers true, and SFBool answers true for an empty text
    // because it stores false.
    bool taken;
};
KIVO_NAMED_CASE(TakenCase)

// clang-format off
const TakenCase kTakenRows[] = {
    {"SFFloatNumber", "SFFloat", "2.5", true},
    {"SFFloatNoNumber", "SFFloat", "abc", false},
    {"SFFloatEmpty", "SFFloat", "", false},
    {"SFDoubleOverflow", "SFDouble", "1e400", false},
    {"SFIntOutOfRange", "SFInt", "2147483648", false},
    {"SFUIntNumber", "SFUInt", "-1", true},
    {"SFTimeSignOnly", "SFTime", "-", false},
    {"SFVec2TooShort", "SFVec2", "1", false},
    {"SFVec3Whole", "SFVec3", "1 2 3", true},
    {"SFVec3TooShort", "SFVec3", "1 2", false},
    {"SFQuatThree", "SFQuat", "0 0 1", false},
    {"SFMatrixShort", "SFMatrix", "1 0 0 0", false},
    {"SFBoolNoWord", "SFBool", "", true},
    {"SFStringEmpty", "SFString", "", true},
    {"MFVec3BadWord", "MFVec3", "1 x 3", true},
    {"MFBoolBadPiece", "MFBool", "maybe", true},
};
// clang-format on

class TextFormTaken : public TextForm, public testing::WithParamInterface<TakenCase>
{
};

// A refused text leaves the value as it was, and fails a stream over it.
TEST_P(TextFormTaken, AnswersWhetherTheTextSetAValue)
{
    const TakenCase& c = GetParam();
    boost::intrusive_ptr<Field> field = make(c.kind);
    // Taken from the new field itself, so the test needs no knowledge of what each class starts
    // with.
    const std::string before = shown(c.kind, *field);
    LogCapture capture;
    EXPECT_EQ(field->readText(c.input), c.taken);
    // Accepted texts are not checked for silence, because some of them log, such as "maybe" for
    // MFBool. A refused one must log exactly one line and change nothing.
    if (!c.taken)
    {
        EXPECT_EQ(shown(c.kind, *field), before);
        EXPECT_EQ(messagesOf(capture), Messages{wrongType(c.kind)});
    }
    // A second new field, so that the stream read does not start from what readText() stored.
    boost::intrusive_ptr<Field> other = make(c.kind);
    std::istringstream stream(c.input);
    other->read(stream);
    // fail() looks at the fail and bad bits, not at the end bit, so "2.5" read up to its end
    // counts as taken. An empty text read by SFBool or SFString must not leave the stream failed
    // either, although extracting a word or a line from nothing sets the fail bit by itself.
    EXPECT_EQ(stream.fail(), !c.taken);
}

INSTANTIATE_TEST_SUITE_P(Rows, TextFormTaken, testing::ValuesIn(kTakenRows), kivoCaseName);

// ======================================================== writing

struct WriteCase
{
    const char* name;
    const char* kind;
    void (*preset)(Field&);
    // The whole output, including blanks or line breaks at the end, such as the blank after the
    // last element of MFVec3.
    std::string written;
    void (*configure)(std::ostream&); // flags set by the caller, or null
};
KIVO_NAMED_CASE(WriteCase)

void precision3(std::ostream& s)
{
    // Without a fixed or scientific flag this means 3 significant digits, so pi is written as
    // "3.14".
    s.precision(3);
}
void fixed2(std::ostream& s)
{
    // The mask clears a scientific flag that might be set. In fixed form the precision counts
    // digits after the point, so 2 gives "3.14", the same text that precision3() gets by another
    // way.
    s.setf(std::ios_base::fixed, std::ios_base::floatfield);
    s.precision(2);
}
void boolAlpha(std::ostream& s)
{
    // Turns the "1" that SFBool writes by default into "true", which shows that the writer follows
    // the caller's flag.
    s.setf(std::ios_base::boolalpha);
}

// clang-format off
const WriteCase kWriteRows[] = {
    {"SFBoolTrue", "SFBool", nullptr, "1", nullptr},
    {"SFBoolFalse", "SFBool", &sfBoolFalse, "0", nullptr},
    {"SFBoolAlpha", "SFBool", nullptr, "true", &boolAlpha},
    {"SFFloatHalf", "SFFloat", &sfFloatHalf, "0.5", nullptr},
    {"SFFloatSixDigits", "SFFloat", &sfFloatMillion, "1.23457e+06", nullptr},
    {"SFFloatPi", "SFFloat", &sfFloatPi, "3.14159", nullptr},
    {"SFFloatSmall", "SFFloat", &sfFloatTiny, "0.0001", nullptr},
    {"SFFloatStreamPrecision", "SFFloat", &sfFloatPi, "3.14", &precision3},
    {"SFFloatStreamFixed", "SFFloat", &sfFloatPi, "3.14", &fixed2},
    {"SFFloatZero", "SFFloat", nullptr, "0", nullptr},
    {"SFDoubleThird", "SFDouble", &sfDoubleThird, "0.333333", nullptr},
    {"SFDoubleBig", "SFDouble", &sfDoubleBig, "1.23457e+06", nullptr},
    {"SFTimeValue", "SFTime", &sfTime, "12.25", nullptr},
    {"SFIntNegative", "SFInt", &sfIntNegative, "-42", nullptr},
    {"SFIntAllDigits", "SFInt", &sfIntMillion, "1234567", nullptr},
    {"SFUIntMax", "SFUInt", &sfUIntMax, "4294967295", nullptr},
    {"SFVec2Value", "SFVec2", &sfVec2, "1 2", nullptr},
    {"SFVec3Value", "SFVec3", &sfVec3, "1 2.5 -3", nullptr},
    {"SFQuatNoRotation", "SFQuat", nullptr, "0 0 1 0", nullptr},
    {"SFQuatQuarterTurn", "SFQuat", &sfQuatQuarterTurn, "0 0 1 1.5708", nullptr},
    {"SFMatrixIdentityRowByRow", "SFMatrix", nullptr, "|1,0,0,0|\n|0,1,0,0|\n|0,0,1,0|\n|0,0,0,1|\n", nullptr},
    {"SFMatrixElementOneInFirstLine", "SFMatrix", &sfMatrixElement1, "|1,5,0,0|\n|0,1,0,0|\n|0,0,1,0|\n|0,0,0,1|\n",
     nullptr},
    {"SFStringAsItStands", "SFString", &sfStringAB, "a b", nullptr},
    {"SFStringEmpty", "SFString", nullptr, "", nullptr},
    {"SFTriggerTouch", "SFTrigger", nullptr, "Touch", nullptr},
    {"MFBoolOnePerLine", "MFBool", &mfBoolTrueFalse, "true\nfalse\n", nullptr},
    {"MFBoolEmpty", "MFBool", nullptr, "", nullptr},
    {"MFFloatJoinedByComma", "MFFloat", &mfFloatList, "1.5,2,-0.25,1.23457e+06", nullptr},
    {"MFFloatEmpty", "MFFloat", nullptr, "", nullptr},
    {"MFIntJoinedByComma", "MFInt", &mfIntList, "4,-5,0,1234567", nullptr},
    {"MFTimeJoinedByComma", "MFTime", &mfTimeList, "1.5,2.5,1e+09,-0.125", nullptr},
    {"MFTimeEmpty", "MFTime", nullptr, "", nullptr},
    {"MFStringBlankAfterEach", "MFString", &mfStringAB, "a b ", nullptr},
    {"MFVec2BlankAfterEach", "MFVec2", &mfVec2List, "1 2 3.5 -4 ", nullptr},
    {"MFVec3BlankAfterEach", "MFVec3", &mfVec3List, "1 2 3 4 5 6 ", nullptr},
    {"MFQuatStoredComponents", "MFQuat", &mfQuatIdentity, "0,0,0,1 ", nullptr},
    {"MFMatrixColumnByColumn", "MFMatrix", &mfMatrixElement1, "|1,0,0,0|\n|5,1,0,0|\n|0,0,1,0|\n|0,0,0,1|\n",
     nullptr},
};
// clang-format on

class TextFormWrite : public TextForm, public testing::WithParamInterface<WriteCase>
{
};

TEST_P(TextFormWrite, WritesTheForm)
{
    const WriteCase& c = GetParam();
    boost::intrusive_ptr<Field> field = make(c.kind);
    if (c.preset)
        c.preset(*field);
    // A new stream starts with 6 digits in general form; the rows without a configure function
    // rely on that, as in "0.333333" for a third.
    std::ostringstream stream;
    if (c.configure)
        c.configure(stream);
    LogCapture capture;
    // Flags must be set before this call. The rows with a configure function fail if the writer
    // formats on its own and ignores them.
    field->write(stream);
    EXPECT_EQ(stream.str(), c.written);
    // Writing is expected to be silent for every row.
    EXPECT_EQ(messagesOf(capture), Messages{});
}

INSTANTIATE_TEST_SUITE_P(Rows, TextFormWrite, testing::ValuesIn(kWriteRows), kivoCaseName);

// A matrix whose element 1 is 5: SFMatrix shows it as the first line's second
// number, MFMatrix (column by column) as the second line's first.
TEST_F(TextForm, MatrixWritersTransposeEachOther)
{
    boost::intrusive_ptr<Field> single = make("SFMatrix");
    boost::intrusive_ptr<Field> list = make("MFMatrix");
    // Called directly instead of through a row, since two fields of different kinds are compared
    // in one test.
    sfMatrixElement1(*single);
    mfMatrixElement1(*list);
    std::ostringstream a, b;
    single->write(a);
    list->write(b);
    // The first line holds elements 0 to 3, so element 1 is its second number.
    EXPECT_EQ(a.str(), "|1,5,0,0|\n|0,1,0,0|\n|0,0,1,0|\n|0,0,0,1|\n");
    // Here the first line holds elements 0, 4, 8 and 12 and the second starts with element 1, so
    // the 5 moves to the second line.
    EXPECT_EQ(b.str(), "|1,0,0,0|\n|5,1,0,0|\n|0,0,1,0|\n|0,0,0,1|\n");
}

// ===================================================== reading back

struct RoundTripCase
{
    const char* name;
    const char* kind;
    // Null writes and reads back a new field, which for lists is the case of no elements and an
    // empty text.
    void (*preset)(Field&);
};
KIVO_NAMED_CASE(RoundTripCase)

// clang-format off
const RoundTripCase kRoundTripRows[] = {
    {"SFBoolTrue", "SFBool", &sfBoolTrue},
    {"SFBoolFalse", "SFBool", &sfBoolFalse},
    {"SFFloat", "SFFloat", &sfFloatHalf},
    {"SFDouble", "SFDouble", &sfDoubleExact},
    {"SFTime", "SFTime", &sfTime},
    {"SFInt", "SFInt", &sfIntNegative},
    {"SFUInt", "SFUInt", &sfUIntMax},
    {"SFVec2", "SFVec2", &sfVec2},
    {"SFVec3", "SFVec3", &sfVec3},
    {"SFQuatNoRotation", "SFQuat", nullptr},
    {"SFString", "SFString", &sfStringAB},
    {"MFFloat", "MFFloat", &mfFloatExact},
    {"MFFloatEmpty", "MFFloat", nullptr},
    {"MFInt", "MFInt", &mfIntList},
    {"MFIntEmpty", "MFInt", nullptr},
    {"MFTime", "MFTime", &mfTimeList},
    {"MFTimeEmpty", "MFTime", nullptr},
    {"MFVec2", "MFVec2", &mfVec2List},
    {"MFVec3", "MFVec3", &mfVec3List},
};
// clang-format on

class TextFormRoundTrip : public TextForm, public testing::WithParamInterface<RoundTripCase>
{
};

// Kinds whose written form is not their read form have no row. SFMatrix writes bars that its
// reader refuses, MFBool writes one element per line but reads a single line, and MFQuat writes
// components joined by commas but reads axis and angle. SFQuat has just the turn of zero: a
// quarter turn is written as 1.5708, and the sine of half of that shows as 0.707108, not 0.707107.
TEST_P(TextFormRoundTrip, ReadsBackWhatItWrites)
{
    const RoundTripCase& c = GetParam();
    boost::intrusive_ptr<Field> original = make(c.kind);
    if (c.preset)
        c.preset(*original);
    std::ostringstream written;
    original->write(written);

    boost::intrusive_ptr<Field> copy = make(c.kind);
    // A separate stream over the written text, so no state or flags of the writing stream reach
    // the reader.
    std::istringstream text(written.str());
    LogCapture capture;
    copy->read(text);
    // Compares the two neutral views, so equality is meant to 6 digits. The written text is added
    // to the failure output because it is what links the two fields.
    EXPECT_EQ(shown(c.kind, *copy), shown(c.kind, *original)) << "written: " << written.str();
    EXPECT_EQ(messagesOf(capture), Messages{});
}

INSTANTIATE_TEST_SUITE_P(Rows, TextFormRoundTrip, testing::ValuesIn(kRoundTripRows), kivoCaseName);

// ============================================== routed fields refuse text

struct RoutedCase
{
    const char* name;
    const char* kind;
    std::string input;
    // One entry for each store that was attempted, in order, mixed with wrong-type lines where the
    // text itself is bad.
    Messages messages;
};
KIVO_NAMED_CASE(RoutedCase)

std::string setRefused(const char* type, const char* kind)
{
    // The type has to be spelled as the message prints it: plain for built-in types, such as
    // "float", but with "class" in front for class types. SFTime is listed with "double", its
    // value type.
    return std::string("CRITICAL: kivo::database::SFieldTemplate<") + type + ",class kivo::database::" + kind +
           ">::setValue : A connected SFieldTemplate cannot set a value.";
}
std::string pushRefused(const char* type, const char* kind)
{
    // Expected once for each element read, since the reader goes on to the next element after a
    // refusal.
    return std::string("CRITICAL: kivo::database::MFieldTemplate<") + type + ",class kivo::database::" + kind +
           ">::push : A connected MFieldTemplate cannot push a value.";
}
std::string clearRefused(const char* type, const char* kind)
{
    // Expected from MFInt and MFTime, which empty the list before they append. It comes once,
    // ahead of the push messages.
    return std::string("CRITICAL: kivo::database::MFieldTemplate<") + type + ",class kivo::database::" + kind +
           ">::clear : A connected MFieldTemplate cannot clear its values.";
}
Messages joined(Messages a, const Messages& b)
{
    // The first list is taken by value, so extending it does not touch the caller's list.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The written-out name of std::string as the messages print it. The blank between the two closing
// brackets belongs to the text and must stay.
const char* const kStringType =
    "class std::basic_string<char,struct std::char_traits<char>,class std::allocator<char> >";

// clang-format off
const RoutedCase kRoutedRows[] = {
    {"SFBool", "SFBool", "no", {setRefused("bool", "SFBool")}},
    {"SFFloat", "SFFloat", "2.5", {setRefused("float", "SFFloat")}},
    {"SFFloatWrongTypeOnly", "SFFloat", "abc", {wrongType("SFFloat")}},
    {"SFDouble", "SFDouble", "2.5", {setRefused("double", "SFDouble")}},
    {"SFTime", "SFTime", "2.5", {setRefused("double", "SFTime")}},
    {"SFInt", "SFInt", "3", {setRefused("int", "SFInt")}},
    {"SFUInt", "SFUInt", "3", {setRefused("unsigned int", "SFUInt")}},
    {"SFVec2", "SFVec2", "1 2", {setRefused("class kivo::basic::Vec2", "SFVec2")}},
    {"SFVec3", "SFVec3", "1 2 3", {setRefused("class kivo::basic::Vec3", "SFVec3")}},
    {"SFQuat", "SFQuat", "0 0 1 1", {setRefused("class kivo::basic::Quat", "SFQuat")}},
    {"SFMatrix", "SFMatrix", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
     {setRefused("class kivo::basic::Matrix", "SFMatrix")}},
    {"SFString", "SFString", "text", {setRefused(kStringType, "SFString")}},
    {"MFBool", "MFBool", "true,false,maybe", joined(repeat(pushRefused("bool", "MFBool"), 2), {wrongType("MFBool")})},
    {"MFFloat", "MFFloat", "1,2,3", repeat(pushRefused("float", "MFFloat"), 3)},
    {"MFInt", "MFInt", "1,2", joined({clearRefused("int", "MFInt")}, repeat(pushRefused("int", "MFInt"), 2))},
    {"MFIntEmptyLine", "MFInt", "", {clearRefused("int", "MFInt")}},
    {"MFString", "MFString", "a,b", repeat(pushRefused(kStringType, "MFString"), 2)},
    {"MFTime", "MFTime", "1,2", joined({clearRefused("double", "MFTime")}, repeat(pushRefused("double", "MFTime"), 2))},
    {"MFVec2", "MFVec2", "1 2 3 4", repeat(pushRefused("class kivo::basic::Vec2", "MFVec2"), 2)},
    {"MFVec3", "MFVec3", "1 2 3 4 5 6", repeat(pushRefused("class kivo::basic::Vec3", "MFVec3"), 2)},
    {"MFQuat", "MFQuat", "0 0 1 1", {pushRefused("class kivo::basic::Quat", "MFQuat")}},
    {"MFMatrix", "MFMatrix", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1",
     repeat(pushRefused("class kivo::basic::Matrix", "MFMatrix"), 2)},
};
// clang-format on

class TextFormRouted : public TextForm, public testing::WithParamInterface<RoutedCase>
{
};

TEST_P(TextFormRouted, RefusesEachStoreAndKeepsBothFields)
{
    const RoutedCase& c = GetParam();
    boost::intrusive_ptr<Field> source = make(c.kind);
    boost::intrusive_ptr<Field> routed = make(c.kind);
    // From here on the routed field refuses to store. The source itself is not connected to
    // anything.
    routed->connectSameType(source.get(), false);
    // Stops the test if there is no route: the stores would then succeed, and the comparisons
    // below would fail for a misleading reason.
    ASSERT_TRUE(routed->connected().isConnected());
    // Both views are taken after connecting, so they show what the read alone might change.
    const std::string sourceBefore = shown(c.kind, *source);
    const std::string routedBefore = shown(c.kind, *routed);

    std::istringstream stream(c.input);
    LogCapture capture;
    routed->read(stream);

    // MFInt with "1,2" must log one refused clear and then two refused pushes. SFFloat with "abc"
    // logs the wrong type alone, because without a number no store is attempted.
    EXPECT_EQ(messagesOf(capture), c.messages);
    // A refused value must not travel along the route and end up in the source either.
    EXPECT_EQ(shown(c.kind, *source), sourceBefore);
    EXPECT_EQ(shown(c.kind, *routed), routedBefore);
    // Undone while both fields still exist, as the route was made from a plain pointer to the
    // source.
    routed->connected().disconnect();
}

INSTANTIATE_TEST_SUITE_P(Rows, TextFormRouted, testing::ValuesIn(kRoutedRows), kivoCaseName);

// A routed trigger still fires: it has no value to refuse.
TEST_F(TextForm, RoutedTriggerStillFires)
{
    boost::intrusive_ptr<Field> source = make("SFTrigger");
    boost::intrusive_ptr<Field> routed = make("SFTrigger");
    routed->connectSameType(source.get(), false);
    Listener listener;
    Heard heard;
    listener.registerCbInput(listener.registerCallback(&hear), routed.get(), &heard);
    std::istringstream stream("x");
    LogCapture capture;
    routed->read(stream);
    // The same count as for a trigger without a route; the refusal that value fields log does not
    // occur.
    EXPECT_EQ(heard.plain, 1);
    EXPECT_EQ(messagesOf(capture), Messages{});
    routed->connected().disconnect();
}

// A routed single-value field writes its source's value; a routed list
// writes its own elements, not read through the route.
TEST_F(TextForm, RoutedWritersSingleThroughRouteListOwn)
{
    boost::intrusive_ptr<Field> source = make("SFFloat");
    boost::intrusive_ptr<Field> routed = make("SFFloat");
    routed->connectSameType(source.get(), false);
    // Set after connecting, and on the source, which is free to store. The routed field was never
    // given 2.5, so finding it in the output proves that the writer went through the route.
    static_cast<SFFloat&>(*source).setValue(2.5f);
    std::ostringstream single;
    routed->write(single);
    EXPECT_EQ(single.str(), "2.5");
    routed->connected().disconnect();

    boost::intrusive_ptr<Field> listSource = make("MFFloat");
    boost::intrusive_ptr<Field> listRouted = make("MFFloat");
    // Must come before the connection, because a connected list refuses push().
    mfFloat7(*listRouted);
    listRouted->connectSameType(listSource.get(), false);
    // The source now holds 1, 2, 3 and the routed list its own 7. Output read through the route
    // would be "1,2,3", so the two cases cannot be confused.
    mfFloat123(*listSource);
    std::ostringstream list;
    listRouted->write(list);
    EXPECT_EQ(list.str(), "7");
    listRouted->connected().disconnect();
}

// ================================== a listener that lets the field go

struct DroppedCase
{
    const char* name;
    const char* kind;
    std::string input;
    // Elements contained in the input, not numbers: 6 numbers make 3 for MFVec2, 8 make 2 for
    // MFQuat and 32 make 2 for MFMatrix.
    int appended;
};
KIVO_NAMED_CASE(DroppedCase)

// clang-format off
const DroppedCase kDroppedRows[] = {
    {"MFBool", "MFBool", "true,false,true", 3},
    {"MFFloat", "MFFloat", "1,2,3", 3},
    {"MFInt", "MFInt", "1,2,3", 3},
    {"MFString", "MFString", "a,b,c", 3},
    {"MFTime", "MFTime", "1,2,3", 3},
    {"MFVec2", "MFVec2", "1 2 3 4 5 6", 3},
    {"MFVec3", "MFVec3", "1 2 3 4 5 6 7 8 9", 3},
    {"MFQuat", "MFQuat", "0 0 1 1 0 0 1 2", 2},
    {"MFMatrix", "MFMatrix", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", 2},
};
// clang-format on

struct Holder
{
    // The one reference the test itself holds. Once the callback resets it, the field survives
    // only if something else, such as the running reader, holds another.
    boost::intrusive_ptr<Field> field;
    int pushes = 0;
};

void dropOnFirstPush(Listener*, CallbackEvent* event, void* data)
{
    Holder* holder = static_cast<Holder*>(data);
    // Plain events arrive for the same elements and are skipped, so the count stays at one per
    // element and the release is tied to the first push.
    if (!dynamic_cast<MFieldCallbackEvent*>(event))
        return;
    ++holder->pushes;
    // Runs on every push, but after the first one the pointer is already null and resetting it
    // again does nothing.
    holder->field.reset();
}

class TextFormDroppedField : public TextForm, public testing::WithParamInterface<DroppedCase>
{
};

// The reader still appends every element, to a field that stays alive
// until the read ends.
TEST_P(TextFormDroppedField, ReaderFinishesItsText)
{
    const DroppedCase& c = GetParam();
    Listener listener;
    Holder holder;
    holder.field = make(c.kind);
    // A plain pointer taken beforehand, since holder.field becomes null in the middle of the read.
    // It must not be used after read() returns, when the field may be gone.
    Field* field = holder.field.get();
    listener.registerCbInput(listener.registerCallback(&dropOnFirstPush), field, &holder);
    std::istringstream stream(c.input);
    field->read(stream);
    // Confirms that the callback really let go of the field; without that the count below would
    // prove nothing about its lifetime.
    EXPECT_EQ(holder.field, nullptr);
    // A reader that stopped once its owner had gone would leave this at 1.
    EXPECT_EQ(holder.pushes, c.appended);
}

INSTANTIATE_TEST_SUITE_P(Rows, TextFormDroppedField, testing::ValuesIn(kDroppedRows), kivoCaseName);

// ==================================================== broken streams

struct BrokenStreamCase
{
    const char* name;
    const char* kind;
    std::string stored; // after reading a stream that has no buffer
    // Single values log the wrong type as for an empty text, while lists treat the missing input
    // as an empty list and stay silent.
    Messages messages;
};
KIVO_NAMED_CASE(BrokenStreamCase)

// clang-format off
const BrokenStreamCase kBrokenStreamRows[] = {
    {"SFBool", "SFBool", "false", {wrongType("SFBool")}},
    {"SFFloat", "SFFloat", "0", {wrongType("SFFloat")}},
    {"SFDouble", "SFDouble", "0", {wrongType("SFDouble")}},
    {"SFInt", "SFInt", "0", {wrongType("SFInt")}},
    {"SFUInt", "SFUInt", "0", {wrongType("SFUInt")}},
    {"SFMatrix", "SFMatrix", "[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]", {wrongType("SFMatrix")}},
    {"SFQuat", "SFQuat", "(0,0,0,1)", {wrongType("SFQuat")}},
    {"SFString", "SFString", "\"\"", {}},
    {"SFVec2", "SFVec2", "(0,0)", {wrongType("SFVec2")}},
    {"SFVec3", "SFVec3", "(0,0,0)", {wrongType("SFVec3")}},
    {"SFTrigger", "SFTrigger", "", {}},
    {"SFTime", "SFTime", "0", {wrongType("SFTime")}},
    {"MFBool", "MFBool", "[]", {}},
    {"MFFloat", "MFFloat", "[]", {}},
    {"MFInt", "MFInt", "[]", {}},
    {"MFMatrix", "MFMatrix", "[]", {}},
    {"MFQuat", "MFQuat", "[]", {}},
    {"MFString", "MFString", "[]", {}},
    {"MFVec2", "MFVec2", "[]", {}},
    {"MFVec3", "MFVec3", "[]", {}},
    {"MFTime", "MFTime", "[]", {}},
};
// clang-format on

class TextFormBrokenStream : public TextForm, public testing::WithParamInterface<BrokenStreamCase>
{
};

TEST_P(TextFormBrokenStream, ReadsNothingAndWritesNothing)
{
    const BrokenStreamCase& c = GetParam();
    boost::intrusive_ptr<Field> field = make(c.kind);
    // A stream without a buffer has its bad bit set from the start, so every extraction fails at
    // once.
    std::istream in(nullptr);
    std::ostream out(nullptr);
    LogCapture capture;
    field->read(in);
    field->write(out);
    // SFBool is the one value that changes: it goes from true to false, as it does for an empty
    // text. The other rows expect what a new field holds.
    EXPECT_EQ(shown(c.kind, *field), c.stored);
    // The capture spans both calls, so this also requires that writing to the broken stream logs
    // nothing.
    EXPECT_EQ(messagesOf(capture), c.messages);
    // Both streams began in this state; the checks make sure that neither the reader nor the
    // writer cleared it and so hid the failure from the caller.
    EXPECT_TRUE(in.fail());
    EXPECT_TRUE(out.bad());
}

INSTANTIATE_TEST_SUITE_P(Rows, TextFormBrokenStream, testing::ValuesIn(kBrokenStreamRows), kivoCaseName);

// ============================================================ locales

/// A locale in the manner of many European ones: ',' as the decimal point
/// and '.' grouping thousands; what a naive stream conversion would follow.
struct CommaNumpunct : std::numpunct<char>
{
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The character with the value 3, not the digit '3': groups of three digits, repeated, so
    // 1234567 would be written as "1.234.567".
    std::string do_grouping() const override { return "\3"; }
};

struct LocaleCase
{
    const char* name;
    const char* kind;
    // Uses '.' as the decimal point in every locale. For SFFloat "2,5" must give 2 even where ','
    // is the point, just as in the classic locale.
    std::string input;
    std::string stored;
    // What the field writes after reading the input, so one row covers both directions.
    std::string written;
};
KIVO_NAMED_CASE(LocaleCase)

// clang-format off
const LocaleCase kLocaleRows[] = {
    {"SFFloat", "SFFloat", "2.5", "2.5", "2.5"},
    {"SFFloatCommaIsNoPoint", "SFFloat", "2,5", "2", "2"},
    {"SFDouble", "SFDouble", "1234567.5", "1.23457e+06", "1.23457e+06"},
    {"SFTime", "SFTime", "0.125", "0.125", "0.125"},
    {"SFInt", "SFInt", "1234567", "1234567", "1234567"},
    {"SFUInt", "SFUInt", "1234567", "1234567", "1234567"},
    {"SFVec2", "SFVec2", "0.5 1.5", "(0.5,1.5)", "0.5 1.5"},
    {"SFVec3", "SFVec3", "1.5 2.5 -3.5", "(1.5,2.5,-3.5)", "1.5 2.5 -3.5"},
    {"SFQuat", "SFQuat", "0 0 1 1.5", "(0,0,0.681639,0.731689)", "0 0 1 1.5"},
    {"SFMatrix", "SFMatrix", "0.5 0 0 0 0 0.5 0 0 0 0 0.5 0 1.5 2.5 3.5 1",
     "[0.5,0,0,0,0,0.5,0,0,0,0,0.5,0,1.5,2.5,3.5,1]", "|0.5,0,0,0|\n|0,0.5,0,0|\n|0,0,0.5,0|\n|1.5,2.5,3.5,1|\n"},
    {"MFFloat", "MFFloat", "1.5,2.25,1234567", "[1.5; 2.25; 1.23457e+06]", "1.5,2.25,1.23457e+06"},
    {"MFInt", "MFInt", "1234567,2", "[1234567; 2]", "1234567,2"},
    {"MFTime", "MFTime", "0.5,1.5", "[0.5; 1.5]", "0.5,1.5"},
    {"MFVec2", "MFVec2", "0.5 1.5", "[(0.5,1.5)]", "0.5 1.5 "},
    {"MFVec3", "MFVec3", "0.5 1.5 2.5", "[(0.5,1.5,2.5)]", "0.5 1.5 2.5 "},
    {"MFQuat", "MFQuat", "0 0 1 1.5", "[(0,0,0.681639,0.731689)]", "0,0,0.681639,0.731689 "},
    {"MFMatrix", "MFMatrix", "0.5 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", "[[0.5,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]]",
     "|0.5,0,0,0|\n|0,1,0,0|\n|0,0,1,0|\n|0,0,0,1|\n"},
};
// clang-format on

class TextFormLocale : public TextForm, public testing::WithParamInterface<LocaleCase>
{
protected:
    // Keeps a copy of the global locale before the test replaces it.
    void SetUp() override { _saved = std::locale(); }
    void TearDown() override
    {
        // TearDown also runs when an ASSERT left the test early, so a changed locale cannot leak
        // into later tests.
        std::locale::global(_saved);
        // Must follow the line above: restoring a named global locale sets the C library's locale
        // too, and restoring an unnamed one may leave the C library as the named locale of the
        // last check set it.
        std::setlocale(LC_ALL, "C");
    }

    /// Reads and writes the row with streams made under the global locale
    /// in force, the way a caller builds its fresh stream.
    void check(const LocaleCase& c, const std::string& label)
    {
        SCOPED_TRACE(label);
        boost::intrusive_ptr<Field> field = make(c.kind);
        // Created here and not passed in, because a stream takes over the global locale at the
        // moment it is constructed. The output stream below is made inside this function for the
        // same reason.
        std::istringstream in(c.input);
        LogCapture capture;
        field->read(in);
        EXPECT_EQ(shown(c.kind, *field), c.stored);
        std::ostringstream out;
        field->write(out);
        EXPECT_EQ(out.str(), c.written);
        EXPECT_EQ(messagesOf(capture), Messages{});
    }

private:
    std::locale _saved;
};

TEST_P(TextFormLocale, NumbersIgnoreTheProcessLocale)
{
    const LocaleCase& c = GetParam();
    // Shows first that the row holds without any change of locale, so a later failure can be put
    // down to the locale.
    check(c, "classic");

    // The locale takes ownership of the facet and deletes it with its last user. A locale combined
    // this way has no name, so setting it affects C++ streams but does not install a matching C
    // library locale; the loop at the end covers that part.
    std::locale::global(std::locale(std::locale::classic(), new CommaNumpunct));
    {
        // The locale is in force: a plain stream conversion would change.
        std::ostringstream probe;
        probe << 1234.5;
        // Checks the test's own ground: 1234.5 written by a plain stream has to show both the
        // grouping and the decimal comma, or the checks below would pass without testing anything.
        ASSERT_EQ(probe.str(), "1.234,5");
    }
    check(c, "global locale with ',' decimal point");

    // The same facet on the caller's stream only.
    std::locale::global(std::locale::classic());
    {
        SCOPED_TRACE("stream imbued with ',' decimal point");
        boost::intrusive_ptr<Field> field = make(c.kind);
        std::istringstream in(c.input);
        // Imbued before the read, while the global locale is classic again, so the facet can reach
        // the reader through this stream alone.
        in.imbue(std::locale(std::locale::classic(), new CommaNumpunct));
        field->read(in);
        EXPECT_EQ(shown(c.kind, *field), c.stored);
        std::ostringstream out;
        // The writer gets a stream with the same facet and must still write '.' and no grouping.
        out.imbue(std::locale(std::locale::classic(), new CommaNumpunct));
        field->write(out);
        EXPECT_EQ(out.str(), c.written);
    }

    // A named locale also changes the C library's conversions; used when
    // the system has one installed.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
    {
        // The constructor throws std::runtime_error for a name the system does not know; the
        // handler ignores it and the loop tries the next name. If none is installed, the test ends
        // without this part.
        try
        {
            std::locale named(name);
            // Setting a named locale also calls setlocale() for the C library, so functions such
            // as strtod() and atof() may then expect ',' as the decimal point.
            std::locale::global(named);
            check(c, name);
            // One installed locale is enough, as they are all tried for the same decimal comma.
            break;
        }
        catch (const std::runtime_error&)
        {
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TextFormLocale, testing::ValuesIn(kLocaleRows), kivoCaseName);

} // namespace
