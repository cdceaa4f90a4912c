// Visibility by rooms without GL: the eye's room, the flood through open
// doors, doors opening and closing at chosen frame times, room boxes, and
// the links of doors to rooms.
#include "DisplayTest.h"
#include "SceneKindsSupport.h"

#include <kivo/display/3D/nodes/Portal>
#include <kivo/display/3D/viewer/Viewport3D>

using kivo::basic::Vec3;

namespace kivo
{
namespace test
{
namespace
{

// The box is set in the room's own coordinates: 10 wide, 3 high and 10 deep around (0, 1.5, 0), so
// its floor lies at y = 0. The translation then shifts it along x. A room at 0 covers x from -5 to
// 5 and a room at 20 covers 15 to 25, which leaves a gap, so an eye is never in two of the rooms
// that stand 20 apart.
intrusive_ptr<Room> boxRoom(const char* name, float x)
{
    intrusive_ptr<Room> room(new Room);
    room->setName(name);
    room->boundingBoxSize->setValue(Vec3(10, 3, 10));
    room->boundingBoxCenter->setValue(Vec3(0, 1.5f, 0));
    room->translation->setValue(Vec3(x, 0, 0));
    // One update traversal runs here so that the translation set above can reach the scene-graph
    // node before a test asks where the room is.
    updateAt(room->getOsgNode(), 0.0);
    return room;
}

/// A door between two rooms whose path takes one second to open.
intrusive_ptr<Door> doorBetween(const char* name, Room* from, Room* to)
{
    // The first control point keeps its default time and position and serves as the shut pose. The
    // second, at one second, lifts the door 3 units along y. Halfway through the course the door
    // therefore stands at 1.5.
    intrusive_ptr<Door> door(new Door);
    door->setName(name);
    intrusive_ptr<AnimationPath> path(new AnimationPath);
    intrusive_ptr<ControlPoint> closed(new ControlPoint);
    intrusive_ptr<ControlPoint> opened(new ControlPoint);
    opened->time->setValue(1.0);
    opened->position->setValue(Vec3(0, 3, 0));
    path->addChild(closed);
    path->addChild(opened);
    door->addChild(path);
    // Setting these two fields is what enters the door in the lists of both rooms, and the flood
    // depends on those links. Adding the door to a portal does not replace this step.
    door->from->setValue(intrusive_ptr<Node>(from));
    door->to->setValue(intrusive_ptr<Node>(to));
    return door;
}

// The portal starts outside the viewport. A test first fills it and sets its doors, then calls
// show() if it needs the doors bound, so doors can be tested both when they join shut and when
// they join already open.
class PortalTest : public DisplayTest
{
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        viewport = new Viewport3D;
        portal = new Portal;
    }
    void TearDown() override
    {
        // A test may have released the portal itself, hence the check. The portal may also never
        // have been shown, or have been removed already, so this relies on removeChild accepting a
        // node that is not a child.
        if (viewport && portal)
            viewport->removeChild(portal);
    }
    /// Adds the portal to the viewport (doors bind their commands then).
    void show() { ASSERT_TRUE(viewport->addChild(portal)); }
    // Reads the portal's switch, which holds the outcome of the last updateRoomsVisibility. A node
    // that is not a child of the switch also reads as false.
    bool drawn(Node3D* node) { return portal->getSwitch()->getChildValue(node->getOsgNode()); }
    /// Frames of a door at the given times.
    void play(Door* door, std::initializer_list<double> times)
    {
        // Only the door's own subtree is updated, so the path advances but the visible rooms are
        // not computed again. Tests call updateRoomsVisibility themselves after playing frames.
        for (double t : times)
            updateAt(door->getOsgNode(), t);
    }

    intrusive_ptr<Viewport3D> viewport;
    intrusive_ptr<Portal> portal;
    // A point in the middle of a room built at x = 0 and inside its height of 0 to 3.
    const osg::Vec3f inA{0, 1, 0};
};

// Takes one door through a full opening and closing. isOpened turns true at the start of the
// opening but false only at the end of the closing, so the room behind is drawn for as long as the
// door is moving.
TEST_F(PortalTest, ARoomBehindAClosedDoorIsHiddenAndShownWhileTheDoorIsOpen)
{
    intrusive_ptr<Room> a = boxRoom("A", 0), b = boxRoom("B", 20);
    intrusive_ptr<Door> d = doorBetween("D", a.get(), b.get());
    portal->addChild(a);
    portal->addChild(b);
    portal->addChild(d);
    show();
    // A door that has never moved is shut and also counts as finished, since no course is running.
    EXPECT_FALSE(d->isOpened->getValue());
    EXPECT_TRUE(d->finished->getValue());

    portal->updateRoomsVisibility(inA);
    EXPECT_TRUE(drawn(a.get()));
    EXPECT_TRUE(drawn(d.get()));
    EXPECT_FALSE(drawn(b.get()));
    EXPECT_EQ(portal->currentRoom->getValue().get(), a.get());

    d->open->setValue(true);
    EXPECT_TRUE(d->isOpened->getValue()); // at once
    // The opening door marks the portal as out of date. The switch itself changes only when the
    // visibility is computed again.
    EXPECT_TRUE(portal->isDirty());
    portal->updateRoomsVisibility(inA);
    EXPECT_TRUE(drawn(b.get())); // while the door still swings open
    // The course starts with the first frame played, at 10.0, whatever the absolute time. The
    // frame at 10.5 is halfway and gives 1.5; the one at 11.0 ends the course and leaves that pose
    // as it is.
    play(d.get(), {10.0, 10.5, 11.0});
    EXPECT_TRUE(d->finished->getValue());
    EXPECT_FLOAT_EQ(d->translation->getValue()[1], 3.0f * 0.5f);

    // Closing: B stays drawn until the closing course has ended.
    d->open->setValue(false);
    EXPECT_EQ(d->getActiveAnimationPath()->loopMode->getValue(), -2);
    // The closing course likewise counts from its first frame, 20.0. At 20.5 it is half done, so
    // isOpened must still be true; the frame at 21.0 completes the second and turns it false.
    play(d.get(), {20.0, 20.5});
    portal->updateRoomsVisibility(inA);
    EXPECT_TRUE(d->isOpened->getValue());
    EXPECT_TRUE(drawn(b.get()));
    play(d.get(), {21.0});
    EXPECT_FALSE(d->isOpened->getValue());
    portal->updateRoomsVisibility(inA);
    EXPECT_FALSE(drawn(b.get()));
    EXPECT_TRUE(drawn(d.get()));
}

// The rooms form a row, A to B through AB and B to C through BC, so C can be reached from A only
// if both doors are open.
TEST_F(PortalTest, TheFloodGoesOnlyThroughOpenDoors)
{
    intrusive_ptr<Room> a = boxRoom("A", 0), b = boxRoom("B", 20), c = boxRoom("C", 40);
    intrusive_ptr<Door> ab = doorBetween("AB", a.get(), b.get());
    intrusive_ptr<Door> bc = doorBetween("BC", b.get(), c.get());
    for (const intrusive_ptr<Node>& child : std::vector<intrusive_ptr<Node>>{a, b, c, ab, bc})
        portal->addChild(child);
    // The doors are opened before the portal is shown. No frame is played afterwards, yet the door
    // must stand at its full height of 3 with isOpened true, unlike a door opened after joining,
    // which has to run its course.
    ab->open->setValue(true);
    bc->open->setValue(true);
    show(); // doors joining open start at their open pose
    EXPECT_TRUE(ab->isOpened->getValue());
    EXPECT_FLOAT_EQ(ab->translation->getValue()[1], 3.0f);

    portal->updateRoomsVisibility(inA);
    for (Node3D* node : std::vector<Node3D*>{a.get(), b.get(), c.get(), ab.get(), bc.get()})
        EXPECT_TRUE(drawn(node)) << node->getName();

    bc->open->setValue(false);
    // The closing starts at 1.0 and is halfway at 1.5, so C is still reached. The frame at 2.0
    // ends it and cuts C off.
    play(bc.get(), {1.0, 1.5});
    portal->updateRoomsVisibility(inA);
    EXPECT_TRUE(drawn(c.get()));
    play(bc.get(), {2.0});
    portal->updateRoomsVisibility(inA);
    EXPECT_FALSE(drawn(c.get()));
    EXPECT_TRUE(drawn(bc.get())); // a door of a visited room is shown, open or not

    // The eye leaves every room: no current room, the picture stays.
    portal->updateRoomsVisibility(osg::Vec3f(500, 500, 500));
    // With no room to start from, the flood leaves the switch values of the previous call alone: A
    // and B on, C off.
    EXPECT_EQ(portal->currentRoom->getValue().get(), nullptr);
    EXPECT_TRUE(drawn(a.get()));
    EXPECT_TRUE(drawn(b.get()));
    EXPECT_FALSE(drawn(c.get()));

    // From C, behind the closed door, only C and its door.
    portal->updateRoomsVisibility(osg::Vec3f(40, 1, 0));
    // The flood now starts in C and stops at the shut BC. AB joins only A and B, neither of which
    // is visited, so that door is hidden although it is open.
    EXPECT_EQ(portal->currentRoom->getValue().get(), c.get());
    EXPECT_FALSE(drawn(a.get()));
    EXPECT_FALSE(drawn(b.get()));
    EXPECT_TRUE(drawn(c.get()));
    EXPECT_FALSE(drawn(ab.get()));
}

TEST_F(PortalTest, OverlappingRoomsResolveInTheOrderTheyCame)
{
    // The boxes cover x from -5 to 5 and from -3 to 7, so the eye at x = 1 is in both. The room
    // named second is added first and must win: the order of adding decides, not the position or
    // the nearer centre.
    intrusive_ptr<Room> first = boxRoom("first", 0), second = boxRoom("second", 2);
    portal->addChild(second);
    portal->addChild(first);
    EXPECT_EQ(portal->getCurrentRoom(osg::Vec3f(1, 1, 0)), second.get());
}

TEST_F(PortalTest, APortalTakesOnlyRoomsAndDoors)
{
    intrusive_ptr<Group3D> stranger(new Group3D);
    EXPECT_FALSE(portal->addChild(stranger));
    // The refused node must not leave an entry in the switch either, since the switch is what gets
    // drawn.
    EXPECT_EQ(portal->getSwitch()->getNumChildren(), 0u);
}

// One room and one eye position. The test puts every box around (0, 1.5, 0) in room coordinates,
// so a size of (10, 3, 10) moved to x = 100 covers 95 to 105, 0 to 3 and -5 to 5. The eye (105, 3,
// -5) is a corner of it and counts as inside; a height of 3.5 is outside.
struct ContainCase
{
    const char* name;
    // Zero is a valid size: a height of 0 leaves the plane y = 1.5, which still holds an eye at
    // exactly 1.5. One negative component is enough to drop the box and let the bounding sphere
    // decide.
    Vec3 size;
    Vec3 translation;
    osg::Vec3f eye;
    bool inside;
};
KIVO_NAMED_CASE(ContainCase)

const ContainCase kContainCases[] = {
    {"BoxMovedWithTheRoom", Vec3(10, 3, 10), Vec3(100, 0, 0), {100, 1, 4}, true},
    {"BoxLeftBehindAtTheOrigin", Vec3(10, 3, 10), Vec3(100, 0, 0), {0, 1, 4}, false},
    {"BoxBoundsIncluded", Vec3(10, 3, 10), Vec3(100, 0, 0), {105, 3, -5}, true},
    {"AboveTheBox", Vec3(10, 3, 10), Vec3(100, 0, 0), {100, 3.5f, 0}, false},
    {"FlatBoxStillABox", Vec3(10, 0, 10), Vec3(0, 0, 0), {0, 1.5f, 0}, true},
    {"NoBoxTheSphereDecides", Vec3(-1, -1, -1), Vec3(0, 0, 0), {0.3f, 0, 0}, true},
    {"NoBoxOutsideTheSphere", Vec3(-1, -1, -1), Vec3(0, 0, 0), {3, 0, 0}, false},
    {"OneNegativeSizeMeansNoBox", Vec3(10, -1, 10), Vec3(0, 0, 0), {4, 1, 0}, false},
};

class RoomContainsTest : public PortalTest, public ::testing::WithParamInterface<ContainCase>
{
};

TEST_P(RoomContainsTest, TellsWhetherTheEyeIsInside)
{
    const ContainCase& c = GetParam();
    intrusive_ptr<Room> room(new Room);
    // Gives the room a bounding sphere of its own for the cases without a box. The eye at (4, 1,
    // 0) would fit a box 10 wide but lies well outside the sphere around this small shape, which
    // shows that the box was really ignored.
    room->addChild(intrusive_ptr<BoxNode>(new BoxNode)); // a unit box at the origin
    room->boundingBoxSize->setValue(c.size);
    room->boundingBoxCenter->setValue(Vec3(0, 1.5f, 0));
    room->translation->setValue(c.translation);
    updateAt(room->getOsgNode(), 0.0);
    EXPECT_EQ(room->contains(c.eye), c.inside);
}

INSTANTIATE_TEST_SUITE_P(Cases, RoomContainsTest, ::testing::ValuesIn(kContainCases), kivoCaseName);

TEST_F(PortalTest, ARoomKeepsItsOwnNodeAndTheIdentityUntilMoved)
{
    intrusive_ptr<Room> room(new Room);
    EXPECT_NE(dynamic_cast<Room::OsgNode*>(room->getOsgNode()), nullptr);
    EXPECT_EQ(room->getMatrix(), osg::Matrixd::identity());
    EXPECT_FALSE(room->isMultiInstantiable());
    intrusive_ptr<Room> other(new Room);
    room->canSee->push(intrusive_ptr<Node>(other), true);
    // The field takes any node, so the filter works when the list is read: getCanSee returns the
    // room and leaves the group out.
    room->canSee->push(intrusive_ptr<Node>(new Group3D), true);
    ASSERT_EQ(room->getCanSee().size(), 1u); // only rooms are kept
    EXPECT_EQ(room->getCanSee()[0].get(), other.get());
}

TEST_F(PortalTest, AFromThatIsNoRoomIsLoggedAndTheLinkKept)
{
    intrusive_ptr<Room> a = boxRoom("A", 0), b = boxRoom("B", 20);
    intrusive_ptr<Door> d = doorBetween("D", a.get(), b.get());
    LogCapture log;
    d->from->setValue(intrusive_ptr<Node>(new Group3D));
    EXPECT_EQ(d->getFrom(), a.get());
    // The D before "The Room" is the door's name, which the message puts in front of its text
    // without a space.
    EXPECT_TRUE(log.contains("kivo::display::viz3D::Door::fromCallBack : DThe Room ('from' value) "));
    EXPECT_TRUE(log.contains(" cannot be found.")) << log.text();
    log.clear();
    // A null node is refused like a node of the wrong kind: the message is logged and the earlier
    // room stays linked.
    d->to->setValue(intrusive_ptr<Node>());
    EXPECT_EQ(d->getTo(), b.get());
    EXPECT_TRUE(log.contains("kivo::display::viz3D::Door::toCallBack : DThe Room ('to' value) ")) << log.text();

    // Moving a door to another room: the old room keeps listing it.
    intrusive_ptr<Room> c = boxRoom("C", 40);
    log.clear();
    d->from->setValue(intrusive_ptr<Node>(c));
    EXPECT_EQ(d->getFrom(), c.get());
    EXPECT_EQ(a->getDoors().size(), 1u);
    EXPECT_TRUE(log.contains("kivo::display::viz3D::Room::removeDoor : not implemented yet"));
}

TEST_F(PortalTest, ADoorReleasedWhileItsRoomRemainsLeavesTheRoom)
{
    intrusive_ptr<Room> a = boxRoom("A", 0), b = boxRoom("B", 20);
    intrusive_ptr<Door> d = doorBetween("D", a.get(), b.get());
    d->open->setValue(true);
    portal->addChild(a);
    portal->addChild(b);
    portal->addChild(d);
    show();
    portal->updateRoomsVisibility(inA); // the portal now listens to the door
    ASSERT_TRUE(drawn(b.get()));
    viewport->removeChild(portal);
    // Neither this removal nor clearing d destroys the door, because the portal keeps a reference
    // to each door it listens to. The flood from B can therefore still pass through it to A.
    portal->removeChild(d);
    d = nullptr;
    // The flood still reaches the door (held by the portal while listened).
    portal->updateRoomsVisibility(osg::Vec3f(20, 1, 0));
    EXPECT_TRUE(drawn(a.get()));

    // Without a portal holding it, the door really dies and its rooms forget it.
    intrusive_ptr<Door> lone = doorBetween("lone", a.get(), b.get());
    // The count covers two doors, the one held by the portal and the lone one. Both join the same
    // two rooms, so the number taken from A also serves for B.
    const std::size_t before = a->getDoors().size();
    lone = nullptr;
    EXPECT_EQ(a->getDoors().size(), before - 1);
    EXPECT_EQ(b->getDoors().size(), before - 1);
    // Drops the last reference to the held door, so its rooms must forget it as well. TearDown
    // accepts the null portal.
    portal = nullptr; // the held door goes too
    EXPECT_TRUE(a->getDoors().empty());
}

// Without an animation path there is no course to run, so setting open must not turn isOpened
// true, or the portal would flood through a door that cannot move.
TEST_F(PortalTest, ADoorWithoutAPathIgnoresOpen)
{
    intrusive_ptr<Room> a = boxRoom("A", 0);
    intrusive_ptr<Door> d(new Door);
    d->from->setValue(intrusive_ptr<Node>(a));
    portal->addChild(a);
    portal->addChild(d);
    LogCapture log;
    show();
    d->open->setValue(true);
    EXPECT_FALSE(d->isOpened->getValue());
}

} // namespace
} // namespace test
} // namespace kivo
