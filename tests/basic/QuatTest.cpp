/*
 * Checks Quat against hand-worked values and against OpenSceneGraph, which acts as the oracle for
 * rotations, products, division and slerp. Parameterised suites feed rows of named inputs to
 * shared test bodies, while plain tests pin edge cases such as a zero axis, a zero quaternion or
 * NaN. Exact equality is asked for where two routes must give the same floats, and a tolerance
 * where rounding may differ. Angles are in radians, and in a product p * q the rotation p comes
 * first.
 */
#include <kivo/basic/Matrix>
#include <kivo/basic/Quat>

#include "MathOracle.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{

const float halfPi = pi / 2;

TEST(Quat, DefaultIsTheIdentity)
{
    const Quat q;
    EXPECT_EQ(q, Quat(0, 0, 0, 1));
    EXPECT_TRUE(q.zeroRotation());
    // (0, 0, 0, -1) turns nothing either, but zeroRotation() goes by the components, so just w =
    // +1 counts.
    EXPECT_FALSE(Quat(0, 0, 0, -1).zeroRotation());
    EXPECT_EQ(Quat(Vec4(1, 2, 3, 4)), Quat(1, 2, 3, 4));
    EXPECT_EQ(Quat(1, 2, 3, 4).asVec4(), Vec4(1, 2, 3, 4));
    EXPECT_EQ(Quat(1, 2, 3, 4).asVec3(), Vec3(1, 2, 3));
    EXPECT_EQ(Quat(1, 2, 3, 4)[3], 4.0f);
}

// -- angle and axis ----------------------------------------------------------

struct AngleAxisRow
{
    const char* name;
    float angle;
    // Need not be of unit length; makeRotate has to normalise it.
    Vec3 axis;
};

class AngleAxis : public ::testing::TestWithParam<AngleAxisRow>
{
};

TEST_P(AngleAxis, MakeRotateMatchesOpenSceneGraph)
{
    const AngleAxisRow& row = GetParam();
    Quat q;
    q.makeRotate(row.angle, row.axis);
    osg::Quat want;
    want.makeRotate(row.angle, toOsg(row.axis));
    EXPECT_TRUE(near(q, want, 1e-6));

    // The overloads and the constructor must agree to the last bit, hence no tolerance here.
    Quat fromFloats;
    fromFloats.makeRotate(row.angle, row.axis.x(), row.axis.y(), row.axis.z());
    EXPECT_EQ(fromFloats, q);
    EXPECT_EQ(Quat(row.angle, row.axis), q);
}

TEST_P(AngleAxis, GetRotateGivesBackTheRotation)
{
    const AngleAxisRow& row = GetParam();
    const Quat q(row.angle, row.axis);
    float angle;
    Vec3 axis;
    q.getRotate(angle, axis);
    // The sign of the turn is carried by the axis. For example, 7 radians about an axis is the
    // same quaternion as 4 * pi - 7 = 5.566 about the reversed axis.
    EXPECT_GE(angle, 0.0f);
    EXPECT_NEAR(axis.length(), 1.0f, 1e-6f);
    // Same rotation, whichever way round the axis came back.
    EXPECT_TRUE(near(Quat(angle, axis), q, 1e-6));

    // Scaling the quaternion changes neither the angle nor the axis.
    float scaledAngle;
    Vec3 scaledAxis;
    (q * 3.0f).getRotate(scaledAngle, scaledAxis);
    // This holds if the angle comes from the ratio of the vector part to w, where the factor
    // cancels. An arc cosine of w alone would fail: for a quarter turn, 3 * 0.707 = 2.12 lies
    // outside its domain.
    EXPECT_NEAR(scaledAngle, angle, 1e-6f);
    EXPECT_TRUE(near(scaledAxis, axis, 1e-6));
}

// In the tiny_angle row the half angle is 5e-5 and its cosine, 1 - 1.25e-9, rounds to 1 as a
// float. The angle can then be recovered only from the vector part.
INSTANTIATE_TEST_SUITE_P(Quat, AngleAxis,
                         ::testing::Values(AngleAxisRow{"quarter_about_z", halfPi, Vec3(0, 0, 1)},
                                           AngleAxisRow{"long_axis", halfPi, Vec3(0, 0, 5)},
                                           AngleAxisRow{"negative_angle", -halfPi, Vec3(0, 0, 1)},
                                           AngleAxisRow{"oblique", 1.2f, Vec3(1, -2, 0.5f)},
                                           AngleAxisRow{"half_turn", pi, Vec3(0, 1, 0)},
                                           AngleAxisRow{"beyond_a_turn", 7.0f, Vec3(-0.3f, 0.4f, 0.8f)},
                                           AngleAxisRow{"tiny_angle", 1e-4f, Vec3(1, 1, 0)}),
                         kivoCaseName);

TEST(Quat, QuarterTurnAboutZ)
{
    Quat q;
    q.makeRotate(halfPi, 0, 0, 1);
    EXPECT_EQ(q.x(), 0.0f);
    EXPECT_EQ(q.y(), 0.0f);
    // The half angle is pi / 4, whose sine and cosine are both 0.7071.
    EXPECT_FLOAT_EQ(q.z(), 0.70710677f);
    EXPECT_FLOAT_EQ(q.w(), 0.70710677f);
    // The axis length does not matter.
    EXPECT_EQ(Quat(halfPi, Vec3(0, 0, 5)), q);
    // +X turns to +Y.
    EXPECT_TRUE(near(Matrix(q).preMult(Vec3(1, 0, 0)), Vec3(0, 1, 0), 1e-6));
}

TEST(Quat, NegativeAngleComesBackPositiveAboutTheOppositeAxis)
{
    float angle, x, y, z;
    // The quaternion is (0, 0, -0.707, 0.707). The length of its vector part gives the positive
    // angle, and dividing by that length gives z = -1.
    Quat(-halfPi, Vec3(0, 0, 1)).getRotate(angle, x, y, z);
    EXPECT_FLOAT_EQ(angle, halfPi);
    EXPECT_FLOAT_EQ(x, 0.0f);
    EXPECT_FLOAT_EQ(y, 0.0f);
    EXPECT_FLOAT_EQ(z, -1.0f);
}

TEST(Quat, NoRotationIsAngleZeroAboutZ)
{
    float angle, x, y, z;
    Quat().getRotate(angle, x, y, z);
    EXPECT_EQ(angle, 0.0f);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
    EXPECT_EQ(z, 1.0f);

    // The other identity, a full turn.
    Quat(0, 0, 0, -1).getRotate(angle, x, y, z);
    // w = -1 puts the half angle at pi, so the angle is 2 * pi and is not folded back to 0.
    EXPECT_EQ(angle, 2.0f * pi);
    EXPECT_EQ(z, 1.0f);
}

TEST(Quat, ZeroAxisIsNoRotation)
{
    // Starts from other values, so a makeRotate that returned early without storing the identity
    // would be caught.
    Quat q(1, 2, 3, 4);
    q.makeRotate(1.0f, 0, 0, 0);
    EXPECT_EQ(q, Quat());
    EXPECT_EQ(Matrix::rotate(1.0f, Vec3(0, 0, 0)), Matrix());
}

// Only the axis's direction counts, however long or short it is: float
// squares of these overflow or vanish.
TEST(Quat, AxisOfAnyLengthGivesARotation)
{
    // 1e-30 squared is 1e-60, which is zero as a float, and 1e20 squared is 1e40, which is
    // infinite. At 3e38 even the length of (0, s, s), about 4.2e38, is beyond float, so the length
    // needs a wider type or prior scaling.
    for (float scale : {1e-30f, 1e-20f, 1.0f, 1e20f, 3e38f})
    {
        Quat q;
        q.makeRotate(2.0f, 0.0f, scale, scale);
        EXPECT_NEAR(q.length(), 1.0f, 1e-6f) << scale;
        // The half angle is 1 and the unit axis is (0, 0.7071, 0.7071), so y = 0.8415 * 0.7071 =
        // 0.595 at each scale.
        EXPECT_NEAR(q.y(), std::sin(1.0f) / std::sqrt(2.0f), 1e-6f) << scale;
        EXPECT_NEAR(q.z(), q.y(), 1e-7f) << scale;
    }
}

TEST(Quat, ThreeRotationsApplyInOrder)
{
    const Vec3 x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
    const Quat q(0.3f, x, 0.5f, y, 0.7f, z);
    // Float products round differently when regrouped, so exact equality also fixes the grouping:
    // first with second, then third.
    EXPECT_EQ(q, (Quat(0.3f, x) * Quat(0.5f, y)) * Quat(0.7f, z));
    const osg::Quat want(0.3, osg::Vec3d(1, 0, 0), 0.5, osg::Vec3d(0, 1, 0), 0.7, osg::Vec3d(0, 0, 1));
    EXPECT_TRUE(near(q, want, 1e-6));
}

// -- from one direction to another -------------------------------------------

struct DirectionsRow
{
    const char* name;
    Vec3 from, to;
};

class Directions : public ::testing::TestWithParam<DirectionsRow>
{
};

TEST_P(Directions, TurnFromIntoTo)
{
    const DirectionsRow& row = GetParam();
    Quat q;
    q.makeRotate(row.from, row.to);
    EXPECT_NEAR(q.length(), 1.0f, 1e-6f);

    Vec3 want = row.to;
    want.normalize();
    // Turning keeps the length of `from`, which may differ from that of `to`, so both sides are
    // normalised before they are compared.
    Vec3 got = Matrix(q).preMult(row.from);
    got.normalize();
    EXPECT_TRUE(near(got, want, 1e-5));

    osg::Quat oracle;
    oracle.makeRotate(toOsg(row.from), toOsg(row.to));
    // q and -q are the same rotation, so the oracle may differ in sign.
    EXPECT_TRUE(sameRotation(q, Quat(oracle.x(), oracle.y(), oracle.z(), oracle.w()), 1e-5));
}

// The nearly_opposite row has a cosine of about -0.99995, close to the half-turn case but still
// with a well-defined axis of its own.
INSTANTIATE_TEST_SUITE_P(Quat, Directions,
                         ::testing::Values(DirectionsRow{"x_to_y", Vec3(1, 0, 0), Vec3(0, 1, 0)},
                                           DirectionsRow{"general", Vec3(1, 2, 3), Vec3(-2, 0.5f, 1)},
                                           DirectionsRow{"lengths_differ", Vec3(0, 0, 3), Vec3(0.1f, 0.2f, 0)},
                                           DirectionsRow{"nearly_opposite", Vec3(0, 0, 1), Vec3(0.01f, 0, -1)}),
                         kivoCaseName);

struct ExactDirectionsRow
{
    const char* name;
    Vec3 from, to;
    Quat expected;
};

class ExactDirections : public ::testing::TestWithParam<ExactDirectionsRow>
{
};

TEST_P(ExactDirections, GiveExactly)
{
    const ExactDirectionsRow& row = GetParam();
    // Filled with nines so that the zero-vector rows prove the identity is really written.
    Quat q(9, 9, 9, 9);
    q.makeRotate(row.from, row.to);
    EXPECT_EQ(q, row.expected);
}

// Opposite directions leave the axis open, so these rows pin the choice, and w = 0 marks a half
// turn. For Y the result is (0, 1, 0) ^ (0, 0, 1) = (1, 0, 0), and for Z it is (0, 0, 1) ^ (0, 1,
// 0) = (-1, 0, 0). A zero vector has no direction and gives the identity.
INSTANTIATE_TEST_SUITE_P(
    Quat, ExactDirections,
    ::testing::Values(ExactDirectionsRow{"same_direction", Vec3(1, 0, 0), Vec3(2, 0, 0), Quat(0, 0, 0, 1)},
                      // |from.x| is not below |from.y|, |from.y| not below |from.z|: the
                      // auxiliary axis is Z and (1, 0, 0) ^ (0, 0, 1) = (0, -1, 0).
                      ExactDirectionsRow{"opposite_x", Vec3(1, 0, 0), Vec3(-1, 0, 0), Quat(0, -1, 0, 0)},
                      ExactDirectionsRow{"opposite_y", Vec3(0, 1, 0), Vec3(0, -1, 0), Quat(1, 0, 0, 0)},
                      ExactDirectionsRow{"opposite_z", Vec3(0, 0, 2), Vec3(0, 0, -1), Quat(-1, 0, 0, 0)},
                      ExactDirectionsRow{"zero_from", Vec3(0, 0, 0), Vec3(0, 0, 1), Quat()},
                      ExactDirectionsRow{"zero_to", Vec3(1, 0, 0), Vec3(0, 0, 0), Quat()}),
    kivoCaseName);

// -- products ----------------------------------------------------------------

struct PairRow
{
    const char* name;
    Quat p, q;
};

class Pair : public ::testing::TestWithParam<PairRow>
{
};

TEST_P(Pair, ProductMatchesOpenSceneGraph)
{
    const PairRow& row = GetParam();
    EXPECT_TRUE(near(row.p * row.q, toOsg(row.p) * toOsg(row.q), 1e-6));
    Quat r = row.p;
    r *= row.q;
    EXPECT_EQ(r, row.p * row.q);
    // Self-product reads the old components before it stores any.
    Quat s = row.p;
    s *= s;
    EXPECT_EQ(s, row.p * row.p);
}

TEST_P(Pair, ProductIsTheRotationFollowedByTheOther)
{
    const PairRow& row = GetParam();
    const Matrix both(row.p * row.q);
    // Quaternion and matrix products must keep the same operand order, or code that mixes the two
    // forms would turn things in the wrong sequence.
    EXPECT_TRUE(near(both, Matrix(row.p) * Matrix(row.q), 1e-6));
}

TEST_P(Pair, DivisionUndoesTheProduct)
{
    const PairRow& row = GetParam();
    // Division applies the inverse on the right: (p * q) * inverse(q) leaves p.
    EXPECT_TRUE(near((row.p * row.q) / row.q, row.p, 1e-6));
    Quat r = row.p * row.q;
    r /= row.q;
    EXPECT_EQ(r, (row.p * row.q) / row.q);
    EXPECT_TRUE(near(row.p / row.q, toOsg(row.p) / toOsg(row.q), 1e-6));
}

TEST_P(Pair, SlerpMatchesOpenSceneGraph)
{
    const PairRow& row = GetParam();
    // The values 1.5 and -0.5 lie beyond the ends: t is not clamped, and the turn simply
    // continues.
    for (float t : {0.0f, 0.25f, 0.5f, 0.9f, 1.0f, 1.5f, -0.5f})
    {
        Quat got;
        got.slerp(t, row.p, row.q);
        osg::Quat want;
        want.slerp(t, toOsg(row.p), toOsg(row.q));
        EXPECT_TRUE(near(got, want, 1e-5)) << "t = " << t;
    }
}

// The obtuse pair has a dot product of about -0.97, which takes the branch that negates one
// operand. The close pair differs by 0.0001 in half angle, so its dot product rounds to 1 and the
// sine formula would divide by almost nothing.
INSTANTIATE_TEST_SUITE_P(
    Quat, Pair,
    ::testing::Values(PairRow{"x_then_y", Quat(halfPi, Vec3(1, 0, 0)), Quat(halfPi, Vec3(0, 1, 0))},
                      PairRow{"oblique", Quat(0.7f, Vec3(1, 2, 3)), Quat(-2.1f, Vec3(-1, 0.5f, 0.2f))},
                      PairRow{"obtuse", Quat(0.2f, Vec3(0, 0, 1)), Quat(6.0f, Vec3(0, 0.1f, 1))},
                      PairRow{"close", Quat(0.5f, Vec3(1, 1, 0)), Quat(0.5002f, Vec3(1, 1, 0))}),
    kivoCaseName);

TEST(Quat, ProductOrderMatters)
{
    const Quat p(halfPi, Vec3(1, 0, 0)), q(halfPi, Vec3(0, 1, 0));
    // The two products differ in the sign of z, 0.5 against -0.5, far outside the tolerance.
    EXPECT_FALSE(near(p * q, q * p, 1e-3));
}

TEST(Quat, SlerpEnds)
{
    const Quat p(0.4f, Vec3(0, 0, 1));
    const Quat q(-0.9f, Vec3(1, 1, 0));
    Quat r;
    r.slerp(0.0f, p, q);
    EXPECT_TRUE(near(r, p, 1e-6));
    r.slerp(1.0f, p, q);
    EXPECT_TRUE(near(r, q, 1e-6));

    // A negative dot product takes the shorter way, which ends at -q.
    const Quat far = -q;
    // The vector parts of p and q are perpendicular, so their dot product is cos(0.2) * cos(0.45)
    // = 0.88, and -0.88 with the negated q. Without a negative value the next check would prove
    // nothing.
    ASSERT_LT(p.asVec4() * far.asVec4(), 0.0f);
    r.slerp(1.0f, p, far);
    EXPECT_TRUE(near(r, q, 1e-6));

    // Between a quaternion and itself the linear blend gives it back.
    r.slerp(0.5f, p, p);
    // Half of p plus half of p is exact in float, while the sine formula would meet 0 / 0.
    EXPECT_EQ(r, p);

    // The result may be one of the operands.
    Quat s = p;
    s.slerp(1.0f, s, q);
    EXPECT_TRUE(near(s, q, 1e-6));
}

// -- arithmetic --------------------------------------------------------------

TEST(Quat, Arithmetic)
{
    // Small values with short binary fractions, so the sums and products below are exact and can
    // be compared with ==.
    const Quat a(1, 2, 3, 4), b(0.5f, -1, 2, 8);
    EXPECT_EQ(a + b, Quat(1.5f, 1, 5, 12));
    EXPECT_EQ(a - b, Quat(0.5f, 3, 1, -4));
    EXPECT_EQ(-a, Quat(-1, -2, -3, -4));
    EXPECT_EQ(a * 2.0f, Quat(2, 4, 6, 8));
    EXPECT_EQ(a / 2.0f, a * 0.5f);
    // Division multiplies by the float reciprocal.
    EXPECT_EQ(a / 3.0f, a * (1.0f / 3.0f));
    Quat c = a;
    c /= 3.0f;
    EXPECT_EQ(c, a * (1.0f / 3.0f));
    c = a;
    c += b;
    c -= b;
    EXPECT_EQ(c, a);
    c *= 2.0f;
    EXPECT_EQ(c, a * 2.0f);
    EXPECT_EQ(a.length2(), 30.0f);
    EXPECT_FLOAT_EQ(a.length(), std::sqrt(30.0f));
    EXPECT_EQ(a.conj(), Quat(-1, -2, -3, 4));
}

TEST(Quat, InverseTimesItselfIsTheIdentity)
{
    const Quat a(1, 2, 3, 4);
    EXPECT_TRUE(near(a.inverse() * a, Quat(), 1e-6));
    EXPECT_TRUE(near(a.inverse(), toOsg(a).inverse(), 1e-6));
    const Quat zero(0, 0, 0, 0);
    // The squared length is 0, so w comes out non-finite; callers must not invert a zero
    // quaternion and expect a usable value.
    EXPECT_FALSE(std::isfinite(zero.inverse().w()));
}

TEST(Quat, OrderAndEquality)
{
    // x and y tie, so z decides, 0 against 1, before w is looked at.
    EXPECT_TRUE(Quat(0, 0, 0, 1) < Quat(0, 0, 1, 0));
    EXPECT_FALSE(Quat(0, 0, 1, 0) < Quat(0, 0, 0, 1));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(Quat(nan, 0, 0, 1), Quat(nan, 0, 0, 1));
}

// -- matrices ----------------------------------------------------------------

TEST(Quat, ToAndFromMatrix)
{
    const Quat q(1.1f, Vec3(0.2f, -1, 0.4f));
    Matrix m;
    q.get(m);
    EXPECT_EQ(m, Matrix(q));
    Quat back;
    back.set(m);
    // The matrix is built from products of component pairs, so the sign of q is lost and may come
    // back flipped.
    EXPECT_TRUE(sameRotation(back, q, 1e-6));
}

} // namespace
