/*
 * Tracks the empty slots of a list whose erasures may leave holes, and finds elements by position
 * or by key. Leading empties are counted in _front, interior ones in _holes, and an erasure at the
 * end trims the holes before it. Once an interior hole appears, a Fenwick tree in _ranks
 * translates between element rank and slot; long lists also get a hash index from key to first
 * slot and count. The free functions at the end are the list's entry points and create the book on
 * demand. The list must report its appends and erasures, or tree and index go stale.
 */
#include "SlotBook.h"

#include "Allocator.h"

namespace kivo
{
namespace database
{
namespace detail
{

inline SlotBook::SlotBook() : _squeezeAlways(!Allocator::policy().childHoles) {}

// ---------------------------------------------------------------- positions

inline std::size_t SlotBook::slotOfRank(std::size_t rank) const
{
    // Without interior holes the elements form one run: with _front 2, rank 3 is slot 5.
    if (_holes == 0)
        return _front + rank;
    // The lowest slot whose prefix holds rank + 1 elements.
    const std::size_t n = _ranks.size() - 1;
    // Descends by powers of two, skipping blocks that hold too few elements. For slots A, hole, B,
    // C the tree from entry 1 is 1, 1, 1, 3; rank 1 needs two elements, so step 4 is refused, step
    // 2 skips two slots, step 1 is refused, and the answer is slot 2, B.
    std::size_t position = 0;
    std::uint32_t remaining = static_cast<std::uint32_t>(rank + 1);
    std::size_t step = 1;
    while (step * 2 <= n)
        step *= 2;
    for (; step; step /= 2)
    {
        if (position + step <= n && _ranks[position + step] < remaining)
        {
            position += step;
            remaining -= _ranks[position];
        }
    }
    return position;
}

inline std::size_t SlotBook::rankOfSlot(std::size_t slot) const
{
    if (_holes == 0)
        return slot > _front ? slot - _front : 0;
    return rankPrefix(slot);
}

inline std::size_t SlotBook::rankPrefix(std::size_t count) const
{
    std::size_t sum = 0;
    // Subtracts the lowest set bit each time: a count of 6 reads entry 6 (slots 4 and 5), then
    // entry 4 (slots 0 to 3).
    for (std::size_t i = count; i > 0; i -= i & (~i + 1))
        sum += _ranks[i];
    return sum;
}

void SlotBook::buildRanks(const SlotView& view)
{
    const std::size_t n = view.slots;
    _ranks.assign(n + 1, 0);
    for (std::size_t i = 1; i <= n; ++i)
    {
        _ranks[i] += view.keyAt(view.elements, i - 1) ? 1 : 0;
        // Entry i is complete by now, so handing its total to the next entry covering it builds
        // the tree in one pass.
        const std::size_t parent = i + (i & (~i + 1));
        if (parent <= n)
            _ranks[parent] += _ranks[i];
    }
}

inline void SlotBook::rankAdd(std::size_t slot, int delta)
{
    for (std::size_t i = slot + 1; i < _ranks.size(); i += i & (~i + 1))
        _ranks[i] = static_cast<std::uint32_t>(static_cast<int>(_ranks[i]) + delta);
}

inline void SlotBook::rankAppend(std::uint32_t value)
{
    const std::size_t i = _ranks.size();
    const std::size_t low = i & (~i + 1);
    // The new entry also covers the low - 1 slots before it: entry 6 has low 2, so it adds
    // prefix(5) - prefix(4), which is slot 4.
    _ranks.push_back(static_cast<std::uint32_t>(value + rankPrefix(i - 1) - rankPrefix(i - low)));
}

// ---------------------------------------------------------------- changes

inline void SlotBook::appended(std::size_t slot, const void* key)
{
    // A tree once built is kept up to date even while _holes is 0, since a later hole reuses it
    // without rebuilding.
    if (!_ranks.empty())
        rankAppend(1);
    if (_indexed)
        indexAdd(key, slot);
}

inline SlotErasure SlotBook::erased(const SlotView& view, std::size_t slot, const void* key)
{
    if (_indexed)
        indexErased(view, slot, key);
    if (!_ranks.empty())
        rankAdd(slot, -1);
    std::size_t slots = view.slots;
    if (slot + 1 == slots)
    {
        // Holes never trail: the end stays where the last element is.
        slots = slot;
        // With elements in slots 0 and 4 only, erasing slot 4 also trims slots 3 to 1, taking
        // _holes from 3 to 0 and leaving one slot.
        while (slots > _front && !view.keyAt(view.elements, slots - 1))
        {
            --slots;
            --_holes;
        }
        if (slots <= _front)
        {
            // Nothing left: the list forgets its book.
            _front = 0;
            _holes = 0;
            _ranks.clear();
            return SlotErasure{0, 0, true};
        }
        // Cutting the tail is enough: an entry covers no slot beyond its own, so the remaining
        // sums still hold.
        if (!_ranks.empty())
            _ranks.resize(slots + 1);
    }
    else if (slot == _front)
    {
        ++_front;
        // Holes that now touch the front pass from _holes into _front.
        while (_front < slots && !view.keyAt(view.elements, _front))
        {
            ++_front;
            --_holes;
        }
    }
    else
    {
        ++_holes;
        // The erased slot must already read as null in the view, because this build counts
        // whatever keys it sees.
        if (_ranks.empty())
            buildRanks(view);
    }
    const std::size_t empty = emptySlots();
    // Once kSqueezeFrom is reached, empties must outnumber elements: of 100 slots, 51 empty ask
    // for a squeeze and 50 do not.
    const bool squeeze = empty > 0 && (_squeezeAlways || (empty >= kSqueezeFrom && empty > slots - empty));
    return SlotErasure{slots, _front, squeeze};
}

// ---------------------------------------------------------------- identities

inline std::size_t SlotBook::scan(const SlotView& view, std::size_t from, const void* key)
{
    if (!key)
        return view.slots;
    for (std::size_t slot = from; slot < view.slots; ++slot)
        if (view.keyAt(view.elements, slot) == key)
            return slot;
    return view.slots;
}

inline std::size_t SlotBook::scanCount(const SlotView& view, std::size_t from, const void* key)
{
    std::size_t found = 0;
    for (std::size_t slot = scan(view, from, key); slot < view.slots; slot = scan(view, slot + 1, key))
        ++found;
    return found;
}

inline bool SlotBook::useIndex(const SlotView& view)
{
    if (!_indexed && view.slots - emptySlots() >= kIndexFrom)
    {
        _index.reserve(view.slots - emptySlots());
        // Ascending order matters: indexAdd records a key's slot only at its first meeting, so
        // that must be the lowest.
        for (std::size_t slot = _front; slot < view.slots; ++slot)
            if (const void* key = view.keyAt(view.elements, slot))
                indexAdd(key, slot);
        _indexed = true;
    }
    return _indexed;
}

void SlotBook::indexErased(const SlotView& view, std::size_t slot, const void* key)
{
    auto entry = _index.find(key);
    if (entry == _index.end())
        return;
    // For a key in slots 3, 7 and 9, erasing 3 rescans from 4 and records 7; erasing 9 only lowers
    // the count.
    if (--entry->second.count == 0)
        _index.erase(entry);
    else if (entry->second.first == slot)
        entry->second.first = scan(view, slot + 1, key);
}

inline void SlotBook::indexAdd(const void* key, std::size_t slot)
{
    auto inserted = _index.emplace(key, IndexEntry{slot, 1});
    if (!inserted.second)
        ++inserted.first->second.count;
}

inline std::size_t SlotBook::find(const SlotView& view, const void* key)
{
    if (!key)
        return view.slots;
    if (!useIndex(view))
        return scan(view, _front, key);
    auto entry = _index.find(key);
    return entry == _index.end() ? view.slots : entry->second.first;
}

inline std::size_t SlotBook::count(const SlotView& view, const void* key)
{
    if (!key)
        return 0;
    if (!useIndex(view))
        return scanCount(view, _front, key);
    auto entry = _index.find(key);
    return entry == _index.end() ? 0 : entry->second.count;
}

// ---------------------------------------------------------------- what the list calls

void freeSlotBook(SlotBook* book) noexcept
{
    delete book;
}

std::size_t emptySlots(const SlotBook& book)
{
    return book.emptySlots();
}

std::size_t slotOfRank(const SlotBook& book, std::size_t rank)
{
    return book.slotOfRank(rank);
}

std::size_t rankOfSlot(const SlotBook& book, std::size_t slot)
{
    return book.rankOfSlot(slot);
}

void slotAppended(SlotBook& book, std::size_t slot, const void* key)
{
    book.appended(slot, key);
}

SlotErasure slotErased(SlotBook*& book, const SlotView& view, std::size_t slot, const void* key)
{
    if (!book)
    {
        // The first hole; without the trick the list closes it at once.
        if (slot + 1 < view.slots && !Allocator::policy().childHoles)
            return SlotErasure{view.slots, 0, true};
        book = new SlotBook;
    }
    return book->erased(view, slot, key);
}

// A list without a book has no holes: its slots are its elements.

std::size_t findSlot(SlotBook*& book, const SlotView& view, const void* key)
{
    if (!key)
        return view.slots;
    if (!book)
    {
        // Short lists are scanned directly, so a search allocates no book for them.
        if (view.slots < SlotBook::kIndexFrom)
            return SlotBook::scan(view, 0, key);
        book = new SlotBook;
    }
    return book->find(view, key);
}

std::size_t countSlots(SlotBook*& book, const SlotView& view, const void* key)
{
    if (!key)
        return 0;
    if (!book)
    {
        if (view.slots < SlotBook::kIndexFrom)
            return SlotBook::scanCount(view, 0, key);
        book = new SlotBook;
    }
    return book->count(view, key);
}

} // namespace detail
} // namespace database
} // namespace kivo
