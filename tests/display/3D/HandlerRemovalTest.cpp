// Nodes taken out of a viewport's eventHandlers and manipulators fields:
// their handlers and manipulators leave the viewer (the field announces no
// removal, so the viewport notices at the next frame or field change), the
// rest keep their order, names and keys, and a released node leaves nothing
// behind that still takes events.
#include "DisplayTest.h"
#include "ViewportHarness.h"

#include <kivo/display/3D/viewer/Viewport3D>

#include <osgGA/FlightManipulator>
#include <osgGA/TrackballManipulator>
#include <osgGA/UFOManipulator>

#include <functional>

// Exercises a Viewport3D by filling its node fields, editing them in place and reading back which
// handlers and manipulators the viewer still holds. The tests on a bare viewport never run a
// frame, so they call dropRemovedHandlerNodes() themselves before looking, except where set1Value
// is expected to do the work alone. The drawing tests go through ViewportHarness instead and let
// stepped frames do the dropping, then count events or compare camera matrices. The two helper
// functions turn the handler list and the key switch's map into plain vectors, so one comparison
// covers content, order and keys together.
typedef osgGA::GUIEventAdapter EA;

namespace kivo
{
namespace test
{
namespace
{

class HandlerRemovalTest : public DisplayTest
{
};

// Lists the viewport's handlers in list order. A SpyHandler gives the name it was built with, so
// several spies can be told apart; other handlers, such as a key switch, give their class name.
std::vector<std::string> handlerNames(Viewport3D* viewport)
{
    std::vector<std::string> names;
    for (const auto& handler : viewport->getHandlerList())
        if (SpyHandler* spy = dynamic_cast<SpyHandler*>(handler.get()))
            names.push_back(spy->name());
        else
            names.push_back(handler->className());
    return names;
}

// One edit of the field and the handler names expected afterwards. The edit gets the nodes as well
// as the field, so it can remove by node or by index.
struct HandlerChangeCase
{
    const char* name;
    /// Changes the field that holds handler nodes a, b, c (in that order).
    std::function<void(MFNode* field, const std::vector<intrusive_ptr<Node>>& nodes)> change;
    // Compared as a whole vector, so a handler that survives in the wrong place fails the case
    // too.
    std::vector<std::string> left;
};
KIVO_NAMED_CASE(HandlerChangeCase)

class HandlerChangeTest : public HandlerRemovalTest, public ::testing::WithParamInterface<HandlerChangeCase>
{
};

// The starting list is asserted first, so a case cannot pass just because the handlers never
// arrived. The explicit drop takes the place of a frame for edits that announce nothing; after
// set1Value it must leave the result unchanged.
TEST_P(HandlerChangeTest, HandlersOfNodesNoLongerListedLeaveTheViewer)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    // This vector keeps its own references, so a node taken out of the field stays alive for the
    // rest of the test.
    std::vector<intrusive_ptr<Node>> nodes{new HandlerNode(new SpyHandler("a")), new HandlerNode(new SpyHandler("b")),
                                           new HandlerNode(new SpyHandler("c"))};
    for (auto& node : nodes)
        viewport->eventHandlers->push(node, true);
    ASSERT_EQ(handlerNames(viewport.get()), (std::vector<std::string>{"a", "b", "c"}));
    GetParam().change(viewport->eventHandlers, nodes);
    viewport->dropRemovedHandlerNodes();
    EXPECT_EQ(handlerNames(viewport.get()), GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, HandlerChangeTest,
    ::testing::Values(
        HandlerChangeCase{"RemoveTheMiddle", [](MFNode* f, const auto& n) { f->remove(n[1]); }, {"a", "c"}},
        HandlerChangeCase{"RemoveAtTheFirst", [](MFNode* f, const auto&) { f->removeAt(0); }, {"b", "c"}},
        HandlerChangeCase{"Clear", [](MFNode* f, const auto&) { f->clear(); }, {}},
        // A set is no append: the new node gives nothing, the replaced one takes its handler back.
        HandlerChangeCase{"SetReplacesTheLast",
                          [](MFNode* f, const auto&) { f->set1Value(2, new HandlerNode(new SpyHandler("set"))); },
                          {"a", "b"}},
        // A node listed twice gave twice; one listing removed takes one back.
        HandlerChangeCase{"OneOfTwoListingsRemoved",
                          [](MFNode* f, const auto& n)
                          {
                              // The field now lists a, b, c, a. Removing n[0] takes out the first
                              // listing, so the handler that stays is the later one and the result
                              // is b, c, a, not a, b, c.
                              f->push(n[0], true);
                              f->remove(n[0]);
                          },
                          {"b", "c", "a"}},
        HandlerChangeCase{"NothingRemoved", [](MFNode*, const auto&) {}, {"a", "b", "c"}}),
    kivoCaseName);

TEST_F(HandlerRemovalTest, SetAnnouncedChangeDropsAtOnce)
{
    // set1Value announces a change: no frame is needed.
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    viewport->eventHandlers->push(new HandlerNode(new SpyHandler("a")), true);
    // There is deliberately no dropRemovedHandlerNodes() call after this. The empty list shows
    // both halves: a's handler is gone and the replacement's was not added.
    viewport->eventHandlers->set1Value(0, new HandlerNode(new SpyHandler("set")));
    EXPECT_TRUE(viewport->getHandlerList().empty());
}

// Pairs each key with the name stored in the key switch, in ascending key order because the map is
// sorted. Without a key switch the result is empty.
std::vector<std::pair<int, std::string>> keySwitchContent(Viewport3D* viewport)
{
    std::vector<std::pair<int, std::string>> keys;
    if (osgGA::KeySwitchMatrixManipulator* keySwitch = viewport->getKeySwitchMatrixManipulator())
        for (const auto& entry : keySwitch->getKeyManipMap())
            keys.emplace_back(entry.first, entry.second.first);
    return keys;
}

TEST_F(HandlerRemovalTest, RemovedManipulatorLeavesTheKeySwitchAndTheNamesTable)
{
    // Three manipulators are pushed so that the removed one sits in the middle: the one before it
    // must keep its place and the one after it must move up without losing its key.
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<Node> trackball(new ManipulatorNode(new osgGA::TrackballManipulator, "Trackball"));
    intrusive_ptr<Node> flight(new ManipulatorNode(new osgGA::FlightManipulator, "Flight"));
    intrusive_ptr<Node> ufo(new ManipulatorNode(new osgGA::UFOManipulator, "Ufo"));
    for (auto& node : {trackball, flight, ufo})
        viewport->manipulators->push(node, true);
    // Makes Flight current before it is removed; otherwise the fallback to another manipulator
    // would not be exercised.
    EXPECT_TRUE(viewport->selectMatrixManipulator("Flight"));

    // The current one goes: the first left takes over.
    viewport->manipulators->remove(flight);
    viewport->dropRemovedHandlerNodes();
    osgGA::KeySwitchMatrixManipulator* keySwitch = viewport->getKeySwitchMatrixManipulator();
    ASSERT_NE(keySwitch, nullptr);
    // The key switch stores class names here, not the node names used for selecting. The gap at
    // 1025 stays: the third manipulator keeps 1026 although it is now second.
    EXPECT_EQ(keySwitchContent(viewport.get()),
              (std::vector<std::pair<int, std::string>>{{1024, "TrackballManipulator"}, {1026, "UFO"}}));
    EXPECT_STREQ(keySwitch->getCurrentMatrixManipulator()->className(), "TrackballManipulator");
    {
        LogCapture log;
        // Both lookups must forget the removed manipulator, by node name and by class name.
        EXPECT_FALSE(viewport->selectMatrixManipulator("Flight"));
        EXPECT_EQ(viewport->getMatrixManipulator("FlightManipulator"), nullptr);
    }
    // Names select what they named before, under the shifted numbers.
    EXPECT_TRUE(viewport->selectMatrixManipulator("Ufo"));
    EXPECT_STREQ(keySwitch->getCurrentMatrixManipulator()->className(), "UFO");
    EXPECT_TRUE(viewport->selectMatrixManipulator("Trackball"));
    EXPECT_STREQ(keySwitch->getCurrentMatrixManipulator()->className(), "TrackballManipulator");

    // A later manipulator takes a key of its own, not one still in use.
    viewport->manipulators->push(new ManipulatorNode(new osgGA::FlightManipulator, "Flight"), true);
    // With two entries left, numbering by count would give 1024 + 2 = 1026, which UFO still holds.
    // The new manipulator gets 1027, and the gap at 1025 is not filled.
    EXPECT_EQ(keySwitchContent(viewport.get()),
              (std::vector<std::pair<int, std::string>>{
                  {1024, "TrackballManipulator"}, {1026, "UFO"}, {1027, "FlightManipulator"}}));
    // The name refused above works again once a new node brings it.
    EXPECT_TRUE(viewport->selectMatrixManipulator("Flight"));
    EXPECT_STREQ(keySwitch->getCurrentMatrixManipulator()->className(), "FlightManipulator");

    // With the last manipulator gone the key switch leaves the handler list.
    viewport->manipulators->clear();
    // The keySwitch pointer above owns nothing, so it must not be used after this drop.
    viewport->dropRemovedHandlerNodes();
    EXPECT_EQ(viewport->getKeySwitchMatrixManipulator(), nullptr);
    EXPECT_TRUE(viewport->getHandlerList().empty());
    LogCapture log;
    EXPECT_FALSE(viewport->selectMatrixManipulator("Trackball"));
}

// Here the node brings a whole key switch, which the viewport uses itself instead of building one,
// as the pointer comparison shows. Removing that single node must therefore take out the key
// switch and everything in it.
TEST_F(HandlerRemovalTest, AdoptedKeySwitchNodeRemovedDropsTheKeySwitch)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    // This reference keeps the key switch alive after its node is removed.
    osg::ref_ptr<osgGA::KeySwitchMatrixManipulator> own = new osgGA::KeySwitchMatrixManipulator;
    own->addMatrixManipulator('1', "Trackball", new osgGA::TrackballManipulator);
    intrusive_ptr<Node> node(new ManipulatorNode(own.get()));
    viewport->manipulators->push(node, true);
    ASSERT_EQ(viewport->getKeySwitchMatrixManipulator(), own.get());
    viewport->manipulators->remove(node);
    viewport->dropRemovedHandlerNodes();
    EXPECT_EQ(viewport->getKeySwitchMatrixManipulator(), nullptr);
    EXPECT_TRUE(viewport->getHandlerList().empty());
}

class HandlerRemovalDrawTest : public HandlerRemovalTest
{
protected:
    // The display check comes after the base setup and before the body of any test in this
    // fixture.
    void SetUp() override
    {
        HandlerRemovalTest::SetUp();
        KIVO_REQUIRE_DISPLAY();
    }
};

TEST_F(HandlerRemovalDrawTest, RemovedAndReleasedHandlerNodeGetsNoMoreEvents)
{
    ViewportHarness harness;
    // The test holds the spies itself, so their counts can still be read after the node is
    // released.
    osg::ref_ptr<SpyHandler> gone = new SpyHandler("gone");
    osg::ref_ptr<SpyHandler> stays = new SpyHandler("stays");
    intrusive_ptr<Node> goneNode(new HandlerNode(gone.get()));
    harness.viewport()->eventHandlers->push(goneNode, true);
    harness.viewport()->eventHandlers->push(new HandlerNode(stays.get()), true);
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(2));
    EXPECT_EQ(gone->count(EA::FRAME), 2);

    // Taken out between frames, and released before the next one.
    EXPECT_TRUE(harness.viewport()->eventHandlers->remove(goneNode));
    goneNode = nullptr;
    // Pressed between removal and the next frame, so the key would reach the removed handler if it
    // were dropped only after events were handed out.
    harness.pressKey('x');
    ASSERT_TRUE(harness.stepFrames(3));
    EXPECT_EQ(gone->count(EA::FRAME), 2);
    EXPECT_EQ(gone->count(EA::KEYDOWN), 0);
    // Two frames before the removal and three after it make 5, while the removed spy stays at 2.
    EXPECT_EQ(stays->count(EA::FRAME), 5);
    EXPECT_EQ(stays->count(EA::KEYDOWN), 1);
    for (const auto& handler : harness.viewport()->getHandlerList())
        EXPECT_NE(handler.get(), gone.get());
}

TEST_F(HandlerRemovalDrawTest, RemovedManipulatorNodeNoLongerPlacesTheCamera)
{
    ViewportHarness harness;
    intrusive_ptr<Node> trackball(new ManipulatorNode(new osgGA::TrackballManipulator, "Trackball"));
    // Held here so that the manipulator can still be moved after its node has gone.
    osg::ref_ptr<osgGA::FlightManipulator> flight = new osgGA::FlightManipulator;
    intrusive_ptr<Node> flightNode(new ManipulatorNode(flight.get(), "Flight"));
    harness.viewport()->manipulators->push(trackball, true);
    harness.viewport()->manipulators->push(flightNode, true);
    ASSERT_TRUE(harness.realizeHere());
    // The removed manipulator has to be the one driving the camera, or the test would prove
    // nothing.
    ASSERT_TRUE(harness.viewport()->selectMatrixManipulator("Flight"));
    ASSERT_TRUE(harness.stepFrames(2));

    harness.viewport()->manipulators->remove(flightNode);
    flightNode = nullptr;
    ASSERT_TRUE(harness.stepFrames(2));
    osgGA::KeySwitchMatrixManipulator* keySwitch = harness.viewport()->getKeySwitchMatrixManipulator();
    ASSERT_NE(keySwitch, nullptr);
    EXPECT_EQ(keySwitch->getNumMatrixManipulators(), 1u);
    EXPECT_STREQ(keySwitch->getCurrentMatrixManipulator()->className(), "TrackballManipulator");
    // The camera follows the manipulator left, not the removed one.
    flight->setByMatrix(osg::Matrixd::translate(100.0, 0.0, 0.0));
    // A manipulator's position reaches the camera only when a frame runs. If the removed one were
    // still in charge, this frame would put the camera at x = 100.
    ASSERT_TRUE(harness.stepFrames(1));
    EXPECT_EQ(harness.viewport()->getCamera()->getViewMatrix(), keySwitch->getInverseMatrix());
    EXPECT_NE(harness.viewport()->getCamera()->getInverseViewMatrix().getTrans(), osg::Vec3d(100.0, 0.0, 0.0));
}

} // namespace
} // namespace test
} // namespace kivo
