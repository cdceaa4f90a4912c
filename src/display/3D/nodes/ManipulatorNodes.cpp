/*
 * Exposes camera manipulators as nodes whose settings are fields. Each constructor creates its
 * manipulator, hands it to the base class, makes the fields and registers one callback per field.
 * A field change runs that static callback, which gets its node back from the listener and passes
 * the new value straight to the manipulator, with no update traversal in between. Path fields are
 * first translated to scene-graph nodes by Node3D.
 */
#include <kivo/basic/Log>
#include <kivo/display/3D/Converter>
#include <kivo/display/3D/nodes/ManipulatorNodes>
#include <kivo/display/3D/nodes/Node3D>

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

// Works for any field type through the common base class. The field is dereferenced unchecked, so
// it must already have been created.
void writeField(const char* name, Field* field)
{
    std::cout << name << " Field : ";
    field->write(std::cout);
    std::cout << std::endl;
}

osg::Vec3d toOsg(const kivo::basic::Vec3& v)
{
    // Makes the result Vec3d, the type osgGA's setCenter takes, whatever precision the converter
    // returns.
    return osg::Vec3d(Converter::convertToOsg(v));
}

} // namespace

// ----- FlyManipulatorNode

KIVO_REGISTER_TYPE_AS(FlyManipulatorNode, Node, "FlyManipulator", new FlyManipulatorNode(nullptr, nullptr))

FlyManipulatorNode::FlyManipulatorNode(Manager* manager, CallbackThread* thread) : ManipulatorNode(manager, thread)
{
    // The concrete type chosen here is what getFlyManipulator casts to; change both together.
    setMatrixManipulator(new FlyManipulator);
    speed = new SFFloat(INPUT, "speed", this, 1.0f);
    // Registered after the field has its initial value, so making the field does not run the
    // callback.
    registerCbInput(registerCallback(&FlyManipulatorNode::speedCallBack), speed, nullptr);
}

FlyManipulatorNode::~FlyManipulatorNode() = default;

FlyManipulator* FlyManipulatorNode::getFlyManipulator()
{
    // The cast is unchecked: it holds only while the base class stores the manipulator set in the
    // constructor. Putting another kind in its place would make the speed callback work on the
    // wrong type.
    return static_cast<FlyManipulator*>(getMatrixManipulator());
}

// Prints the two fields inherited from ManipulatorNode, then this node's own. A new field shows up
// only if a line is added here.
void FlyManipulatorNode::write()
{
    writeField("autoComputeHomePosition", autoComputeHomePosition);
    writeField("intersectTraversalMask", intersectTraversalMask);
    writeField("speed", speed);
}

void FlyManipulatorNode::speedCallBack(Listener* listener, CallbackEvent*, void*)
{
    // The callback is static and gets its node as a Listener. The static cast also adjusts the
    // pointer if that base does not sit at the start of the object.
    FlyManipulatorNode* self = static_cast<FlyManipulatorNode*>(listener);
    self->getFlyManipulator()->setSpeed(self->speed->getValue());
}

// ----- LookThroughManipulatorNode

KIVO_REGISTER_TYPE_AS(LookThroughManipulatorNode, Node, "LookThroughManipulator",
                      new LookThroughManipulatorNode(nullptr, nullptr))

LookThroughManipulatorNode::LookThroughManipulatorNode(Manager* manager, CallbackThread* thread)
    : ManipulatorNode(manager, thread)
{
    lookAt = new SFPath(INPUT, "lookAt", this);
    lookThrough = new SFPath(INPUT, "lookThrough", this);
    distance = new SFFloat(INPUT, "distance", this, 10.0f);
    up = new SFVec3(INPUT, "up", this, kivo::basic::Vec3(1.0f, 0.0f, 0.0f));
    lookThroughDelta = new SFVec3(INPUT, "lookThroughDelta", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    lookAtDelta = new SFVec3(INPUT, "lookAtDelta", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    upMode = new SFString(INPUT, "upMode", this, std::string());
    // The local reference owns the manipulator while it is being set up, before the base class
    // receives it.
    osg::ref_ptr<LookThroughManipulator> manipulator = new LookThroughManipulator;
    // Distance and up are copied by hand because no callback is registered yet; the manipulator
    // thus starts with the field values, 10 and (1, 0, 0).
    manipulator->setDistance(distance->getValue());
    manipulator->setUp(toOsg(up->getValue()));
    setMatrixManipulator(manipulator.get());
    // One callback per field, so a change passes on that value alone and leaves the manipulator's
    // other settings as they are.
    registerCbInput(registerCallback(&LookThroughManipulatorNode::lookAtCallBack), lookAt, nullptr);
    registerCbInput(registerCallback(&LookThroughManipulatorNode::lookThroughCallBack), lookThrough, nullptr);
    registerCbInput(registerCallback(&LookThroughManipulatorNode::lookThroughDeltaCallBack), lookThroughDelta, nullptr);
    registerCbInput(registerCallback(&LookThroughManipulatorNode::lookAtDeltaCallBack), lookAtDelta, nullptr);
    registerCbInput(registerCallback(&LookThroughManipulatorNode::distanceCallBack), distance, nullptr);
    registerCbInput(registerCallback(&LookThroughManipulatorNode::upCallBack), up, nullptr);
    registerCbInput(registerCallback(&LookThroughManipulatorNode::upModeCallBack), upMode, nullptr);
}

LookThroughManipulatorNode::~LookThroughManipulatorNode() = default;

LookThroughManipulator* LookThroughManipulatorNode::getLookThroughManipulator()
{
    return static_cast<LookThroughManipulator*>(getMatrixManipulator());
}

void LookThroughManipulatorNode::write()
{
    writeField("autoComputeHomePosition", autoComputeHomePosition);
    writeField("intersectTraversalMask", intersectTraversalMask);
    writeField("lookAt", lookAt);
    writeField("lookThrough", lookThrough);
    writeField("distance", distance);
    writeField("up", up);
    writeField("lookThroughDelta", lookThroughDelta);
    writeField("lookAtDelta", lookAtDelta);
    writeField("upMode", upMode);
}

void LookThroughManipulatorNode::lookAtCallBack(Listener* listener, CallbackEvent*, void*)
{
    LookThroughManipulatorNode* self = static_cast<LookThroughManipulatorNode*>(listener);
    // An unset path is ignored, and the manipulator keeps the node path it had. Otherwise
    // getOSGPath skips nodes that are not 3D, with a warning, and display nodes without a
    // scene-graph node, so a path of four nodes with one of each gives two entries.
    if (Path* path = self->lookAt->getValue())
        self->getLookThroughManipulator()->setlookAtNodePath(Node3D::getOSGPath(*path));
}

void LookThroughManipulatorNode::lookThroughCallBack(Listener* listener, CallbackEvent*, void*)
{
    LookThroughManipulatorNode* self = static_cast<LookThroughManipulatorNode*>(listener);
    // The translation is a snapshot: if a display node on the path is later bound to another
    // scene-graph node, the manipulator sees that only when this callback runs again.
    if (Path* path = self->lookThrough->getValue())
        self->getLookThroughManipulator()->setlookThroughNodePath(Node3D::getOSGPath(*path));
}

void LookThroughManipulatorNode::lookThroughDeltaCallBack(Listener* listener, CallbackEvent*, void*)
{
    LookThroughManipulatorNode* self = static_cast<LookThroughManipulatorNode*>(listener);
    // The value replaces the previous offset and is not added to it: writing (0, 0, 1) twice still
    // passes (0, 0, 1).
    self->getLookThroughManipulator()->setDeltaThrough(toOsg(self->lookThroughDelta->getValue()));
}

void LookThroughManipulatorNode::lookAtDeltaCallBack(Listener* listener, CallbackEvent*, void*)
{
    LookThroughManipulatorNode* self = static_cast<LookThroughManipulatorNode*>(listener);
    self->getLookThroughManipulator()->setDeltaAt(toOsg(self->lookAtDelta->getValue()));
}

void LookThroughManipulatorNode::distanceCallBack(Listener* listener, CallbackEvent*, void*)
{
    LookThroughManipulatorNode* self = static_cast<LookThroughManipulatorNode*>(listener);
    // Passed on as it stands: zero and negative distances are not filtered here.
    self->getLookThroughManipulator()->setDistance(self->distance->getValue());
}

void LookThroughManipulatorNode::upCallBack(Listener* listener, CallbackEvent*, void*)
{
    LookThroughManipulatorNode* self = static_cast<LookThroughManipulatorNode*>(listener);
    self->getLookThroughManipulator()->setUp(toOsg(self->up->getValue()));
}

// Turns the text into the manipulator's enum. The comparison is exact and case-sensitive, so
// "world" is not accepted for WORLD. A text that matches none is logged, and the manipulator keeps
// its former mode.
void LookThroughManipulatorNode::upModeCallBack(Listener* listener, CallbackEvent*, void*)
{
    LookThroughManipulatorNode* self = static_cast<LookThroughManipulatorNode*>(listener);
    LookThroughManipulator* manipulator = self->getLookThroughManipulator();
    // Read once into a copy, so all the comparisons and the error message use the same text even
    // if the field is written meanwhile.
    const std::string text = self->upMode->getValue();
    if (text == "AT")
        manipulator->setUpMode(LookThroughManipulator::AT);
    else if (text == "THROUGH")
        manipulator->setUpMode(LookThroughManipulator::THROUGH);
    else if (text == "WORLD")
        manipulator->setUpMode(LookThroughManipulator::WORLD);
    else if (text == "AT_NORMAL")
        manipulator->setUpMode(LookThroughManipulator::AT_NORMAL);
    else if (text == "THROUGH_NORMAL")
        manipulator->setUpMode(LookThroughManipulator::THROUGH_NORMAL);
    else
        kivoLog::log(ERROR) << "kivo::display::viz3D::LookThroughManipulatorNode::upModeCallBack : "
                            << "Invalid manipulator mode : " << text << endl;
}

// ----- TrackballManipulatorNode

KIVO_REGISTER_TYPE_AS(TrackballManipulatorNode, Node, "TrackballManipulator",
                      new TrackballManipulatorNode(nullptr, nullptr))

TrackballManipulatorNode::TrackballManipulatorNode(Manager* manager, CallbackThread* thread)
    : ManipulatorNode(manager, thread)
{
    // Uses the stock osgGA class, unlike the other nodes here; getTrackballManipulator relies on
    // this exact choice.
    setMatrixManipulator(new osgGA::TrackballManipulator);
    center = new SFVec3(INPUT, "center", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    distance = new SFFloat(INPUT, "distance", this, 1.0f);
    // No initial value is given, so the field starts with the default of its own type.
    rotation = new SFQuat(INPUT, "rotation", this);
    registerCbInput(registerCallback(&TrackballManipulatorNode::centerCallBack), center, nullptr);
    registerCbInput(registerCallback(&TrackballManipulatorNode::distanceCallBack), distance, nullptr);
    registerCbInput(registerCallback(&TrackballManipulatorNode::rotationCallBack), rotation, nullptr);
}

TrackballManipulatorNode::~TrackballManipulatorNode() = default;

osgGA::TrackballManipulator* TrackballManipulatorNode::getTrackballManipulator()
{
    return static_cast<osgGA::TrackballManipulator*>(getMatrixManipulator());
}

void TrackballManipulatorNode::write()
{
    writeField("autoComputeHomePosition", autoComputeHomePosition);
    writeField("intersectTraversalMask", intersectTraversalMask);
    writeField("center", center);
    writeField("distance", distance);
    writeField("rotation", rotation);
}

void TrackballManipulatorNode::centerCallBack(Listener* listener, CallbackEvent*, void*)
{
    TrackballManipulatorNode* self = static_cast<TrackballManipulatorNode*>(listener);
    // Moves the point the camera orbits and leaves distance and rotation alone, so the eye moves
    // along with it. With no rotation and distance 10, centre (0, 0, 0) puts the eye at (0, 0, 10)
    // and centre (5, 0, 0) puts it at (5, 0, 10).
    self->getTrackballManipulator()->setCenter(toOsg(self->center->getValue()));
}

void TrackballManipulatorNode::distanceCallBack(Listener* listener, CallbackEvent*, void*)
{
    TrackballManipulatorNode* self = static_cast<TrackballManipulatorNode*>(listener);
    // Moves the eye along the current line of sight; the centre stays put.
    self->getTrackballManipulator()->setDistance(self->distance->getValue());
}

void TrackballManipulatorNode::rotationCallBack(Listener* listener, CallbackEvent*, void*)
{
    TrackballManipulatorNode* self = static_cast<TrackballManipulatorNode*>(listener);
    // Sets the absolute orientation about the centre; it is not combined with the rotation the
    // user has reached by dragging.
    self->getTrackballManipulator()->setRotation(Converter::convertToOsg(self->rotation->getValue()));
}

// ----- ViewpointManipulatorNode

KIVO_REGISTER_TYPE_AS(ViewpointManipulatorNode, Node, "ViewpointManipulator",
                      new ViewpointManipulatorNode(nullptr, nullptr))

ViewpointManipulatorNode::ViewpointManipulatorNode(Manager* manager, CallbackThread* thread)
    : ManipulatorNode(manager, thread)
{
    setMatrixManipulator(new ViewpointManipulator);
    // Starts without a path, so the manipulator gets none until the field is set.
    path = new SFPath(INPUT, "path", this);
    registerCbInput(registerCallback(&ViewpointManipulatorNode::pathCallBack), path, nullptr);
}

ViewpointManipulatorNode::~ViewpointManipulatorNode() = default;

ViewpointManipulator* ViewpointManipulatorNode::getViewpointManipulator()
{
    return static_cast<ViewpointManipulator*>(getMatrixManipulator());
}

void ViewpointManipulatorNode::write()
{
    writeField("autoComputeHomePosition", autoComputeHomePosition);
    writeField("intersectTraversalMask", intersectTraversalMask);
    writeField("path", path);
}

void ViewpointManipulatorNode::pathCallBack(Listener* listener, CallbackEvent*, void*)
{
    ViewpointManipulatorNode* self = static_cast<ViewpointManipulatorNode*>(listener);
    // Setting the field to null does not clear the manipulator's path; the last one stays in
    // force. A path without any usable 3D node is still passed on, as an empty list.
    if (Path* value = self->path->getValue())
        self->getViewpointManipulator()->setPath(Node3D::getOSGPath(*value));
}

} // namespace viz3D
} // namespace display
} // namespace kivo
