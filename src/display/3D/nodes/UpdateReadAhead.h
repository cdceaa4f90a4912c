// The read-ahead of a changed display node's update: its callback asks for
// the display node's lines before it looks at the scene-graph node, so that
// the misses overlap. Kept out of the public headers: only the update
// callback uses it.
#ifndef KIVO_DISPLAY_3D_NODES_UPDATEREADAHEAD_H
#define KIVO_DISPLAY_3D_NODES_UPDATEREADAHEAD_H

#include <kivo/display/3D/nodes/Node3D>

namespace kivo
{
namespace display
{
namespace viz3D
{
namespace detail
{

struct UpdateReadAhead
{
    /// Asks for the owner's lines a changed node's update reads: its table
    /// pointer and the update's members, which follow its world matrix.
    static void ownerLines(const OsgUpdateNodeCallback& callback)
    {
        const char* world = reinterpret_cast<const char*>(&callback._owner->getTransformMatrix());
        __builtin_prefetch(callback._owner);
        __builtin_prefetch(world + sizeof(osg::Matrixf));
        __builtin_prefetch(world + 2 * sizeof(osg::Matrixf));
    }
};

} // namespace detail
} // namespace viz3D
} // namespace display
} // namespace kivo

#endif
