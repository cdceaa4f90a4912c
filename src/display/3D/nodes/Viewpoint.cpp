/*
 * Keeps a camera view's position and attitude in step with the position and orientation fields of
 * a scene node. A field change reaches the view by one of two paths: viewpointCallBack copies it
 * at once when there is no event or no viewport, and otherwise osgUpdateNodeCallback copies it in
 * the next update traversal. Both end in copyPose, which clears the changed flags the second path
 * tests. A second node type holds a pose and an active flag as plain fields and puts no OSG node
 * in the graph.
 */
#include <kivo/display/3D/nodes/Avatar>
#include <kivo/display/3D/Converter>
#include <kivo/display/3D/nodes/Viewpoint>
#include <kivo/display/3D/viewer/Viewport3D>

#include <iostream>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(Viewpoint, Node3D, "viewpoint", new Viewpoint)

Viewpoint::Viewpoint(Manager* manager, CallbackThread* thread) : Node3D(manager, thread), _viewport(nullptr)
{
    position = new SFVec3(INPUT, "position", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    orientation = new SFQuat(INPUT, "orientation", this, kivo::basic::Quat(0.0f, 0.0f, 0.0f, 1.0f));
    nearClipPlane = new SFFloat(INPUT, "nearClipPlane", this, 0.01f);
    farClipPlane = new SFFloat(INPUT, "farClipPlane", this, 10000.0f);
    focal = new SFFloat(INPUT, "focal", this, 45.0f);
    Callback* pose = registerCallback(&Viewpoint::viewpointCallBack);
    registerCbInput(pose, position, nullptr);
    registerCbInput(pose, orientation, nullptr);
    Callback* projection = registerCallback(&Viewpoint::callBackProjection);
    registerCbInput(projection, nearClipPlane, nullptr);
    registerCbInput(projection, farClipPlane, nullptr);
    registerCbInput(projection, focal, nullptr);
    setOsgNode(new osg::CameraView);
    // The camera view starts at the origin unrotated, which the defaults
    // are; only position and orientation ever reach it.
    watchField(position);
    watchField(orientation);
    // With both flags down, the first update traversal finds nothing to copy for the defaults.
    position->setHasChanged(false);
    orientation->setHasChanged(false);
}

Viewpoint::~Viewpoint() = default;

void Viewpoint::write()
{
    std::cout << "position Field : ";
    position->write(std::cout);
    std::cout << "\norientation Field : ";
    orientation->write(std::cout);
    std::cout << "\nnearClipPlane Field : ";
    nearClipPlane->write(std::cout);
    std::cout << "\nfarClipPlane Field : ";
    farClipPlane->write(std::cout);
    std::cout << "\nfocal Field : ";
    focal->write(std::cout);
    std::cout << std::endl;
}

void Viewpoint::addViewport3D(Viewport3D* viewport)
{
    // Tested before the base class gets the viewport, so the set is seen as it was without this
    // one; _viewport is assigned only while that set is empty.
    if (getViewport3DSET().empty())
        _viewport = viewport;
    Node3D::addViewport3D(viewport);
    Avatar* avatar = viewport->getAvatar();
    if (!avatar || !avatar->getViewpoint())
        return;
    // Only the viewpoint named "DefaultViewpoint" gives way to this node. An avatar whose
    // viewpoint has another name keeps it, and one without a viewpoint is left without.
    if (avatar->getViewpoint()->getName() != "DefaultViewpoint")
        return;
    if (Path* path = viewport->findPathFromNode(this))
        avatar->viewpoint->setValue(path); // the field owns the path from here
}

// The transform pass offers world matrices here. The body is empty because this node's pose
// reaches OSG through copyPose instead.
void Viewpoint::receiveWorldMatrix(const osg::Matrixf&) {}

void Viewpoint::copyPose()
{
    osg::CameraView* view = getCameraView();
    // Returning here leaves the changed flags up, so the pose can still be copied once there is a
    // view.
    if (!view)
        return;
    view->setPosition(Converter::convertToOsg(position->getValue()));
    view->dirtyBound();
    view->setAttitude(Converter::convertToOsg(orientation->getValue()));
    position->setHasChanged(false);
    orientation->setHasChanged(false);
}

void Viewpoint::viewpointCallBack(Listener* listener, CallbackEvent* event, void*)
{
    Viewpoint* self = static_cast<Viewpoint*>(static_cast<Node3D*>(listener));
    // A drawn viewpoint changes only in the update traversal, on the render
    // thread; a direct call (no event) comes from the render thread itself.
    if (!event || !self->hasViewport())
        self->copyPose();
}

void Viewpoint::callBackProjection(Listener*, CallbackEvent*, void*) {}

// Finishes what viewpointCallBack puts off: for a node with a viewport that callback leaves the
// flags up, and this traversal copies the pose and lowers them.
void Viewpoint::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    Node3D::osgUpdateNodeCallback(node, nv);
    if (anyChanged(position, orientation))
        copyPose();
}

KIVO_REGISTER_TYPE_AS(RelativeViewpoint, Node3D, "relativeviewpoint", new RelativeViewpoint)

RelativeViewpoint::RelativeViewpoint(Manager* manager, CallbackThread* thread) : Node3D(manager, thread)
{
    position = new SFVec3(INPUT, "position", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    orientation = new SFQuat(INPUT, "orientation", this, kivo::basic::Quat(0.0f, 0.0f, 0.0f, 1.0f));
    active = new SFBool(INPUT, "active", this, true);
}

RelativeViewpoint::~RelativeViewpoint() = default;

void RelativeViewpoint::write()
{
    std::cout << "position Field : ";
    position->write(std::cout);
    std::cout << "\norientation Field : ";
    orientation->write(std::cout);
    std::cout << "\nactive Field : ";
    active->write(std::cout);
    std::cout << std::endl;
}

void RelativeViewpoint::convert()
{
    // A null node means this type adds nothing of its own to the OSG graph; its pose lives in the
    // fields alone.
    setOsgNode(nullptr);
}

} // namespace viz3D
} // namespace display
} // namespace kivo
