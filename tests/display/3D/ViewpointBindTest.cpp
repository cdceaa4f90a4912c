// Binding the camera to a scene viewpoint: the picture from there, for
// viewpoints that give a position only (every other field at its default),
// a position and a turn, and a position under a transform.
#include "DisplayTest.h"
#include "ViewportHarness.h"

#include <kivo/database/loader/Loader>
#include <kivo/database/nodes/Path>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osg/io_utils>
#include <osgGA/TrackballManipulator>

#include <cmath>
#include <memory>

using namespace kivo::database;
using namespace kivo::display::viz3D;
using boost::intrusive_ptr;

namespace kivo
{
namespace test
{
namespace
{

constexpr int kBindSize = 96;

struct ViewpointBindCase
{
    const char* name;
    const char* viewpoint; ///< the viewpoint element, DEF 'VP'
    osg::Vec3d eye;        ///< where the bound camera is in the world
};
KIVO_NAMED_CASE(ViewpointBindCase)

class ViewpointBindTest : public DisplayTest, public testing::WithParamInterface<ViewpointBindCase>
{
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        KIVO_REQUIRE_DISPLAY();
    }
};

bool isRedPixel(const osg::Image* image, int x, int y)
{
    osg::Vec4 c = ViewportHarness::pixel(image, x, y);
    return c.r() > 0.5f && c.g() < 0.3f && c.b() < 0.3f;
}

// A red box at the origin, and far off to the side (where the camera looks
// first) nothing: only a camera really placed at the viewpoint sees red.
TEST_P(ViewpointBindTest, TheBoundCameraSeesTheBoxFromTheViewpoint)
{
    LoadedScene scene(std::string("<viewport3d DEF='view'>\n"
                                  "  <TestTransform DEF='place'><BoxNode DEF='box'/></TestTransform>\n") +
                          GetParam().viewpoint + "\n</viewport3d>\n",
                      "kivo_display3d_bind.xml");
    intrusive_ptr<Viewport3D> viewport(dynamic_cast<Viewport3D*>(scene.root.get()));
    ASSERT_TRUE(viewport);
    viewport->homeEye->setValue(kivo::basic::Vec3(500.0f, 0.0f, 0.0f));
    viewport->homeCenter->setValue(kivo::basic::Vec3(500.0f, 0.0f, -10.0f));
    viewport->homeUp->setValue(kivo::basic::Vec3(0.0f, 1.0f, 0.0f));
    viewport->autoComputeHomePosition->setValue(false);
    viewport->addMatrixManipulator(new osgGA::TrackballManipulator, "Trackball");
    ViewportHarness harness(viewport);
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(2));
    ASSERT_FALSE(isRedPixel(harness.lastFrame().get(), kBindSize / 2, kBindSize / 2))
        << "the box is seen before the binding";

    std::unique_ptr<Path> path;
    {
        DatabaseLock hold;
        path.reset(viewport->findPath("VP"));
    }
    ASSERT_TRUE(path);
    ASSERT_TRUE(viewport->bindToViewpoint(*path));
    ASSERT_TRUE(harness.stepFrames(2));
    osg::ref_ptr<osg::Image> image = harness.lastFrame();
    ASSERT_TRUE(image);
    EXPECT_TRUE(isRedPixel(image.get(), kBindSize / 2, kBindSize / 2))
        << "centre " << ViewportHarness::pixel(image.get(), 48, 48);
    osg::Vec3d eye, center, up;
    viewport->getCamera()->getViewMatrixAsLookAt(eye, center, up);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(std::isfinite(eye[i]) && std::isfinite(center[i]) && std::isfinite(up[i]));
    EXPECT_LT((eye - GetParam().eye).length(), 1e-3) << eye;
}

const ViewpointBindCase kBindCases[] = {
    {"PositionOnly", "<viewpoint DEF='VP' position='0 0 10'/>", osg::Vec3d(0, 0, 10)},
    {"PositionOnlyNearTheBox", "<viewpoint DEF='VP' position='0 0 3'/>", osg::Vec3d(0, 0, 3)},
    {"PositionAndATurn", "<viewpoint DEF='VP' position='10 0 0' orientation='0 1 0 1.5707963'/>", osg::Vec3d(10, 0, 0)},
    {"PositionUnderATransform",
     "<TestTransform translation='0 0 4'><viewpoint DEF='VP' position='0 0 6'/></TestTransform>", osg::Vec3d(0, 0, 10)},
};

INSTANTIATE_TEST_SUITE_P(Viewpoints, ViewpointBindTest, testing::ValuesIn(kBindCases), kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
