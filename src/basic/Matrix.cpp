#include <kivo/basic/Matrix>

#include <cmath>
#include <utility>

namespace kivo
{
namespace basic
{

namespace
{

constexpr double pi = 3.14159265358979323846;

bool allFinite(const float* m)
{
    for (int i = 0; i < 16; ++i)
        if (!std::isfinite(m[i]))
            return false;
    return true;
}

} // namespace

void Matrix::get(Quat& q) const
{
    const Matrix& m = *this;
    const float tr = m(0, 0) + m(1, 1) + m(2, 2);
    if (tr > 0.0f)
    {
        float s = std::sqrt(tr + 1.0f);
        const float w = s * 0.5f;
        s = 0.5f / s;
        q.set((m(1, 2) - m(2, 1)) * s, (m(2, 0) - m(0, 2)) * s, (m(0, 1) - m(1, 0)) * s, w);
        return;
    }

    // Small trace: w is small and dividing by it would lose precision; start
    // from the largest diagonal element instead.
    static const int next[3] = {1, 2, 0};
    int i = 0;
    if (m(1, 1) > m(0, 0))
        i = 1;
    if (m(2, 2) > m(i, i))
        i = 2;
    const int j = next[i];
    const int k = next[j];

    float t[4];
    float s = std::sqrt((m(i, i) - (m(j, j) + m(k, k))) + 1.0f);
    t[i] = s * 0.5f;
    if (s != 0.0f)
        s = 0.5f / s;
    t[3] = (m(j, k) - m(k, j)) * s;
    t[j] = (m(i, j) + m(j, i)) * s;
    t[k] = (m(i, k) + m(k, i)) * s;
    q.set(t[0], t[1], t[2], t[3]);
}

bool Matrix::invert_4x4_new(const Matrix& o)
{
    if (&o == this)
    {
        const Matrix copy(o);
        return invert_4x4_new(copy);
    }

    const float* m = o._mat;
    float* t = _mat;
    float r00 = m[0], r01 = m[1], r02 = m[2];
    float r10 = m[4], r11 = m[5], r12 = m[6];
    float r20 = m[8], r21 = m[9], r22 = m[10];

    // Inverse of the upper-left 3x3 part by cofactors; the determinant comes
    // from the first row of cofactors.
    t[0] = r11 * r22 - r12 * r21;
    t[1] = r02 * r21 - r01 * r22;
    t[2] = r01 * r12 - r02 * r11;
    const float s = 1.0f / (r00 * t[0] + r10 * t[1] + r20 * t[2]);

    bool invertible = true;
    if (!std::isfinite(s))
    {
        // A singular 3x3 part does not make the whole matrix singular (a
        // projective matrix may still have an inverse): let elimination
        // decide. Failing that, the cofactor path below leaves non-finite
        // elements for callers that test the result rather than the answer.
        Matrix g(NoInit{});
        if (g.invert_4x4_orig(o) && allFinite(g._mat))
        {
            set(g);
            return true;
        }
        invertible = false;
    }

    // Scaling the first column of the input by 1/det once makes every
    // cofactor below come out already divided by the determinant.
    r00 *= s;
    r10 *= s;
    r20 *= s;
    t[0] *= s;
    t[1] *= s;
    t[2] *= s;
    t[3] = 0.0f;
    t[4] = r12 * r20 - r10 * r22;
    t[5] = r00 * r22 - r02 * r20;
    t[6] = r02 * r10 - r00 * r12;
    t[7] = 0.0f;
    t[8] = r10 * r21 - r11 * r20;
    t[9] = r01 * r20 - r00 * r21;
    t[10] = r00 * r11 - r01 * r10;
    t[11] = 0.0f;
    t[15] = 1.0f;

    float tx = m[12], ty = m[13], tz = m[14];
    if (m[3] == 0.0f && m[7] == 0.0f && m[11] == 0.0f && m[15] == 1.0f)
    {
        // Affine: the inverse translation is the translation moved back
        // through the inverse rotation and scale.
        t[12] = -(tx * t[0] + ty * t[4] + tz * t[8]);
        t[13] = -(tx * t[1] + ty * t[5] + tz * t[9]);
        t[14] = -(tx * t[2] + ty * t[6] + tz * t[10]);
        return invertible;
    }

    // Projective: block inverse through the Schur complement of the 3x3
    // part, d - row3 x inv3x3 x column3, applied as a correction T to the
    // inverse of the 3x3 part.
    t[12] = 0.0f;
    t[13] = 0.0f;
    t[14] = 0.0f;
    const float a = m[3], b = m[7], c = m[11], d = m[15];
    const float px = t[0] * a + t[1] * b + t[2] * c;
    const float py = t[4] * a + t[5] * b + t[6] * c;
    const float pz = t[8] * a + t[9] * b + t[10] * c;
    const float s2 = 1.0f / (d - (tx * px + ty * py + tz * pz));
    tx *= s2;
    ty *= s2;
    tz *= s2;
    const Matrix correction(tx * px + 1.0f, ty * px, tz * px, -px * s2, //
                            tx * py, ty * py + 1.0f, tz * py, -py * s2, //
                            tx * pz, ty * pz, tz * pz + 1.0f, -pz * s2, //
                            -tx, -ty, -tz, s2);
    preMult(correction);
    // A zero Schur complement with an invertible 3x3 part means a singular matrix.
    return invertible && std::isfinite(s2);
}

bool Matrix::invert_4x4_orig(const Matrix& o)
{
    if (&o == this)
    {
        const Matrix copy(o);
        return invert_4x4_orig(copy);
    }
    set(o);
    Matrix& m = *this;

    int pivotCount[4] = {0, 0, 0, 0};
    int pivotRow[4], pivotColumn[4];
    for (int pass = 0; pass < 4; ++pass)
    {
        float big = 0.0f;
        int pr = -1, pc = -1;
        for (int j = 0; j < 4; ++j)
        {
            if (pivotCount[j] == 1)
                continue;
            for (int k = 0; k < 4; ++k)
            {
                if (pivotCount[k] == 0)
                {
                    const float v = m(j, k);
                    const float magnitude = v < 0.0f ? -v : v;
                    if (magnitude >= big)
                    {
                        big = magnitude;
                        pr = j;
                        pc = k;
                    }
                }
                else if (pivotCount[k] > 1)
                    return false;
            }
        }
        // Only NaN left to pick from: no pivot at all.
        if (pr < 0)
            return false;

        ++pivotCount[pc];
        if (pr != pc)
            for (int l = 0; l < 4; ++l)
                std::swap(m(pr, l), m(pc, l));
        pivotRow[pass] = pr;
        pivotColumn[pass] = pc;

        if (m(pc, pc) == 0.0f)
            return false;
        const float p = 1.0f / m(pc, pc);
        m(pc, pc) = 1.0f;
        for (int l = 0; l < 4; ++l)
            m(pc, l) *= p;
        for (int l = 0; l < 4; ++l)
        {
            if (l == pc)
                continue;
            const float f = m(l, pc);
            m(l, pc) = 0.0f;
            for (int c = 0; c < 4; ++c)
                m(l, c) -= m(pc, c) * f;
        }
    }

    for (int pass = 3; pass >= 0; --pass)
        if (pivotRow[pass] != pivotColumn[pass])
            for (int k = 0; k < 4; ++k)
                std::swap(m(k, pivotRow[pass]), m(k, pivotColumn[pass]));
    return true;
}

// -- projection and view ----------------------------------------------------

void Matrix::makeOrtho(float left, float right, float bottom, float top, float zNear, float zFar)
{
    const float tx = -((right + left) / (right - left));
    const float ty = -((top + bottom) / (top - bottom));
    const float tz = -((zFar + zNear) / (zFar - zNear));
    set(2.0f / (right - left), 0.0f, 0.0f, 0.0f,  //
        0.0f, 2.0f / (top - bottom), 0.0f, 0.0f,  //
        0.0f, 0.0f, -2.0f / (zFar - zNear), 0.0f, //
        tx, ty, tz, 1.0f);
}

bool Matrix::getOrtho(float& left, float& right, float& bottom, float& top, float& zNear, float& zFar) const
{
    const float* m = _mat;
    if (m[3] != 0.0f || m[7] != 0.0f || m[11] != 0.0f || m[15] != 1.0f)
        return false;
    // Gathered first: the caller may pass one variable for several outputs.
    const float n = (m[14] + 1.0f) / m[10];
    const float f = (m[14] - 1.0f) / m[10];
    const float l = -(m[12] + 1.0f) / m[0];
    const float r = (1.0f - m[12]) / m[0];
    const float b = -(m[13] + 1.0f) / m[5];
    const float t = (1.0f - m[13]) / m[5];
    left = l, right = r, bottom = b, top = t, zNear = n, zFar = f;
    return true;
}

void Matrix::makeFrustum(float left, float right, float bottom, float top, float zNear, float zFar)
{
    const float a = (right + left) / (right - left);
    const float b = (top + bottom) / (top - bottom);
    const float c = -((zFar + zNear) / (zFar - zNear));
    const float d = -2.0f * zFar * zNear / (zFar - zNear);
    set(2.0f * zNear / (right - left), 0.0f, 0.0f, 0.0f, //
        0.0f, 2.0f * zNear / (top - bottom), 0.0f, 0.0f, //
        a, b, c, -1.0f,                                  //
        0.0f, 0.0f, d, 0.0f);
}

bool Matrix::getFrustum(float& left, float& right, float& bottom, float& top, float& zNear, float& zFar) const
{
    const float* m = _mat;
    if (m[3] != 0.0f || m[7] != 0.0f || m[11] != -1.0f || m[15] != 0.0f)
        return false;
    // Gathered first: the caller may pass one variable for several outputs.
    const float n = m[14] / (m[10] - 1.0f);
    const float f = m[14] / (m[10] + 1.0f);
    const float l = (m[8] - 1.0f) * n / m[0];
    const float r = (m[8] + 1.0f) * n / m[0];
    const float t = (m[9] + 1.0f) * n / m[5];
    const float b = (m[9] - 1.0f) * n / m[5];
    left = l, right = r, bottom = b, top = t, zNear = n, zFar = f;
    return true;
}

void Matrix::makePerspective(float fovy, float aspect, float zNear, float zFar)
{
    float half = fovy * 0.5f;
    half = static_cast<float>(static_cast<double>(half) * pi / 180.0);
    const float k = static_cast<float>(std::tan(static_cast<double>(half)));
    const float right = k * aspect * zNear;
    const float top = k * zNear;
    makeFrustum(-right, right, -top, top, zNear, zFar);
}

bool Matrix::getPerspective(float& fovy, float& aspect, float& zNear, float& zFar) const
{
    float l = 0.0f, r = 0.0f, b = 0.0f, t = 0.0f, n = 0.0f, f = 0.0f;
    if (!getFrustum(l, r, b, t, n, f))
        return false;
    const float qt = t / n;
    const float qb = b / n;
    const float at = static_cast<float>(std::atan(static_cast<double>(qt)));
    const float ab = static_cast<float>(std::atan(static_cast<double>(qb)));
    fovy = static_cast<float>(static_cast<double>(at - ab) * 180.0 / pi);
    aspect = (r - l) / (t - b);
    zNear = n;
    zFar = f;
    return true;
}

void Matrix::makeLookAt(const Vec3& eye, const Vec3& center, const Vec3& up)
{
    Vec3 fw = center - eye;
    fw.normalize();
    Vec3 s = fw ^ up;
    s.normalize();
    Vec3 u = s ^ fw;
    u.normalize();
    const Vec3 e = eye;
    set(s._v[0], u._v[0], -fw._v[0], 0.0f, //
        s._v[1], u._v[1], -fw._v[1], 0.0f, //
        s._v[2], u._v[2], -fw._v[2], 0.0f, //
        0.0f, 0.0f, 0.0f, 1.0f);
    preMult(translate(-e));
}

void Matrix::getLookAt(Vec3& eye, Vec3& center, Vec3& up, float distance) const
{
    Matrix inv;
    inv.invert(*this);
    // Gathered first: the caller may pass one vector for several outputs.
    const Vec3 e = inv.preMult(Vec3(0.0f, 0.0f, 0.0f));
    const Vec3 u = transform3x3(*this, Vec3(0.0f, 1.0f, 0.0f));
    Vec3 d = transform3x3(*this, Vec3(0.0f, 0.0f, -1.0f));
    d.normalize();
    eye = e;
    up = u;
    center = e + d * distance;
}

void Matrix::getLookAtOsg(Vec3& eye, Vec3& center, float distance) const
{
    const Vec3 e = preMult(Vec3(0.0f, 0.0f, 0.0f));
    Vec3 d = transform3x3(Vec3(0.0f, 1.0f, 0.0f), *this);
    d.normalize();
    eye = e;
    center = e + d * distance;
}

} // namespace basic
} // namespace kivo
