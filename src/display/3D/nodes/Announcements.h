// The announce bits of a display node's update: which watched fields
// announced a change since the previous update, so that a kind keeping its
// own copy of the values it last applied holds and reads only the fields
// that moved; and the note of a change in the pending mask that carries
// them. Kept out of the public headers: only Node3D and the display's own
// node kinds (Transform, Animation) use it. Everything here is inline, as
// it runs for every write to a watched field and in the update pass of
// every changed node.
#ifndef KIVO_DISPLAY_3D_NODES_ANNOUNCEMENTS_H
#define KIVO_DISPLAY_3D_NODES_ANNOUNCEMENTS_H

#include <kivo/display/3D/nodes/Node3D>

#include <atomic>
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
    /// The pending mask: one bit per watched field, by the order they were
    /// first watched (the last field bit is shared by the fields past it),
    /// and kEveryField for an update asked for without a field.
    static constexpr std::uint32_t kEveryField = 0x80000000u;
    static constexpr unsigned int kFieldBits = 31;

    /// The node's pending mask, kept in its update callback beside the
    /// owner pointer the traversal reads anyway.
    static std::atomic<std::uint32_t>& pendingFields(const Node3D& node)
    {
        return node._updateCallback->_pendingFields;
    }
    /// Notes a change of the fields of bits (or kEveryField) for the next
    /// update.
    static void notePending(Node3D& node, std::uint32_t bits)
    {
        if (!node._tracksAnnouncedFields)
        {
            // Nobody reads the bits: a plain store, as cheap as a flag.
            pendingFields(node).store(kEveryField, std::memory_order_release);
            return;
        }
        // A bit already set is left as it is: the writer holds the field's
        // monitor, so an update that takes the bit meanwhile reads the value
        // after this write.
        if ((pendingFields(node).load(std::memory_order_relaxed) & bits) != bits)
            pendingFields(node).fetch_or(bits, std::memory_order_release);
    }
    /// Node3D::requestUpdate, inline for the kinds that ask every frame.
    static void requestUpdate(Node3D& node) { notePending(node, kEveryField); }

    /// Calls visit on each watched field whose bit is in mask, in the
    /// container's order (or the reverse).
    template <class Visit> static void forEachWatched(const Node3D& node, std::uint32_t mask, Visit visit)
    {
        for (unsigned int i = 0; i < node._inlineWatchedCount; ++i)
            if ((mask >> node._inlineWatchedShift[i]) & 1u)
                visit(node._inlineWatched[i]);
        if (node._moreWatched)
            for (const Node3D::WatchedField& watched : node._moreWatchedFields)
                if (mask & watched.bit)
                    visit(watched.field);
    }
    template <class Visit> static void forEachWatchedBackwards(const Node3D& node, std::uint32_t mask, Visit visit)
    {
        if (node._moreWatched)
            for (auto watched = node._moreWatchedFields.rbegin(); watched != node._moreWatchedFields.rend(); ++watched)
                if (mask & watched->bit)
                    visit(watched->field);
        for (unsigned int i = node._inlineWatchedCount; i-- > 0;)
            if ((mask >> node._inlineWatchedShift[i]) & 1u)
                visit(node._inlineWatched[i]);
    }

    /// Holds, as Node3D::ScopedFieldsLock does and in the same order, only
    /// the watched fields that announced a change since the previous update
    /// (fieldAnnounced): a kind that keeps its own copy of the values it
    /// last applied reads just the fields that moved, and a changed node
    /// costs one monitor per changed field rather than one per field.
    class FieldsLock
    {
    public:
        explicit FieldsLock(Node3D& node) : _node(node)
        {
            forEachWatched(_node, _node._announcedFields,
                           [](kivo::database::Field* field) { kivo::database::detail::enterMonitor(field); });
        }
        ~FieldsLock()
        {
            forEachWatchedBackwards(_node, _node._announcedFields,
                                    [](kivo::database::Field* field) { kivo::database::detail::leaveMonitor(field); });
        }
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
                return std::uint32_t(1) << (slot < kFieldBits ? slot : kFieldBits - 1);
        return ~std::uint32_t(0);
    }

    /// Schedules an update without a field change that announces no field
    /// (a field past the first kFieldBits - 1 watched shares its bit): for
    /// a kind that tracks its fields and updates every frame, whose update
    /// then reads only the fields written since the last one.
    static void requestUpdateAnnouncingNoField(Node3D& node)
    {
        notePending(node, std::uint32_t(1) << (kFieldBits - 1));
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
