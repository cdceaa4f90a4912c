// What a scene shown in a viewport of its own making looks like at first:
// the camera's home placed from the scene as its first frame draws it (its
// first viewpoint, or its frame once its models arrive), a scene's own home
// kept, and lights that hold no number leaving the head-light alone.
#include "DisplayTest.h"
#include "ViewportHarness.h"

#include <kivo/database/loader/Loader>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/nodes/Light>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osg/Viewport>
#include <osg/io_utils>
#include <osgGA/TrackballManipulator>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace kivo
{
namespace test
{
namespace
{

constexpr int kHomeSize = 96;

/// A cube from -1 to 1 with its normals, lit by whatever lights it.
const char* const kCube = "v -1 -1 -1\nv 1 -1 -1\nv 1 1 -1\nv -1 1 -1\nv -1 -1 1\nv 1 -1 1\nv 1 1 1\nv -1 1 1\n"
                          "vn 0 0 -1\nvn 0 0 1\nvn 0 -1 0\nvn 1 0 0\nvn 0 1 0\nvn -1 0 0\n"
                          "f 1//1 4//1 3//1 2//1\nf 5//2 6//2 7//2 8//2\nf 1//3 2//3 6//3 5//3\n"
                          "f 2//4 3//4 7//4 6//4\nf 3//5 4//5 8//5 7//5\nf 4//6 1//6 5//6 8//6\n";

/// A scene in a folder of its own, beside a cube model, shown the way the
/// viewer shows a scene without a viewport: a default viewport with a
/// trackball around its root.
class SceneFolder
{
public:
    SceneFolder(const std::string& name, const std::string& xml)
        : _dir(std::filesystem::temp_directory_path() / ("kivo_home_" + name + "_" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(_dir);
        std::ofstream(_dir / "cube.obj") << kCube;
        std::ofstream(_dir / "scene.xml") << xml;
        loader = new Loader((_dir / "scene.xml").string(), nullptr);
        root = loader->read(true);
    }
    ~SceneFolder() { std::filesystem::remove_all(_dir); }

    intrusive_ptr<Viewport3D> defaultViewport()
    {
        intrusive_ptr<Viewport3D> viewport(new Viewport3D);
        viewport->addMatrixManipulator(new osgGA::TrackballManipulator, "Trackball");
        if (root)
            viewport->addChild(root);
        return viewport;
    }

    intrusive_ptr<Loader> loader;
    intrusive_ptr<Node> root;

private:
    std::filesystem::path _dir;
};

/// Where a world point is drawn in the last frame, in pixels from the
/// bottom left.
osg::Vec3d pixelOf(Viewport3D* viewport, const osg::Vec3d& world)
{
    osg::Camera* camera = viewport->getCamera();
    return world * camera->getViewMatrix() * camera->getProjectionMatrix() *
           camera->getViewport()->computeWindowMatrix();
}

/// The colour drawn at a world point; transparent black when the point
/// lies outside the picture.
osg::Vec4 colourAt(ViewportHarness& harness, const osg::Vec3d& world)
{
    osg::Vec3d p = pixelOf(harness.viewport(), world);
    osg::ref_ptr<osg::Image> image = harness.lastFrame();
    if (!image || !(p.x() >= 0 && p.y() >= 0 && p.x() < image->s() && p.y() < image->t()))
        return osg::Vec4();
    return ViewportHarness::pixel(image.get(), static_cast<int>(p.x()), static_cast<int>(p.y()));
}

bool isRed(const osg::Vec4& c)
{
    return c.r() > 0.5f && c.g() < 0.3f && c.b() < 0.3f;
}

/// Steps frames until the pager has hung in every model it was asked for,
/// and two frames more.
bool stepUntilLoaded(ViewportHarness& harness)
{
    if (!harness.stepFrames(2))
        return false;
    for (int turn = 0; turn < 2000 && harness.viewport()->modelsLoading(); ++turn)
    {
        if (!harness.stepFrames(1))
            return false;
        if (harness.viewport()->modelsLoading())
            usleep(2000);
    }
    return !harness.viewport()->modelsLoading() && harness.stepFrames(2);
}

class ViewportHomeTest : public DisplayTest
{
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        KIVO_REQUIRE_DISPLAY();
        Light::initialise();
    }
};

struct FramingCase
{
    const char* name;
    const char* scene;
    osg::Vec3d seen; ///< a point of a red box that must be drawn in the picture's middle
};
KIVO_NAMED_CASE(FramingCase)

class ViewportFramingTest : public ViewportHomeTest, public testing::WithParamInterface<FramingCase>
{
};

// The translation reaches the box's matrix in the first frame's update: a
// home placed before it looked at the origin, where nothing is.
TEST_P(ViewportFramingTest, TheSceneIsSeenInTheMiddleOfThePicture)
{
    SceneFolder folder(GetParam().name, GetParam().scene);
    ASSERT_TRUE(folder.root);
    ViewportHarness harness(folder.defaultViewport());
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(2));
    osg::Vec3d p = pixelOf(harness.viewport(), GetParam().seen);
    EXPECT_NEAR(p.x(), kHomeSize / 2, 2.0) << p;
    EXPECT_NEAR(p.y(), kHomeSize / 2, 2.0) << p;
    osg::Vec4 middle = ViewportHarness::pixel(harness.lastFrame().get(), kHomeSize / 2, kHomeSize / 2);
    EXPECT_TRUE(isRed(middle)) << middle;
}

const FramingCase kFramingCases[] = {
    {"ATranslatedBox", "<group3d><transform translation='5 0 0'><BoxNode/></transform></group3d>", osg::Vec3d(5, 0, 0)},
    {"BoxesFramedWhereTheirTransformsPutThem",
     "<group3d>\n"
     "  <transform translation='-2 0 -2'><BoxNode/></transform>\n"
     "  <transform translation='2 0 4'><BoxNode/></transform>\n"
     "  <transform translation='0 0 1'><BoxNode/></transform>\n"
     "</group3d>",
     osg::Vec3d(0, 0, 1)},
    // The camera starts at the scene's first viewpoint (one under a
    // transform counts where the transform puts it), not around the frame.
    {"TheFirstViewpointIsBound",
     "<group3d>\n"
     "  <BoxNode/>\n"
     "  <transform translation='100 0 0'><BoxNode/>\n"
     "    <transform translation='0 0 4'><viewpoint DEF='first' position='0 0 6'/></transform>\n"
     "  </transform>\n"
     "  <viewpoint DEF='second' position='0 0 10'/>\n"
     "</group3d>",
     osg::Vec3d(100, 0, 0)},
};

INSTANTIATE_TEST_SUITE_P(Scenes, ViewportFramingTest, testing::ValuesIn(kFramingCases), kivoCaseName);

// Only a model the pager reads: the first frame finds nothing to frame.
// Once the model is in, the camera is placed again and sees it.
TEST_F(ViewportHomeTest, AnInlineOnlySceneIsSeenOnceItsModelArrives)
{
    SceneFolder folder("inline", "<group3d><transform translation='3 0 0'><inline url='cube.obj'/></transform>"
                                 "</group3d>");
    ASSERT_TRUE(folder.root);
    ViewportHarness harness(folder.defaultViewport());
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(stepUntilLoaded(harness));
    osg::Vec3d p = pixelOf(harness.viewport(), osg::Vec3d(3, 0, 0));
    EXPECT_NEAR(p.x(), kHomeSize / 2, 2.0) << p;
    EXPECT_NEAR(p.y(), kHomeSize / 2, 2.0) << p;
    osg::ref_ptr<osg::Image> image = harness.lastFrame();
    ASSERT_TRUE(image);
    EXPECT_GT(ViewportHarness::brightness(image.get(), kHomeSize / 2, kHomeSize / 2), 0.2f);
    EXPECT_LT(ViewportHarness::brightness(image.get(), 1, 1), 0.05f) << "the camera is not outside the model";
}

// A camera the user (or a script) moved before the models came stays put.
TEST_F(ViewportHomeTest, AMovedCameraIsNotPlacedAgainWhenTheModelsArrive)
{
    SceneFolder folder("moved", "<group3d><inline url='cube.obj'/></group3d>");
    ASSERT_TRUE(folder.root);
    ViewportHarness harness(folder.defaultViewport());
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(1));
    osg::Matrixd moved = osg::Matrixd::translate(0.0, 0.0, 50.0);
    {
        DatabaseLock hold;
        harness.viewport()->getKeySwitchMatrixManipulator()->setByMatrix(moved);
    }
    ASSERT_TRUE(stepUntilLoaded(harness));
    osg::Vec3d eye, centre, up;
    harness.viewport()->getCamera()->getViewMatrixAsLookAt(eye, centre, up);
    EXPECT_LT((eye - osg::Vec3d(0, 0, 50)).length(), 1e-6) << eye;
}

// A scene's own viewport with its home fields: the camera is exactly there,
// though the scene has a viewpoint and its boxes lie elsewhere.
TEST_F(ViewportHomeTest, AScenesOwnHomeIsKeptExactly)
{
    SceneFolder folder("own", "<viewport3d DEF='view' autoComputeHomePosition='false' homeEye='0 -30 7' "
                              "homeCenter='0 0 7' homeUp='0 0 1'>\n"
                              "  <transform translation='5 0 0'><BoxNode/></transform>\n"
                              "  <viewpoint DEF='VP' position='5 0 10'/>\n"
                              "</viewport3d>\n");
    intrusive_ptr<Viewport3D> viewport(dynamic_cast<Viewport3D*>(folder.root.get()));
    ASSERT_TRUE(viewport);
    viewport->addMatrixManipulator(new osgGA::TrackballManipulator, "Trackball");
    ViewportHarness harness(viewport);
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(3));
    osg::Vec3d eye, centre, up;
    viewport->getCamera()->getViewMatrixAsLookAt(eye, centre, up);
    EXPECT_LT((eye - osg::Vec3d(0, -30, 7)).length(), 1e-6) << eye;
    EXPECT_LT((up - osg::Vec3d(0, 0, 1)).length(), 1e-6) << up;
}

struct LightCase
{
    const char* name;
    const char* lights;   ///< lights before the one that holds the left box (none lights anything)
    const char* redLight; ///< the attributes of the red light over the left box
    bool leftTinted;      ///< whether the left box is drawn red
};
KIVO_NAMED_CASE(LightCase)

class LightDrawTest : public ViewportHomeTest, public testing::WithParamInterface<LightCase>
{
};

// Two lit cubes: the left one under a red light, the right one outside any
// light, seen only by the viewer's head-light. A light that holds no number
// must not take the head-light's place.
TEST_P(LightDrawTest, TheHeadLightKeepsItsColourOutsideTheLights)
{
    const LightCase& c = GetParam();
    SceneFolder folder(c.name, std::string("<group3d>\n") + c.lights + "  <directionallight DEF='red' color='1 0 0' " +
                                   c.redLight +
                                   ">\n"
                                   "    <transform translation='-2 0 0'><inline url='cube.obj'/></transform>\n"
                                   "  </directionallight>\n"
                                   "  <transform translation='2 0 0'><inline url='cube.obj'/></transform>\n"
                                   "</group3d>\n");
    ASSERT_TRUE(folder.root);
    ViewportHarness harness(folder.defaultViewport());
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(stepUntilLoaded(harness));
    const osg::Vec4 right = colourAt(harness, osg::Vec3d(2, 0, 0));
    EXPECT_GT(right.r(), 0.2f) << right;
    EXPECT_NEAR(right.r(), right.g(), 0.03f) << "the box outside the lights is grey: " << right;
    EXPECT_NEAR(right.r(), right.b(), 0.03f) << "the box outside the lights is grey: " << right;
    const osg::Vec4 left = colourAt(harness, osg::Vec3d(-2, 0, 0));
    EXPECT_GT(left.r(), 0.2f) << left;
    if (c.leftTinted)
    {
        EXPECT_GT(left.r() - left.g(), 0.15f) << "the box under the light is tinted: " << left;
    }
    else
    {
        EXPECT_NEAR(left.r(), left.g(), 0.03f) << "the box under the light is grey: " << left;
    }
}

const char* const kSevenDarkLights = "  <light color='0 0 0'/><light color='0 0 0'/><light color='0 0 0'/>\n"
                                     "  <light color='0 0 0'/><light color='0 0 0'/><light color='0 0 0'/>\n"
                                     "  <light color='0 0 0'/>\n";

const LightCase kLightCases[] = {
    {"SwitchedOn", "", "", true},
    {"SwitchedOff", "", "on='false'", false},
    {"AnEighthLight", kSevenDarkLights, "", false},
};

INSTANTIATE_TEST_SUITE_P(Lights, LightDrawTest, testing::ValuesIn(kLightCases), kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
