// The transform pass copies and compares several matrices per changed
// node: osg::Matrixf does both element by element, with a branch per
// element in its compare and its identity test. Here they are the 16
// floats they are.
#ifndef KIVO_DISPLAY_3D_FLOATMATRICES_H
#define KIVO_DISPLAY_3D_FLOATMATRICES_H

#include <osg/Matrixf>

#include <cstring>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace kivo
{
namespace display
{
namespace viz3D
{
namespace detail
{

/// to and from may be the same matrix. A copy of a known size is made
/// inline; a move would call the library.
inline void copyMatrix(osg::Matrixf& to, const osg::Matrixf& from)
{
    if (&to != &from)
        std::memcpy(to.ptr(), from.ptr(), sizeof(float) * 16);
}

/// Equal as numbers, element by element: a NaN is equal to nothing (a
/// node whose matrix holds one is merely redone), -0 equals 0.
inline bool sameMatrix(const osg::Matrixf& a, const osg::Matrixf& b)
{
    const float* x = a.ptr();
    const float* y = b.ptr();
#if defined(__SSE__)
    __m128 equal = _mm_cmpeq_ps(_mm_loadu_ps(x), _mm_loadu_ps(y));
    for (int i = 4; i < 16; i += 4)
        equal = _mm_and_ps(equal, _mm_cmpeq_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i)));
    return _mm_movemask_ps(equal) == 0xF;
#else
    bool same = true;
    for (int i = 0; i < 16; ++i)
        same &= x[i] == y[i];
    return same;
#endif
}

inline bool isIdentityMatrix(const osg::Matrixf& matrix)
{
    static const osg::Matrixf identity;
    return sameMatrix(matrix, identity);
}

} // namespace detail
} // namespace viz3D
} // namespace display
} // namespace kivo

#endif
