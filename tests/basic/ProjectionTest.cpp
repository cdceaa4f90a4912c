/*
 * Tests the matrices that make up a camera: orthographic, frustum and perspective projections and
 * the look-at view. The table-driven tests build a matrix from a row, compare it with the one
 * OpenSceneGraph builds from the same arguments, and read the parameters back. The single cases
 * check elements worked out by hand, signs of zeros and degenerate input. Static builders are
 * compared with the member versions bit for bit.
 */
#include <kivo/basic/Matrix>

#include "MathOracle.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{

// Six planes as the projections take them.
struct PlanesRow
{
    const char* name;
    float l, r, b, t, n, f;
};

// A getter asked for the wrong kind of projection has to return false and leave its outputs alone.
// The numbers 11 to 16 are markers that a partial write would disturb.
void expectUntouchedByGetters(const Matrix& m, bool ortho)
{
    float v[6] = {11, 12, 13, 14, 15, 16};
    const float before[6] = {11, 12, 13, 14, 15, 16};
    if (ortho)
        EXPECT_FALSE(m.getFrustum(v[0], v[1], v[2], v[3], v[4], v[5]));
    else
        EXPECT_FALSE(m.getOrtho(v[0], v[1], v[2], v[3], v[4], v[5]));
    EXPECT_EQ(std::memcmp(v, before, sizeof v), 0);
    if (ortho)
    {
        float p[4] = {11, 12, 13, 14};
        EXPECT_FALSE(m.getPerspective(p[0], p[1], p[2], p[3]));
        // Compares the size of p, so the first four markers are used.
        EXPECT_EQ(std::memcmp(p, before, sizeof p), 0);
    }
}

// -- orthographic ----------------------------------------------------------------

class Ortho : public ::testing::TestWithParam<PlanesRow>
{
};

TEST_P(Ortho, MatchesOpenSceneGraphAndReadsBack)
{
    const PlanesRow& p = GetParam();
    Matrix m;
    m.makeOrtho(p.l, p.r, p.b, p.t, p.n, p.f);
    osg::Matrixf want;
    want.makeOrtho(p.l, p.r, p.b, p.t, p.n, p.f);
    EXPECT_TRUE(near(m, want, 1e-6));
    EXPECT_EQ(Matrix::ortho(p.l, p.r, p.b, p.t, p.n, p.f), m);

    float l, r, b, t, n, f;
    ASSERT_TRUE(m.getOrtho(l, r, b, t, n, f));
    const float got[6] = {l, r, b, t, n, f};
    const float args[6] = {p.l, p.r, p.b, p.t, p.n, p.f};
    // Reading back undoes the divisions done when building, so the planes are compared within a
    // tolerance.
    EXPECT_TRUE(kivo::test::closeArrays(got, args, 6, 1e-5));

    expectUntouchedByGetters(m, true);
}

INSTANTIATE_TEST_SUITE_P(Matrix, Ortho,
                         ::testing::Values(PlanesRow{"unit_cube", -1, 1, -1, 1, -1, 1},
                                           PlanesRow{"screen", 0, 800, 0, 600, -1, 1},
                                           PlanesRow{"off_centre", -2, 3, -1, 4, 0.5f, 50}),
                         kivoCaseName);

// The offsets are negated quotients such as -((1 + -1) / 2), which gives -0. An ordinary
// comparison accepts that as 0, so the sign bit is checked as well, and the bitwise comparison
// with the plain scale matrix must fail.
TEST(Matrix, OrthoOfTheUnitCubeHasNegativeZeros)
{
    const Matrix m = Matrix::ortho(-1, 1, -1, 1, -1, 1);
    EXPECT_EQ(m(0, 0), 1.0f);
    EXPECT_EQ(m(1, 1), 1.0f);
    EXPECT_EQ(m(2, 2), -1.0f);
    EXPECT_EQ(m(3, 3), 1.0f);
    for (int c = 0; c < 3; ++c)
    {
        EXPECT_EQ(m(3, c), 0.0f);
        EXPECT_TRUE(std::signbit(m(3, c)));
    }
    // Bitwise comparison tells -0 from +0.
    EXPECT_NE(m, Matrix::scale(1, 1, -1));
}

// The x scale is 2 / 800 = 0.0025 and the y scale 2 / 600 = 1 / 300. An offset of -1 puts the
// lower left corner at (-1, -1). The depth planes are implied as -1 and 1, which gives the
// negative zero at (3, 2).
TEST(Matrix, Ortho2D)
{
    const Matrix m = Matrix::ortho2D(0, 800, 0, 600);
    EXPECT_EQ(m(0, 0), 0.0025f);
    EXPECT_FLOAT_EQ(m(1, 1), 1.0f / 300);
    EXPECT_EQ(m(2, 2), -1.0f);
    EXPECT_EQ(m(3, 0), -1.0f);
    EXPECT_EQ(m(3, 1), -1.0f);
    EXPECT_EQ(m(3, 2), 0.0f);
    EXPECT_TRUE(std::signbit(m(3, 2)));
    EXPECT_EQ(m(3, 3), 1.0f);
    Matrix viaMember;
    viaMember.makeOrtho2D(0, 800, 0, 600);
    EXPECT_EQ(viaMember, m);
    EXPECT_EQ(m, Matrix::ortho(0, 800, 0, 600, -1, 1));
}

// -- frustum ---------------------------------------------------------------------

class Frustum : public ::testing::TestWithParam<PlanesRow>
{
};

TEST_P(Frustum, MatchesOpenSceneGraphAndReadsBack)
{
    const PlanesRow& p = GetParam();
    Matrix m;
    m.makeFrustum(p.l, p.r, p.b, p.t, p.n, p.f);
    osg::Matrixf want;
    want.makeFrustum(p.l, p.r, p.b, p.t, p.n, p.f);
    EXPECT_TRUE(near(m, want, 1e-6));
    EXPECT_EQ(Matrix::frustum(p.l, p.r, p.b, p.t, p.n, p.f), m);

    float l, r, b, t, n, f;
    ASSERT_TRUE(m.getFrustum(l, r, b, t, n, f));
    const float got[6] = {l, r, b, t, n, f};
    const float args[6] = {p.l, p.r, p.b, p.t, p.n, p.f};
    // Looser than the orthographic check because the far plane depends on how far m(2, 2) is from
    // -1. For planes 1 and 100 the element is -101 / 99, only about 0.02 away, so rounding in it
    // is magnified.
    EXPECT_TRUE(kivo::test::closeArrays(got, args, 6, 2e-4));

    expectUntouchedByGetters(m, false);
}

INSTANTIATE_TEST_SUITE_P(Matrix, Frustum,
                         ::testing::Values(PlanesRow{"symmetric", -1, 1, -1, 1, 1, 100},
                                           PlanesRow{"off_centre", -0.5f, 0.7f, -0.3f, 0.4f, 0.1f, 50},
                                           PlanesRow{"wide", -4, 4, -1, 1, 2, 20}),
                         kivoCaseName);

// Element (2, 2) is -(100 + 1) / (100 - 1) and element (3, 2) is -2 * 100 * 1 / (100 - 1). The -1
// at (2, 3) copies -z into w, which makes the later division shrink distant things.
TEST(Matrix, FrustumElements)
{
    const Matrix m = Matrix::frustum(-1, 1, -1, 1, 1, 100);
    EXPECT_EQ(m(0, 0), 1.0f);
    EXPECT_EQ(m(1, 1), 1.0f);
    EXPECT_FLOAT_EQ(m(2, 2), -101.0f / 99);
    EXPECT_EQ(m(2, 3), -1.0f);
    EXPECT_FLOAT_EQ(m(3, 2), -200.0f / 99);
    EXPECT_EQ(m(3, 3), 0.0f);
}

// -- perspective -------------------------------------------------------------------

struct PerspectiveRow
{
    const char* name;
    // fovy is the full vertical angle in degrees, and aspect is width over height.
    float fovy, aspect, n, f;
};

class Perspective : public ::testing::TestWithParam<PerspectiveRow>
{
};

TEST_P(Perspective, MatchesOpenSceneGraphAndReadsBack)
{
    const PerspectiveRow& p = GetParam();
    Matrix m;
    m.makePerspective(p.fovy, p.aspect, p.n, p.f);
    osg::Matrixf want;
    want.makePerspective(p.fovy, p.aspect, p.n, p.f);
    EXPECT_TRUE(near(m, want, 1e-6));
    EXPECT_EQ(Matrix::perspective(p.fovy, p.aspect, p.n, p.f), m);

    float fovy, aspect, n, f;
    ASSERT_TRUE(m.getPerspective(fovy, aspect, n, f));
    EXPECT_NEAR(fovy, p.fovy, 1e-3f);
    EXPECT_NEAR(aspect, p.aspect, 1e-5f);
    // Tolerances for the planes grow with the planes: the typical row allows 0.00001 on its near
    // plane of 0.1 and 0.1 on its far plane of 100.
    EXPECT_NEAR(n, p.n, 1e-4f * p.n);
    EXPECT_NEAR(f, p.f, 1e-3f * p.f);
}

INSTANTIATE_TEST_SUITE_P(Matrix, Perspective,
                         ::testing::Values(PerspectiveRow{"right_angle", 90, 2, 1, 10},
                                           PerspectiveRow{"typical", 45, 4.0f / 3, 0.1f, 100},
                                           PerspectiveRow{"narrow_tall", 30, 0.5f, 2, 20}),
                         kivoCaseName);

TEST(Matrix, PerspectiveIsASymmetricFrustum)
{
    // Half of 90 degrees has a tangent of 1, so at near plane 1 the top is 1 and, with aspect 2,
    // the right edge is 2.
    EXPECT_TRUE(near(Matrix::perspective(90, 2, 1, 10), Matrix::frustum(-2, 2, -1, 1, 1, 10), 1e-6));
}

// -- look-at -------------------------------------------------------------------------

struct LookAtRow
{
    const char* name;
    Vec3 eye, center, up;
};

class LookAt : public ::testing::TestWithParam<LookAtRow>
{
};

TEST_P(LookAt, MatchesOpenSceneGraph)
{
    const LookAtRow& p = GetParam();
    Matrix m;
    m.makeLookAt(p.eye, p.center, p.up);
    osg::Matrixf want;
    want.makeLookAt(toOsg(p.eye), toOsg(p.center), toOsg(p.up));
    EXPECT_TRUE(near(m, want, 1e-5));
    EXPECT_EQ(Matrix::lookAt(p.eye, p.center, p.up), m);

    // The eye goes to the origin, the centre onto -Z.
    EXPECT_TRUE(near(m.preMult(p.eye), Vec3(0, 0, 0), 1e-5));
    const Vec3 c = m.preMult(p.center);
    EXPECT_NEAR(c.x(), 0.0f, 1e-5f);
    EXPECT_NEAR(c.y(), 0.0f, 1e-5f);
    // The distance is kept, since a view matrix only turns and moves: for the down_z row the
    // centre lands at z = -10.
    EXPECT_NEAR(c.z(), -Vec3::length(p.eye, p.center), 1e-4f);
}

TEST_P(LookAt, ReadsBackLikeOpenSceneGraph)
{
    const LookAtRow& p = GetParam();
    const Matrix m = Matrix::lookAt(p.eye, p.center, p.up);
    Vec3 eye, center, up;
    // The centre is placed 2.5 along the viewing direction, as the matrix doesn't hold the
    // original distance. For the down_z row it is (0, 0, 7.5) and not the origin. So centre and up
    // are compared with OpenSceneGraph's answer, and the eye alone with the input.
    m.getLookAt(eye, center, up, 2.5f);
    osg::Vec3f oEye, oCenter, oUp;
    toOsg(m).getLookAt(oEye, oCenter, oUp, 2.5f);
    EXPECT_TRUE(near(eye, oEye, 1e-5));
    EXPECT_TRUE(near(center, oCenter, 1e-5));
    EXPECT_TRUE(near(up, oUp, 1e-6));
    EXPECT_TRUE(near(eye, p.eye, 1e-5));
}

INSTANTIATE_TEST_SUITE_P(Matrix, LookAt,
                         ::testing::Values(LookAtRow{"down_z", Vec3(0, 0, 10), Vec3(0, 0, 0), Vec3(0, 1, 0)},
                                           LookAtRow{"oblique", Vec3(1, 2, 3), Vec3(-4, 0.5f, 2), Vec3(0, 0, 1)},
                                           LookAtRow{"tilted_up", Vec3(-5, 1, 0), Vec3(0, 0, 0), Vec3(0.3f, 1, 0.2f)}),
                         kivoCaseName);

TEST(Matrix, LookAtDownZIsATranslation)
{
    const Matrix m = Matrix::lookAt(Vec3(0, 0, 10), Vec3(0, 0, 0), Vec3(0, 1, 0));
    EXPECT_TRUE(near(m, Matrix::translate(0, 0, -10), 0));
    Vec3 eye, center, up;
    m.getLookAt(eye, center, up, 1);
    EXPECT_EQ(eye, Vec3(0, 0, 10));
    EXPECT_EQ(center, Vec3(0, 0, 9));
    EXPECT_EQ(up, Vec3(0, 1, 0));
}

// The view direction and up are parallel, so their cross product is zero and gives no sideways
// axis. The elements gathered here run down columns 0 and 1, so with row vectors x and y vanish
// for every point and the matrix can't be inverted.
TEST(Matrix, LookAtWithUpAlongTheViewLeavesZeroRows)
{
    const Matrix m = Matrix::lookAt(Vec3(0, 0, 0), Vec3(0, 0, -1), Vec3(0, 0, 1));
    EXPECT_EQ(Vec3(m(0, 0), m(1, 0), m(2, 0)), Vec3(0, 0, 0));
    EXPECT_EQ(Vec3(m(0, 1), m(1, 1), m(2, 1)), Vec3(0, 0, 0));
}

// Here the matrix places an object in the world and isn't a view matrix. The eye is its
// translation and the centre lies along its local +Y: distance 2 from (1, 2, 3) gives (1, 4, 3).
TEST(Matrix, GetLookAtOsgReadsAPlacement)
{
    Vec3 eye, center;
    Matrix::translate(1, 2, 3).getLookAtOsg(eye, center, 2);
    EXPECT_EQ(eye, Vec3(1, 2, 3));
    EXPECT_EQ(center, Vec3(1, 4, 3));

    // Local +Y of a quarter turn about Z points along world -X.
    const Matrix placed = Matrix::rotate(3.14159265f / 2, Vec3(0, 0, 1)) * Matrix::translate(5, 0, 0);
    // Distance 3 along world -X from (5, 0, 0) gives (2, 0, 0).
    placed.getLookAtOsg(eye, center, 3);
    EXPECT_TRUE(near(eye, Vec3(5, 0, 0), 1e-6));
    EXPECT_TRUE(near(center, Vec3(2, 0, 0), 1e-6));
}

} // namespace
