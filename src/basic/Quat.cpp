#include <kivo/basic/Matrix>
#include <kivo/basic/Quat>

#include <cmath>

namespace kivo
{
namespace basic
{

void Quat::makeRotate(float angle, float x, float y, float z)
{
    // The length in double: in float the squares of an axis as long as 1e20
    // overflow (and as short as 1e-20 vanish), which left a quaternion that
    // is no rotation.
    const double len = std::sqrt(static_cast<double>(x) * x + static_cast<double>(y) * y + static_cast<double>(z) * z);
    if (len == 0.0)
    {
        // A zero axis would divide by zero and poison every later product
        // with NaN; it names no rotation, as in OpenSceneGraph.
        set(0.0f, 0.0f, 0.0f, 1.0f);
        return;
    }
    const double half = static_cast<double>(angle) * 0.5;
    const double s = std::sin(half) / len;
    _v[0] = static_cast<float>(s * x);
    _v[1] = static_cast<float>(s * y);
    _v[2] = static_cast<float>(s * z);
    _v[3] = static_cast<float>(std::cos(half));
}

void Quat::makeRotate(float angle, const Vec3& axis)
{
    makeRotate(angle, axis._v[0], axis._v[1], axis._v[2]);
}

void Quat::makeRotate(float angle1, const Vec3& axis1, float angle2, const Vec3& axis2, float angle3, const Vec3& axis3)
{
    Quat q1, q2, q3;
    q1.makeRotate(angle1, axis1);
    q2.makeRotate(angle2, axis2);
    q3.makeRotate(angle3, axis3);
    *this = (q1 * q2) * q3;
}

void Quat::makeRotate(const Vec3& from, const Vec3& to)
{
    const float lf = from.length();
    const float lt = to.length();
    if (lf == 0.0f || lt == 0.0f)
    {
        // No direction to turn from or to: no rotation rather than NaN.
        set(0.0f, 0.0f, 0.0f, 1.0f);
        return;
    }
    const float k = (from * to) / (lf * lt);
    const float epsilon = 0.00001f;

    if (std::fabs(k - 1.0f) < epsilon)
    {
        makeRotate(0.0f, 1.0f, 0.0f, 0.0f);
        return;
    }
    if (std::fabs(k + 1.0f) < epsilon)
    {
        // Opposite directions: any axis perpendicular to from will do; cross
        // with the coordinate axis along from's smallest component so the
        // cross product cannot vanish.
        const float ax = std::fabs(from._v[0]), ay = std::fabs(from._v[1]), az = std::fabs(from._v[2]);
        Vec3 t;
        if (ax < ay)
            t = ax < az ? Vec3(1.0f, 0.0f, 0.0f) : Vec3(0.0f, 0.0f, 1.0f);
        else
            t = ay < az ? Vec3(0.0f, 1.0f, 0.0f) : Vec3(0.0f, 0.0f, 1.0f);
        Vec3 axis = from ^ t;
        axis.normalize();
        set(axis._v[0], axis._v[1], axis._v[2], 0.0f);
        return;
    }
    makeRotate(static_cast<float>(std::acos(static_cast<double>(k))), from ^ to);
}

void Quat::getRotate(float& angle, float& x, float& y, float& z) const
{
    const float qx = _v[0], qy = _v[1], qz = _v[2], qw = _v[3];
    const float s = std::sqrt(qx * qx + qy * qy + qz * qz);
    const float a = static_cast<float>(std::atan2(static_cast<double>(s), static_cast<double>(qw)));
    angle = 2.0f * a;
    if (s == 0.0f)
    {
        x = 0.0f;
        y = 0.0f;
        z = 1.0f;
    }
    else
    {
        x = qx / s;
        y = qy / s;
        z = qz / s;
    }
}

void Quat::getRotate(float& angle, Vec3& axis) const
{
    float x, y, z;
    getRotate(angle, x, y, z);
    axis.set(x, y, z);
}

void Quat::slerp(float t, const Quat& from, const Quat& to)
{
    // Copies first: this may be from or to.
    const Quat q0 = from;
    Quat q1 = to;
    float k = q0.asVec4() * q1.asVec4();
    if (k < 0.0f)
    {
        // q and -q are the same rotation; the positive dot product takes the
        // shorter way round.
        k = -k;
        q1 = -q1;
    }

    float a, b;
    if (1.0 - static_cast<double>(k) > 0.00001)
    {
        const float omega = static_cast<float>(std::acos(static_cast<double>(k)));
        const float sinOmega = static_cast<float>(std::sin(static_cast<double>(omega)));
        a = static_cast<float>(std::sin(static_cast<double>((1.0f - t) * omega))) / sinOmega;
        b = static_cast<float>(std::sin(static_cast<double>(t * omega))) / sinOmega;
    }
    else
    {
        // Nearly equal: the sine ratio is 0/0; a linear blend is exact enough.
        a = 1.0f - t;
        b = t;
    }
    for (int i = 0; i < 4; ++i)
        _v[i] = q0._v[i] * a + q1._v[i] * b;
}

void Quat::set(const Matrix& m)
{
    m.get(*this);
}

void Quat::get(Matrix& m) const
{
    m.set(*this);
}

} // namespace basic
} // namespace kivo
