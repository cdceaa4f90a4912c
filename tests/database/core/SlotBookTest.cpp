// The book of a child list's holes on its own, driven as a list drives it
// (slots of identities, NULL for a hole): the positions it answers after
// erasures at the front, in the middle and at the end, when it asks for
// the holes to be squeezed out, its identity index, and a list that drops
// it on clear and copy.
#include "NamedCase.h"

#include "../../../src/database/core/Allocator.h"
#include "../../../src/database/core/SlotBook.h"

#include <kivo/database/nodes/STLPolymorphic>

#include <boost/intrusive_ptr.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

using namespace kivo::database::detail;

namespace
{

/// Slots of identities as a list keeps them, with the book it makes.
class Slots
{
public:
    explicit Slots(std::size_t count) : _things(64)
    {
        for (std::size_t i = 0; i < count; ++i)
            _keys.push_back(thing(i));
    }
    ~Slots() { freeSlotBook(_book); }
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    const void* thing(std::size_t i) const { return &_things[i]; }
    SlotView view() const { return SlotView{_keys.data(), _keys.size(), &Slots::keyAt}; }
    SlotBook*& book() { return _book; }
    std::size_t slots() const { return _keys.size(); }
    std::size_t size() const { return _book ? slots() - emptySlots(*_book) : slots(); }

    void append(const void* key)
    {
        _keys.push_back(key);
        if (_book)
            slotAppended(*_book, _keys.size() - 1, key);
    }
    /// Erases slot as the list does; answers whether the holes were
    /// squeezed out.
    bool erase(std::size_t slot)
    {
        const void* key = _keys[slot];
        _keys[slot] = nullptr;
        if (!_book && slot + 1 == _keys.size())
        {
            _keys.pop_back();
            return false;
        }
        const SlotErasure next = slotErased(_book, view(), slot, key);
        EXPECT_LE(next.slots, _keys.size());
        _keys.resize(next.slots);
        _first = next.first;
        if (!next.squeeze)
            return false;
        _keys.erase(std::remove(_keys.begin(), _keys.end(), nullptr), _keys.end());
        freeSlotBook(_book);
        _book = nullptr;
        _first = 0;
        return true;
    }
    /// The slot of each element in order, as the book answers them, checked
    /// against the slots themselves.
    std::vector<std::size_t> positions()
    {
        std::vector<std::size_t> live;
        for (std::size_t slot = 0; slot < _keys.size(); ++slot)
            if (_keys[slot])
                live.push_back(slot);
        EXPECT_EQ(size(), live.size());
        EXPECT_EQ(_first, live.empty() ? 0 : live.front());
        if (!_book)
            return live;
        std::vector<std::size_t> answered;
        for (std::size_t rank = 0; rank < size(); ++rank)
        {
            answered.push_back(slotOfRank(*_book, rank));
            EXPECT_EQ(rankOfSlot(*_book, answered.back()), rank);
        }
        EXPECT_EQ(answered, live);
        return answered;
    }

private:
    static const void* keyAt(const void* elements, std::size_t slot)
    {
        return static_cast<const void* const*>(elements)[slot];
    }

    std::vector<int> _things;
    std::vector<const void*> _keys;
    SlotBook* _book = nullptr;
    std::size_t _first = 0;
};

constexpr std::size_t kNever = ~std::size_t(0);

std::vector<std::size_t> span(std::size_t from, std::size_t to)
{
    std::vector<std::size_t> slots;
    for (std::size_t slot = from; slot < to; ++slot)
        slots.push_back(slot);
    return slots;
}

std::vector<std::size_t> joined(std::vector<std::size_t> a, const std::vector<std::size_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct ErasureCase
{
    const char* name;
    std::size_t slots;
    /// Slots erased, in order; each holds an element when it is erased.
    std::vector<std::size_t> erased;
    /// The slots of the elements afterwards, in order.
    std::vector<std::size_t> positions;
    /// The erasure (its index in erased) that squeezed the holes out.
    std::size_t squeezedBy;
};
KIVO_NAMED_CASE(ErasureCase)

class SlotBookErasure : public testing::TestWithParam<ErasureCase>
{
};

TEST_P(SlotBookErasure, PositionsSkipTheHolesUntilTheyAreSqueezedOut)
{
    const ErasureCase& c = GetParam();
    Slots slots(c.slots);
    std::size_t squeezedBy = kNever;
    for (std::size_t i = 0; i < c.erased.size(); ++i)
    {
        if (slots.erase(c.erased[i]))
        {
            EXPECT_EQ(squeezedBy, kNever) << "squeezed twice";
            squeezedBy = i;
        }
        slots.positions();
    }
    EXPECT_EQ(squeezedBy, c.squeezedBy);
    EXPECT_EQ(slots.positions(), c.positions);
}

INSTANTIATE_TEST_SUITE_P(
    Holes, SlotBookErasure,
    testing::Values(ErasureCase{"HolesInTheMiddle", 10, {3, 5, 6}, {0, 1, 2, 4, 7, 8, 9}, kNever},
                    ErasureCase{"FrontErasuresMoveTheStart", 10, {0, 1, 2}, span(3, 10), kNever},
                    ErasureCase{"FrontThenMiddle", 10, {0, 4, 1}, {2, 3, 5, 6, 7, 8, 9}, kNever},
                    ErasureCase{"StartMovesPastTheHolesItReaches", 10, {2, 4, 0, 1}, joined({3}, span(5, 10)), kNever},
                    ErasureCase{"TrailingErasuresTakeTheHolesBeforeThem", 10, {5, 9, 8, 7, 6}, span(0, 5), kNever},
                    ErasureCase{"LastElementGoneEmptiesTheList", 3, {1, 0, 2}, {}, 2},
                    ErasureCase{"FrontHolesSqueezedOnceTheyOutnumberElements", 40, span(0, 21), span(0, 19), 20},
                    ErasureCase{"MiddleHolesSqueezedOnceTheyOutnumberElements", 40, span(1, 22), span(0, 19), 20},
                    ErasureCase{"ShortListKeepsItsHoles", 20, span(1, 13), joined({0}, span(13, 20)), kNever}),
    kivoCaseName);

TEST(SlotBook, AppendsAfterHolesGetTheirPositions)
{
    Slots slots(10);
    slots.erase(0);
    slots.erase(4);
    slots.append(slots.thing(20));
    slots.append(slots.thing(21));
    EXPECT_EQ(slots.positions(), joined({1, 2, 3}, span(5, 12)));
}

TEST(SlotBook, IndexCountsAnElementHeldTwice)
{
    Slots slots(20);
    const void* twice = slots.thing(3);
    slots.append(twice); // slot 20
    EXPECT_EQ(findSlot(slots.book(), slots.view(), twice), 3u);
    ASSERT_NE(slots.book(), nullptr) << "a long list searches through an index";
    EXPECT_EQ(countSlots(slots.book(), slots.view(), twice), 2u);
    slots.append(twice); // slot 21, entered in the index as it comes
    EXPECT_EQ(countSlots(slots.book(), slots.view(), twice), 3u);
    slots.erase(3);
    EXPECT_EQ(findSlot(slots.book(), slots.view(), twice), 20u);
    EXPECT_EQ(countSlots(slots.book(), slots.view(), twice), 2u);
    slots.erase(20);
    EXPECT_EQ(findSlot(slots.book(), slots.view(), twice), 21u);
    slots.erase(21);
    EXPECT_EQ(findSlot(slots.book(), slots.view(), twice), slots.slots());
    EXPECT_EQ(countSlots(slots.book(), slots.view(), twice), 0u);
    EXPECT_EQ(findSlot(slots.book(), slots.view(), slots.thing(7)), 7u);
    EXPECT_EQ(findSlot(slots.book(), slots.view(), nullptr), slots.slots());
    EXPECT_EQ(countSlots(slots.book(), slots.view(), nullptr), 0u);
}

TEST(SlotBook, ShortListSearchesWithoutABook)
{
    Slots slots(10);
    slots.append(slots.thing(2));
    EXPECT_EQ(findSlot(slots.book(), slots.view(), slots.thing(2)), 2u);
    EXPECT_EQ(countSlots(slots.book(), slots.view(), slots.thing(2)), 2u);
    EXPECT_EQ(findSlot(slots.book(), slots.view(), slots.thing(40)), slots.slots());
    EXPECT_EQ(slots.book(), nullptr);
    // Erasing at the end leaves no hole: still none.
    slots.erase(10);
    EXPECT_EQ(slots.book(), nullptr);
}

TEST(SlotBook, WithoutHolesEveryInnerErasureSqueezes)
{
    AllocatorPolicy saved = Allocator::policy();
    Allocator::policy().childHoles = false;
    Slots slots(30);
    EXPECT_TRUE(slots.erase(0));
    EXPECT_EQ(slots.book(), nullptr);
    EXPECT_EQ(findSlot(slots.book(), slots.view(), slots.thing(5)), 4u);
    EXPECT_TRUE(slots.erase(4)) << "with an index";
    EXPECT_FALSE(slots.erase(slots.slots() - 1)) << "the end leaves no hole";
    EXPECT_EQ(slots.positions(), span(0, 27));
    Allocator::policy() = saved;
}

/// A counted thing for a list of references.
struct CountedSlot
{
    int uses = 0;
};
void intrusive_ptr_add_ref(CountedSlot* counted)
{
    ++counted->uses;
}
void intrusive_ptr_release(CountedSlot* counted)
{
    if (--counted->uses == 0)
        delete counted;
}
using Ref = boost::intrusive_ptr<CountedSlot>;
using List = poly_container<std::vector<Ref>, Ref>;

std::vector<Ref> walked(const List& list)
{
    return std::vector<Ref>(list.begin(), list.end());
}

TEST(SlotBookList, ClearAndCopyLeaveHolesBehind)
{
    std::vector<Ref> things;
    List list;
    for (int i = 0; i < 30; ++i)
    {
        things.push_back(Ref(new CountedSlot));
        list.push_back(things.back());
    }
    for (int i = 0; i < 30; i += 3)
        list.erase(list.find(things[static_cast<std::size_t>(i)]));
    std::vector<Ref> left;
    for (int i = 0; i < 30; ++i)
        if (i % 3)
            left.push_back(things[static_cast<std::size_t>(i)]);
    ASSERT_EQ(walked(list), left);

    List copy(list);
    List assigned;
    assigned.push_back(things[0]);
    assigned = list;
    for (const List* same : {&copy, &assigned})
    {
        EXPECT_EQ(walked(*same), left);
        ASSERT_EQ(same->size(), left.size());
        for (std::size_t i = 0; i < left.size(); ++i)
            EXPECT_EQ((*same)[i], left[i]);
    }
    // The copy starts without holes: erasing its first element moves its
    // start, and its positions follow.
    copy.erase(copy.begin());
    EXPECT_EQ(copy[0], left[1]);
    EXPECT_EQ(copy.count(left[1]), 1u);

    list.clear();
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(list.begin(), list.end());
    EXPECT_EQ(list.count(things[1]), 0u);
    list.push_back(things[1]);
    list.push_back(things[2]);
    EXPECT_EQ(list[0], things[1]);
    EXPECT_EQ(list[1], things[2]);
    EXPECT_EQ(*list.begin(), things[1]);
    EXPECT_EQ(list.find(things[2]), ++list.begin());
}

} // namespace
