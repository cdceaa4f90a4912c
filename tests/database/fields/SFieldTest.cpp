/*
 * Tests field classes with gtest: registration and defaults, which writes reach listeners, integer
 * wrapping, refusal of writes on routed fields, memory layout and concurrent increments. Tables of
 * named cases drive the parameterized suites; the tables for registration, changes and layout
 * carry a std::function, so one test body serves many field types. Listener calls collect as
 * strings in a Journal that a Recorder fills, so the Journal has to outlive the Recorder. Tests
 * that check messages create a LogCapture before the write that should report.
 */
#include "FieldTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <kivo/database/detail/FieldHot>

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <thread>

using namespace kivo::database;
using kivo::basic::Matrix;
using kivo::basic::Quat;
using kivo::basic::Vec2;
using kivo::basic::Vec3;
using kivo::test::LogCapture;
using kivo::test::Recorder;
using Journal = std::vector<std::string>;

namespace
{

// NaN is unequal to itself under ==, so it tells classes that compare numerically from those that
// compare bits.
const float kSingleNaN = std::numeric_limits<float>::quiet_NaN();

class SingleField : public testing::Test
{
protected:
    // Runs before each test in the suites derived from this fixture, so initFields must tolerate
    // being called many times in one process.
    void SetUp() override { kivo::test::initFields(); }
};

// ----------------------------------------------------------- registration

struct ClassCase
{
    // Also the string looked up in the type registry, so it must match the registered class name
    // exactly.
    const char* name;
    const char* parent;
    // Receives the field just created and also returns false when it is of the wrong class.
    std::function<bool(Field*)> holdsDefault;
};
KIVO_NAMED_CASE(ClassCase)

template <class F> std::function<bool(Field*)> defaultIs(typename F::ValueType value)
{
    // The value is captured by copy because the closure is stored in the case table and called
    // long after this function has returned.
    return [value](Field* field)
    {
        // A failed cast gives null and thus false, so a wrong class fails the expectation instead
        // of crashing.
        auto* typed = dynamic_cast<F*>(field);
        return typed && detail::sameValue(typed->getValue(), value);
    };
}

template <class F> std::function<bool(Field*)> emptyList()
{
    return [](Field* field)
    {
        auto* typed = dynamic_cast<F*>(field);
        // Both size() and empty() are asked, so the two have to agree on a fresh list.
        return typed && typed->size() == 0 && typed->empty();
    };
}

class FieldClass : public SingleField, public testing::WithParamInterface<ClassCase>
{
};

TEST_P(FieldClass, IsRegisteredAndCreatedWithItsDefault)
{
    const ClassCase& c = GetParam();
    Type* type = Type::checkTypeOfClass(c.name);
    // ASSERT rather than EXPECT, since the following lines dereference the type.
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type->getName(), c.name);
    EXPECT_STREQ(type->getParentType()->getName(), c.parent);
    // This pointer keeps the new object alive to the end of the test; the field pointer below only
    // borrows it.
    boost::intrusive_ptr<Object> made = Type::createInstanceOfClass(c.name);
    auto* field = dynamic_cast<Field*>(made.get());
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->getType(), type);
    EXPECT_EQ(field->getName(), "");
    EXPECT_EQ(field->getContainer(), nullptr);
    EXPECT_FALSE(field->connected().isDirty());
    EXPECT_TRUE(c.holdsDefault(field));
}

// Not all defaults are zero: SFBool starts true and SFQuat as (0, 0, 0, 1), the identity rotation.
// SFTrigger is checked for its class alone. The MF rows expect MField as parent and an empty list.
INSTANTIATE_TEST_SUITE_P(
    All, FieldClass,
    testing::Values(
        ClassCase{"SFBool", "SField", defaultIs<SFBool>(true)},
        ClassCase{"SFFloat", "SField", defaultIs<SFFloat>(0.0f)},
        ClassCase{"SFDouble", "SField", defaultIs<SFDouble>(0.0)}, ClassCase{"SFInt", "SField", defaultIs<SFInt>(0)},
        ClassCase{"SFUInt", "SField", defaultIs<SFUInt>(0u)},
        ClassCase{"SFMatrix", "SField", defaultIs<SFMatrix>(Matrix())},
        ClassCase{"SFQuat", "SField", defaultIs<SFQuat>(Quat(0, 0, 0, 1))},
        ClassCase{"SFString", "SField", defaultIs<SFString>("")},
        ClassCase{"SFVec2", "SField", defaultIs<SFVec2>(Vec2(0, 0))},
        ClassCase{"SFVec3", "SField", defaultIs<SFVec3>(Vec3(0, 0, 0))},
        ClassCase{"SFTrigger", "SField", [](Field* f) { return dynamic_cast<SFTrigger*>(f) != nullptr; }},
        ClassCase{"SFTime", "SField", defaultIs<SFTime>(0.0)}, ClassCase{"MFBool", "MField", emptyList<MFBool>()},
        ClassCase{"MFFloat", "MField", emptyList<MFFloat>()}, ClassCase{"MFInt", "MField", emptyList<MFInt>()},
        ClassCase{"MFMatrix", "MField", emptyList<MFMatrix>()}, ClassCase{"MFQuat", "MField", emptyList<MFQuat>()},
        ClassCase{"MFString", "MField", emptyList<MFString>()}, ClassCase{"MFVec2", "MField", emptyList<MFVec2>()},
        ClassCase{"MFVec3", "MField", emptyList<MFVec3>()}, ClassCase{"MFTime", "MField", emptyList<MFTime>()}),
    kivoCaseName);

TEST_F(SingleField, InitTwiceRegistersOnce)
{
    SFBool::init();
    Type* type = SFBool::getClassType();
    // A second init must find the class already registered; a new Type here would leave pointers
    // taken earlier, like the one above, out of step with getClassType().
    SFBool::init();
    EXPECT_EQ(SFBool::getClassType(), type);
    // The lower-case spelling must find the same Type, so this lookup disregards case.
    EXPECT_EQ(Type::checkTypeOfClass("sfbool"), type);
    EXPECT_EQ(Type::checkTypeOfClass("Field")->getParentType(), Object::getClassType());
}

// ------------------------------------------------------------- changes

struct ChangeCase
{
    const char* name;
    // Builds its own field on each call, so cases share no state.
    std::function<int()> notificationsOfSecondWrite; // listeners called by writing the second value
    int expected;
};
KIVO_NAMED_CASE(ChangeCase)

template <class F> std::function<int()> secondWrite(typename F::ValueType first, typename F::ValueType second)
{
    // Creating the field is put off until the closure runs in the test body, because the case
    // table is evaluated before any SetUp.
    return [first, second]()
    {
        // The first value goes in through the constructor, before anyone listens, so the journal
        // can only hold calls caused by the setValue below.
        boost::intrusive_ptr<F> field(new F(INPUT, "", nullptr, first));
        Journal journal;
        // Declared after the journal and the field, the recorder is destroyed first, while both
        // still exist.
        Recorder recorder(journal, "x");
        recorder.listenTo(field.get());
        field->setValue(second);
        return static_cast<int>(journal.size());
    };
}

// Changes one element of a default matrix, addressed by flat index. The index is not checked, so
// it must lie within the matrix storage; the cases here use 0 to 2.
Matrix withElement(int index, float value)
{
    Matrix m;
    m.ptr()[index] = value;
    return m;
}

class ValueChange : public SingleField, public testing::WithParamInterface<ChangeCase>
{
};

TEST_P(ValueChange, CountsByTheClassEquality)
{
    EXPECT_EQ(GetParam().notificationsOfSecondWrite(), GetParam().expected);
}

// Floats, vectors and quaternions compare numerically: NaN over NaN notifies once, while -0.0 over
// 0.0 does not. Matrices compare bits, which turns both results round: -0.0 differs from 0.0 in
// its sign bit and gives 1, and the same NaN bits give 0. The second "abc" is put together at run
// time, so equality must rest on characters, not on addresses.
INSTANTIATE_TEST_SUITE_P(
    Equality, ValueChange,
    testing::Values(ChangeCase{"floatSame", secondWrite<SFFloat>(1.5f, 1.5f), 0},
                    ChangeCase{"floatDiffers", secondWrite<SFFloat>(1.5f, 2.5f), 1},
                    ChangeCase{"floatNaNOverNaN", secondWrite<SFFloat>(kSingleNaN, kSingleNaN), 1},
                    ChangeCase{"floatMinusZero", secondWrite<SFFloat>(0.0f, -0.0f), 0},
                    ChangeCase{"doubleNaN", secondWrite<SFDouble>(std::nan(""), std::nan("")), 1},
                    ChangeCase{"timeNaN", secondWrite<SFTime>(std::nan(""), std::nan("")), 1},
                    ChangeCase{"vec3NaN", secondWrite<SFVec3>(Vec3(kSingleNaN, 0, 0), Vec3(kSingleNaN, 0, 0)), 1},
                    ChangeCase{"vec2MinusZero", secondWrite<SFVec2>(Vec2(0, 0), Vec2(-0.0f, 0)), 0},
                    ChangeCase{"quatNaN", secondWrite<SFQuat>(Quat(kSingleNaN, 0, 0, 1), Quat(kSingleNaN, 0, 0, 1)), 1},
                    ChangeCase{"matrixMinusZeroDiffers",
                               secondWrite<SFMatrix>(withElement(1, 0.0f), withElement(1, -0.0f)), 1},
                    ChangeCase{"matrixSameNaNBits",
                               secondWrite<SFMatrix>(withElement(2, kSingleNaN), withElement(2, kSingleNaN)), 0},
                    ChangeCase{"stringSameCharacters", secondWrite<SFString>("abc", std::string("ab") + "c"), 0},
                    ChangeCase{"intDiffers", secondWrite<SFInt>(1, 2), 1},
                    ChangeCase{"boolSame", secondWrite<SFBool>(false, false), 0}),
    kivoCaseName);

TEST_F(SingleField, EqualWriteClearsTheDirtyFlagWithoutNotifying)
{
    boost::intrusive_ptr<kivo::test::Doubler> engine(new kivo::test::Doubler);
    // Writing the input only marks the output dirty; the count of 0 at the end shows that nothing
    // was computed by then.
    engine->in->setValue(2.0f);
    EXPECT_TRUE(engine->out->isDirty());
    // This is an equal write only as long as the output still holds 0.0f, so another initial value
    // in Doubler would change what the test covers.
    engine->out->setValue(0.0f);
    EXPECT_FALSE(engine->out->isDirty());
    EXPECT_EQ(engine->out->getValue(), 0.0f) << "the written value stands; no recomputation";
    EXPECT_EQ(engine->computations, 0);
}

// A field nobody listens to and nothing is routed from (one being set up)
// is still left changed by a write that changes it, as a display polling the
// flag needs; an equal write leaves the flag alone.
TEST_F(SingleField, WriteWithNobodyToTellMarksTheFieldChanged)
{
    boost::intrusive_ptr<SFString> label(new SFString(INPUT, "label", nullptr));
    // Clears whatever construction left in the flag, so the checks below see the effect of the
    // writes alone.
    label->setHasChanged(false);
    label->setValue(std::string());
    EXPECT_FALSE(label->hasChanged());
    label->setValue("shape");
    EXPECT_TRUE(label->hasChanged());
    EXPECT_EQ(label->getValue(), "shape");

    // Once its last listener has gone, the same holds.
    boost::intrusive_ptr<SFInt> count(new SFInt(INPUT, "count", nullptr, 0));
    Journal journal;
    {
        // The inner scope ends the recorder, and with it the listening, while the field and the
        // journal live on.
        Recorder recorder(journal, "count");
        recorder.listenTo(count.get());
        count->setValue(1);
    }
    // The write of 1 may have left the flag set; without this reset the check after the write of 2
    // would prove nothing.
    count->setHasChanged(false);
    count->setValue(2);
    EXPECT_TRUE(count->hasChanged());
    // One entry, from the write of 1; the write of 2 came after the recorder had gone.
    EXPECT_EQ(journal, Journal{"count"});
}

// Outside its field's update a computed store is an ordinary one: told to
// the listeners, refused on a routed field.
TEST_F(SingleField, ComputedStoreOutsideAnUpdateIsAnOrdinaryStore)
{
    Journal journal;
    Recorder recorder(journal, "out");
    boost::intrusive_ptr<SFFloat> out(new SFFloat(OUTPUT, "out", nullptr, 0.0f));
    recorder.listenTo(out.get());
    out->setComputedValue(3.0f);
    EXPECT_EQ(out->getValue(), 3.0f);
    EXPECT_EQ(journal, Journal{"out"});
    out->setComputedValue(3.0f);
    EXPECT_EQ(journal, Journal{"out"}) << "an equal value is not told";

    boost::intrusive_ptr<SFFloat> source(new SFFloat(OUTPUT, "source", nullptr, 7.0f));
    // From here on reading out gives the source's 7.0f, which is why the refused 1.0f below must
    // not show.
    out->connect(source.get(), false);
    LogCapture capture;
    out->setComputedValue(1.0f);
    EXPECT_EQ(out->getValue(), 7.0f);
    // Ends the route before the locals are destroyed; source, declared later than out, is the
    // first of the two pointers to be released.
    out->disconnect();
}

TEST_F(SingleField, ComparisonOfFields)
{
    boost::intrusive_ptr<SFFloat> a(new SFFloat(INPUT, "", nullptr, 1.0f)), b(new SFFloat(INPUT, "", nullptr, 1.0f)),
        nan(new SFFloat(INPUT, "", nullptr, kSingleNaN));
    EXPECT_EQ(*a == *b, 1);
    EXPECT_EQ(*a != *b, 0);
    // A field compared with itself must still compare values: a shortcut on equal addresses would
    // give 1 here.
    EXPECT_EQ(*nan == *nan, 0);
    boost::intrusive_ptr<SFMatrix> m(new SFMatrix(INPUT, "", nullptr, withElement(0, kSingleNaN)));
    // The matrix counterpart gives 1, because identical NaN bits count as equal.
    EXPECT_EQ(*m == *m, 1);
    boost::intrusive_ptr<SFTrigger> t1(new SFTrigger), t2(new SFTrigger);
    // Two separate triggers compare equal, unlike fields whose values differ.
    EXPECT_EQ(*t1 == *t2, 1);
    EXPECT_EQ(*t1 != *t2, 0);
}

TEST_F(SingleField, StringComparesWithText)
{
    boost::intrusive_ptr<SFString> op(new SFString(INPUT, "op", nullptr, "add"));
    EXPECT_EQ(*op == "add", 1);
    EXPECT_EQ(*op == "Add", 0);
    // The trailing space counts: text is compared whole, without trimming.
    EXPECT_EQ(*op == std::string("add "), 0);
    EXPECT_EQ(*op != "Add", 1);
    // A null pointer is accepted and equals no text here; the cast selects the comparison with
    // const char*.
    EXPECT_EQ(*op == static_cast<const char*>(nullptr), 0);
}

// -------------------------------------------------------- integer arithmetic

struct ArithmeticCase
{
    const char* name;
    int left;
    int right;
    // The signs stand for the compound assignments, 'i' for ++ and 'd' for --. With 'i' and 'd'
    // the right operand takes no part.
    char op;
    int expected;
    // Whether the division by zero message must appear; with false the test demands its absence.
    bool reportsZero;
};
KIVO_NAMED_CASE(ArithmeticCase)

class IntArithmetic : public SingleField, public testing::WithParamInterface<ArithmeticCase>
{
};

TEST_P(IntArithmetic, WrapsAndNeverTraps)
{
    const ArithmeticCase& c = GetParam();
    boost::intrusive_ptr<SFInt> a(new SFInt(INPUT, "", nullptr, c.left)), b(new SFInt(INPUT, "", nullptr, c.right));
    LogCapture capture;
    // There is no default branch, so an unknown op leaves the left value as it was and is noticed
    // only if the expected value differs from it.
    switch (c.op)
    {
    case '+':
        *a += *b;
        break;
    case '-':
        *a -= *b;
        break;
    case '*':
        *a *= *b;
        break;
    case '/':
        *a /= *b;
        break;
    case 'i':
        ++*a;
        break;
    case 'd':
        --*a;
        break;
    }
    EXPECT_EQ(a->getValue(), c.expected);
    // The right operand must come through unchanged.
    EXPECT_EQ(b->getValue(), c.right);
    EXPECT_EQ(capture.contains("kivo::database::SFInt::operator/= : Division by zero; the value is kept. ]"),
              c.reportsZero);
}

// Signed overflow is undefined for plain int in C++, so the operators have to produce the wrapped
// results themselves. 65536 * 65536 is 2^32, whose low 32 bits are 0. INT_MIN / -1 would be 2^31,
// one more than INT_MAX, and wraps back to INT_MIN. Division drops the fraction, so -7 / 2 is -3,
// not -4.
INSTANTIATE_TEST_SUITE_P(Operators, IntArithmetic,
                         testing::Values(ArithmeticCase{"add", 3, 4, '+', 7, false},
                                         ArithmeticCase{"subtract", 3, 4, '-', -1, false},
                                         ArithmeticCase{"multiply", 3, 4, '*', 12, false},
                                         ArithmeticCase{"divide", 7, 2, '/', 3, false},
                                         ArithmeticCase{"divideTowardZero", -7, 2, '/', -3, false},
                                         ArithmeticCase{"incrementWraps", INT_MAX, 0, 'i', INT_MIN, false},
                                         ArithmeticCase{"decrementWraps", INT_MIN, 0, 'd', INT_MAX, false},
                                         ArithmeticCase{"addOverflowWraps", INT_MAX, 1, '+', INT_MIN, false},
                                         ArithmeticCase{"multiplyOverflowWraps", 65536, 65536, '*', 0, false},
                                         ArithmeticCase{"minDividedByMinusOne", INT_MIN, -1, '/', INT_MIN, false},
                                         ArithmeticCase{"divideByZeroKeeps", 5, 0, '/', 5, true}),
                         kivoCaseName);

TEST_F(SingleField, UnsignedArithmeticWraps)
{
    boost::intrusive_ptr<SFUInt> a(new SFUInt(INPUT, "", nullptr, 0u)), zero(new SFUInt);
    // 0 - 1 wraps to 2^32 - 1, which is 4294967295.
    --*a;
    EXPECT_EQ(a->getValue(), 4294967295u);
    LogCapture capture;
    *a /= *zero;
    EXPECT_EQ(a->getValue(), 4294967295u);
    EXPECT_TRUE(capture.contains("kivo::database::SFUInt::operator/= : Division by zero; the value is kept. ]"));
}

TEST_F(SingleField, ArithmeticOnARoutedFieldIsRefused)
{
    boost::intrusive_ptr<SFInt> source(new SFInt(INPUT, "", nullptr, 5)), routed(new SFInt);
    routed->connect(source.get(), false);
    LogCapture capture;
    // An accepted increment would show 6. The expected message names setValue, so the refusal is
    // reported as that of an ordinary write.
    ++*routed;
    EXPECT_EQ(routed->getValue(), 5);
    EXPECT_TRUE(capture.contains("SFieldTemplate<int,class kivo::database::SFInt>::setValue : A connected "
                                 "SFieldTemplate cannot set a value. ]"));
}

// ---------------------------------------------------------------- layout

/// Where the parts of a field that a write reads lie, in bytes from
/// detail::fieldHotStart.
struct WriteParts
{
    std::ptrdiff_t count;     // the use count, the Object part's last word
    std::ptrdiff_t callbacks; // the CallbackSource part
    std::ptrdiff_t monitor;   // the Lockable part
    std::ptrdiff_t route;     // the route part
    std::ptrdiff_t value;     // the stored value's first byte
    // Sizes in bytes; added to a part's offset they give the place where the next part must begin.
    std::ptrdiff_t callbacksBytes, monitorBytes, routeBytes;
};

struct LayoutCase
{
    const char* name;
    // Called in the test body, so the measured field is created after SetUp.
    std::function<WriteParts()> parts;
};
KIVO_NAMED_CASE(LayoutCase)

template <class F> WriteParts partsOf()
{
    boost::intrusive_ptr<F> field(new F);
    const F* f = field.get();
    // All offsets count from here, so a part lying before the hot span would come out negative.
    const char* hot = detail::fieldHotStart(f);
    auto at = [hot](const void* part) { return static_cast<const char*>(part) - hot; };
    // The count's place is worked out from the end of the Object part: its start plus
    // sizeof(Object), less 8 bytes for one 64-bit word. The casts to the base classes let the
    // compiler apply each part's real offset.
    return WriteParts{
        at(reinterpret_cast<const char*>(static_cast<const Object*>(f)) + sizeof(Object) - sizeof(std::uint64_t)),
        at(static_cast<const CallbackSource*>(f)),
        at(static_cast<const Lockable*>(f)),
        at(static_cast<const typename F::Route*>(f)),
        at(&f->storedValue()),
        sizeof(CallbackSource),
        sizeof(Lockable),
        sizeof(typename F::Route)};
}

class SingleFieldLayout : public SingleField, public testing::WithParamInterface<LayoutCase>
{
};

// A write reads the count, the callbacks, the monitor, the route part and
// the value: they lie in that order in the span that prefetchField asks
// for and the walks note, the value right after the route part. Spread
// over the field, they would cost a write a third cache line.
TEST_P(SingleFieldLayout, WriteReadsOneSpanEndingInTheValue)
{
    const WriteParts p = GetParam().parts();
    // The hot span must begin exactly at the use count; the expectations that follow build on
    // this, each part starting where the previous one ends.
    EXPECT_EQ(p.count, 0);
    EXPECT_EQ(p.callbacks, p.count + std::ptrdiff_t(sizeof(std::uint64_t)));
    EXPECT_EQ(p.monitor, p.callbacks + p.callbacksBytes);
    EXPECT_EQ(p.route, p.monitor + p.monitorBytes);
    // A small value may take the route part's tail padding.
    EXPECT_GT(p.value, p.route);
    EXPECT_LE(p.value, p.route + p.routeBytes);
    // Only the start of the value has to lie inside the span; a large one such as a matrix may run
    // past it. The limit of 80 below covers the value's first 8 bytes: with 64-byte lines a
    // 16-byte boundary lies at most 48 bytes into a line, and 48 + 80 = 128 is exactly two lines.
    EXPECT_LT(p.value, std::ptrdiff_t(detail::kFieldHotBytes));
    // Two lines hold 80 bytes from any 16-byte boundary.
    EXPECT_LE(p.value + 8, 80);
}

// The value types range from a one-byte bool, which may fit into padding, to a whole matrix, so
// both ends of the placement rule are tried.
INSTANTIATE_TEST_SUITE_P(ValueClasses, SingleFieldLayout,
                         testing::Values(LayoutCase{"SFBool", partsOf<SFBool>}, LayoutCase{"SFInt", partsOf<SFInt>},
                                         LayoutCase{"SFDouble", partsOf<SFDouble>},
                                         LayoutCase{"SFVec3", partsOf<SFVec3>}, LayoutCase{"SFQuat", partsOf<SFQuat>},
                                         LayoutCase{"SFMatrix", partsOf<SFMatrix>},
                                         LayoutCase{"SFString", partsOf<SFString>}),
                         kivoCaseName);

class SingleFieldConcurrency : public SingleField
{
};

TEST_F(SingleFieldConcurrency, IncrementsAreNeverLost)
{
    boost::intrusive_ptr<SFInt> counter(new SFInt);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&]
            {
                // Four threads of 1000 increments give 4000 only if each ++ reads and stores as
                // one step. If two threads could both read 5 and both store 6, one increment would
                // be lost.
                for (int i = 0; i < 1000; ++i)
                    ++*counter;
            });
    // Joining comes before the final read, and also keeps the counter, captured by reference,
    // alive for as long as the threads use it.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter->getValue(), 4000);
}

} // namespace

// A value handed over is taken, not copied: a long text keeps its buffer.
// A routed field refuses it and leaves it with the caller.
TEST_F(SingleField, MovedValueIsTakenOverAndARefusedOneIsLeft)
{
    boost::intrusive_ptr<SFString> label(new SFString(INPUT, "label", nullptr));
    // 64 characters exceed the in-object buffer of the common standard libraries, so the text
    // lives on the heap and a move can pass on its address. A short string would sit inside the
    // object and change address even when moved.
    std::string text(64, 'x');
    const char* buffer = text.data();
    label->setValue(std::move(text));
    // Compares addresses in the field's own storage; equal text alone would not rule out a copy.
    EXPECT_EQ(label->storedValue().data(), buffer);
    EXPECT_EQ(label->getValue(), std::string(64, 'x'));

    boost::intrusive_ptr<SFString> source(new SFString(INPUT, "source", nullptr, "routed"));
    label->connect(source.get(), false);
    std::string refused(40, 'y');
    LogCapture capture;
    // std::move is only a cast: the string is emptied only if setValue really takes it, so a
    // refusal has to come before the value is moved from.
    label->setValue(std::move(refused));
    EXPECT_EQ(refused, std::string(40, 'y'));
    EXPECT_EQ(label->getValue(), "routed");
}
