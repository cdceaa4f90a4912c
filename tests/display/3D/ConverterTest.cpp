// Conversions between the database's math types and OpenSceneGraph's.
#include "NamedCase.h"

#include <kivo/display/3D/Converter>

#include <gtest/gtest.h>

using kivo::display::viz3D::Converter;

namespace
{

TEST(ConverterTest, VectorsAndQuaternionsKeepTheirComponents)
{
    osg::Vec3f v = Converter::convertToOsg(kivo::basic::Vec3(1.0f, -2.0f, 3.5f));
    EXPECT_EQ(v, osg::Vec3f(1.0f, -2.0f, 3.5f));
    kivo::basic::Vec3 back = Converter::convertToKivo(v);
    EXPECT_FLOAT_EQ(back._v[1], -2.0f);
    osg::Quat q = Converter::convertToOsg(kivo::basic::Quat(0.1f, 0.2f, 0.3f, 0.9f));
    // osg::Quat stores doubles, so its components are narrowed before a float comparison. The real
    // part comes last on both sides, at index 3.
    EXPECT_FLOAT_EQ(static_cast<float>(q.x()), 0.1f);
    EXPECT_FLOAT_EQ(static_cast<float>(q.w()), 0.9f);
    kivo::basic::Quat k = Converter::convertToKivo(osg::Quat(0.5, 0.5, 0.5, 0.5));
    EXPECT_FLOAT_EQ(k[3], 0.5f);
}

TEST(ConverterTest, MatricesAreCopiedElementByElementWithoutTransposition)
{
    float values[16];
    // Sixteen different values make any swap of row and column show up. Small whole numbers are
    // exact in float and double, so the comparisons can ask for equality even after the detour
    // through Matrixd.
    for (int i = 0; i < 16; ++i)
        values[i] = static_cast<float>(i + 1);
    kivo::basic::Matrix m(values);
    osg::Matrixf o = Converter::convertToOsg(m);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(o(r, c), m.get(r, c));
    kivo::basic::Matrix fromF = Converter::convertToKivo(o);
    kivo::basic::Matrix fromD = Converter::convertToKivo(osg::Matrixd(o));
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
        {
            EXPECT_EQ(fromF.get(r, c), m.get(r, c));
            EXPECT_EQ(fromD.get(r, c), m.get(r, c));
        }
    // A translation stays in the last row on both sides.
    EXPECT_EQ(Converter::convertToOsg(kivo::basic::Matrix::translate(1, 2, 3)).getTrans(), osg::Vec3f(1, 2, 3));
}

TEST(ConverterTest, ColourGetsAZeroFourthComponent)
{
    // The fourth component is 0 and not 1, so code that reads it as alpha gets a fully transparent
    // colour unless it sets its own.
    EXPECT_EQ(Converter::convertTCtoOC(kivo::basic::Vec3(1.0f, 0.5f, 0.0f)), osg::Vec4f(1.0f, 0.5f, 0.0f, 0.0f));
}

} // namespace
