/*
 * Converts vectors, quaternions and matrices between kivo's types and OpenSceneGraph's, component
 * by component, with no change of axes, units or element order. OpenSceneGraph's doubles are
 * narrowed to float on the way back.
 */
#include <kivo/display/3D/Converter>

namespace kivo
{
namespace display
{
namespace viz3D
{

osg::Vec3f Converter::convertToOsg(kivo::basic::Vec3 v)
{
    return osg::Vec3f(v._v[0], v._v[1], v._v[2]);
}

kivo::basic::Vec3 Converter::convertToKivo(osg::Vec3f v)
{
    return kivo::basic::Vec3(v.x(), v.y(), v.z());
}

osg::Quat Converter::convertToOsg(kivo::basic::Quat q)
{
    // osg::Quat takes its scalar part last, so q[3] has to be the scalar part as well.
    return osg::Quat(q[0], q[1], q[2], q[3]);
}

kivo::basic::Quat Converter::convertToKivo(osg::Quat q)
{
    return kivo::basic::Quat(static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]),
                             static_cast<float>(q[3]));
}

osg::Matrixf Converter::convertToOsg(kivo::basic::Matrix m)
{
    osg::Matrixf out;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out(r, c) = m.get(r, c);
    return out;
}

kivo::basic::Matrix Converter::convertToKivo(osg::Matrixf m)
{
    // Filled row by row: row 3, column 1 lands in values[4 * 3 + 1], which is values[13].
    float values[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            values[4 * r + c] = m(r, c);
    return kivo::basic::Matrix(values);
}

kivo::basic::Matrix Converter::convertToKivo(osg::Matrixd m)
{
    float values[16];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            values[4 * r + c] = static_cast<float>(m(r, c));
    return kivo::basic::Matrix(values);
}

osg::Vec4f Converter::convertTCtoOC(kivo::basic::Vec3 colour)
{
    // The fourth component is 0, not 1: a three-part colour carries no alpha.
    return osg::Vec4f(colour._v[0], colour._v[1], colour._v[2], 0.0f);
}

} // namespace viz3D
} // namespace display
} // namespace kivo
