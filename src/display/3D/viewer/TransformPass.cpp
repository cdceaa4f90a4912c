#include <kivo/display/3D/nodes/Node3D>
#include <kivo/display/3D/viewer/TransformPass>

#include "../FloatMatrices.h"

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

void TransformPass::run(NodeContainer& roots)
{
    std::uint64_t shape = Node3D::sceneShapeChanges();
    std::uint64_t updates = Node3D::updatesRun();
    if (!_built || shape != _shapeSeen)
    {
        // Read before the walk: a change made during it is seen next pass.
        _shapeSeen = shape;
        _updatesSeen = updates;
        rebuild(roots);
        return;
    }
    if (updates == _updatesSeen)
        return; // no display node updated anywhere: every world matrix holds
    _updatesSeen = updates;
    // Entries before `redoUntil` lie below a node whose world matrix moved:
    // all of them were redone with it.
    int redoUntil = 0;
    // The nodes lie scattered over the heap, and each look misses the
    // cache: the lines of a node some entries ahead are asked for early
    // (its table pointer, and the world matrix with the update count next
    // to it), so that the misses overlap instead of following each other.
    constexpr std::size_t kAhead = 8;
    const std::size_t count = _localEntries.size();
    for (std::size_t k = 0; k < count; ++k)
    {
        if (k + kAhead < count)
        {
            const Node3D* ahead = _entries[_localEntries[k + kAhead]].node.get();
            const char* world = reinterpret_cast<const char*>(&ahead->getTransformMatrix());
            __builtin_prefetch(ahead);
            __builtin_prefetch(world);
            __builtin_prefetch(world + sizeof(osg::Matrixf));
        }
        const int local = _localEntries[k];
        if (local < redoUntil)
            continue;
        Entry& entry = _entries[local];
        // Outside a moved subtree only a node's own update can move its
        // world matrix.
        if (entry.node->getUpdateCount() == entry.updateCount)
            continue;
        if (!recompute(entry))
            continue;
        // Its subtree follows it: every node there takes its new world.
        for (int i = local + 1; i < entry.end; ++i)
            recompute(_entries[i]);
        redoUntil = entry.end;
    }
}

void TransformPass::invalidate()
{
    _entries.clear();
    _built = false;
}

bool TransformPass::recompute(Entry& entry)
{
    entry.updateCount = entry.node->getUpdateCount();
    osg::Matrixf matrix; // the identity, under the scene's root
    if (entry.parent >= 0)
        detail::copyMatrix(matrix, _entries[entry.parent].world);
    entry.node->applyLocalTransform(matrix);
    if (detail::sameMatrix(matrix, entry.world))
        return false;
    detail::copyMatrix(entry.world, matrix);
    entry.node->receiveWorldMatrix(matrix);
    return true;
}

void TransformPass::rebuild(NodeContainer& roots)
{
    _entries.clear();
    {
        NodeListIterator it = roots.buildChildrenIterator();
        for (; it != roots.getChildren().end(); ++it)
            if (Node3D* display = dynamic_cast<Node3D*>((*it).get()))
                flatten(display, -1);
    }
    // Every node hears its world matrix once after a change of shape.
    for (Entry& entry : _entries)
    {
        osg::Matrixf matrix = entry.parent < 0 ? osg::Matrixf::identity() : _entries[entry.parent].world;
        entry.updateCount = entry.node->getUpdateCount();
        entry.node->applyLocalTransform(matrix);
        entry.local = entry.node->hasLocalTransform();
        entry.world = matrix;
        entry.node->receiveWorldMatrix(matrix);
    }
    _localEntries.clear();
    for (int i = 0; i < static_cast<int>(_entries.size()); ++i)
        if (_entries[i].local)
            _localEntries.push_back(i);
    _built = true;
}

void TransformPass::flatten(Node3D* node, int parent)
{
    const int index = static_cast<int>(_entries.size());
    _entries.push_back(Entry{node, parent, index + 1, 0u, true, osg::Matrixf::identity()});
    if (NodeContainer* container = NodeContainer::asNodeContainer(node))
    {
        NodeListIterator it = container->buildChildrenIterator();
        for (; it != container->getChildren().end(); ++it)
            if (Node3D* child = dynamic_cast<Node3D*>((*it).get()))
                flatten(child, index);
    }
    _entries[index].end = static_cast<int>(_entries.size());
}

} // namespace viz3D
} // namespace display
} // namespace kivo
