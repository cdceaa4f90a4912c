/*
 * Tests the interpolation engines through their fields: "prev", "next" and "alpha" are set and
 * "out" is read, which triggers the computation. Tables of values for float, int, vector, bool and
 * quaternion go through interpolate(), which uses a fresh engine for each call. The registry table
 * creates interpolators by field type instead. The InterpolatorEngine tests keep one engine
 * through several changes to follow dirty marks, the number of computations, announcements to
 * listeners and routes from other fields.
 */
#include "EngineTestSupport.h"
#include "NamedCase.h"

#include <kivo/database/engines/Interpolators>

#include <climits>
#include <limits>

using kivo::basic::Quat;
using kivo::basic::Vec3;

namespace
{

// Serves only as an alpha input; as an expected result it would fail EXPECT_EQ, since NaN never
// equals itself.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

template <class F, class I, typename V> V interpolate(const V& prev, const V& next, float alpha)
{
    boost::intrusive_ptr<I> interpolator(new I);
    fieldOf<F>(interpolator.get(), "prev")->setValue(prev);
    fieldOf<F>(interpolator.get(), "next")->setValue(next);
    fieldOf<SFFloat>(interpolator.get(), "alpha")->setValue(alpha);
    return fieldOf<F>(interpolator.get(), "out")->getValue();
}

// ------------------------------------------------------------------ float

struct FloatCase
{
    const char* name;
    // Expected is prev + (next - prev) * alpha, with alpha not clamped to 0..1: from 10 to 20, an
    // alpha of 1.5 gives 25 and -1 gives 0.
    float prev, next, alpha, out;
};
KIVO_NAMED_CASE(FloatCase)

const FloatCase kFloatRows[] = {
    {"Quarter", 10.0f, 20.0f, 0.25f, 12.5f},
    {"Start", 10.0f, 20.0f, 0.0f, 10.0f},
    {"End", 10.0f, 20.0f, 1.0f, 20.0f},
    {"ExtrapolateAbove", 10.0f, 20.0f, 1.5f, 25.0f},
    {"ExtrapolateBelow", 10.0f, 20.0f, -1.0f, 0.0f},
    {"Descending", 4.0f, -4.0f, 0.75f, -2.0f},
};

class InterpolatorFloat : public EngineTestWithParam<FloatCase>
{
};

TEST_P(InterpolatorFloat, Result)
{
    const FloatCase& row = GetParam();
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // between the template arguments.
    EXPECT_EQ((interpolate<SFFloat, Interpolator_SFFloat>(row.prev, row.next, row.alpha)), row.out);
}

INSTANTIATE_TEST_SUITE_P(Rows, InterpolatorFloat, testing::ValuesIn(kFloatRows), kivoCaseName);

// -------------------------------------------------------------------- int

struct IntCase
{
    const char* name;
    int prev, next;
    float alpha;
    // The fraction is cut off toward zero: 9.9 becomes 9 and -5.5 becomes -5. A result outside the
    // int range is clamped, as with 2000000000 * 2, and a NaN alpha gives 0 rather than either
    // key.
    int out;
};
KIVO_NAMED_CASE(IntCase)

const IntCase kIntRows[] = {
    {"TruncatedNotRounded", 0, 10, 0.99f, 9},
    {"TowardZero", 0, -10, 0.55f, -5},
    {"Middle", 2, 4, 0.5f, 3},
    {"Extrapolate", 0, 10, 2.0f, 20},
    {"ExtrapolationAboveRangeClamps", 0, 2000000000, 2.0f, INT_MAX},
    {"ExtrapolationBelowRangeClamps", 0, -2000000000, 2.0f, INT_MIN},
    {"NaNAlphaIsZero", 3, 7, kNaN, 0},
};

class InterpolatorInt : public EngineTestWithParam<IntCase>
{
};

TEST_P(InterpolatorInt, Result)
{
    const IntCase& row = GetParam();
    EXPECT_EQ((interpolate<SFInt, Interpolator_SFInt>(row.prev, row.next, row.alpha)), row.out);
}

INSTANTIATE_TEST_SUITE_P(Rows, InterpolatorInt, testing::ValuesIn(kIntRows), kivoCaseName);

// ----------------------------------------------------------------- vector

struct Vec3Case
{
    const char* name;
    Vec3 prev, next;
    float alpha;
    // Each component is interpolated on its own: in "Quarter", 4 to 8 gives 5, 0 to 4 gives 1 and
    // 8 to 0 gives 6.
    Vec3 out;
};
KIVO_NAMED_CASE(Vec3Case)

const Vec3Case kVec3Rows[] = {
    {"Half", Vec3(0, 0, 0), Vec3(2, 4, -6), 0.5f, Vec3(1, 2, -3)},
    {"Quarter", Vec3(4, 0, 8), Vec3(8, 4, 0), 0.25f, Vec3(5, 1, 6)},
    {"Extrapolate", Vec3(0, 0, 0), Vec3(1, 1, 1), 3.0f, Vec3(3, 3, 3)},
};

class InterpolatorVec3 : public EngineTestWithParam<Vec3Case>
{
};

TEST_P(InterpolatorVec3, Result)
{
    const Vec3Case& row = GetParam();
    EXPECT_EQ((interpolate<SFVec3, Interpolator_SFVec3>(row.prev, row.next, row.alpha)), row.out);
}

INSTANTIATE_TEST_SUITE_P(Rows, InterpolatorVec3, testing::ValuesIn(kVec3Rows), kivoCaseName);

// ------------------------------------------------------------------- bool

struct BoolCase
{
    const char* name;
    float alpha;
    // Nothing is blended: an alpha below 0.5 picks prev, anything else next. NaN is not below 0.5,
    // so it lands on next.
    bool out;
};
KIVO_NAMED_CASE(BoolCase)

const BoolCase kBoolRows[] = {
    {"BelowHalfIsPrev", 0.49f, false}, {"HalfIsNext", 0.5f, true}, {"AboveHalfIsNext", 0.9f, true},
    {"NegativeIsPrev", -3.0f, false},  {"NaNIsNext", kNaN, true},
};

class InterpolatorBool : public EngineTestWithParam<BoolCase>
{
};

TEST_P(InterpolatorBool, Result)
{
    const BoolCase& row = GetParam();
    // With prev false and next true, the result directly names the key that was picked.
    EXPECT_EQ((interpolate<SFBool, Interpolator_SFBool>(false, true, row.alpha)), row.out);
}

INSTANTIATE_TEST_SUITE_P(Rows, InterpolatorBool, testing::ValuesIn(kBoolRows), kivoCaseName);

// ------------------------------------------------------------- quaternion

struct QuatCase
{
    const char* name;
    float alpha;
    // Components are x, y, z, w. Halfway to a half turn is a quarter turn, whose z and w are the
    // sine and cosine of 45 degrees, about 0.7071.
    Quat out;
};
KIVO_NAMED_CASE(QuatCase)

// From no rotation to a half turn about z.
const QuatCase kQuatRows[] = {
    {"StartIsPrev", 0.0f, Quat(0, 0, 0, 1)},
    {"EndIsNext", 1.0f, Quat(0, 0, 1, 0)},
    {"HalfWay", 0.5f, Quat(0, 0, 0.70710678f, 0.70710678f)},
};

class InterpolatorQuat : public EngineTestWithParam<QuatCase>
{
};

TEST_P(InterpolatorQuat, Result)
{
    const QuatCase& row = GetParam();
    Quat out = interpolate<SFQuat, Interpolator_SFQuat>(Quat(0, 0, 0, 1), Quat(0, 0, 1, 0), row.alpha);
    // Comparing by component also fixes the sign, although a quaternion and its negation describe
    // the same rotation.
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(out[i], row.out[i], 1e-6f) << "component " << i;
}

INSTANTIATE_TEST_SUITE_P(Rows, InterpolatorQuat, testing::ValuesIn(kQuatRows), kivoCaseName);

// --------------------------------------------------------------- registry

struct RegistryCase
{
    const char* name;
    const char* fieldType;
    const char* interpolator; // NULL: none
};
KIVO_NAMED_CASE(RegistryCase)

const RegistryCase kRegistryRows[] = {
    {"Float", "SFFloat", "Interpolator_SFFloat"}, {"Int", "SFInt", "Interpolator_SFInt"},
    {"Vec3", "SFVec3", "Interpolator_SFVec3"},    {"Bool", "SFBool", "Interpolator_SFBool"},
    {"Quat", "SFQuat", "Interpolator_SFQuat"},    {"StringHasNone", "SFString", nullptr},
    {"TimeHasNone", "SFTime", nullptr},           {"ListHasNone", "MFFloat", nullptr},
};

class InterpolatorRegistry : public EngineTestWithParam<RegistryCase>
{
};

TEST_P(InterpolatorRegistry, CreateForFieldType)
{
    const RegistryCase& row = GetParam();
    boost::intrusive_ptr<Interpolator> made(Interpolator::createInstance(Type::checkTypeOfClass(row.fieldType)));
    if (!row.interpolator)
    {
        EXPECT_EQ(made, nullptr);
        return;
    }
    ASSERT_TRUE(made);
    EXPECT_STREQ(made->getType()->getName(), row.interpolator);
    // The registered parent is Engine itself, although the factory returns the instance as an
    // Interpolator.
    EXPECT_EQ(made->getType()->getParentType(), Engine::getClassType());
    for (const char* input : {"alpha", "prev", "next"})
        EXPECT_TRUE(made->getField(INPUT, input)) << input;
    EXPECT_TRUE(made->getField(OUTPUT, "out"));
    EXPECT_STREQ(made->getField(INPUT, "prev")->getType()->getName(), row.fieldType);
    // The first instance is still held, so its address cannot be reused and a differing pointer
    // proves a separate object.
    boost::intrusive_ptr<Interpolator> another(Interpolator::createInstance(Type::checkTypeOfClass(row.fieldType)));
    EXPECT_NE(made, another);
}

INSTANTIATE_TEST_SUITE_P(Rows, InterpolatorRegistry, testing::ValuesIn(kRegistryRows), kivoCaseName);

class InterpolatorEngine : public EngineTest
{
};

TEST_F(InterpolatorEngine, FreshBoolInterpolatorIsTrue)
{
    // Only "alpha" is set, and 0.1 picks prev, so this shows that an untouched "prev" is true.
    boost::intrusive_ptr<Interpolator_SFBool> interpolator(new Interpolator_SFBool);
    fieldOf<SFFloat>(interpolator.get(), "alpha")->setValue(0.1f);
    EXPECT_TRUE(fieldOf<SFBool>(interpolator.get(), "out")->getValue());
}

class CountingFloat : public Interpolator_SFFloat
{
public:
    bool updateField(IConnectedField* field) override
    {
        // Only calls the base class answers with true are counted, and its answer is passed on
        // unchanged.
        bool result = Interpolator_SFFloat::updateField(field);
        if (result)
            ++computations;
        return result;
    }
    int computations = 0;
};

TEST_F(InterpolatorEngine, EveryInputDirtiesOutAndReadsComputeOnce)
{
    boost::intrusive_ptr<CountingFloat> interpolator(new CountingFloat);
    SFFloat* out = fieldOf<SFFloat>(interpolator.get(), "out");
    out->getValue();
    out->getValue();
    EXPECT_EQ(interpolator->computations, 1);
    float value = 1.0f;
    // Each pass marks "out" through a different input and then reads it twice, adding one
    // computation: 1 from before plus 3 makes 4.
    for (const char* input : {"alpha", "prev", "next"})
    {
        fieldOf<SFFloat>(interpolator.get(), input)->setValue(value++);
        EXPECT_TRUE(out->isDirty()) << input;
        out->getValue();
        out->getValue();
    }
    EXPECT_EQ(interpolator->computations, 4);
}

TEST_F(InterpolatorEngine, AlphaIsHeardOnce)
{
    boost::intrusive_ptr<Interpolator_SFFloat> interpolator(new Interpolator_SFFloat);
    SFFloat* out = fieldOf<SFFloat>(interpolator.get(), "out");
    out->getValue();
    // Declared after the interpolator so that it is destroyed first: its destructor unregisters
    // from "out", which must still exist then.
    ChangeCounter heard(out);
    fieldOf<SFFloat>(interpolator.get(), "alpha")->setValue(0.5f);
    EXPECT_EQ(heard.count, 1) << "listening twice on \"alpha\" still calls the engine once per change";
}

TEST_F(InterpolatorEngine, ANewValueIsToldOnceWhenMarkedAndOnceWhenComputed)
{
    boost::intrusive_ptr<Interpolator_SFVec3> interpolator(new Interpolator_SFVec3);
    fieldOf<SFVec3>(interpolator.get(), "next")->setValue(kivo::basic::Vec3(2.0f, 4.0f, 6.0f));
    SFVec3* out = fieldOf<SFVec3>(interpolator.get(), "out");
    out->getValue();
    // Counts from a settled "out". Setting "alpha" tells once for the mark, and the read tells
    // again for the new value (1, 2, 3).
    ChangeCounter heard(out);
    fieldOf<SFFloat>(interpolator.get(), "alpha")->setValue(0.5f);
    EXPECT_EQ(heard.count, 1);
    EXPECT_EQ(out->getValue(), kivo::basic::Vec3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(heard.count, 2);
    // Stored outside a read, a value is still told at once.
    interpolator->updateField(&out->connected());
    EXPECT_EQ(heard.count, 2) << "the same value";
    fieldOf<SFVec3>(interpolator.get(), "prev")->setValue(kivo::basic::Vec3(2.0f, 4.0f, 6.0f));
    EXPECT_EQ(heard.count, 3);
    // Both keys are now (2, 4, 6), so the result is too, whatever alpha is; it differs from the
    // stored (1, 2, 3) and is therefore told.
    interpolator->updateField(&out->connected());
    EXPECT_EQ(heard.count, 4) << "a new value stored by a direct call";
    EXPECT_EQ(out->storedValue(), kivo::basic::Vec3(2.0f, 4.0f, 6.0f));
}

TEST_F(InterpolatorEngine, SourcesAreRouted)
{
    boost::intrusive_ptr<SFFloat> prev(new SFFloat(OUTPUT, "p", nullptr, 10.0f));
    boost::intrusive_ptr<SFFloat> next(new SFFloat(OUTPUT, "n", nullptr, 20.0f));
    boost::intrusive_ptr<SFFloat> alpha(new SFFloat(OUTPUT, "a", nullptr, 0.5f));
    boost::intrusive_ptr<SimpleInterpolatorDefault<SFFloat>> interpolator(
        new SimpleInterpolatorDefault<SFFloat>(prev.get(), next.get(), alpha.get()));
    SFFloat* out = fieldOf<SFFloat>(interpolator.get(), "out");
    EXPECT_EQ(out->getValue(), 15.0f);
    // Changes the source rather than the engine's own field; reaching 20 shows the constructor
    // made a route and did not just copy 0.5.
    alpha->setValue(1.0f);
    EXPECT_EQ(out->getValue(), 20.0f);
}

} // namespace

// The keys count from the evaluation after they changed, however they
// changed: set, routed with a first announcement, routed silently (no
// init), or moved at the route's source; and alone, "alpha" keeps them.
TEST_F(InterpolatorEngine, KeysCountFromTheEvaluationAfterTheirChange)
{
    boost::intrusive_ptr<Interpolator_SFVec3> interpolator(new Interpolator_SFVec3);
    SFFloat* alpha = fieldOf<SFFloat>(interpolator.get(), "alpha");
    SFVec3* prev = fieldOf<SFVec3>(interpolator.get(), "prev");
    SFVec3* next = fieldOf<SFVec3>(interpolator.get(), "next");
    SFVec3* out = fieldOf<SFVec3>(interpolator.get(), "out");
    next->setValue(Vec3(4, 0, 0));
    alpha->setValue(0.5f);
    EXPECT_EQ(out->getValue(), Vec3(2, 0, 0));
    // Only "alpha" changes, so the key must still be in effect: 4 * 0.25 = 1.
    alpha->setValue(0.25f);
    EXPECT_EQ(out->getValue(), Vec3(1, 0, 0));
    // At alpha 0.25 prev weighs 0.75, so y becomes 8 * 0.75 = 6 while x stays 1.
    prev->setValue(Vec3(0, 8, 0));
    EXPECT_EQ(out->getValue(), Vec3(1, 6, 0));

    boost::intrusive_ptr<SFVec3> key(new SFVec3(OUTPUT, "key", nullptr, Vec3(0, 0, 4)));
    next->connect(key.get(), false);
    // The silent route did not announce the new key, so this change is what marks "out"; the
    // evaluation must then pick up z = 4 * 0.5 = 2.
    alpha->setValue(0.5f);
    EXPECT_EQ(out->getValue(), Vec3(0, 4, 2)) << "a route made without telling";
    key->setValue(Vec3(0, 0, 8));
    EXPECT_EQ(out->getValue(), Vec3(0, 4, 4)) << "the route's source moved";
    next->disconnect();
    // At alpha 1 only next counts, so prev's y drops out and the result shows what "next" kept
    // after the disconnect.
    alpha->setValue(1.0f);
    EXPECT_EQ(out->getValue(), Vec3(0, 0, 8)) << "the value left by the route";
}
