/*
 * Tests the two-, three- and four-component float vectors. Behaviour they share is written once as
 * typed tests, run for each type through make() and size(); tables of Vec3 rows then cover
 * normalising, ordering and cross products, partly against OpenSceneGraph. Much of it pins exact
 * float behaviour, such as true division, IEEE results for zero and NaN, and bit-exact copies, so
 * a change that merely alters rounding can fail here.
 */
#include <kivo/basic/Vec2>
#include <kivo/basic/Vec3>
#include <kivo/basic/Vec4>

#include "MathOracle.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>

using kivo::basic::Vec2;

namespace
{

const float kVecNaN = std::numeric_limits<float>::quiet_NaN();
const float kVecInf = std::numeric_limits<float>::infinity();

// -- behaviour common to the three vector types ------------------------------

template <typename V> V make(float a, float b, float c, float d);
// The specialisations take four values and drop those the type has no room for, so one typed test
// can serve the three sizes.
template <> Vec2 make<Vec2>(float a, float b, float, float)
{
    return Vec2(a, b);
}
template <> Vec3 make<Vec3>(float a, float b, float c, float)
{
    return Vec3(a, b, c);
}
template <> Vec4 make<Vec4>(float a, float b, float c, float d)
{
    return Vec4(a, b, c, d);
}

template <typename V> constexpr int size()
{
    // Derived from the byte size, so it equals the component count only while a vector stores
    // nothing but its floats.
    return sizeof(V) / sizeof(float);
}

template <typename V> class VecCommon : public ::testing::Test
{
};
using VecTypes = ::testing::Types<Vec2, Vec3, Vec4>;
// Each TYPED_TEST below is compiled and run once per listed type, with TypeParam naming it.
TYPED_TEST_SUITE(VecCommon, VecTypes);

TYPED_TEST(VecCommon, IsPlainFloatsInStorageOrder)
{
    using V = TypeParam;
    static_assert(std::is_trivially_copyable<V>::value, "copied as raw memory");
    static_assert(sizeof(V) == size<V>() * sizeof(float), "components only");
    V v = make<V>(1, 2, 3, 4);
    for (int i = 0; i < size<V>(); ++i)
    {
        EXPECT_EQ(v.ptr()[i], float(i + 1));
        EXPECT_EQ(v[i], float(i + 1));
        // Indexing must yield a reference into the same storage that ptr() exposes, not a copy.
        EXPECT_EQ(&v[i], v.ptr() + i);
    }
    EXPECT_EQ(V(), make<V>(0, 0, 0, 0));
}

TYPED_TEST(VecCommon, Arithmetic)
{
    using V = TypeParam;
    const V a = make<V>(1, 2, 3, 4);
    const V b = make<V>(5, 7, 11, 13);
    EXPECT_EQ(a + b, make<V>(6, 9, 14, 17));
    EXPECT_EQ(b - a, make<V>(4, 5, 8, 9));
    EXPECT_EQ(-a, make<V>(-1, -2, -3, -4));
    EXPECT_EQ(a * 2.0f, make<V>(2, 4, 6, 8));
    EXPECT_EQ(b / 2.0f, make<V>(2.5f, 3.5f, 5.5f, 6.5f));
    V c = a;
    c += b;
    EXPECT_EQ(c, a + b);
    c -= b;
    EXPECT_EQ(c, a);
    c *= 3.0f;
    EXPECT_EQ(c, a * 3.0f);
    c /= 3.0f;
    // 3, 6, 9 and 12 divide by 3 without rounding, so the start values return exactly.
    EXPECT_EQ(c, a);
    // Dot product over the components the type has.
    const float dots[] = {0, 0, 1 * 5 + 2 * 7, 1 * 5 + 2 * 7 + 3 * 11, 1 * 5 + 2 * 7 + 3 * 11 + 4 * 13};
    // Indexed by component count: 19 for two, 52 for three and 104 for four. The two leading zeros
    // are padding that makes the index fit.
    EXPECT_EQ(a * b, dots[size<V>()]);
    EXPECT_EQ(a.length2(), a * a);
}

TYPED_TEST(VecCommon, DividesRatherThanMultipliesByTheReciprocal)
{
    using V = TypeParam;
    // 1/3 as a float, times 3, is not 1: a reciprocal would show.
    const V v = make<V>(1, 5, 7, 10) / 3.0f;
    EXPECT_EQ(v[0], 1.0f / 3.0f);
    // This component tells the two methods apart: 5.0f / 3.0f rounds to 1.66666663, while 5 times
    // the float 1/3 rounds to 1.66666675. The first component cannot, since 1 times the reciprocal
    // is the reciprocal.
    EXPECT_EQ(v[1], 5.0f / 3.0f);
    V w = make<V>(1, 5, 7, 10);
    w /= 3.0f;
    EXPECT_EQ(w, v);
}

TYPED_TEST(VecCommon, NormalizeKeepsZeroAndNaNVectors)
{
    using V = TypeParam;
    V zero;
    // A zero length must not be divided by; the vector stays as it was and 0 tells the caller so.
    EXPECT_EQ(zero.normalize(), 0.0f);
    EXPECT_EQ(zero, V());

    // The NaN sits at index 1 so that Vec2 has it too. The length is then NaN, and dividing by it
    // would spread NaN to the other components; the 1 checked below shows that no division took
    // place.
    V withNaN = make<V>(1, kVecNaN, 1, 1);
    EXPECT_TRUE(std::isnan(withNaN.normalize()));
    EXPECT_EQ(withNaN[0], 1.0f);
    EXPECT_TRUE(std::isnan(withNaN[1]));
}

TYPED_TEST(VecCommon, EqualityIsFloatingPointEquality)
{
    using V = TypeParam;
    // Comparing the bytes would get both halves of this test wrong: equal NaN bits would match,
    // and 0 and -0 would not.
    const V n = make<V>(kVecNaN, 1, 1, 1);
    EXPECT_FALSE(n == n);
    EXPECT_TRUE(n != n);
    EXPECT_TRUE(make<V>(0, -0.0f, 0, -0.0f) == make<V>(0, 0, 0, 0));
    EXPECT_FALSE(make<V>(0, -0.0f, 0, -0.0f) != make<V>(0, 0, 0, 0));
}

TYPED_TEST(VecCommon, DivisionByZeroFollowsIeee)
{
    using V = TypeParam;
    // Nothing guards the divisor. The components are positive, so each quotient is plus infinity.
    const V v = make<V>(1, 2, 3, 4) / 0.0f;
    for (int i = 0; i < size<V>(); ++i)
        EXPECT_EQ(v[i], kVecInf);
}

// -- normalize ---------------------------------------------------------------

struct NormalizeRow
{
    const char* name;
    Vec3 in;
    // The length before scaling, which normalize() returns.
    float length;
    Vec3 out;
};

class Normalize : public ::testing::TestWithParam<NormalizeRow>
{
};

TEST_P(Normalize, ScalesToUnitLengthAndReturnsTheOldLength)
{
    const NormalizeRow& row = GetParam();
    Vec3 v = row.in;
    EXPECT_FLOAT_EQ(v.normalize(), row.length);
    EXPECT_TRUE(kivo::test::near(v, row.out, 1e-6));
    // OpenSceneGraph agrees.
    osg::Vec3f o = kivo::test::toOsg(row.in);
    o.normalize();
    EXPECT_TRUE(kivo::test::near(v, o, 1e-6));
}

// In the small row, 1e-15 squared is 1e-30, still inside the normal float range, so the length
// survives the squaring.
INSTANTIATE_TEST_SUITE_P(Vec3, Normalize,
                         ::testing::Values(NormalizeRow{"three_four", Vec3(3, 4, 0), 5, Vec3(0.6f, 0.8f, 0)},
                                           NormalizeRow{"unit", Vec3(0, 0, 1), 1, Vec3(0, 0, 1)},
                                           NormalizeRow{"negative", Vec3(0, -2, 0), 2, Vec3(0, -1, 0)},
                                           NormalizeRow{"small", Vec3(1e-15f, 0, 0), 1e-15f, Vec3(1, 0, 0)}),
                         kivoCaseName);

TEST(Vec2, NormalizeThreeFour)
{
    Vec2 v(3, 4);
    // 9 + 16 = 25 has an exact root, so the length can be compared with ==; the quotients 0.6 and
    // 0.8 have no exact float form and get a few units of slack.
    EXPECT_EQ(v.normalize(), 5.0f);
    EXPECT_FLOAT_EQ(v.x(), 0.6f);
    EXPECT_FLOAT_EQ(v.y(), 0.8f);
}

// -- order -------------------------------------------------------------------

struct OrderRow
{
    const char* name;
    Vec3 a, b;
    bool less;
};

class Order : public ::testing::TestWithParam<OrderRow>
{
};

TEST_P(Order, IsLexicographic)
{
    const OrderRow& row = GetParam();
    EXPECT_EQ(row.a < row.b, row.less);
    // The fourth components are equal, so Vec4 must reach the same verdict from the first three.
    EXPECT_EQ(Vec4(row.a, 0) < Vec4(row.b, 0), row.less);
}

// In the NaN row, x is neither less nor greater, so the comparison moves on and y decides, 1
// against 2. Deciding on x as soon as the two were unequal would give false.
INSTANTIATE_TEST_SUITE_P(Vec3, Order,
                         ::testing::Values(OrderRow{"last_decides", Vec3(1, 2, 3), Vec3(1, 2, 4), true},
                                           OrderRow{"equal", Vec3(1, 2, 3), Vec3(1, 2, 3), false},
                                           OrderRow{"first_decides", Vec3(2, 0, 0), Vec3(1, 9, 9), false},
                                           OrderRow{"first_smaller", Vec3(1, 9, 9), Vec3(2, 0, 0), true},
                                           OrderRow{"nan_falls_through", Vec3(kVecNaN, 1, 0), Vec3(0, 2, 0), true}),
                         kivoCaseName);

TEST(Vec2, OrderLooksAtXFirst)
{
    EXPECT_TRUE(Vec2(1, 5) < Vec2(2, 0));
    EXPECT_FALSE(Vec2(2, 0) < Vec2(1, 5));
}

// The map treats two keys as the same when neither is less than the other. Keys must therefore
// hold no NaN, which would tie with every number in its place and break the ordering.
TEST(Vec3, IsAKeyForSortedContainers)
{
    std::map<Vec3, int> m;
    m[Vec3(1, 2, 3)] = 1;
    m[Vec3(1, 2, 4)] = 2;
    m[Vec3(1, 2, 3)] = 3;
    ASSERT_EQ(m.size(), 2u);
    // The third assignment hit the existing entry, and (1, 2, 3) sorts first.
    EXPECT_EQ(m.begin()->second, 3);
}

// -- Vec3 --------------------------------------------------------------------

struct CrossRow
{
    const char* name;
    Vec3 a, b;
};

class Cross : public ::testing::TestWithParam<CrossRow>
{
};

TEST_P(Cross, MatchesOpenSceneGraph)
{
    const CrossRow& row = GetParam();
    // The operator ^ is the cross product and * the dot product, in both libraries.
    const osg::Vec3f want = kivo::test::toOsg(row.a) ^ kivo::test::toOsg(row.b);
    const Vec3 got = row.a ^ row.b;
    EXPECT_EQ(got.x(), want.x());
    EXPECT_EQ(got.y(), want.y());
    EXPECT_EQ(got.z(), want.z());
    EXPECT_EQ(row.a * row.b, kivo::test::toOsg(row.a) * kivo::test::toOsg(row.b));
}

// The general row gives (-14.125, -11.25, -5.25), exact in float, so comparing without a tolerance
// is sound. The parallel row gives zero.
INSTANTIATE_TEST_SUITE_P(Vec3, Cross,
                         ::testing::Values(CrossRow{"x_cross_y", Vec3(1, 0, 0), Vec3(0, 1, 0)},
                                           CrossRow{"y_cross_x", Vec3(0, 1, 0), Vec3(1, 0, 0)},
                                           CrossRow{"general", Vec3(1.5f, -2, 0.25f), Vec3(-3, 0.5f, 7)},
                                           CrossRow{"parallel", Vec3(1, 2, 3), Vec3(2, 4, 6)}),
                         kivoCaseName);

TEST(Vec3, CrossIsRightHanded)
{
    EXPECT_EQ(Vec3(1, 0, 0) ^ Vec3(0, 1, 0), Vec3(0, 0, 1));
    EXPECT_EQ(Vec3(0, 1, 0) ^ Vec3(1, 0, 0), Vec3(0, 0, -1));
}

TEST(Vec3, StaticLengthIsTheDistance)
{
    // The difference is (3, 4, 0), whose length is 5.
    EXPECT_EQ(Vec3::length(Vec3(1, 1, 1), Vec3(4, 5, 1)), 5.0f);
    EXPECT_EQ(Vec3(3, 4, 0).length(), 5.0f);
}

TEST(Vec3, SetFromAnother)
{
    Vec3 v;
    v.set(Vec3(1, 2, 3));
    EXPECT_EQ(v, Vec3(1, 2, 3));
    v.set(4, 5, 6);
    EXPECT_EQ(v, Vec3(4, 5, 6));
    // The accessors return references, so assigning through them changes the vector; y keeps its
    // 5.
    v.x() = 7;
    v.z() = 9;
    EXPECT_EQ(v, Vec3(7, 5, 9));
}

TEST(Vec3, CopyIsBitExact)
{
    const Vec3 a(-0.0f, kVecNaN, kVecInf);
    const Vec3 b = a;
    // Compares bytes because == would reject the NaN and could not see a lost sign on the zero.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

// -- Vec4 --------------------------------------------------------------------

TEST(Vec4, FromVec3AndW)
{
    const Vec4 v(Vec3(1, 2, 3), 4);
    EXPECT_EQ(v, Vec4(1, 2, 3, 4));
    EXPECT_EQ(v.ptr()[3], 4.0f);
    EXPECT_EQ(v.w(), 4.0f);
    // The unsigned index must resolve without ambiguity, next to the signed ones used elsewhere.
    EXPECT_EQ(v[3u], 4.0f);
}

} // namespace
