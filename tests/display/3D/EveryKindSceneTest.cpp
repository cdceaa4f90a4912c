// One scene file that names every display kind loads without a type or
// assignment error and draws.
#include "DisplayTest.h"
#include "ViewportHarness.h"

#include <kivo/database/loader/Loader>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osgDB/WriteFile>

#include <filesystem>
#include <fstream>

namespace kivo
{
namespace test
{
namespace
{

// Writes a valid model, a malformed model and a scene that refers to both into a temporary folder,
// loads the scene through the database Loader and steps the resulting viewport for five frames.
// The fixture creates the folder before the test and removes it afterwards. Apart from the direct
// checks on the root, the HUD and the frames, the outcome is read from log text, so the log
// capture has to be open before the loader starts and stay open until the last frame.
class EveryKindSceneTest : public DisplayTest
{
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        KIVO_REQUIRE_DISPLAY();
        // The process id keeps test processes that run at the same time out of each other's
        // folder, which matters because tear-down deletes the whole tree.
        dir = std::filesystem::temp_directory_path() / ("kivo_every_kind_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    // googletest calls TearDown even when SetUp ends early. The path is then still empty, and
    // remove_all finds nothing to delete.
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(EveryKindSceneTest, LoadsAndDraws)
{
    osg::ref_ptr<osg::Geode> model = BoxNode::makeBox(osg::Vec4(0.0f, 0.0f, 1.0f, 1.0f), 1.0f);
    // OSG writes this model itself, so the file is one its own reader understands. Stopping here
    // on failure keeps a missing model from showing up later as a confusing load message.
    ASSERT_TRUE(osgDB::writeNodeFile(*model, (dir / "model.osgt").string()));
    {
        // The inner block closes the stream, so the text is on disk before the loader opens the
        // file. The same holds for the scene below.
        std::ofstream out(dir / "broken.osgt");
        out << "#Ascii Scene\n#Version 161\nosg::Geode {{ ]] \n";
    }
    {
        std::ofstream out(dir / "scene.xml");
        // The test creates no missing.png, so whatever the image node reports about it must pass
        // the log checks at the end.
        out << "<viewport3d DEF='view'>\n"
               "  <Node3D DEF='plain'/>\n"
               "  <group3d DEF='group'>\n"
               "    <inline DEF='model' url='model.osgt' box='model.osgt'/>\n"
               "    <inline DEF='broken' url='broken.osgt' box='broken.osgt'/>\n"
               "    <text DEF='label' string='Dock' charSize='12' planAlignment='SCREEN'/>\n"
               "    <avatar DEF='avatar'/>\n"
               "  </group3d>\n"
               "  <viewpoint DEF='front' position='0 0 10'/>\n"
               "  <relativeviewpoint DEF='relative'/>\n"
               "  <HUD>\n"
               "    <HUDText DEF='status' string='OK' charSize='10' position='5 5'/>\n"
               "    <HUDImage DEF='badge' filePath='missing.png' size='8 8' position='0 0'/>\n"
               "  </HUD>\n"
               "  <transform DEF='moved' translation='0 0 -5'><place DEF='spot'/></transform>\n"
               "  <switch DEF='choice' index='1'><group3d/><group3d/></switch>\n"
               "  <LOD DEF='detail' ranges='0,10,100'/>\n"
               "  <PolygonOffset DEF='offset'/>\n"
               "  <CameraNode DEF='camera'/>\n"
               "  <PostRender DEF='after'/>\n"
               "  <light DEF='lamp' intensity='0.5'/>\n"
               "  <directionallight DEF='sun' direction='0 -1 0'/>\n"
               "  <Pointlight DEF='bulb' position='1 1 1'/>\n"
               "  <animation DEF='anim'>\n"
               "    <animationpath DEF='path' loopMode='0'>\n"
               "      <controlpoint time='0'/><controlpoint time='2' position='2 0 0'/>\n"
               "    </animationpath>\n"
               "  </animation>\n"
               "  <portal DEF='portal'>\n"
               "    <room DEF='roomA' boundingBoxSize='2 2 2'/><room DEF='roomB'/>\n"
               "    <door DEF='door' from='roomA' to='roomB'/>\n"
               "  </portal>\n"
               "  <touchsensor DEF='touch' translation='1 0 -5'/>\n"
               "  <togglebutton DEF='toggle' translation='-1 0 -5'/>\n"
               "  <proximitysensor DEF='near' radius='2'/>\n"
               "  <ActionList DEF='choose' actions='go:moved.translation:4 5 6'/>\n"
               "  <manipulators>\n"
               "    <ViewpointManipulator DEF='byNode' path='moved'/>\n"
               "    <LookThroughManipulator DEF='look' lookAt='touch' lookThrough='moved'/>\n"
               "    <TrackballManipulator DEF='ball'/>\n"
               "    <FlyManipulator DEF='fly' speed='3'/>\n"
               "  </manipulators>\n"
               "  <eventHandlers>\n"
               "    <PickHandler DEF='picker' pickDistance='0'/>\n"
               "    <KeyHandler DEF='keys' actions='h:moved.translation:1 2 3,g:choose.index:go'/>\n"
               "  </eventHandlers>\n"
               "</viewport3d>\n";
    }
    LogCapture log(WARNING);
    intrusive_ptr<Loader> loader(new Loader((dir / "scene.xml").string(), nullptr));
    intrusive_ptr<Node> root(loader->read(true));
    // The raw pointer stays valid because root holds the reference for the rest of the test.
    Viewport3D* viewport = dynamic_cast<Viewport3D*>(root.get());
    ASSERT_NE(viewport, nullptr);
    // The two entries are the HUDText and the HUDImage, found in the viewport's HUD field.
    EXPECT_EQ(viewport->HUD->size(), 2u);
    ViewportHarness harness(viewport);
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(5));
    EXPECT_TRUE(harness.lastFrame());
    // The match depends on case: the expected report on the broken model begins with a small
    // "cannot" and must not trip this check. Rewording either message with the other capital would
    // break the test.
    EXPECT_FALSE(log.contains("Cannot")) << log.text();
    EXPECT_FALSE(log.contains("CRITICAL")) << log.text();
    // The broken models are reported, nothing more.
    EXPECT_TRUE(log.contains("cannot load Box model broken.osgt"));
}

} // namespace
} // namespace test
} // namespace kivo
