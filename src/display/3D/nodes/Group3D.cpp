#include <kivo/basic/Log>
#include <kivo/database/core/Type>
#include <kivo/display/3D/Avatar>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/Group3D>
#include <kivo/display/3D/Viewport3D>

#include <osg/Group>
#include <osg/NodeVisitor>

#include <cstddef>
#include <memory>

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
/// of its time on misses. It asks for a child's lines some children ahead,
/// in the update only for the few lines the update reads: an unchanged
/// display node's update must stay a flag test. A copy (clone) is a plain
/// osg::Group, which draws the same.
class PrefetchingGroup : public osg::Group
{
public:
    void traverse(osg::NodeVisitor& nv) override
    {
        if (nv.getVisitorType() == osg::NodeVisitor::UPDATE_VISITOR)
        {
            traverseUpdate(nv);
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
    /// The update reads less of a child than the cull: the node's first
    /// lines, up to its update callback and node mask, the callback itself
    /// and, for a changed display node, the display node's update members.
    /// Each is asked for once the line that points to it is in: the node's
    /// lines far ahead, its callback's nearer, the display node's nearest.
    void traverseUpdate(osg::NodeVisitor& nv)
    {
        for (std::size_t i = 0; i < _children.size(); ++i)
        {
            // Re-read each turn, as in the cull; one look at the size then
            // decides all three steps, but near the end.
            const std::size_t count = _children.size();
            const osg::ref_ptr<osg::Node>* children = _children.data();
            if (i + kUpdateNodesAhead < count)
            {
                const char* ahead = reinterpret_cast<const char*>(children[i + kUpdateNodesAhead].get());
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + 64);
                __builtin_prefetch(ahead + 128);
                __builtin_prefetch(ahead + 192);
                lookAtCallbacks(children[i + kUpdateCallbacksAhead].get(), children[i + kUpdateOwnersAhead].get());
            }
            else if (i + kUpdateCallbacksAhead < count)
                lookAtCallbacks(children[i + kUpdateCallbacksAhead].get(), children[i + kUpdateOwnersAhead].get());
            else if (i + kUpdateOwnersAhead < count)
                lookAtCallbacks(nullptr, children[i + kUpdateOwnersAhead].get());
            children[i]->accept(nv);
        }
    }

    /// Asks for the line of one child's update callback (a child given),
    /// and for the display node's lines behind a nearer child's callback.
    static void lookAtCallbacks(const osg::Node* child, const osg::Node* nearerChild)
    {
        if (child)
            if (const osg::Callback* callback = child->getUpdateCallback())
                __builtin_prefetch(callback);
        if (const osg::Callback* callback = nearerChild->getUpdateCallback())
            OsgUpdateNodeCallback::prefetchUpdate(callback);
    }

    static constexpr std::size_t kUpdateNodesAhead = 8;
    static constexpr std::size_t kUpdateCallbacksAhead = 4;
    static constexpr std::size_t kUpdateOwnersAhead = 2;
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
    type = _classType;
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
