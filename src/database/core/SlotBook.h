// What a node's child list remembers about the slots its erasures emptied,
// so that it keeps its order and answers by position while an erasure
// costs constant time on average: an erased element leaves an empty slot
// (a hole) that iteration skips; holes at the front only move the first
// slot; holes are squeezed out once they outnumber the elements; a rank
// tree answers positions while holes lie between elements; an identity
// index answers find and count once the list is long. A list makes its
// book on the first erasure that is not at its end, or when a search first
// wants the index, and drops it with the holes: a list that only grows
// keeps none and pays nothing for it.
//
// The list (poly_container) sees the book only through the functions its
// header declares; they hand their work to this class. The list keeps one
// word of its own beside it, the slot of its first element (an erasure
// answers it): a walk over the children then calls nothing, and the
// compiler keeps the list in registers through it.
#ifndef KIVO_DATABASE_CORE_SLOTBOOK_H
#define KIVO_DATABASE_CORE_SLOTBOOK_H 1

#include <kivo/database/nodes/STLPolymorphic>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace kivo
{
namespace database
{
namespace detail
{

/// Its members are defined inline beside the functions the list calls
/// (SlotBook.cpp), their only callers, and the ones an erasure or a search
/// runs are always inlined there: a call from one exported function of the
/// library to another would go through its procedure table.
class SlotBook
{
public:
    SlotBook();

    /// A list this long (in elements) finds and counts through the index.
    static constexpr std::size_t kIndexFrom = 16;
    /// Holes are squeezed out once there are this many and more holes than
    /// elements: a short list keeps its few.
    static constexpr std::size_t kSqueezeFrom = 16;

    /// Empty slots before the list's end: at the front and between elements.
    std::size_t emptySlots() const { return _front + _holes; }
    bool indexed() const { return _indexed; }

    /// The slot of the element at position rank, holes skipped.
    std::size_t slotOfRank(std::size_t rank) const;
    /// How many elements lie in the slots before slot.
    std::size_t rankOfSlot(std::size_t slot) const;

    /// An element with that identity was added at slot, after the others.
    void appended(std::size_t slot, const void* key);
    /// The element of that identity at slot was taken out; view shows the
    /// slot empty already. Answers what the list does next.
    [[gnu::always_inline]] SlotErasure erased(const SlotView& view, std::size_t slot, const void* key);

    /// The first slot that holds key, or view.slots.
    [[gnu::always_inline]] std::size_t find(const SlotView& view, const void* key);
    /// How many slots hold key.
    [[gnu::always_inline]] std::size_t count(const SlotView& view, const void* key);

    /// The first slot at or after from that holds key, or view.slots.
    static std::size_t scan(const SlotView& view, std::size_t from, const void* key);
    /// How many slots at or after from hold key.
    static std::size_t scanCount(const SlotView& view, std::size_t from, const void* key);

private:
    struct IndexEntry
    {
        std::size_t first;
        std::size_t count;
    };

    bool useIndex(const SlotView& view);
    void indexAdd(const void* key, std::size_t slot);
    // Out of the way of an erasure's common path (noinline), which then
    // needs fewer registers saved.
    [[gnu::noinline]] void indexErased(const SlotView& view, std::size_t slot, const void* key);

    // The rank tree: a Fenwick tree over the slots (1 element, 0 hole),
    // kept from the first hole between elements until the holes go.
    std::size_t rankPrefix(std::size_t count) const;
    [[gnu::noinline]] void buildRanks(const SlotView& view);
    void rankAdd(std::size_t slot, int delta);
    void rankAppend(std::uint32_t value);

    std::size_t _front = 0; // the slots before it are holes
    std::size_t _holes = 0; // holes after _front
    std::vector<std::uint32_t> _ranks;
    std::unordered_map<const void*, IndexEntry> _index;
    bool _indexed = false;
    /// The allocator's policy leaves the holes out: every erasure inside
    /// the list squeezes (read once; the policy does not change while a
    /// list lives).
    bool _squeezeAlways;
};

} // namespace detail
} // namespace database
} // namespace kivo

#endif
