// The announce bits of a display node's update: which watched fields
// announced a change since the previous update, so that a kind keeping its
// own copy of the values it last applied holds and reads only the fields
// that moved. Kept out of the public headers: only the display's own node
// kinds (Transform, Animation) use it. Everything here is inline, as it
// runs in the update pass of every changed node.
#ifndef KIVO_DISPLAY_3D_NODES_ANNOUNCEMENTS_H
#define KIVO_DISPLAY_3D_NODES_ANNOUNCEMENTS_H

#include <kivo/display/3D/nodes/Node3D>

#include <cstddef>
#include <cstdint>

namespace kivo
{
namespace display
{
namespace viz3D
{
namespace detail
{

struct Announcements
{
    /// Holds, as Node3D::ScopedFieldsLock does and in the same order, only
    /// the watched fields that announced a change since the previous update
    /// (fieldAnnounced): a kind that keeps its own copy of the values it
    /// last applied reads just the fields that moved, and a changed node
    /// costs one monitor per changed field rather than one per field.
    class FieldsLock
    {
    public:
        explicit FieldsLock(Node3D& node) : _node(node) { _node.enterWatched(_node._announcedFields); }
        ~FieldsLock() { _node.leaveWatched(_node._announcedFields); }
        FieldsLock(const FieldsLock&) = delete;
        FieldsLock& operator=(const FieldsLock&) = delete;

    private:
        Node3D& _node;
    };

    /// Makes the node's update know which watched fields announced a change
    /// since the previous one (fieldAnnounced, FieldsLock). Kinds call it
    /// in their constructor, before the first update.
    static void trackAnnouncedFields(Node3D& node) { node._tracksAnnouncedFields = true; }
    /// In osgUpdateNodeCallback: whether the watched field announced a
    /// change since the previous update. Always true for a kind that does
    /// not track its fields, after requestUpdate() or markFieldsChanged(),
    /// and for a field the node does not watch.
    static bool fieldAnnounced(const Node3D& node, const kivo::database::Field* field)
    {
        return (node._announcedFields & announceBit(node, field)) != 0;
    }
    /// In osgUpdateNodeCallback: whether any of the fields of those
    /// announce bits announced a change (takeAnnounced would take nothing
    /// from the others).
    static bool anyAnnounced(const Node3D& node, std::uint32_t bits) { return (node._announcedFields & bits) != 0; }
    /// Those of bits that announced a change.
    static std::uint32_t announcedAmong(const Node3D& node, std::uint32_t bits) { return node._announcedFields & bits; }
    /// A held field's value into copy, and its flag cleared, when it
    /// announced a change and its flag says so: whether copy changed. bit
    /// is the field's announceBit, which a kind looks up once (after its
    /// fields are watched) rather than in every update.
    /// A routed field's announcement alone decides: its changed flag is
    /// its route source's, which the node cannot clear and the source's
    /// owner may clear first (another node's update earlier in the same
    /// traversal), so the flag would keep a new value out, or ask for a
    /// read in every update.
    template <class F>
    static bool takeAnnounced(const Node3D& node, F* field, std::uint32_t bit, typename F::ValueType& copy)
    {
        if (!(node._announcedFields & bit))
            return false;
        if (field->getSource())
        {
            // Held: read up its route without entering it again.
            typename F::ValueType scratch;
            copy = field->heldValue(scratch);
            return true;
        }
        if (!field->takeChangedFlagHeld())
            return false;
        copy = field->storedValue();
        return true;
    }
    /// The announce bit of a watched field (every bit for a field not
    /// watched). It stays the field's while the node lives.
    static std::uint32_t announceBit(const Node3D& node, const kivo::database::Field* field)
    {
        for (std::size_t slot = 0; slot < node._announceOrder.size(); ++slot)
            if (node._announceOrder[slot] == field)
                return std::uint32_t(1) << (slot < Node3D::kFieldBits ? slot : Node3D::kFieldBits - 1);
        return ~std::uint32_t(0);
    }

    /// Schedules an update without a field change that announces no field
    /// (a field past the first kFieldBits - 1 watched shares its bit): for
    /// a kind that tracks its fields and updates every frame, whose update
    /// then reads only the fields written since the last one.
    static void requestUpdateAnnouncingNoField(Node3D& node)
    {
        node.notePending(std::uint32_t(1) << (Node3D::kFieldBits - 1));
    }
    /// In osgUpdateNodeCallback: the update itself wrote the fields of
    /// those announce bits, and what it runs after this reads them.
    static void noteAnnounced(Node3D& node, std::uint32_t bits) { node._announcedFields |= bits; }
};

} // namespace detail
} // namespace viz3D
} // namespace display
} // namespace kivo

#endif
