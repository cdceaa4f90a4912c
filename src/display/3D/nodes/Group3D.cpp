#include <kivo/basic/Log>
#include <kivo/database/core/Type>
#include <kivo/display/3D/nodes/Avatar>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/nodes/Node3D>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osg/Group>
#include <osg/NodeVisitor>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(Group3D, Node3D, "group3d", new Group3D)

namespace
{

/// The scene-graph group of a plain Group3D. Its children are its display
/// nodes' scene-graph nodes, each made among that display node's fields and
/// callbacks, so siblings lie far apart in memory and the hardware cannot
/// guess the next one: a cull that waits for each child in turn spends most
/// of its time on misses. It asks for a child's lines some children ahead.
/// Other traversals go as osg::Group's. A copy (clone) is a plain
/// osg::Group, which draws the same.
class PrefetchingGroup : public osg::Group
{
public:
    void traverse(osg::NodeVisitor& nv) override
    {
        if (nv.getVisitorType() == osg::NodeVisitor::UPDATE_VISITOR)
        {
            osg::Group::traverse(nv);
            return;
        }
        // Re-read each turn: a child's callback may change the children.
        for (std::size_t i = 0; i < _children.size(); ++i)
        {
            if (i + kNodesAhead < _children.size())
            {
                const char* ahead = reinterpret_cast<const char*>(_children[i + kNodesAhead].get());
                // Kept a loop: unrolled, the six prefetches measured slower.
                for (std::size_t line = 0; line < kNodeLines; ++line)
                    __builtin_prefetch(ahead + 64 * line);
            }
            _children[i]->accept(nv);
        }
    }

private:
    /// Far enough ahead for a miss to arrive while the children between are
    /// visited, near enough that the lines are still there.
    static constexpr std::size_t kNodesAhead = 8;
    /// What a cull reads of a transform: the node's members up to its
    /// matrix.
    static constexpr std::size_t kNodeLines = 6;
};

} // namespace

Group3D::Group3D(Manager* manager, CallbackThread* thread) : Node3D(manager, thread)
{
    construct(new PrefetchingGroup);
}

Group3D::Group3D(osg::Group* group, Manager* manager, CallbackThread* thread) : Node3D(manager, thread)
{
    construct(group);
}

void Group3D::construct(osg::Group* group)
{
    init();
    localLights = new MFNode(INPUT, "localLights", this);
    registerCbInput(registerCallback(&Group3D::localLightsCallback), localLights, nullptr);
    Avatar::init();
    authorizedTypes.clear();
    authorizedTypes.insert(Node3D::getClassType());
    authorizedTypes.insert(Avatar::getClassType());
    setOsgNode(group);
    markFieldsChanged();
}

Group3D::~Group3D()
{
    // Children that outlive this group must not keep pointing at it.
    NodeListIterator walk = buildChildrenIterator();
    for (; walk != getChildren().end(); ++walk)
        (*walk)->removeParent(this);
}

Interface* Group3D::queryInterface(InterfaceType* interfaceType)
{
    if (interfaceType == NodeContainer::getInterfaceType())
        return static_cast<NodeContainer*>(this);
    return nullptr;
}

bool Group3D::addChild(boost::intrusive_ptr<Node> child)
{
    if (!child)
        return false;
    // A group in a drawn scene changes under the global lock, so the render
    // thread never culls half a change; the lock comes first, before any
    // container monitor, as in a frame.
    std::unique_ptr<DatabaseLock> hold(hasViewport() ? new DatabaseLock : nullptr);
    Node3D* display = dynamic_cast<Node3D*>(child.get());
    // A refused child must not be drawn: the type test comes before the
    // scene graph is touched.
    if (!authorizedType(child->getType()))
        return NodeContainer::addChild(child); // logs the refusal, answers false
    // A group below itself: every viewport that shows it would walk down
    // its children for ever.
    if (holdsOwner(child.get(), this, "kivo::display::viz3D::Group3D::addChild"))
        return false;
    bool drawn = display && display->getOsgNode() && addChildOSG(display->getOsgNode());
    if (!NodeContainer::addChild(child))
    {
        if (drawn)
            removeChildOSG(display->getOsgNode());
        return false;
    }
    sceneShapeChanged();
    return child->addParent(this);
}

bool Group3D::removeChild(boost::intrusive_ptr<Node> child)
{
    if (!child)
        return false;
    std::unique_ptr<DatabaseLock> hold(hasViewport() ? new DatabaseLock : nullptr);
    Node3D* display = dynamic_cast<Node3D*>(child.get());
    if (display && display->getOsgNode())
        removeChildOSG(display->getOsgNode());
    if (!NodeContainer::removeChild(child))
        return false;
    sceneShapeChanged();
    return child->removeParent(this);
}

bool Group3D::addChildOSG(osg::Node* node)
{
    osg::Group* group = getOsgNode() ? getOsgNode()->asGroup() : nullptr;
    if (!group || !node)
        return false;
    return group->addChild(node);
}

bool Group3D::removeChildOSG(osg::Node* node)
{
    osg::Group* group = getOsgNode() ? getOsgNode()->asGroup() : nullptr;
    if (!group || !node)
        return false;
    return group->removeChild(node);
}

void Group3D::addViewport3D(Viewport3D* viewport)
{
    Node3D::addViewport3D(viewport);
    NodeContainer* container = this;
    Callback* callback = viewport->getCB();
    if (callback && !callback->isManaged(container))
        viewport->registerCbInput(callback, container, nullptr);
    NodeListIterator it = buildChildrenIterator();
    for (; it != getChildren().end(); ++it)
        if (Node3D* child = dynamic_cast<Node3D*>((*it).get()))
            child->addViewport3D(viewport);
}

void Group3D::removeViewport3D(Viewport3D* viewport)
{
    Node3D::removeViewport3D(viewport);
    NodeContainer* container = this;
    if (Callback* callback = container->getCallback(static_cast<Listener*>(viewport)))
        viewport->unregisterCbInput(callback, container);
    KIVO_LOG_AT(DEBUG, "src/display/3D/nodes/Group3D")
        << "kivo::display::viz3D::Group3D::removeViewport3D : Group 3D removeViewport3D" << endl;
    NodeListIterator it = buildChildrenIterator();
    for (; it != getChildren().end(); ++it)
        if (Node3D* child = dynamic_cast<Node3D*>((*it).get()))
            child->removeViewport3D(viewport);
}

void Group3D::localLightsCallback(Listener*, CallbackEvent*, void*) {}

} // namespace viz3D
} // namespace display
} // namespace kivo
