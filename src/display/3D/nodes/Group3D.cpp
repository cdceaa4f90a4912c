#include <kivo/basic/Log>
#include <kivo/database/core/Type>
#include <kivo/database/detail/PullTrace>
#include <kivo/display/3D/nodes/Avatar>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/nodes/Node3D>
#include <kivo/display/3D/viewer/Viewport3D>

#include "UpdateReadAhead.h"

#include <osg/Group>
#include <osg/NodeVisitor>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
/// The update of a child that takes a change, the more so when its fields
/// are pulled through engines, is a chase of pointers (node, callback,
/// display node, its fields, the engines) whose every step waits for the
/// one before; in a large group the traversal notes which children's
/// updates did work and which engines they had compute, and on the next
/// frame takes those steps for the children ahead, a stage per step, each
/// stage reading only lines an earlier one asked for (the engines' lines
/// are asked for by their noted addresses), so the waits of several
/// children overlap. A small group's lines stay cached from frame to
/// frame, and a group whose children did nothing last time has nothing to
/// read ahead: their update goes as osg::Group's, and an unchanged display
/// node's update stays a flag test. A copy (clone) is a plain osg::Group,
/// which draws the same.
class PrefetchingGroup : public osg::Group
{
public:
    void traverse(osg::NodeVisitor& nv) override
    {
        if (nv.getVisitorType() == osg::NodeVisitor::UPDATE_VISITOR)
        {
            if (_children.size() < kUpdateAheadFrom)
            {
                osg::Group::traverse(nv);
                return;
            }
            if (!_childrenPull)
            {
                // Until a child's update pulls a field through an engine or
                // takes a change, nothing is read ahead, and the update goes
                // as osg::Group's.
                database::detail::PullTraceScope scope;
                osg::Group::traverse(nv);
                _childrenPull = scope.trace.count != 0 || scope.trace.changed;
                return;
            }
            if (_pullTraces.size() != _children.size())
            {
                _pullTraces.assign(_children.size(), database::detail::PullTrace());
                _pulled.assign(_children.size() + kUpdateNodeAhead, 0);
            }
            database::detail::PullTraceScope scope;
            bool anyActive = false;
            for (std::size_t i = 0; i < _children.size(); ++i)
            {
                // One look for the children a read-ahead serves: most often
                // none was active, and the update goes on as osg::Group's.
                std::uint64_t ahead = 0;
                if (i + 1 + sizeof(ahead) <= _pulled.size())
                    std::memcpy(&ahead, &_pulled[i + 1], sizeof(ahead));
                if (ahead & kEveryActive)
                    readAheadUpdate(i);
                scope.trace.count = 0;
                scope.trace.changed = false;
                _children[i]->accept(nv);
                // A child that pulled nothing keeps what it pulled last; a
                // child whose update did nothing is not read ahead for next
                // time, as it most likely does nothing again.
                const bool active = scope.trace.count != 0 || scope.trace.changed;
                anyActive = anyActive || active;
                if (i < _pullTraces.size())
                {
                    std::uint8_t noted = _pulled[i] & kTraced;
                    if (scope.trace.count)
                    {
                        _pullTraces[i] = scope.trace;
                        noted = kTraced;
                    }
                    _pulled[i] = noted | (active ? kActive : 0);
                }
            }
            // A pass where no child did anything: the unchanged children's
            // updates go back to osg::Group's own traversal.
            if (!anyActive)
                _childrenPull = false;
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
    /// The stages of the update's read-ahead from child i: each reads the
    /// lines of a child that the stage before asked for, two children
    /// earlier. Only for children whose last update pulled a field: an
    /// unchanged child's update stays a flag test, its read-ahead a look at
    /// its trace. Re-read each turn: a child's callback may change the
    /// children.
    void readAheadUpdate(std::size_t i) const
    {
        const std::size_t count = std::min(_children.size(), _pullTraces.size());
        auto pulled = [this, count](std::size_t at) { return at < count && (_pulled[at] & kActive); };
        if (pulled(i + kUpdateNodeAhead))
        {
            // What the traversal reads of a node: from its table pointer
            // to its children and mask.
            const char* ahead = reinterpret_cast<const char*>(_children[i + kUpdateNodeAhead].get());
            for (std::size_t line = 0; line < kUpdateNodeLines; ++line)
                __builtin_prefetch(ahead + 64 * line);
        }
        if (pulled(i + kUpdateCallbackAhead))
            if (const osg::Callback* callback = _children[i + kUpdateCallbackAhead]->getUpdateCallback())
            {
                const char* at = reinterpret_cast<const char*>(callback);
                __builtin_prefetch(at);
                __builtin_prefetch(at + 64);
            }
        if (pulled(i + kUpdateOwnerAhead))
        {
            const osg::Node* child = _children[i + kUpdateOwnerAhead].get();
            if (const OsgUpdateNodeCallback* callback = OsgUpdateNodeCallback::of(child))
                detail::UpdateReadAhead::readAhead(*callback, child, detail::UpdateReadAhead::kOwnerLines);
        }
        // A child that never pulled through an engine (an animation, a
        // transform set from elsewhere) has no trace: its trace's line is
        // not read for a count of zero.
        if (pulled(i + kUpdatePullAhead) && (_pulled[i + kUpdatePullAhead] & kTraced))
        {
            // The engines the child's last update had compute its fields:
            // their first lines (their members, and the fields made beside
            // them) and the computed fields' route parts.
            const database::detail::PullTrace& trace = _pullTraces[i + kUpdatePullAhead];
            for (unsigned k = 0; k < trace.count; ++k)
            {
                const char* container = static_cast<const char*>(trace.containers[k]);
                for (std::size_t line = 0; line < kContainerLines; ++line)
                    __builtin_prefetch(container + 64 * line);
                const char* route = static_cast<const char*>(trace.routes[k]);
                __builtin_prefetch(route - 64);
                __builtin_prefetch(route);
            }
        }
        if (pulled(i + kUpdateFieldsAhead))
        {
            const osg::Node* child = _children[i + kUpdateFieldsAhead].get();
            if (const OsgUpdateNodeCallback* callback = OsgUpdateNodeCallback::of(child))
                detail::UpdateReadAhead::readAhead(*callback, child, detail::UpdateReadAhead::kWatchedLines);
        }
    }

    /// From this many children on, the update reads ahead: fewer stay
    /// cached from one frame to the next.
    static constexpr std::size_t kUpdateAheadFrom = 2048;
    static constexpr std::size_t kUpdateNodeAhead = 8;
    static constexpr std::size_t kUpdateNodeLines = 4;
    static constexpr std::size_t kUpdateCallbackAhead = 6;
    static constexpr std::size_t kUpdateOwnerAhead = 4;
    static constexpr std::size_t kUpdateFieldsAhead = 2;
    static constexpr std::size_t kUpdatePullAhead = 3;
    static constexpr std::size_t kContainerLines = 8;

    /// What each child's last update that pulled any field had computed,
    /// by the child's place (render thread only).
    std::vector<database::detail::PullTrace> _pullTraces;
    /// Per child: kActive when its last update pulled a field or took a
    /// change, kTraced once _pullTraces holds what one of its updates
    /// pulled; as many zeros past the last as the read-ahead looks ahead.
    std::vector<std::uint8_t> _pulled;
    static constexpr std::uint8_t kActive = 1;
    static constexpr std::uint8_t kTraced = 2;
    /// kActive in each byte of a word of _pulled.
    static constexpr std::uint64_t kEveryActive = 0x0101010101010101ull;
    /// Whether the last update of the children pulled a field or took a
    /// change: only then are the updates noted child by child.
    bool _childrenPull = false;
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
    // One entry of a child placed twice went: it is still below this group.
    return holdsChild(child) || child->removeParent(this);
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
