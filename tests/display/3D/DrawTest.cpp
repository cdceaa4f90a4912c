// Drawing under X (Xvfb and Mesa's software GL in CI): a pbuffer and a
// host window, field changes from another thread reaching the picture,
// pause, resume and done, the HUD, the time base, a failing frame, and a
// scene file loaded and drawn.
#include "DisplayTest.h"
#include "ViewportHarness.h"

#include <kivo/database/loader/Loader>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osgDB/ReadFile>

#include <X11/Xlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kivo
{
namespace test
{
namespace
{

// Side of the picture a harness draws with default options; the first test checks the image width
// against it.
constexpr int kDrawSize = 96;

/// A red box five units in front of the default camera.
intrusive_ptr<TestTransform> boxInFront(Viewport3D* viewport, float x = 0.0f)
{
    // The transform is returned so that a test can move the box later. Once the frame loop runs on
    // its own thread, such a change belongs under a DatabaseLock.
    intrusive_ptr<TestTransform> place(new TestTransform);
    place->translation->setValue(kivo::basic::Vec3(x, 0.0f, -5.0f));
    place->addChild(intrusive_ptr<BoxNode>(new BoxNode));
    viewport->addChild(place);
    return place;
}

bool isRedAt(const osg::Image* image, int x, int y)
{
    osg::Vec4 c = ViewportHarness::pixel(image, x, y);
    return c.r() > 0.5f && c.g() < 0.3f && c.b() < 0.3f;
}

// The small margin above zero lets a background pixel that is not exactly black still pass.
bool isBlackAt(const osg::Image* image, int x, int y)
{
    return ViewportHarness::brightness(image, x, y) < 0.05f;
}

class DrawTest : public DisplayTest
{
protected:
    // The skip returns from this function, so the macro stands here and not in a helper, where it
    // would leave just the helper.
    void SetUp() override
    {
        DisplayTest::SetUp();
        KIVO_REQUIRE_DISPLAY();
    }
};

TEST_F(DrawTest, OffscreenViewportDrawsTheSceneAndWritesAPng)
{
    ViewportHarness harness;
    boxInFront(harness.viewport());
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(2));
    osg::ref_ptr<osg::Image> image = harness.lastFrame();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->s(), kDrawSize);
    EXPECT_TRUE(isRedAt(image.get(), kDrawSize / 2, kDrawSize / 2));
    // Two opposite corners, (1, 1) and (94, 94), must stay background, so a picture filled with
    // red would not pass.
    EXPECT_TRUE(isBlackAt(image.get(), 1, 1));
    EXPECT_TRUE(isBlackAt(image.get(), kDrawSize - 2, kDrawSize - 2));

    // Reading the file back shows that a decodable image of the right width was written, which the
    // return value of writeLastFrame alone would not.
    std::filesystem::path png = std::filesystem::temp_directory_path() / "kivo_display3d_offscreen.png";
    ASSERT_TRUE(harness.capture()->writeLastFrame(png.string()));
    osg::ref_ptr<osg::Image> read = osgDB::readRefImageFile(png.string());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->s(), kDrawSize);
    std::filesystem::remove(png);
}

TEST_F(DrawTest, WindowViewportIsPlacedInTheHostWindow)
{
    HarnessOptions options;
    options.surface = Surface::Window;
    // Width and height differ so that mixing them up would show in the size, the centre pixel (40,
    // 32) and the HUD projection.
    options.width = 80;
    options.height = 64;
    ViewportHarness harness(nullptr, options);
    boxInFront(harness.viewport());
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(2));
    EXPECT_EQ(harness.viewport()->getWidth(), 80u);
    EXPECT_EQ(harness.viewport()->getHeight(), 64u);

    // The window tree is read over a connection of the test's own. The viewport's window should be
    // the single child of the host window.
    Display* display = XOpenDisplay(nullptr);
    unsigned int count = 0;
    for (int i = 0; i < 100 && count != 1; ++i)
    {
        ::Window root, parent, *children = nullptr;
        // XSync waits until the server has processed this connection's requests. The child list
        // that XQueryTree returns is allocated by Xlib and has to be freed on every pass; it is
        // null when there are no children.
        XSync(display, False);
        XQueryTree(display, harness.hostWindow(), &root, &parent, &children, &count);
        if (children)
            XFree(children);
        // The child window may take a while to appear, so another frame is stepped before asking
        // again, at most 100 times.
        if (count != 1)
            harness.stepFrames(1);
    }
    EXPECT_EQ(count, 1u);
    XCloseDisplay(display);

    osg::ref_ptr<osg::Image> image = harness.lastFrame();
    ASSERT_TRUE(image);
    EXPECT_TRUE(isRedAt(image.get(), 40, 32));
    EXPECT_TRUE(isBlackAt(image.get(), 1, 1));
    // One HUD unit is one pixel, with the origin in the lower left corner.
    EXPECT_EQ(harness.viewport()->getHUDCamera()->getProjectionMatrix(), osg::Matrixd::ortho2D(0, 80, 0, 64));
}

TEST_F(DrawTest, FieldChangedOnAnotherThreadShowsInTheNextFrames)
{
    ViewportHarness harness;
    intrusive_ptr<TestTransform> place = boxInFront(harness.viewport());
    intrusive_ptr<SpyNode> spy(new SpyNode);
    harness.viewport()->addChild(spy);
    harness.startLoop();
    ASSERT_TRUE(harness.waitForFrame(3));
    ASSERT_TRUE(isRedAt(harness.lastFrame().get(), kDrawSize / 2, kDrawSize / 2));
    int frame = 0;
    {
        // Both changes and the reading of the frame number share one lock, so they belong to the
        // same moment as seen from the loop's thread.
        DatabaseLock hold;
        place->translation->setValue(kivo::basic::Vec3(1.0f, 0.0f, -5.0f));
        spy->value->setValue(7.0f);
        frame = harness.viewport()->currentFrame->getValue();
    }
    // Waiting two frames on allows for one already under way: if the number read was 5, the
    // picture is taken once frame 7 is reached.
    ASSERT_TRUE(harness.waitForFrame(frame + 2));
    osg::ref_ptr<osg::Image> image = harness.lastFrame();
    // Column 38 lies left of the centre and column 68 right of it, so the pair shows that the box
    // moved right and left its old place.
    EXPECT_TRUE(isBlackAt(image.get(), kDrawSize / 2 - 10, kDrawSize / 2));
    EXPECT_TRUE(isRedAt(image.get(), kDrawSize / 2 + 20, kDrawSize / 2));
    {
        // The loop is still running and its thread writes these members of the spy, so they are
        // read under the lock.
        DatabaseLock hold;
        EXPECT_FLOAT_EQ(spy->copied, 7.0f);
        EXPECT_NE(spy->updateThread, std::this_thread::get_id());
    }
    EXPECT_EQ(harness.stopLoop(), 0);
}

TEST_F(DrawTest, PauseFreezesCountingAndDrawingAndDoneEndsWithOneLastSync)
{
    ViewportHarness harness;
    boxInFront(harness.viewport());
    harness.startLoop();
    ASSERT_TRUE(harness.waitForFrame(2));
    harness.viewport()->pause(true);
    // A frame under way when the pause came still ends.
    harness.waitFrames(2, std::chrono::milliseconds(200));
    // Frame number and picture count are noted separately, because a pause has to stop both the
    // counting and the drawing.
    int paused = harness.currentFrame();
    unsigned int drawn = harness.capture()->frameCount();
    // This wait is expected to run out: success would mean that a frame was counted during the
    // pause.
    EXPECT_FALSE(harness.waitForFrame(paused + 1, std::chrono::milliseconds(300)));
    EXPECT_EQ(harness.capture()->frameCount(), drawn);
    double time = 0.0;
    {
        DatabaseLock hold;
        time = harness.viewport()->currentTime->getValue();
    }

    harness.viewport()->pause(false);
    // Two frames past the paused number prove that the loop runs on, rather than finishing one
    // leftover frame.
    ASSERT_TRUE(harness.waitForFrame(paused + 2));
    EXPECT_GT(harness.capture()->frameCount(), drawn);
    {
        DatabaseLock hold;
        EXPECT_GT(harness.viewport()->currentTime->getValue(), time);
    }

    harness.viewport()->pause(true);
    harness.waitFrames(2, std::chrono::milliseconds(200));
    paused = harness.currentFrame();
    EXPECT_EQ(harness.stopLoop(), 0);
    // Stopping a paused loop still counts one frame for the last sync: paused at 7, it ends at 8.
    EXPECT_EQ(harness.currentFrame(), paused + 1);
}

TEST_F(DrawTest, HudElementsShowBeforeAndAfterRealization)
{
    ViewportHarness harness;
    intrusive_ptr<Node3D> before(new Node3D);
    before->setOsgNode(BoxNode::makeBox(osg::Vec4(0.0f, 1.0f, 0.0f, 1.0f), 20.0f, osg::Vec3(10.0f, 10.0f, 0.0f)));
    harness.viewport()->HUD->push(before, true);
    ASSERT_TRUE(harness.realizeHere());
    // An element pushed before realization must be under the HUD camera as soon as realization is
    // done, before a frame is stepped.
    EXPECT_EQ(harness.viewport()->getHUDCamera()->getNumChildren(), 1u);

    intrusive_ptr<Node3D> after(new Node3D);
    after->setOsgNode(BoxNode::makeBox(osg::Vec4(0.0f, 0.0f, 1.0f, 1.0f), 20.0f, osg::Vec3(80.0f, 80.0f, 0.0f)));
    harness.viewport()->HUD->push(after, true);
    ASSERT_TRUE(harness.stepFrames(2));
    osg::ref_ptr<osg::Image> image = harness.lastFrame();
    // HUD positions are pixels, so (10, 10) is the very position given to the green box and (85,
    // 85) is five pixels off that of the blue one. The centre lies between them and stays black.
    osg::Vec4 lowerLeft = ViewportHarness::pixel(image.get(), 10, 10);
    osg::Vec4 upperRight = ViewportHarness::pixel(image.get(), 85, 85);
    EXPECT_GT(lowerLeft.g(), 0.5f);
    EXPECT_GT(upperRight.b(), 0.5f);
    EXPECT_TRUE(isBlackAt(image.get(), kDrawSize / 2, kDrawSize / 2));
    // Appending something else than a display node changes nothing.
    harness.viewport()->HUD->push(intrusive_ptr<Node>(new Node("plain")), true);
    ASSERT_TRUE(harness.stepFrames(1));
    EXPECT_EQ(harness.viewport()->getHUDCamera()->getNumChildren(), 2u);
}

TEST_F(DrawTest, TimeCountsFromTheFirstFrameOfTheProcess)
{
    // In this style GoogleTest runs the test program again for the death test instead of just
    // forking. A forked copy would inherit a clock that an earlier test had already started. The
    // second viewport in the block starts its own frame count at 1 while its time is already above
    // 0, since the clock belongs to the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, so this viewport is its first.
    EXPECT_EXIT(
        {
            ViewportHarness first;
            first.realizeHere();
            first.stepFrames(1);
            bool firstOk =
                first.viewport()->currentFrame->getValue() == 1 && first.viewport()->currentTime->getValue() == 0.0;
            first.stepFrames(1);
            bool advances = first.viewport()->currentTime->getValue() > 0.0;
            ViewportHarness second;
            second.realizeHere();
            second.stepFrames(1);
            bool secondOk =
                second.viewport()->currentFrame->getValue() == 1 && second.viewport()->currentTime->getValue() > 0.0;
            std::fprintf(stderr, "first %d advances %d second %d\n", firstOk, advances, secondOk);
            std::_Exit(firstOk && advances && secondOk ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "first 1 advances 1 second 1");
}

TEST_F(DrawTest, FatalLineInAFrameEndsOnlyThatLoopAndReleasesTheLock)
{
    ViewportHarness harness;
    intrusive_ptr<FatalNode> fatal(new FatalNode);
    harness.viewport()->addChild(fatal);
    harness.startLoop();
    ASSERT_TRUE(harness.waitForFrame(2));
    // The capture begins after two good frames, just before the failure is set off, so the line
    // found below comes from this failure.
    LogCapture log(ERROR);
    {
        DatabaseLock hold;
        fatal->explode->setValue(true);
    }
    // The loop ends by itself; joining returns its failure.
    EXPECT_TRUE(harness.waitUntil([&] { return harness.viewport()->done(); }));
    // A loop that ended in a failure gives 1, where the other tests expect 0 from an orderly stop.
    EXPECT_EQ(harness.stopLoop(), 1);
    EXPECT_EQ(harness.viewport()->getFailure(), "Fatal error output in kivoLogStream.");
    EXPECT_TRUE(log.contains("kivo::display::viz3D::Viewport3D::run : the frame loop ends: Fatal error output in "
                             "kivoLogStream."));
    // If the loop's thread still held the lock, this would time out instead of hanging. The assert
    // leaves the test on failure, so the unlock below runs only when the lock was obtained.
    ASSERT_TRUE(Database::tryLockFor(std::chrono::milliseconds(2000)));
    Database::unlock();
}

TEST_F(DrawTest, SceneFileWithAViewportLoadsAndDraws)
{
    LoadedScene scene("<viewport3d DEF='view' ambientColor='0.5 0.5 0.5'>\n"
                      "  <TestTransform DEF='place' translation='0 0 -5'>\n"
                      "    <BoxNode DEF='box'/>\n"
                      "  </TestTransform>\n"
                      "  <group3d DEF='empty'/>\n"
                      "  <viewpoint DEF='front' position='0 0 10'/>\n"
                      "</viewport3d>\n",
                      "kivo_display3d_scene.xml");
    intrusive_ptr<Node> root = scene.root;
    Viewport3D* viewport = dynamic_cast<Viewport3D*>(root.get());
    ASSERT_NE(viewport, nullptr);
    EXPECT_EQ(viewport->getNumChildren(), 4u); // the default viewpoint and three from the file
    // The file gives three colour components; the fourth is expected to be 0.
    EXPECT_EQ(viewport->getLightModel()->getAmbientIntensity(), osg::Vec4(0.5f, 0.5f, 0.5f, 0.0f));
    // Here the harness is handed the viewport from the file, where the other tests let it supply
    // its own.
    ViewportHarness harness(viewport);
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(2));
    EXPECT_TRUE(isRedAt(harness.lastFrame().get(), kDrawSize / 2, kDrawSize / 2));
}

} // namespace
} // namespace test
} // namespace kivo
