// The picture under X (Xvfb and Mesa's software GL in CI): a small quad
// half a unit in front of the eye and huge ones a million units away,
// overlapping on screen. With the renderer each is drawn in a depth range
// of its own, so the near quad wins wherever it is and the far ones keep
// their order with no depth fighting; drawn as one scene, the near quad
// falls before the near plane the far ones force.
#include "SdrTestSupport.h"

#include <kivo/display/3D/nodes/Group3D>

#include <cmath>
#include <memory>

namespace kivo
{
namespace test
{
namespace
{

using namespace kivo::display::viz3D;
using boost::intrusive_ptr;

constexpr int kSize = 96;

const osg::Vec4 kRed(1.0f, 0.0f, 0.0f, 1.0f);
const osg::Vec4 kGreen(0.0f, 1.0f, 0.0f, 1.0f);
const osg::Vec4 kBlue(0.0f, 0.0f, 1.0f, 1.0f);

bool near(const osg::Vec4& pixel, const osg::Vec4& colour)
{
    return std::abs(pixel.r() - colour.r()) < 0.2f && std::abs(pixel.g() - colour.g()) < 0.2f &&
           std::abs(pixel.b() - colour.b()) < 0.2f;
}

class DepthPixels : public SdrTest
{
protected:
    void SetUp() override
    {
        SdrTest::SetUp();
        KIVO_SDR_REQUIRE_DISPLAY();
        HarnessOptions options;
        options.width = options.height = kSize;
        harness.reset(new ViewportHarness(nullptr, options));
    }

    /// The scene: a red quad at 0.5 units covering the middle; a green one
    /// at a million units covering everything, with a blue one a thousand
    /// units in front of it on the right. With the renderer the near quad
    /// and the far pair are ranges of their own under a master, after a
    /// pre node that clears to black; without it, plain groups.
    osg::ref_ptr<osg::Image> draw(bool withRenderer)
    {
        intrusive_ptr<Group3D> top, farPart, nearPart;
        if (withRenderer)
        {
            top = new SDRMaster;
            intrusive_ptr<SDRPreNode> pre(new SDRPreNode);
            pre->clearColor->setValue(kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
            top->addChild(pre);
            farPart = new SDRNode;
            nearPart = new SDRNode;
        }
        else
        {
            top = new Group3D;
            farPart = new Group3D;
            nearPart = new Group3D;
        }
        farPart->addChildOSG(square(-1.0e6f, 5.0e5f, kGreen));
        osg::ref_ptr<osg::MatrixTransform> right = new osg::MatrixTransform(osg::Matrix::translate(1.6e5, 0.0, 0.0));
        right->addChild(square(-1.0e6f + 1000.0f, 4.0e4f, kBlue));
        farPart->addChildOSG(right.get());
        nearPart->addChildOSG(square(-0.5f, 0.05f, kRed));
        // The near part first in the scene: the order on screen is the
        // renderer's, not the scene's.
        top->addChild(nearPart);
        top->addChild(farPart);
        harness->viewport()->addChild(top);
        if (!harness->realizeHere() || !harness->stepFrames(2))
            return nullptr;
        return harness->lastFrame();
    }

    std::unique_ptr<ViewportHarness> harness;
};

TEST_F(DepthPixels, TheNearQuadWinsOverTheFarOnesWithoutDepthFighting)
{
    osg::ref_ptr<osg::Image> image = draw(true);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->s(), kSize);
    // The near quad covers the middle third and more, all of it red.
    for (int y = kSize / 2 - 12; y <= kSize / 2 + 12; ++y)
        for (int x = kSize / 2 - 12; x <= kSize / 2 + 12; ++x)
            ASSERT_TRUE(near(ViewportHarness::pixel(image.get(), x, y), kRed)) << "at " << x << "," << y;
    // The blue quad, a thousandth of the distance in front of the green
    // one, shows whole.
    double fovy = 0.0, aspect = 0.0, zNear = 0.0, zFar = 0.0;
    ASSERT_TRUE(harness->viewport()->getCamera()->getProjectionMatrixAsPerspective(fovy, aspect, zNear, zFar));
    const double halfWidth = 1.0e6 * std::tan(osg::DegreesToRadians(fovy / 2.0)) * aspect;
    const int blueX = kSize / 2 + static_cast<int>(kSize / 2 * 1.6e5 / halfWidth);
    for (int y = kSize / 2 - 3; y <= kSize / 2 + 3; ++y)
        for (int x = blueX - 3; x <= blueX + 3; ++x)
            ASSERT_TRUE(near(ViewportHarness::pixel(image.get(), x, y), kBlue)) << "at " << x << "," << y;
    for (int y : {2, kSize - 3})
        for (int x : {2, kSize - 3})
            EXPECT_TRUE(near(ViewportHarness::pixel(image.get(), x, y), kGreen)) << "at " << x << "," << y;
}

TEST_F(DepthPixels, DrawnAsOneSceneTheNearQuadIsLost)
{
    osg::ref_ptr<osg::Image> image = draw(false);
    ASSERT_TRUE(image);
    EXPECT_FALSE(near(ViewportHarness::pixel(image.get(), kSize / 2, kSize / 2), kRed));
    EXPECT_TRUE(near(ViewportHarness::pixel(image.get(), 2, 2), kGreen));
}

} // namespace
} // namespace test
} // namespace kivo
