// The group, light and room kinds drawn under X (Xvfb and Mesa's software
// GL in CI): a transform moving a box, a switch and a level of detail
// choosing what is drawn, a lit and an unlit sphere, and a room seen and
// hidden through a door as it opens and closes.
#include "DisplayTest.h"
#include "SceneKindsSupport.h"
#include "ViewportHarness.h"

#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/nodes/LOD>
#include <kivo/display/3D/nodes/Light>
#include <kivo/display/3D/nodes/Portal>
#include <kivo/display/3D/nodes/Switch>
#include <kivo/display/3D/nodes/Transform>

#include <osg/Material>
#include <osg/ShapeDrawable>

#include <algorithm>

using kivo::basic::Vec3;

namespace kivo
{
namespace test
{
namespace
{

// The tests build the harness with its default options and pass no size on, so this value has to
// agree with the harness's own default. If the two drift apart, the pixel positions below miss
// what they aim at.
constexpr int kSize = 96;
constexpr int kMiddle = kSize / 2;

// Limits instead of an exact colour leave room for shading. A colour of (0.8, 0.1, 0.1) counts as
// red, while white fails because its green and blue exceed 0.3.
bool isRed(const osg::Image* image, int x, int y)
{
    osg::Vec4 c = ViewportHarness::pixel(image, x, y);
    return c.r() > 0.5f && c.g() < 0.3f && c.b() < 0.3f;
}

bool isBlack(const osg::Image* image, int x, int y)
{
    return ViewportHarness::brightness(image, x, y) < 0.05f;
}

/// Whether some pixel of the middle row between x0 and x1 is red.
bool redBetween(const osg::Image* image, int x0, int x1)
{
    // The range is half open, so the calls with (0, kMiddle) and (kMiddle, kSize) split the row
    // into columns 0 to 47 and 48 to 95 without sharing one. An empty range gives false.
    for (int x = x0; x < x1; ++x)
        if (isRed(image, x, image->t() / 2))
            return true;
    return false;
}

/// The brightest pixel of the middle row between x0 and x1.
float brightestBetween(const osg::Image* image, int x0, int x1)
{
    float best = 0.0f;
    for (int x = x0; x < x1; ++x)
        best = std::max(best, ViewportHarness::brightness(image, x, image->t() / 2));
    return best;
}

/// A white sphere of radius 1 that lighting shades.
class LitSphere : public Node3D
{
public:
    // The black ambient colour takes the scene's ambient light out of the result, so a bright
    // pixel has to come from a light that reaches the sphere.
    LitSphere()
    {
        osg::Geode* geode = new osg::Geode;
        geode->addDrawable(new osg::ShapeDrawable(new osg::Sphere(osg::Vec3(), 1.0f)));
        osg::Material* material = new osg::Material;
        material->setDiffuse(osg::Material::FRONT_AND_BACK, osg::Vec4(1, 1, 1, 1));
        material->setAmbient(osg::Material::FRONT_AND_BACK, osg::Vec4(0, 0, 0, 1));
        geode->getOrCreateStateSet()->setAttributeAndModes(material, osg::StateAttribute::ON);
        // The sphere switches lighting on in its own state instead of relying on what it inherits.
        // With lighting off it could be drawn in its plain colour and look lit where no light
        // reaches it.
        geode->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::ON);
        setOsgNode(geode);
    }
};

// Callers often pass a fresh node and keep no reference to it, so the returned transform is what
// has to keep the child alive.
intrusive_ptr<Transform> placed(Node3D* child, Vec3 where, float scale = 1.0f)
{
    intrusive_ptr<Transform> place(new Transform);
    place->translation->setValue(where);
    place->scale->setValue(Vec3(scale, scale, scale));
    place->addChild(child);
    return place;
}

class DrawKindsTest : public DisplayTest
{
protected:
    // The display check has to be expanded directly in this function, because the skip inside it
    // returns from the enclosing function. Without a display the light set-up is therefore not
    // reached, and GoogleTest does not run the test body.
    void SetUp() override
    {
        DisplayTest::SetUp();
        KIVO_REQUIRE_DISPLAY();
        Light::initialise();
    }
    // The returned pointer is borrowed from _last and stays good until the next call replaces it,
    // which is why the tests fetch the image anew after each change. A failed step is recorded
    // with EXPECT, as GoogleTest's ASSERT macros need a function returning void.
    osg::Image* frame(ViewportHarness& harness, int frames = 2)
    {
        EXPECT_TRUE(harness.stepFrames(frames));
        _last = harness.lastFrame();
        return _last.get();
    }
    osg::ref_ptr<osg::Image> _last;
};

TEST_F(DrawKindsTest, ATransformMovesItsSubtree)
{
    ViewportHarness harness;
    intrusive_ptr<Transform> place = placed(new BoxNode, Vec3(0, 0, -10), 2.0f);
    harness.viewport()->addChild(place);
    ASSERT_TRUE(harness.realizeHere());
    osg::Image* image = frame(harness);
    EXPECT_TRUE(isRed(image, kMiddle, kMiddle));
    // Columns 68 to 95 are free of red at the start, so the box begins around the centre and does
    // not already reach across the right half.
    EXPECT_FALSE(redBetween(image, kMiddle + 20, kSize));
    {
        // The block ends before frame() is called, so the lock is released before the next frames
        // are stepped.
        DatabaseLock hold;
        place->translation->setValue(Vec3(2.0f, 0, -10));
    }
    image = frame(harness);
    EXPECT_TRUE(isBlack(image, kMiddle, kMiddle));
    EXPECT_FALSE(redBetween(image, 0, kMiddle));
    EXPECT_TRUE(redBetween(image, kMiddle, kSize));
}

TEST_F(DrawKindsTest, ASwitchDrawsItsChosenChild)
{
    ViewportHarness harness;
    intrusive_ptr<Switch> sw(new Switch);
    // One box lies left of the centre and one right of it, so each half of the middle row tells
    // whether its child is drawn.
    sw->addChild(placed(new BoxNode, Vec3(-2.0f, 0, -10), 1.5f));
    sw->addChild(placed(new BoxNode, Vec3(2.0f, 0, -10), 1.5f));
    harness.viewport()->addChild(sw);
    ASSERT_TRUE(harness.realizeHere());
    osg::Image* image = frame(harness);
    EXPECT_FALSE(redBetween(image, 0, kSize)); // a new switch shows nothing
    {
        DatabaseLock hold;
        // Children count from 0, so index 1 is the box at x = 2 and red may show in the right half
        // alone.
        sw->setSingleChildOn(1);
    }
    image = frame(harness);
    EXPECT_FALSE(redBetween(image, 0, kMiddle));
    EXPECT_TRUE(redBetween(image, kMiddle, kSize));
    {
        DatabaseLock hold;
        sw->visible->setValue(true);
    }
    image = frame(harness);
    EXPECT_TRUE(redBetween(image, 0, kMiddle));
    EXPECT_TRUE(redBetween(image, kMiddle, kSize));
    // The black centre shows two separate boxes instead of one wide one.
    EXPECT_TRUE(isBlack(image, kMiddle, kMiddle));
}

TEST_F(DrawKindsTest, ALevelOfDetailChangesWithDistance)
{
    ViewportHarness harness;
    intrusive_ptr<LOD> lod(new LOD);
    lod->addChild(intrusive_ptr<BoxNode>(new BoxNode));
    // One child needs two limits, a near and a far one: these values make the single range 0 to
    // 10. The box is drawn at distance 5 and dropped at distance 20.
    lod->ranges->push(0.0f, true);
    lod->ranges->push(10.0f, true);
    intrusive_ptr<Transform> place = placed(lod.get(), Vec3(0, 0, -5));
    harness.viewport()->addChild(place);
    ASSERT_TRUE(harness.realizeHere());
    EXPECT_TRUE(isRed(frame(harness), kMiddle, kMiddle));
    {
        DatabaseLock hold;
        place->translation->setValue(Vec3(0, 0, -20)); // beyond the range of its only child
    }
    // The cast is unchecked and relies on the LOD node keeping an osg::LOD as its scene graph
    // node.
    osg::LOD* node = static_cast<osg::LOD*>(lod->getOsgNode());
    EXPECT_EQ(node->getNumRanges(), 1u);
    EXPECT_EQ(node->getMaxRange(0), 10.0f);
    EXPECT_EQ(node->getCenterMode(), osg::LOD::USE_BOUNDING_SPHERE_CENTER);
    EXPECT_TRUE(isBlack(frame(harness), kMiddle, kMiddle));
}

TEST_F(DrawKindsTest, ASphereUnderALightIsLitAndOneOutsideIsNot)
{
    ViewportHarness harness;
    harness.viewport()->setLightingMode(osg::View::NO_LIGHT); // no head-light: only the scene's lights
    intrusive_ptr<DirectionalLight> light(new DirectionalLight);
    // With global off the light is meant for its own subtree. The left sphere is its child and the
    // right one its sibling, so the two halves of the picture compare lit with unlit.
    light->global->setValue(false);
    light->direction->setValue(Vec3(0, 0, 1)); // from the eye's side
    light->addChild(placed(new LitSphere, Vec3(-2.0f, 0, -10)));
    harness.viewport()->addChild(light);
    harness.viewport()->addChild(placed(new LitSphere, Vec3(2.0f, 0, -10)));
    ASSERT_TRUE(harness.realizeHere());
    // Number 0 is the one osg::View's own head-light takes by default, so a scene light has to be
    // given a higher one.
    ASSERT_GE(light->getLightNumber(), 1);
    osg::Image* image = frame(harness);
    const float lit = brightestBetween(image, 0, kMiddle);
    const float unlit = brightestBetween(image, kMiddle, kSize);
    EXPECT_GT(lit, 0.5f);
    EXPECT_LT(unlit, 0.3f);
}

TEST_F(DrawKindsTest, ARoomIsSeenThroughADoorOnlyWhileItIsOpen)
{
    ViewportHarness harness;
    intrusive_ptr<Portal> portal(new Portal);
    intrusive_ptr<Room> here(new Room), there(new Room);
    // Taken around each room's origin, the first box spans z from -5 to 5 and the second, moved to
    // -15, spans -20 to -10. They do not overlap, so an eye at the origin is in the first room
    // alone.
    here->boundingBoxSize->setValue(Vec3(40, 40, 10));
    there->boundingBoxSize->setValue(Vec3(40, 40, 10));
    there->translation->setValue(Vec3(0, 0, -15));
    there->addChild(placed(new BoxNode, Vec3(0, 0, 0), 4.0f));
    intrusive_ptr<Door> door(new Door);
    // Neither control point is given a pose of its own; they are told apart by their times, which
    // set how long the door's movement lasts.
    intrusive_ptr<AnimationPath> path(new AnimationPath);
    intrusive_ptr<ControlPoint> closed(new ControlPoint), opened(new ControlPoint);
    opened->time->setValue(0.001); // over after one frame
    path->addChild(closed);
    path->addChild(opened);
    door->addChild(path);
    door->from->setValue(intrusive_ptr<Node>(here));
    door->to->setValue(intrusive_ptr<Node>(there));
    portal->addChild(here);
    portal->addChild(there);
    portal->addChild(door);
    harness.viewport()->addChild(portal);
    ASSERT_TRUE(harness.realizeHere());
    EXPECT_TRUE(isBlack(frame(harness), kMiddle, kMiddle));
    EXPECT_EQ(portal->currentRoom->getValue().get(), here.get()); // the eye in the portal's coordinates

    {
        DatabaseLock hold;
        door->open->setValue(true);
    }
    EXPECT_TRUE(isRed(frame(harness), kMiddle, kMiddle));

    {
        DatabaseLock hold;
        door->open->setValue(false);
    }
    // Closing takes frames too, and isOpened stays true until it is over. The limit of 50 turns a
    // door that stays open into a failed check below instead of an endless loop.
    for (int i = 0; i < 50 && door->isOpened->getValue(); ++i)
        frame(harness, 1);
    EXPECT_FALSE(door->isOpened->getValue());
    EXPECT_TRUE(isBlack(frame(harness), kMiddle, kMiddle));
}

} // namespace
} // namespace test
} // namespace kivo
