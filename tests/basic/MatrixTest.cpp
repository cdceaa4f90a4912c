/*
 * Tests the 4x4 matrix: storage, comparison, builders, conversion to and from quaternions,
 * products and inversion. Expected values come either from short hand calculations or from the
 * same operation done by OpenSceneGraph. One list of invertible samples feeds the product, vector
 * and inverse tests, while singular matrices have a table of their own. Matrices compared with ==
 * must agree bit for bit; near is used where rounding may differ.
 */
#include <kivo/basic/Matrix>

#include "MathOracle.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace
{

const float kMatrixNaN = std::numeric_limits<float>::quiet_NaN();

bool allFinite(const Matrix& m)
{
    for (int i = 0; i < 16; ++i)
        if (!std::isfinite(m.ptr()[i]))
            return false;
    return true;
}

// Takes the matrix by value, so the shared sample stays as it is and calls can be nested to change
// several elements.
Matrix withElement(Matrix m, int r, int c, float v)
{
    m(r, c) = v;
    return m;
}

// Sample matrices, each named, for the tables below.
struct Sample
{
    const char* name;
    Matrix m;
};

// Vectors are rows and stand on the left, so the leftmost factor acts first: scale, then rotate,
// then translate.
const Matrix rotateScaleTranslate =
    Matrix::scale(2, 3, 4) * Matrix::rotate(0.7f, Vec3(1, 2, 3)) * Matrix::translate(5, -6, 7);

// The order matters to productRows, which pairs the samples by index.
std::vector<Sample> invertibleSamples()
{
    return {
        {"identity", Matrix()},
        {"translate", Matrix::translate(1, 2, 3)},
        {"rotate_scale_translate", rotateScaleTranslate},
        {"frustum", Matrix::frustum(-1, 1, -0.75f, 0.75f, 1, 100)},
        {"general", Matrix(2, 0.5f, -1, 0.25f, 0.3f, 3, 0.2f, -0.1f, -1, 0.4f, 1.5f, 0.2f, 4, -2, 3, 1.7f)},
        // Nearly 1 at (3,3), with or without a projective column: the
        // inverse must still be exact, not an affine approximation.
        {"w_1_0005", withElement(rotateScaleTranslate, 3, 3, 1.0005f)},
        {"w_1_0005_projective", withElement(withElement(rotateScaleTranslate, 3, 3, 1.0005f), 0, 3, 0.25f)},
        {"w_1_projective", withElement(withElement(rotateScaleTranslate, 1, 3, -0.5f), 2, 3, 0.125f)},
        {"w_1_002", withElement(rotateScaleTranslate, 3, 3, 1.002f)},
        // The 3x3 part is singular, the whole matrix is not.
        {"swap_x_and_w", Matrix(0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0)},
    };
}

// -- storage and access --------------------------------------------------------

TEST(Matrix, DefaultAndIdentity)
{
    const float id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Comparing bytes also rules out a -0 among the zeros.
    EXPECT_EQ(std::memcmp(Matrix().ptr(), id, sizeof id), 0);
    EXPECT_EQ(Matrix::identity(), Matrix(id));
    Matrix m(rotateScaleTranslate);
    m.makeIdentity();
    EXPECT_EQ(m, Matrix());
}

TEST(Matrix, ElementsAreRowMajor)
{
    Matrix m(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
        {
            EXPECT_EQ(m(r, c), float(4 * r + c));
            EXPECT_EQ(m.get(r, c), float(4 * r + c));
            // The accessor must return a reference into the same 16 floats that ptr() exposes, at
            // 4 * r + c. Writing (2, 1) below therefore changes element 9.
            EXPECT_EQ(&m(r, c), m.ptr() + 4 * r + c);
        }
    m(2, 1) = -1;
    EXPECT_EQ(m.ptr()[9], -1.0f);
    // Same layout as OpenSceneGraph's.
    const osg::Matrixf o = toOsg(m);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(o(r, c), m(r, c));

    Matrix copy;
    copy.set(m);
    EXPECT_EQ(copy, m);
    copy.set(Matrix().ptr());
    EXPECT_EQ(copy, Matrix());
    copy = m;
    // Assigned to itself, through a second name (clang rejects the plain
    // form as a mistake).
    const Matrix& same = copy;
    copy = same;
    EXPECT_EQ(copy, m);
    // The source is the object's own storage here and in the next call by pointer; copying must
    // leave the values intact.
    copy.set(copy);
    EXPECT_EQ(copy, m);
    copy.set(copy.ptr());
    EXPECT_EQ(copy, m);
}

// Comparison looks at the bits and not at the numeric values. So +0 and -0 make two different
// matrices, while a NaN equals a copy of itself, which ordinary float comparison would deny.
TEST(Matrix, CompareIsBitwise)
{
    const Matrix a = Matrix::translate(0, 1, 2);
    const Matrix b = Matrix::translate(-0.0f, 1, 2);
    EXPECT_NE(a.compare(b), 0);
    EXPECT_NE(a, b);
    // Exactly one of the two directions may hold, as sorted containers need.
    EXPECT_TRUE((a < b) != (b < a));
    EXPECT_EQ(a.compare(b), -b.compare(a));

    Matrix n = a;
    n(1, 1) = kMatrixNaN;
    const Matrix copy = n;
    EXPECT_EQ(n.compare(copy), 0);
    EXPECT_EQ(n, copy);
    EXPECT_FALSE(n != copy);
    EXPECT_FALSE(n < copy);

    // The second a is a duplicate, so three entries remain. The NaN matrix can be a key because
    // the bitwise order handles it like any other value; with numeric comparison it would break
    // the ordering the set relies on.
    std::set<Matrix> s = {a, b, n, a};
    EXPECT_EQ(s.size(), 3u);
}

// -- builders ------------------------------------------------------------------

TEST(Matrix, TranslateAndScale)
{
    EXPECT_EQ(Matrix::translate(1, 2, 3).getTrans(), Vec3(1, 2, 3));
    EXPECT_EQ(Matrix::translate(Vec3(1, 2, 3)), Matrix::translate(1, 2, 3));
    EXPECT_TRUE(near(Matrix::translate(1, 2, 3), osg::Matrixf::translate(1, 2, 3), 0));
    EXPECT_EQ(Matrix::scale(Vec3(2, 3, 4)), Matrix::scale(2, 3, 4));
    EXPECT_TRUE(near(Matrix::scale(2, 3, 4), osg::Matrixf::scale(2, 3, 4), 0));
    EXPECT_EQ(Matrix::scale(2, 3, 4).getScale(), Vec3(2, 3, 4));

    // Starts from a matrix that already has a rotation and a translation, to show that setTrans
    // replaces the old offset instead of adding to it and leaves the 3x3 part alone.
    Matrix m = rotateScaleTranslate;
    m.setTrans(Vec3(-1, -2, -3));
    EXPECT_EQ(m.getTrans(), Vec3(-1, -2, -3));
    m.setTrans(7, 8, 9);
    EXPECT_EQ(m.getTrans(), Vec3(7, 8, 9));
    EXPECT_EQ(m(0, 0), rotateScaleTranslate(0, 0));
}

TEST(Matrix, GetScaleIsTheDiagonalNotTheScaleFactors)
{
    // The turn moves the factors for x and y off the diagonal, which becomes (0, 0, 2) although
    // all three axes are scaled by 2. The cosine of pi / 2 in float isn't exactly zero, hence the
    // tolerance on x and y.
    const Matrix m = Matrix::scale(2, 2, 2) * Matrix::rotate(pi / 2, Vec3(0, 0, 1));
    const Vec3 s = m.getScale();
    EXPECT_NEAR(s.x(), 0.0f, 1e-6f);
    EXPECT_NEAR(s.y(), 0.0f, 1e-6f);
    EXPECT_EQ(s.z(), 2.0f);
}

TEST(Matrix, ScaleThenTranslate)
{
    // The point (1, 1, 1) is first scaled to (2, 3, 4) and then moved to (3, 3, 4). In the
    // opposite order it would end at (4, 3, 4).
    const Matrix m = Matrix::scale(2, 3, 4) * Matrix::translate(1, 0, 0);
    EXPECT_EQ(m.preMult(Vec3(1, 1, 1)), Vec3(3, 3, 4));
    EXPECT_EQ(Vec3(1, 1, 1) * m, Vec3(3, 3, 4));
}

// The translation is in row 3, so it moves a point multiplied from the left. With the vector on
// the right that row contributes to w alone, and for the origin w stays 1, so the result is still
// the origin.
TEST(Matrix, RowAndColumnForms)
{
    const Matrix t = Matrix::translate(1, 2, 3);
    EXPECT_EQ(t.preMult(Vec3(0, 0, 0)), Vec3(1, 2, 3));
    EXPECT_EQ(t * Vec3(0, 0, 0), Vec3(0, 0, 0));
    EXPECT_EQ(t.postMult(Vec3(0, 0, 0)), Vec3(0, 0, 0));
}

TEST(Matrix, QuarterTurnAboutZ)
{
    const Matrix m = Matrix::rotate(pi / 2, 0, 0, 1);
    // Row 0 is where the x axis goes, here (0, 1, 0): the turn is counterclockwise seen from +Z.
    EXPECT_TRUE(near(m, Matrix(0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1), 1e-6));
    EXPECT_TRUE(near(m.preMult(Vec3(1, 0, 0)), Vec3(0, 1, 0), 1e-6));
    Quat q;
    m.get(q);
    EXPECT_TRUE(near(q, Quat(pi / 2, Vec3(0, 0, 1)), 1e-6));
}

TEST(Matrix, FullTurnQuaternionIsTheIdentity)
{
    // A w of -1 is a turn by 360 degrees. The matrix can't hold the quaternion's sign, so it reads
    // back with w = +1. The values 1 to 4 in q are there to be overwritten.
    const Matrix m(Quat(0, 0, 0, -1));
    EXPECT_EQ(m, Matrix());
    Quat q(1, 2, 3, 4);
    m.get(q);
    EXPECT_EQ(q, Quat());
}

// These checks are bitwise, so the ways to build a rotation must give identical bits and not
// merely close values. A builder with arithmetic of its own could fail here although its result is
// accurate.
TEST(Matrix, RotateBuildersAgree)
{
    const Vec3 axis(1, -2, 0.5f);
    const Quat q(0.9f, axis);
    EXPECT_EQ(Matrix::rotate(q), Matrix(q));
    EXPECT_EQ(Matrix::rotate(0.9f, axis), Matrix(q));
    EXPECT_EQ(Matrix::rotate(0.9f, 1, -2, 0.5f), Matrix(q));
    Matrix m;
    m.makeRotate(q);
    EXPECT_EQ(m, Matrix(q));
    m.set(Quat());
    EXPECT_EQ(m, Matrix());

    const Vec3 x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
    EXPECT_EQ(Matrix::rotate(0.1f, x, 0.2f, y, 0.3f, z), Matrix(Quat(0.1f, x, 0.2f, y, 0.3f, z)));
    Quat turn;
    turn.makeRotate(Vec3(1, 2, 3), Vec3(3, -1, 0));
    EXPECT_EQ(Matrix::rotate(Vec3(1, 2, 3), Vec3(3, -1, 0)), Matrix(turn));
}

// -- quaternions ---------------------------------------------------------------

struct RotationRow
{
    const char* name;
    Quat q;
};

class Rotation : public ::testing::TestWithParam<RotationRow>
{
};

TEST_P(Rotation, FromQuaternionMatchesOpenSceneGraph)
{
    const RotationRow& row = GetParam();
    EXPECT_TRUE(near(Matrix(row.q), osg::Matrixf::rotate(toOsg(row.q)), 1e-6));
}

TEST_P(Rotation, ToQuaternionGivesTheRotationBack)
{
    const RotationRow& row = GetParam();
    const Matrix m(row.q);
    Quat q;
    m.get(q);
    // A matrix can't tell q from -q, so either sign is accepted against the row's quaternion and
    // against OpenSceneGraph's.
    EXPECT_TRUE(sameRotation(q, row.q, 1e-6));
    const osg::Quat o = toOsg(m).getRotate();
    EXPECT_TRUE(sameRotation(q, Quat(o.x(), o.y(), o.z(), o.w()), 1e-6));
    // Reading through Quat::set must give the same result as Matrix::get, so no tolerance is
    // allowed here.
    Quat viaQuat;
    viaQuat.set(m);
    EXPECT_EQ(viaQuat, q);
}

// The trace of the 3x3 part is 1 + 2 cos(angle): about 1.53 for 1.3 radians, but -0.47 for 2.4 and
// -1 for a half turn. The half turns about x, y and z each make another component the largest, so
// each choice of pivot in that branch is met.
INSTANTIATE_TEST_SUITE_P(Matrix, Rotation,
                         ::testing::Values(RotationRow{"identity", Quat()},
                                           RotationRow{"quarter_z", Quat(pi / 2, Vec3(0, 0, 1))},
                                           RotationRow{"oblique", Quat(1.3f, Vec3(1, 2, -3))},
                                           // Trace at or below zero: the other branch.
                                           RotationRow{"half_x", Quat(pi, Vec3(1, 0, 0))},
                                           RotationRow{"half_y", Quat(pi, Vec3(0, 1, 0))},
                                           RotationRow{"half_z", Quat(pi, Vec3(0, 0, 1))},
                                           RotationRow{"three_quarter_oblique", Quat(2.4f, Vec3(-1, 0.5f, 2))},
                                           RotationRow{"nearly_half", Quat(3.1f, Vec3(0.2f, 1, 0.1f))}),
                         kivoCaseName);

// -- products ------------------------------------------------------------------

struct ProductRow
{
    // An owning string, since productRows builds it from two sample names; the literals in the
    // other tables can stay pointers.
    std::string name;
    Matrix a, b;
};

class Product : public ::testing::TestWithParam<ProductRow>
{
};

// Each form has to give a * b. postMult puts its argument on the right, so it starts from a;
// preMult puts it on the left, so it starts from b.
TEST_P(Product, MatchesOpenSceneGraph)
{
    const ProductRow& row = GetParam();
    const osg::Matrixf want = toOsg(row.a) * toOsg(row.b);
    EXPECT_TRUE(near(row.a * row.b, want, 1e-6));

    Matrix m;
    m.mult(row.a, row.b);
    EXPECT_TRUE(near(m, want, 1e-6));

    m = row.a;
    m.postMult(row.b);
    EXPECT_TRUE(near(m, want, 1e-6));

    m = row.b;
    m.preMult(row.a);
    EXPECT_TRUE(near(m, want, 1e-6));

    m = row.a;
    m *= row.b;
    EXPECT_TRUE(near(m, want, 1e-6));
}

// An operand that is also the target must not be overwritten while its elements are still needed.
// Each aliased call is compared bit for bit with a product written to a separate matrix.
TEST_P(Product, OperandsMayBeTheResult)
{
    const ProductRow& row = GetParam();
    const Matrix ab = row.a * row.b;

    Matrix m = row.a;
    m.mult(m, row.b);
    EXPECT_EQ(m, ab);

    m = row.b;
    m.mult(row.a, m);
    EXPECT_EQ(m, ab);

    const Matrix square = row.a * row.a;
    m = row.a;
    m *= m;
    EXPECT_EQ(m, square);
    m = row.a;
    m.mult(m, m);
    EXPECT_EQ(m, square);
    m = row.a;
    m.preMult(m);
    EXPECT_EQ(m, square);
    m = row.a;
    m.postMult(m);
    EXPECT_EQ(m, square);
    EXPECT_TRUE(near(square, toOsg(row.a) * toOsg(row.a), 1e-6));
}

std::vector<ProductRow> productRows()
{
    std::vector<ProductRow> rows;
    const std::vector<Sample> samples = invertibleSamples();
    // With ten samples, i takes the even indices 0 to 8 and the partners are 3, 5, 7, 9 and 1, so
    // each sample is used once. Adding or reordering samples changes the pairs and the test names.
    for (std::size_t i = 0; i < samples.size(); i += 2)
    {
        const Sample& a = samples[i];
        const Sample& b = samples[(i + 3) % samples.size()];
        rows.push_back({std::string(a.name) + "_times_" + b.name, a.m, b.m});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Matrix, Product, ::testing::ValuesIn(productRows()), kivoCaseName);

// -- vectors -------------------------------------------------------------------

class VectorProduct : public ::testing::TestWithParam<Sample>
{
};

TEST_P(VectorProduct, MatchesOpenSceneGraph)
{
    const Matrix& m = GetParam().m;
    const osg::Matrixf o = toOsg(m);
    // Vec3 products divide by the resulting w. The origin through the frustum has w = 0, so x and
    // y become NaN and z infinite on both sides; near accepts that because it matches NaN with NaN
    // and equal infinities.
    for (const Vec3& v : {Vec3(0, 0, 0), Vec3(1, -2, 3), Vec3(0.5f, 0.25f, -4)})
    {
        const osg::Vec3f ov = toOsg(v);
        EXPECT_TRUE(near(m.preMult(v), ov * o, 1e-5));
        EXPECT_TRUE(near(v * m, ov * o, 1e-5));
        EXPECT_TRUE(near(m.postMult(v), o * ov, 1e-5));
        EXPECT_TRUE(near(m * v, o * ov, 1e-5));
        EXPECT_TRUE(near(Matrix::transform3x3(v, m), osg::Matrixf::transform3x3(ov, o), 1e-6));
        EXPECT_TRUE(near(Matrix::transform3x3(m, v), osg::Matrixf::transform3x3(o, ov), 1e-6));

        // A Vec4 isn't divided, so w itself is compared. With w = 0.5 the translation counts by
        // half, which would expose code that takes w as 1.
        const Vec4 w(v, 0.5f);
        const osg::Vec4f ow = toOsg(w);
        EXPECT_TRUE(near(m.preMult(w), ow * o, 1e-6));
        EXPECT_TRUE(near(m.postMult(w), o * ow, 1e-6));
        EXPECT_TRUE(near(m * w, o * ow, 1e-6));
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, VectorProduct, ::testing::ValuesIn(invertibleSamples()), kivoCaseName);

TEST(Matrix, Transform3x3IgnoresTheTranslation)
{
    const Matrix m = Matrix::translate(5, 6, 7);
    EXPECT_EQ(Matrix::transform3x3(Vec3(1, 2, 3), m), Vec3(1, 2, 3));
    EXPECT_EQ(Matrix::transform3x3(m, Vec3(1, 2, 3)), Vec3(1, 2, 3));
}

// -- inversion -----------------------------------------------------------------

class Inverse : public ::testing::TestWithParam<Sample>
{
};

TEST_P(Inverse, MatchesOpenSceneGraph)
{
    const Matrix& m = GetParam().m;
    osg::Matrixf want;
    // The reference must succeed first, or the comparisons below would mean nothing.
    ASSERT_TRUE(want.invert(toOsg(m)));

    Matrix got;
    EXPECT_TRUE(got.invert(m));
    EXPECT_TRUE(near(got, want, 1e-5));
    EXPECT_TRUE(near(got * m, Matrix(), 1e-5));
    EXPECT_TRUE(near(Matrix::inverse(m), got, 0));

    Matrix eliminated;
    // The second inversion routine is held to the reference within a tolerance and not to the
    // first one's exact bits, as the two may round differently.
    EXPECT_TRUE(eliminated.invert_4x4_orig(m));
    EXPECT_TRUE(near(eliminated, want, 1e-5));

    // In place.
    Matrix self = m;
    // Source and target are the same object; the result must match the separate-target one bit for
    // bit.
    EXPECT_TRUE(self.invert(self));
    EXPECT_EQ(self, got);
    self = m;
    EXPECT_TRUE(self.invert_4x4_orig(self));
    EXPECT_EQ(self, eliminated);
}

INSTANTIATE_TEST_SUITE_P(Matrix, Inverse, ::testing::ValuesIn(invertibleSamples()), kivoCaseName);

TEST(Matrix, InverseOfATranslation)
{
    Matrix m;
    EXPECT_TRUE(m.invert(Matrix::translate(1, 2, 3)));
    // The comparison is bitwise, so even the signs of the zeros have to match a freshly built
    // translation.
    EXPECT_EQ(m, Matrix::translate(-1, -2, -3));
}

class Singular : public ::testing::TestWithParam<Sample>
{
};

// Callers learn of failure from the return value, and invert also leaves at least one NaN or
// infinity in the result. inverse() has no return flag, so those elements are its sole sign of
// failure. For invert_4x4_orig the return value alone is checked.
TEST_P(Singular, IsReportedAndLeavesNonFiniteElements)
{
    const Matrix& m = GetParam().m;
    Matrix got;
    EXPECT_FALSE(got.invert(m));
    EXPECT_FALSE(allFinite(got));
    EXPECT_FALSE(allFinite(Matrix::inverse(m)));
    Matrix eliminated;
    EXPECT_FALSE(eliminated.invert_4x4_orig(m));
}

// flat_scale has a zero first row, repeated_row has equal rows 0 and 3, and in flat_and_projective
// row 1 is twice row 0. The NaN matrix needs care in the code under test, because a NaN
// determinant doesn't compare equal to zero.
INSTANTIATE_TEST_SUITE_P(
    Matrix, Singular,
    ::testing::Values(Sample{"zero", Matrix(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)},
                      Sample{"flat_scale", Matrix::scale(0, 1, 1) * Matrix::translate(1, 2, 3)},
                      Sample{"repeated_row", Matrix(1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1)},
                      Sample{"flat_and_projective", Matrix(1, 2, 3, 0.5f, 2, 4, 6, 1, 0, 0, 1, 0, 0, 0, 0, 2)},
                      Sample{"all_nan", Matrix(kMatrixNaN, kMatrixNaN, kMatrixNaN, kMatrixNaN, kMatrixNaN, kMatrixNaN,
                                               kMatrixNaN, kMatrixNaN, kMatrixNaN, kMatrixNaN, kMatrixNaN, kMatrixNaN,
                                               kMatrixNaN, kMatrixNaN, kMatrixNaN, kMatrixNaN)}),
    kivoCaseName);

} // namespace
