/*
 * Shows the rooms that can be reached from the eye's room through open doors, and switches the
 * portal's other children off. During the cull traversal a callback hands the eye to the portal,
 * which finds the room containing it, floods through the doors and sets the values of its
 * osg::Switch. The flood is repeated only when _dirty is set: by a change of room, a child added
 * or removed, or a change of isOpened on a door already reached. Doors enter themselves in the
 * lists of their two rooms, and their animation decides when isOpened changes.
 */
#include <kivo/basic/Log>
#include <kivo/display/3D/Converter>
#include <kivo/display/3D/nodes/Portal>

#include <osgUtil/CullVisitor>

#include <algorithm>
#include <iostream>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

namespace
{

/// The portal's cull callback: the eye as the cull traversal gives it is
/// in the portal's coordinates.
class PortalUpdateCallBack : public osg::NodeCallback
{
public:
    void operator()(osg::Node* node, osg::NodeVisitor* nv) override
    {
        // Runs before traverse so that the new switch values already apply to the frame being
        // culled.
        if (Portal* portal = dynamic_cast<Portal*>(Node3D::getKIVONode(node)))
            portal->updateRoomsVisibility(nv->getEyePoint());
        // A cull callback replaces the default traversal, so without this call nothing below the
        // portal would be drawn.
        traverse(node, nv);
    }
};

template <class T> bool listed(const std::vector<T*>& list, const T* item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

// ----- Portal

KIVO_REGISTER_TYPE_AS(Portal, Group3D, "portal", new Portal)

Portal::Portal(Manager* manager, CallbackThread* thread)
    : Group3D(new osg::Switch, manager, thread), _lastRoom(nullptr), _doorCallback(nullptr), _dirty(true)
{
    // The cast holds because the constructor gave Group3D an osg::Switch as its node.
    _switch = static_cast<osg::Switch*>(getOsgNode());
    currentRoom = new SFNode(OUTPUT, "currentRoom", this);
    _doorCallback = registerCallback(&Portal::doorCallback);
    Room::init();
    Door::init();
    authorizedTypes.clear();
    authorizedTypes.insert(Room::getClassType());
    authorizedTypes.insert(Door::getClassType());
    // With culling active, the cull visitor would skip the callback whenever the portal's bounds
    // lie outside the view, and the visible rooms would not be updated.
    _switch->setCullingActive(false);
    _switch->setCullCallback(new PortalUpdateCallBack);
}

Portal::~Portal()
{
    // Must come first, while _listened still holds the doors whose isOpened fields are being
    // unbound.
    removeDoorsListening();
    _rooms.clear();
    _doors.clear();
    // The scene graph can hold a reference to the switch after the portal is gone, so the callback
    // is taken off it.
    if (_switch)
        _switch->setCullCallback(nullptr);
    _switch = nullptr;
}

bool Portal::addChild(boost::intrusive_ptr<Node> child)
{
    if (!child)
        return false;
    bool added = Group3D::addChild(child);
    if (!added)
        return false;
    if (Door* door = dynamic_cast<Door*>(child.get()))
    {
        // A child added twice is listed once.
        if (!listed(_doors, door))
            _doors.push_back(door);
    }
    else if (Room* room = dynamic_cast<Room*>(child.get()))
    {
        if (!listed(_rooms, static_cast<Room*>(room)))
            _rooms.push_back(room);
    }
    _dirty = true;
    return true;
}

bool Portal::removeChild(boost::intrusive_ptr<Node> child)
{
    if (!child)
        return false;
    // For a child that is not a Room the cast gives null, which addChild never stores, so nothing
    // is erased. The same holds for the doors below.
    _rooms.erase(std::remove(_rooms.begin(), _rooms.end(), dynamic_cast<Room*>(child.get())), _rooms.end());
    _doors.erase(std::remove(_doors.begin(), _doors.end(), dynamic_cast<Door*>(child.get())), _doors.end());
    if (_lastRoom == child.get())
        _lastRoom = nullptr;
    _dirty = true;
    return Group3D::removeChild(child);
}

bool Portal::addChildOSG(osg::Node* node)
{
    if (!_switch || !node)
        return false;
    return _switch->addChild(node);
}

bool Portal::removeChildOSG(osg::Node* node)
{
    if (!_switch || !node)
        return false;
    return _switch->removeChild(node);
}

// A value set here or in hide lasts until updateRoomsVisibility next rebuilds the switch.
void Portal::show(Room* room)
{
    if (_switch && room && room->getOsgNode())
        _switch->setChildValue(room->getOsgNode(), true);
}

void Portal::hide(Room* room)
{
    if (_switch && room && room->getOsgNode())
        _switch->setChildValue(room->getOsgNode(), false);
}

// Where rooms overlap, the one added first wins. Null means that the eye is in none of them.
Room* Portal::getCurrentRoom(osg::Vec3f eye)
{
    for (Room* room : _rooms)
        if (room->contains(eye))
            return room;
    return nullptr;
}

// Depth-first flood in which rooms is both the result and the visited set, so loops of rooms end.
// The caller must put the starting room in it first. Example: an open door joins A to B and a
// closed one B to C. From A, the first door adds B; in B that door finds both ends listed, and the
// second is recorded but not crossed. The result is rooms A and B with both doors.
void Portal::collectVisibleRooms(Room* room, RoomList& rooms, DoorList& doors)
{
    for (Door* door : room->getDoors())
    {
        // Recorded before the isOpened test, because a closed door must still be drawn and
        // listened to: its opening is what extends the flood.
        if (!listed(doors, door))
            doors.push_back(door);
        if (!door->isOpened->getValue())
            continue;
        // The flood may arrive from either side, so both ends are tried; the one it came from is
        // already listed. An empty field gives null and is skipped.
        Room* ends[2] = {dynamic_cast<Room*>(door->from->getValue().get()),
                         dynamic_cast<Room*>(door->to->getValue().get())};
        for (Room* next : ends)
            if (next && !listed(rooms, next))
            {
                rooms.push_back(next);
                collectVisibleRooms(next, rooms, doors);
            }
    }
}

std::set<Door*> Portal::getOpenedDoors(const Room* room)
{
    std::set<Door*> opened;
    if (!room)
        return opened;
    for (Door* door : room->getDoors())
        if (door->isOpened->getValue())
            opened.insert(door);
    return opened;
}

void Portal::updateRoomsVisibility(const osg::Vec3f& eye)
{
    Room* room = getCurrentRoom(eye);
    if (room != _lastRoom)
    {
        _dirty = true;
        currentRoom->setValue(boost::intrusive_ptr<Node>(room));
    }
    // While the eye stays in one room and no door or child changes, a frame costs just the room
    // search.
    if (!_dirty)
        return;
    // With the eye outside the rooms, the switch keeps the values it had.
    if (room && _switch)
    {
        RoomList rooms(1, room);
        DoorList doors;
        collectVisibleRooms(room, rooms, doors);
        // Starting from all off hides rooms that were reachable last time but are not any more.
        _switch->setAllChildrenOff();
        for (Room* visible : rooms)
            if (visible->getOsgNode())
                _switch->setChildValue(visible->getOsgNode(), true);
        for (Door* door : doors)
        {
            if (door->getOsgNode())
                _switch->setChildValue(door->getOsgNode(), true);
            addDoorListening(door);
        }
    }
    _lastRoom = room;
    _dirty = false;
}

void Portal::addDoorListening(Door* door)
{
    if (!door)
        return;
    for (const boost::intrusive_ptr<Door>& held : _listened)
        if (held.get() == door)
            return;
    // The held reference keeps the door and its isOpened field alive until removeDoorsListening
    // has unbound the callback.
    _listened.emplace_back(door);
    registerCbInput(_doorCallback, door->isOpened, nullptr);
}

void Portal::removeDoorsListening()
{
    for (const boost::intrusive_ptr<Door>& door : _listened)
        unregisterCbInput(_doorCallback, door->isOpened);
    _listened.clear();
}

void Portal::doorCallback(Listener* listener, CallbackEvent*, void*)
{
    // Only marks the portal; the flood runs at the next cull, so several doors changing together
    // cost one rebuild.
    static_cast<Portal*>(static_cast<Node3D*>(listener))->_dirty = true;
}

// ----- Room

KIVO_REGISTER_TYPE_AS(Room, Transform, "room", new Room)

Room::Room(Manager* manager, CallbackThread* thread) : Transform(manager, thread)
{
    setMultiInstantiable(false);
    canSee = new MFNode(INPUT, "canSee", this);
    // The negative default means that no box was given, which makes contains use the node's bound
    // instead.
    boundingBoxSize = new SFVec3(INPUT, "boundingBoxSize", this, kivo::basic::Vec3(-1.0f, -1.0f, -1.0f));
    boundingBoxCenter = new SFVec3(INPUT, "boundingBoxCenter", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    registerCbInput(registerCallback(&Room::canSeeCallback), canSee, nullptr);
    // The room's own node replaces the transform's; it keeps the identity
    // until a transform field changes.
    setOsgNode(new OsgNode);
    watchField(canSee);
    watchField(boundingBoxSize);
    watchField(boundingBoxCenter);
    updateList();
}

Room::~Room() = default;

void Room::write()
{
    std::cout << "canSee Field : ";
    canSee->write(std::cout);
    std::cout << std::endl;
}

// The box is in the room's own coordinates. Size (4, 3, 4) with centre (0, 1.5, 0) gives corners
// (-2, 0, -2) and (2, 3, 2). A negative size gives an inverted box, so contains checks the signs
// first.
osg::BoundingBox Room::getBBox()
{
    const osg::Vec3f size = Converter::convertToOsg(boundingBoxSize->getValue());
    const osg::Vec3f middle = Converter::convertToOsg(boundingBoxCenter->getValue());
    return osg::BoundingBox(middle - size / 2.0f, middle + size / 2.0f);
}

bool Room::contains(const osg::Vec3f& eye)
{
    const kivo::basic::Vec3 size = boundingBoxSize->getValue();
    if (size[0] >= 0.0f && size[1] >= 0.0f && size[2] >= 0.0f)
    {
        // The eye comes in the portal's coordinates and the box is local. OSG multiplies row
        // vectors, hence the vector on the left.
        osg::Vec3f local = eye * osg::Matrixf(getInverseMatrix());
        return getBBox().contains(local);
    }
    // The fallback is a bounding sphere, looser than a box, so neighbouring rooms without a size
    // can both claim the eye.
    return getOsgNode() && getOsgNode()->getBound().contains(eye);
}

void Room::updateList()
{
    _canSee.clear();
    const unsigned int count = canSee->size();
    // Entries that are empty or not a Room are dropped, so _canSee can be shorter than the field
    // and its indices need not match.
    for (unsigned int i = 0; i < count; ++i)
        if (Room* room = dynamic_cast<Room*>((*canSee)[i].get()))
            _canSee.emplace_back(room);
}

// Duplicates are allowed: a door with the same room at both ends is listed twice, and forgetDoor
// erases both entries.
void Room::addDoor(Door* door)
{
    if (door)
        _doors.push_back(door);
}

void Room::removeDoor(Door*)
{
    kivoLog::log(ERROR) << "kivo::display::viz3D::Room::removeDoor : not implemented yet" << endl;
}

void Room::forgetDoor(Door* door)
{
    _doors.erase(std::remove(_doors.begin(), _doors.end(), door), _doors.end());
}

void Room::canSeeCallback(Listener* listener, CallbackEvent*, void*)
{
    static_cast<Room*>(static_cast<Node3D*>(listener))->updateList();
}

// ----- Door

KIVO_REGISTER_TYPE_AS(Door, Animation, "door", new Door)

Door::Door(Manager* manager, CallbackThread* thread)
    : Animation(manager, thread), _openCallback(nullptr), _finishedCallback(nullptr)
{
    from = new SFNode(INPUT, "from", this);
    to = new SFNode(INPUT, "to", this);
    isOpened = new SFBool(INPUT, "isOpened", this, false);
    open = new SFBool(INPUT, "open", this, false);
    registerCbInput(registerCallback(&Door::fromCallBack), from, nullptr);
    registerCbInput(registerCallback(&Door::toCallBack), to, nullptr);
    // Created here but bound in addViewport3D, once there is an animation path to act on.
    _openCallback = registerCallback(&Door::openCallBack);
    _finishedCallback = registerCallback(&Door::finishedCallBack);
}

Door::~Door()
{
    // Rooms list their doors without holding them: a door that dies leaves
    // every list it is in, so no flood ever reaches a dead door.
    for (const boost::intrusive_ptr<Room>& room : _listedIn)
        room->forgetDoor(this);
}

void Door::write()
{
    std::cout << "From Field : ";
    from->write(std::cout);
    std::cout << "\nTo Field : ";
    to->write(std::cout);
    std::cout << "\nisOpened Field : ";
    isOpened->write(std::cout);
    std::cout << std::endl;
}

void Door::updateFrom(Room* room)
{
    if (_from)
        _from->removeDoor(this);
    _from = room;
    if (room)
    {
        room->addDoor(this);
        // Holding the room keeps it alive until the destructor has called forgetDoor on it.
        _listedIn.emplace_back(room);
    }
}

void Door::updateTo(Room* room)
{
    if (_to)
        _to->removeDoor(this);
    _to = room;
    if (room)
    {
        room->addDoor(this);
        _listedIn.emplace_back(room);
    }
}

void Door::fromCallBack(Listener* listener, CallbackEvent*, void*)
{
    Door* self = static_cast<Door*>(static_cast<Node3D*>(listener));
    // A value that is not a Room is logged and leaves _from as it was.
    if (Room* room = dynamic_cast<Room*>(self->from->getValue().get()))
        self->updateFrom(room);
    else
        kivoLog::log(ERROR) << "kivo::display::viz3D::Door::fromCallBack : " << self->getName()
                            << "The Room ('from' value) " << self->from->getNodeName() << " cannot be found." << endl;
}

void Door::toCallBack(Listener* listener, CallbackEvent*, void*)
{
    Door* self = static_cast<Door*>(static_cast<Node3D*>(listener));
    if (Room* room = dynamic_cast<Room*>(self->to->getValue().get()))
        self->updateTo(room);
    else
        kivoLog::log(ERROR) << "kivo::display::viz3D::Door::toCallBack : " << self->getName()
                            << "The Room ('to' value) " << self->to->getNodeName() << " cannot be found." << endl;
}

// Puts the door straight into its resting pose, without playing the animation. With period 2,
// multiplier 1 and latest time 0, an open door has first time -2 and samples the path at 2, a full
// period in; a closed one samples it at 0.
void Door::initDoor()
{
    AnimationPath* path = getActiveAnimationPath();
    if (!path)
        return;
    if (open->getValue())
    {
        setFirstTime(-path->getPeriod());
        isOpened->setValue(true);
    }
    else
    {
        setFirstTime(0.0);
        isOpened->setValue(false);
    }
    AnimationPose pose;
    if (path->getInterpolatedPose((getLatestTime() - getFirstTime()) * getTimeMultiplier(), pose))
        applyPose(pose);
    setPause(true);
    // openCallBack starts the animation only when finished is true, so a resting door must say so.
    finished->setValue(true);
}

void Door::addViewport3D(Viewport3D* viewport)
{
    Animation::addViewport3D(viewport);
    // Without an active path nothing is bound, and changes of open are not answered until a later
    // call finds one.
    if (!getActiveAnimationPath())
        return;
    initDoor();
    // Bound once, however many viewports show the door, so a change of
    // open is answered once.
    if (!_openCallback->isManaged(open))
        registerCbInput(_openCallback, open, nullptr);
    if (!_finishedCallback->isManaged(finished))
        registerCbInput(_finishedCallback, finished, nullptr);
}

void Door::openCallBack(Listener* listener, CallbackEvent*, void*)
{
    Door* self = static_cast<Door*>(static_cast<Node3D*>(listener));
    AnimationPath* path = self->getActiveAnimationPath();
    if (!path)
        return;
    if (self->open->getValue())
    {
        // Set as the opening starts, so the room behind is already drawn while the door moves. On
        // closing, isOpened stays true until finishedCallBack.
        self->isOpened->setValue(true);
        path->loopMode->setValue(-1);
    }
    else
        path->loopMode->setValue(-2);
    // An animation still running is not triggered again; it just gets the new loop mode.
    if (self->finished->getValue())
        self->startAnim->trigger();
}

void Door::finishedCallBack(Listener* listener, CallbackEvent*, void*)
{
    Door* self = static_cast<Door*>(static_cast<Node3D*>(listener));
    AnimationPath* path = self->getActiveAnimationPath();
    // finished also becomes true after an opening, so the loop mode of -2 set by openCallBack is
    // what identifies a closing. Clearing isOpened then marks a listening portal dirty, and its
    // next flood stops at this door.
    if (self->finished->getValue() && path && path->loopMode->getValue() == -2)
        self->isOpened->setValue(false);
}

} // namespace viz3D
} // namespace display
} // namespace kivo
