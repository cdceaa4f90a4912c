// The manoeuvring unit as a scene meets it: named in a viewport's
// manipulators, its module is loaded by type name, a page's ways of
// selecting it work, and injected events fly the drawn camera. A program of
// its own, so that nothing registers the type before the scene names it.
#include "LogCapture.h"
#include "ViewportHarness.h"

#include <kivo/database/Inits>
#include <kivo/database/core/Type>
#include <kivo/database/fields/SField>
#include <kivo/display/3D/manipulators/CursorManipulator>
#include <kivo/display/3D/Inits>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osgGA/GUIEventAdapter>
#include <osgGA/KeySwitchMatrixManipulator>

#include <gtest/gtest.h>

#include <cstdlib>

namespace kivo
{
namespace test
{
namespace
{

using namespace kivo::database;
using boost::intrusive_ptr;
namespace viz3D = kivo::display::viz3D;

float outputValue(Node* node, const char* name)
{
    intrusive_ptr<Field> field = node->getField(OUTPUT, name);
    return field ? static_cast<SFFloat*>(field.get())->getValue() : -1.0f;
}

TEST(MMUManipulatorScene, NamedInManipulatorsItLoadsAndFliesTheCamera)
{
    if (!ViewportHarness::displayAvailable())
    {
        if (std::getenv("CI"))
            FAIL() << "no X display";
        GTEST_SKIP() << "no X display";
    }
    kivo::database::inits();
    viz3D::inits();
    ASSERT_EQ(Type::checkTypeOfClass("MMUManipulator"), nullptr) << "registered before any scene named it";

    LogCapture capture(INFO);
    LoadedScene scene("<viewport3d DEF='view'>\n"
                      "  <eventHandlers><KeyHandler actions='x:unit.maxRadius:50'/></eventHandlers>\n"
                      "  <manipulators>\n"
                      "    <TrackballManipulator/>\n"
                      "    <MMUManipulator DEF='unit' oxygenConsumption='0.5'/>\n"
                      "  </manipulators>\n"
                      "</viewport3d>\n",
                      "kivo_mmu_scene.xml");
    ASSERT_NE(scene.root, nullptr) << capture.text();
    EXPECT_TRUE(capture.contains(
        "kivo::database::Type::registerClass : Successfully loaded dynamic object class: MMUManipulator ]"))
        << capture.text();
    viz3D::Viewport3D* viewport = dynamic_cast<viz3D::Viewport3D*>(scene.root.get());
    ASSERT_NE(viewport, nullptr);
    Node* unit = scene.get<Node>("unit");
    ASSERT_NE(unit, nullptr);
    EXPECT_STREQ(unit->getType()->getName(), "MMUManipulator");
    EXPECT_EQ(unit->getType()->getParentType(), Node::getClassType());

    ViewportHarness harness(viewport);
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(1));
    osgGA::KeySwitchMatrixManipulator* keySwitch = viewport->getKeySwitchMatrixManipulator();
    ASSERT_NE(keySwitch, nullptr);
    ASSERT_EQ(keySwitch->getNumMatrixManipulators(), 2u);
    EXPECT_STREQ(keySwitch->getCurrentMatrixManipulator()->className(), "TrackballManipulator");

    // A page selects the unit through the viewport's currentManip (its
    // place in manipulators) or by its class name.
    viewport->currentManip->setValue(1);
    ASSERT_TRUE(harness.stepFrames(1));
    EXPECT_STREQ(keySwitch->getCurrentMatrixManipulator()->className(), "MMUManipulator");
    viewport->currentManip->setValue(0);
    ASSERT_TRUE(harness.stepFrames(1));
    ASSERT_TRUE(viewport->selectMatrixManipulator("MMUManipulator"));
    ASSERT_TRUE(harness.stepFrames(1));
    viz3D::CursorManipulator* manipulator =
        dynamic_cast<viz3D::CursorManipulator*>(keySwitch->getCurrentMatrixManipulator());
    ASSERT_NE(manipulator, nullptr);
    EXPECT_STREQ(manipulator->className(), "MMUManipulator");

    const osg::Matrixd before = keySwitch->getMatrix();
    harness.pressKey('e'); // inactive: nothing moves
    ASSERT_TRUE(harness.stepFrames(3));
    EXPECT_EQ(keySwitch->getMatrix(), before);
    EXPECT_TRUE(manipulator->canPick());
    // The inactive unit takes every key; a key handler declared before the
    // manipulators sees them first.
    harness.pressKey('x');
    harness.releaseKey('x');
    ASSERT_TRUE(harness.stepFrames(1));
    intrusive_ptr<Field> radius = unit->getField(INPUT, "maxRadius");
    ASSERT_NE(radius, nullptr);
    EXPECT_EQ(static_cast<SFFloat*>(radius.get())->getValue(), 50.0f);

    harness.pressButton(0.0f, 0.0f, 3);
    harness.releaseButton(0.0f, 0.0f, 3);
    ASSERT_TRUE(harness.stepFrames(2));
    EXPECT_FALSE(manipulator->canPick());
    for (int i = 0; i < 10; ++i)
    {
        harness.pressKey('e'); // as a held key repeats
        ASSERT_TRUE(harness.stepFrames(1));
    }
    harness.releaseKey('e');
    ASSERT_TRUE(harness.stepFrames(3));

    const osg::Matrixd after = keySwitch->getMatrix();
    const osg::Vec3d forward = osg::Matrixd::transform3x3(osg::Vec3d(0.0, 0.0, -1.0), before);
    const osg::Vec3d moved = after.getTrans() - before.getTrans();
    EXPECT_GT(moved * forward, 0.0);
    EXPECT_LT((moved - forward * (moved * forward)).length(), 1e-6 + 1e-3 * moved.length());
    EXPECT_LT(outputValue(unit, "oxygen"), 1.0f);
    EXPECT_LT(outputValue(unit, "power"), 1.0f);
    EXPECT_TRUE(harness.lastFrame().valid());
}

} // namespace
} // namespace test
} // namespace kivo
