/*
 * Lets the math tests compare kivo values with OpenSceneGraph's or with each other. The toOsg
 * overloads turn an input into its counterpart, the test performs the same operation on both, and
 * a near overload passes the two results to closeArrays with the right element count. There close
 * decides on each pair of numbers.
 */
#ifndef KIVO_TESTS_BASIC_MATHORACLE_H
#define KIVO_TESTS_BASIC_MATHORACLE_H

// OpenSceneGraph shares the conventions of the kivo math types, so its own
// types serve as the oracle: a conversion is a straight copy.

#include <kivo/basic/Matrix>
#include <kivo/basic/Quat>
#include <kivo/basic/Vec3>
#include <kivo/basic/Vec4>

#include <osg/Matrixf>
#include <osg/Quat>
#include <osg/Vec3f>
#include <osg/Vec4f>

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

namespace kivo
{
namespace test
{

const float pi = 3.14159265358979323846f;

inline osg::Vec3f toOsg(const basic::Vec3& v)
{
    return osg::Vec3f(v.x(), v.y(), v.z());
}
inline osg::Vec4f toOsg(const basic::Vec4& v)
{
    return osg::Vec4f(v.x(), v.y(), v.z(), v.w());
}
inline osg::Quat toOsg(const basic::Quat& q)
{
    return osg::Quat(q.x(), q.y(), q.z(), q.w());
}
// Hands over the 16 floats in storage order, so a difference in layout between the two libraries
// would show up in the comparisons.
inline osg::Matrixf toOsg(const basic::Matrix& m)
{
    return osg::Matrixf(m.ptr());
}

/// Mixed absolute and relative tolerance: |a - b| <= tol * max(1, |b|);
/// NaN matches NaN and an infinity the same infinity.
inline bool close(double a, double b, double tol)
{
    // NaN has to be handled first, since every comparison with it is false.
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    // Lets equal infinities pass, whose difference would be NaN. It also takes -0 for +0, even
    // with a tolerance of 0, unlike Matrix's bitwise ==.
    if (a == b)
        return true;
    // With a tolerance of 1e-6, a wanted 1000 may be off by 0.001, but a wanted 0.5 by 1e-6.
    return std::fabs(a - b) <= tol * std::fmax(1.0, std::fabs(b));
}

// Stops at the first element out of tolerance and reports both arrays whole. The element types may
// differ, and b is the wanted side to which the tolerance is scaled.
template <typename A, typename B>::testing::AssertionResult closeArrays(const A* a, const B* b, int n, double tol)
{
    for (int i = 0; i < n; ++i)
    {
        if (!close(a[i], b[i], tol))
        {
            std::ostringstream s;
            s << "element " << i << ": " << a[i] << " vs " << b[i] << " (tolerance " << tol << ")\n  got:";
            for (int k = 0; k < n; ++k)
                s << ' ' << a[k];
            s << "\n want:";
            for (int k = 0; k < n; ++k)
                s << ' ' << b[k];
            return ::testing::AssertionFailure() << s.str();
        }
    }
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult near(const basic::Matrix& a, const osg::Matrixf& b, double tol)
{
    return closeArrays(a.ptr(), b.ptr(), 16, tol);
}
inline ::testing::AssertionResult near(const basic::Matrix& a, const basic::Matrix& b, double tol)
{
    return closeArrays(a.ptr(), b.ptr(), 16, tol);
}
inline ::testing::AssertionResult near(const basic::Vec3& a, const osg::Vec3f& b, double tol)
{
    return closeArrays(a.ptr(), b.ptr(), 3, tol);
}
inline ::testing::AssertionResult near(const basic::Vec3& a, const basic::Vec3& b, double tol)
{
    return closeArrays(a.ptr(), b.ptr(), 3, tol);
}
inline ::testing::AssertionResult near(const basic::Vec4& a, const osg::Vec4f& b, double tol)
{
    return closeArrays(a.ptr(), b.ptr(), 4, tol);
}
inline ::testing::AssertionResult near(const basic::Quat& a, const osg::Quat& b, double tol)
{
    // osg::Quat holds doubles, so its components are gathered in the x, y, z, w order of _v.
    const double want[4] = {b.x(), b.y(), b.z(), b.w()};
    return closeArrays(a._v, want, 4, tol);
}
inline ::testing::AssertionResult near(const basic::Quat& a, const basic::Quat& b, double tol)
{
    return closeArrays(a._v, b._v, 4, tol);
}

/// Same rotation: q and -q both qualify.
inline ::testing::AssertionResult sameRotation(const basic::Quat& a, const basic::Quat& b, double tol)
{
    if (near(a, b, tol))
        return ::testing::AssertionSuccess();
    // When both signs fail, the report shows the comparison with -b, so its wanted values have
    // their signs flipped.
    return near(a, -b, tol);
}

} // namespace test
} // namespace kivo

// The names every math test uses.
using kivo::basic::Matrix;
using kivo::basic::Quat;
using kivo::basic::Vec3;
using kivo::basic::Vec4;
using kivo::test::near;
using kivo::test::pi;
using kivo::test::sameRotation;
using kivo::test::toOsg;

#endif
