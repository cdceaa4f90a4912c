// What the pointer-capturing manipulators share: the centre test, the
// look-at rotation and the reused segment probe.
#include "DisplayTest.h"
#include "ManipulatorTestSupport.h"

#include <kivo/display/3D/manipulators/ManipulatorSupport>

#include <osg/Geode>
#include <osg/MatrixTransform>
#include <osg/ShapeDrawable>

namespace kivo
{
namespace test
{
namespace
{

// Drives three manipulator helpers directly, without a viewer. Each row of the centre table
// becomes one event whose x range and position vary while y stays put. The look-at test turns the
// resulting quaternion back into camera axes to check it, then feeds in views that must be
// refused. The probe test sends six segments through one probe, mixing hits and misses so that an
// answer left over from an earlier segment would show.
struct CentreCase
{
    const char* name;
    float xmin, xmax, x;
    bool centre;
};
KIVO_NAMED_CASE(CentreCase)

class PointerAtCentreTest : public ::testing::TestWithParam<CentreCase>
{
};

TEST_P(PointerAtCentreTest, HalfAPixelCountsOnlyForPixelRanges)
{
    const CentreCase& c = GetParam();
    osg::ref_ptr<EA> ea = new EA;
    // The arguments run xmin, ymin, xmax, ymax. With y in -1..1, the 0 set below is its exact
    // middle, so x alone decides the answer.
    ea->setInputRange(c.xmin, -1.0f, c.xmax, 1.0f);
    ea->setX(c.x);
    ea->setY(0.0f);
    EXPECT_EQ(pointerAtCentre(*ea), c.centre);
}

// The middle of 0..100 is 50, so 50.5 still counts and 52 does not. In -1..1 even 0.001 is off
// centre: a half-unit tolerance there would swallow half the range.
INSTANTIATE_TEST_SUITE_P(Ranges, PointerAtCentreTest,
                         ::testing::Values(CentreCase{"UnitRangeExact", -1.0f, 1.0f, 0.0f, true},
                                           CentreCase{"UnitRangeOff", -1.0f, 1.0f, 0.001f, false},
                                           CentreCase{"PixelsOnTheCentre", 0.0f, 100.0f, 50.0f, true},
                                           CentreCase{"PixelsHalfAPixelOff", 0.0f, 100.0f, 50.5f, true},
                                           CentreCase{"PixelsTwoPixelsOff", 0.0f, 100.0f, 52.0f, false}),
                         kivoCaseName);

TEST(LookAtRotationTest, LooksAlongTheLineAndRefusesDegenerateViews)
{
    osg::Quat rotation;
    ASSERT_TRUE(lookAtRotation(osg::Vec3f(0, -10, 0), osg::Vec3f(0, 0, 0), osg::Vec3f(0, 0, 1), rotation));
    const osg::Matrixd camera = osg::Matrixd::rotate(rotation);
    EXPECT_NEAR((forwardOf(camera) - osg::Vec3d(0, 1, 0)).length(), 0.0, 1e-6);
    EXPECT_NEAR((upOf(camera) - osg::Vec3d(0, 0, 1)).length(), 0.0, 1e-6);
    const osg::Quat kept = rotation;
    EXPECT_FALSE(lookAtRotation(osg::Vec3f(1, 1, 1), osg::Vec3f(1, 1, 1), osg::Vec3f(0, 0, 1), rotation));
    // The line of sight is parallel to up, which leaves no sideways axis to build. The case above
    // fails earlier, with eye and target equal. Both must leave the caller's rotation untouched.
    EXPECT_FALSE(lookAtRotation(osg::Vec3f(0, 0, 0), osg::Vec3f(0, 0, 5), osg::Vec3f(0, 0, 1), rotation));
    EXPECT_EQ(rotation, kept);
}

TEST(SegmentProbeTest, ReusedProbeAnswersEachSegmentAfresh)
{
    osg::ref_ptr<osg::Geode> wall = new osg::Geode;
    wall->addDrawable(new osg::ShapeDrawable(new osg::Box(osg::Vec3(0, 0, 0), 1.0f)));
    wall->setNodeMask(0x2);
    // The unit box now spans z -4.5 to -5.5, so a segment ending at z -1 stops short of it and one
    // ending at -5 has crossed its front face.
    osg::ref_ptr<osg::MatrixTransform> placed = new osg::MatrixTransform(osg::Matrixd::translate(0, 0, -5));
    placed->addChild(wall.get());
    SegmentProbe probe;
    EXPECT_TRUE(probe.hits(*placed, osg::Vec3d(0, 0, 0), osg::Vec3d(0, 0, -10), 0xffffffffu));
    EXPECT_FALSE(probe.hits(*placed, osg::Vec3d(0, 0, 0), osg::Vec3d(0, 0, -1), 0xffffffffu));
    EXPECT_TRUE(probe.hits(*placed, osg::Vec3d(0, 0, -1), osg::Vec3d(0, 0, -5), 0x2u));
    // This is the segment that just hit, but mask 0x1 shares no bit with the wall's 0x2, so the
    // wall is skipped.
    EXPECT_FALSE(probe.hits(*placed, osg::Vec3d(0, 0, -1), osg::Vec3d(0, 0, -5), 0x1u));
    EXPECT_FALSE(probe.hits(*placed, osg::Vec3d(3, 0, 0), osg::Vec3d(3, 0, -10), 0xffffffffu));
    EXPECT_TRUE(probe.hits(*placed, osg::Vec3d(0, 0, -10), osg::Vec3d(0, 0, 0), 0xffffffffu));
}

} // namespace
} // namespace test
} // namespace kivo
