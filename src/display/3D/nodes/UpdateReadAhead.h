// The read-ahead of the display's update pass: a large Group3D asks for the
// lines of children a few places ahead of the one it updates, so that their
// cache misses overlap. Kept out of the public headers: only the groups'
// traversal, the update callback and the kinds that opt in use it.
#ifndef KIVO_DISPLAY_3D_NODES_UPDATEREADAHEAD_H
#define KIVO_DISPLAY_3D_NODES_UPDATEREADAHEAD_H

#include <kivo/database/detail/FieldHot>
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
    /// What a kind's update reads of its own beyond the node's common lines
    /// (its members, what they hold); asked for when a large group reads a
    /// few children ahead (the node's first line is there by then).
    typedef void (*KindLines)(const Node3D& node);

    /// Has a large group read the node's lines ahead of its update after an
    /// update that took a change, as it does after one that pulled a field
    /// through an engine. For kinds whose update reads many lines of their
    /// own (lines) and runs frame after frame; for the others the
    /// read-ahead costs more than the misses it saves, and a change alone
    /// leaves their update as osg::Group's. Kinds call it in their
    /// constructor.
    static void whenChanged(Node3D& node, KindLines lines = nullptr)
    {
        node._updateCallback->_readAheadKind = kindOf(lines);
    }

    /// The stages of reading ahead for a child: each reads only lines an
    /// earlier stage asked for. kOwnerLines the display node's update
    /// members, kWatchedLines the fields the update will hold.
    enum Stage
    {
        kOwnerLines,
        kWatchedLines
    };
    /// Asks for what the next update of node through its callback will
    /// read; nothing when no update is pending.
    static void readAhead(const OsgUpdateNodeCallback& callback, const osg::Node* node, Stage stage);

    /// Asks for the owner's lines a changed node's update reads: its table
    /// pointer and the update's members, which follow its world matrix.
    static void ownerLines(const OsgUpdateNodeCallback& callback)
    {
        const char* world = reinterpret_cast<const char*>(&callback._owner->getTransformMatrix());
        __builtin_prefetch(callback._owner);
        __builtin_prefetch(world + sizeof(osg::Matrixf));
        __builtin_prefetch(world + 2 * sizeof(osg::Matrixf));
    }

    /// Whether a taken change counts as work the group reads ahead for.
    static bool readsAheadWhenChanged(const OsgUpdateNodeCallback& callback) { return callback._readAheadKind != 0; }

private:
    /// The number a kind's lines go by in the callback: 1 for none, 2 on
    /// for those given (the first given keeps its number; a kind past the
    /// few there is room for is read ahead without its own lines).
    static std::uint8_t kindOf(KindLines lines);
};

} // namespace detail
} // namespace viz3D
} // namespace display
} // namespace kivo

#endif
