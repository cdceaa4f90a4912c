// Text and images drawn under X: HUD text and a HUD image at their window
// pixels, a 3D label of the same pixel height near and far, and an inline
// model that appears once the pager has read it.
#include "DisplayTest.h"
#include "ViewportHarness.h"

#include <kivo/database/loader/Loader>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/nodes/HUDImage>
#include <kivo/display/3D/nodes/HUDText>
#include <kivo/display/3D/nodes/Inline>
#include <kivo/display/3D/nodes/Text>

#include <osgDB/WriteFile>

#include <filesystem>
#include <fstream>

namespace kivo
{
namespace test
{
namespace
{

// The frame is 200 by 150 pixels, so its last column is 199 and its last row 149. The positions
// probed in the tests below are worked out for this size, so a change here means working them out
// again.
constexpr int kWidth = 200;
constexpr int kHeight = 150;

/// The rows and columns in a window of the frame whose brightness is over
/// half; empty when none.
struct Extent
{
    // The start values lie past the opposite edges, so the first matching pixel replaces them
    // through min and max. With no match right stays at -1, which is what empty() tests.
    int left = kWidth, right = -1, bottom = kHeight, top = -1;
    bool empty() const { return right < 0; }
    // Both edges belong to the extent, hence the + 1: rows 65 to 84 give a height of 20.
    int height() const { return empty() ? 0 : top - bottom + 1; }
};

// Both corners are inclusive, so a search of the whole frame ends at kWidth - 1 and kHeight - 1.
// The window must lie inside the image.
Extent brightExtent(const osg::Image* image, int x0, int y0, int x1, int y1)
{
    Extent e;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (ViewportHarness::brightness(image, x, y) > 0.5f)
            {
                e.left = std::min(e.left, x);
                e.right = std::max(e.right, x);
                e.bottom = std::min(e.bottom, y);
                e.top = std::max(e.top, y);
            }
    return e;
}

class HudDrawTest : public DisplayTest
{
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        KIVO_REQUIRE_DISPLAY();
        // The process id keeps test runs that go on at the same time out of each other's folder,
        // which TearDown removes whole.
        dir = std::filesystem::temp_directory_path() / ("kivo_hud_draw_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        options.width = kWidth;
        options.height = kHeight;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path dir;
    HarnessOptions options;
};

TEST_F(HudDrawTest, HudImageCoversItsWindowRectangle)
{
    osg::ref_ptr<osg::Image> picture = new osg::Image;
    picture->allocateImage(64, 64, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    for (int i = 0; i < 64 * 64; ++i)
    {
        // Each pixel takes four bytes, so pixel 65, the second of the second row, starts at byte
        // 260.
        unsigned char* p = picture->data() + 4 * i;
        p[0] = 0;
        p[1] = 255;
        p[2] = 0;
        p[3] = 255;
    }
    std::string png = (dir / "green.png").string();
    // HUDImage is given a path and not pixels, so the picture has to be on disk before filePath is
    // set.
    ASSERT_TRUE(osgDB::writeImageFile(*picture, png));

    ViewportHarness harness(nullptr, options);
    intrusive_ptr<HUDImage> image(new HUDImage);
    image->filePath->setValue(png);
    image->position->setValue(kivo::basic::Vec2(50.0f, 40.0f));
    image->size->setValue(kivo::basic::Vec2(60.0f, 30.0f));
    harness.viewport()->HUD->push(image, true);
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(2));
    osg::ref_ptr<osg::Image> frame = harness.lastFrame();
    ASSERT_TRUE(frame);
    // Position (50, 40) and size (60, 30) cover x 50 to 110 and y 40 to 70, so (80, 55) is the
    // centre. The next two probes sit just inside opposite corners, and the dark ones lie left of,
    // above and well away from the rectangle.
    osg::Vec4 inside = ViewportHarness::pixel(frame.get(), 80, 55);
    EXPECT_GT(inside.g(), 0.8f);
    EXPECT_LT(inside.r(), 0.2f);
    EXPECT_GT(ViewportHarness::pixel(frame.get(), 52, 42).g(), 0.8f);
    EXPECT_GT(ViewportHarness::pixel(frame.get(), 107, 67).g(), 0.8f);
    EXPECT_LT(ViewportHarness::brightness(frame.get(), 45, 55), 0.05f);
    EXPECT_LT(ViewportHarness::brightness(frame.get(), 80, 75), 0.05f);
    EXPECT_LT(ViewportHarness::brightness(frame.get(), 20, 20), 0.05f);

    // Moved and mirrored left in one frame: both changes show.
    {
        // Both fields change under one lock, so no frame is drawn with just one of them new. The
        // braces let the lock go before the next frames are stepped.
        DatabaseLock hold;
        image->position->setValue(kivo::basic::Vec2(150.0f, 100.0f));
        // A negative width runs left from the position: x 150 - 40 = 110 to 150, y 100 to 120. The
        // probe at (130, 110) is the centre of that; without the mirroring the image would start
        // at x 150 and leave it dark.
        image->size->setValue(kivo::basic::Vec2(-40.0f, 20.0f));
    }
    ASSERT_TRUE(harness.stepFrames(2));
    frame = harness.lastFrame();
    EXPECT_GT(ViewportHarness::pixel(frame.get(), 130, 110).g(), 0.8f);
    // The centre of the old rectangle must be dark again, or the image was drawn twice.
    EXPECT_LT(ViewportHarness::brightness(frame.get(), 80, 55), 0.05f);
}

TEST_F(HudDrawTest, HudTextStartsAtItsPositionWithItsHeight)
{
    ViewportHarness harness(nullptr, options);
    intrusive_ptr<HUDText> text(new HUDText);
    text->string->setValue("OK");
    text->position->setValue(kivo::basic::Vec2(100.0f, 75.0f));
    text->charSize->setValue(20.0f);
    harness.viewport()->HUD->push(text, true);
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(2));
    osg::ref_ptr<osg::Image> frame = harness.lastFrame();
    ASSERT_TRUE(frame);
    Extent all = brightExtent(frame.get(), 0, 0, kWidth - 1, kHeight - 1);
    // An empty extent would pass several of the checks below, such as right being at most 135, so
    // a frame without text has to stop here.
    ASSERT_FALSE(all.empty());
    // Left centre: the line starts at x 100 and is centred on y 75.
    EXPECT_GE(all.left, 99);
    EXPECT_LE(all.left, 104);
    EXPECT_LE(all.right, 135);
    EXPECT_GE(all.bottom, 62);
    EXPECT_LE(all.top, 88);
    EXPECT_GE(all.height(), 10);
}

TEST_F(HudDrawTest, TextLabelKeepsItsPixelHeightNearAndFar)
{
    int heights[2] = {0, 0};
    const float distances[2] = {-5.0f, -50.0f};
    for (int i = 0; i < 2; ++i)
    {
        // Each distance gets a harness of its own, so a frame holds one label and the rows
        // measured belong to it alone.
        ViewportHarness harness(nullptr, options);
        intrusive_ptr<Text> text(new Text);
        text->string->setValue("H");
        text->charSize->setValue(20.0f);
        text->planAlignment->setValue("SCREEN");
        text->layoutColor->setValue(kivo::basic::Vec3(1.0f, 0.0f, 0.0f));
        text->position->setValue(kivo::basic::Vec3(0.0f, 0.0f, distances[i]));
        harness.viewport()->addChild(text);
        ASSERT_TRUE(harness.realizeHere());
        ASSERT_TRUE(harness.stepFrames(3));
        osg::ref_ptr<osg::Image> frame = harness.lastFrame();
        ASSERT_TRUE(frame);
        Extent e;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
            {
                osg::Vec4 c = ViewportHarness::pixel(frame.get(), x, y);
                // The label is red, so its pixels are picked by colour here and not by brightness
                // as in brightExtent.
                if (c.r() > 0.5f && c.g() < 0.3f)
                {
                    e.bottom = std::min(e.bottom, y);
                    e.top = std::max(e.top, y);
                    // The right edge is kept although only the height is wanted: height() gives 0
                    // as long as right is -1.
                    e.right = std::max(e.right, x);
                }
            }
        heights[i] = e.height();
    }
    // These limits rule out two frames without a label, whose heights of 0 and 0 would pass the
    // comparison below. A label that shrank with distance would be about ten times smaller at 50
    // than at 5.
    EXPECT_GE(heights[0], 10);
    EXPECT_LE(heights[0], 22);
    EXPECT_NEAR(heights[0], heights[1], 2);
}

TEST_F(HudDrawTest, InlineModelAppearsOnceLoaded)
{
    osg::ref_ptr<osg::Geode> model = BoxNode::makeBox(osg::Vec4(0.0f, 0.0f, 1.0f, 1.0f), 2.0f);
    ASSERT_TRUE(osgDB::writeNodeFile(*model, (dir / "model.osgt").string()));
    {
        // The inner scope closes the stream, so the scene is fully written before the loader opens
        // it.
        std::ofstream out(dir / "scene.xml");
        out << "<viewport3d DEF='view'>\n"
               "  <TestTransform DEF='place' translation='0 0 -5'>\n"
               "    <inline DEF='model' url='model.osgt'/>\n"
               "  </TestTransform>\n"
               "</viewport3d>\n";
    }
    intrusive_ptr<Loader> loader(new Loader((dir / "scene.xml").string(), nullptr));
    intrusive_ptr<Node> root(loader->read(true));
    // The viewport is a plain pointer into what root owns. The harness is declared after root and
    // so is destroyed before it.
    Viewport3D* viewport = dynamic_cast<Viewport3D*>(root.get());
    ASSERT_NE(viewport, nullptr);
    ViewportHarness harness(viewport, options);
    ASSERT_TRUE(harness.realizeHere());
    bool drawn = false;
    // The pager reads on a thread of its own, so the frame that first shows the model is not
    // known. Up to 200 frames with 10 ms between them give it about two seconds, and the loop ends
    // early once the box shows.
    for (int i = 0; i < 200 && !drawn; ++i)
    {
        ASSERT_TRUE(harness.stepFrames(1));
        // The box lies straight ahead at z -5, so its blue covers the middle pixel (100, 75).
        drawn = ViewportHarness::pixel(harness.lastFrame().get(), kWidth / 2, kHeight / 2).b() > 0.5f;
        if (!drawn)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(drawn);
}

} // namespace
} // namespace test
} // namespace kivo
