// The database core's allocator on its own: what a creation carves from its
// instance's block and what it leaves to the heap, the parts placed beside
// an instance, and the slots of a naming context. The sanitizer builds
// check that every block is freed once, by its last user.
#include "NamedCase.h"

#include "../../../src/database/core/Allocator.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <thread>
#include <utility>
#include <vector>

using kivo::database::detail::Allocator;
using kivo::database::detail::AllocatorPolicy;
using kivo::database::detail::InstanceBlock;

namespace
{

/// Where an allocation should come from, for objects of some sizes asked
/// for inside a creation whose block holds blockBytes.
struct CarveCase
{
    const char* name;
    std::size_t blockBytes;
    std::vector<std::size_t> sizes;
    /// Whether each one is carved (false: from the heap).
    std::vector<bool> carved;
};
KIVO_NAMED_CASE(CarveCase)

class AllocatorCarving : public testing::TestWithParam<CarveCase>
{
};

TEST_P(AllocatorCarving, CarvesWhileTheBlockHasRoomAndCountsEverything)
{
    const CarveCase& c = GetParam();
    std::vector<std::pair<void*, std::size_t>> made;
    std::size_t requested = 0;
    {
        Allocator::InstanceScope scope(c.blockBytes);
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
        {
            InstanceBlock* block = nullptr;
            void* carved = Allocator::carve(c.sizes[i], block);
            EXPECT_EQ(carved != nullptr, bool(c.carved[i])) << "allocation " << i;
            if (carved)
            {
                EXPECT_NE(Allocator::blockOffsetOf(carved), 0u);
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(carved) % alignof(std::max_align_t), 0u);
                made.emplace_back(carved, c.sizes[i]);
                // Carved memory is the caller's to write.
                static_cast<char*>(carved)[c.sizes[i] - 1] = 1;
            }
            requested += InstanceBlock::rounded(c.sizes[i]);
        }
        EXPECT_EQ(scope.made(), c.sizes.size());
        EXPECT_EQ(scope.requested(), requested);
        // Still being filled: carved memory is told as such.
        for (const auto& memory : made)
            Allocator::freeObject(memory.first, memory.second);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, AllocatorCarving,
    testing::Values(CarveCase{"NoBlockOnlyMeasures", 0, {24, 40}, {false, false}},
                    CarveCase{"EverythingFits", 128, {24, 40, 16}, {true, true, true}},
                    CarveCase{"TooLargeGoesToTheHeapAndLaterOnesStillFit", 64, {32, 200, 16}, {true, false, true}},
                    CarveCase{"FullBlockLeavesTheRestToTheHeap", 32, {32, 16}, {true, false}}),
    kivoCaseName);

TEST(Allocator, OutsideACreationNothingIsCarved)
{
    InstanceBlock* block = nullptr;
    EXPECT_EQ(Allocator::carve(16, block), nullptr);
    EXPECT_EQ(block, nullptr);
    void* object = Allocator::allocateObject(16);
    EXPECT_EQ(Allocator::blockOffsetOf(object), 0u);
    Allocator::freeObject(object, 16);
}

TEST(Allocator, NestedCreationGetsItsOwnBlockAndTheOuterOneGoesOn)
{
    Allocator::InstanceScope outer(64);
    InstanceBlock* outerBlock = nullptr;
    void* first = Allocator::carve(16, outerBlock);
    ASSERT_NE(first, nullptr);
    void* innerObject = nullptr;
    InstanceBlock* innerBlock = nullptr;
    {
        Allocator::InstanceScope inner(64);
        innerObject = Allocator::carve(16, innerBlock);
        ASSERT_NE(innerObject, nullptr);
        EXPECT_EQ(inner.made(), 1u);
    }
    EXPECT_NE(innerBlock, outerBlock);
    EXPECT_EQ(outer.made(), 1u);
    InstanceBlock* again = nullptr;
    void* second = Allocator::carve(16, again);
    EXPECT_EQ(again, outerBlock);
    EXPECT_EQ(static_cast<char*>(second), static_cast<char*>(first) + 16);
    // The inner block outlived its creation for its one object.
    Allocator::release(innerBlock, innerObject, 16);
    Allocator::release(outerBlock, first, 16);
    Allocator::release(outerBlock, second, 16);
}

TEST(Allocator, ObjectFreedAfterItsCreationIsToldByItsOffset)
{
    void* object = nullptr;
    std::uint32_t offset = 0;
    {
        Allocator::InstanceScope scope(64);
        object = Allocator::allocateObject(32);
        offset = Allocator::blockOffsetOf(object);
    }
    ASSERT_NE(offset, 0u);
    // Outside the creation the block is known only through the offset.
    Allocator::ReleaseScope releasing(object, offset);
    Allocator::freeObject(object, 32);
}

TEST(Allocator, PartsBesideAnInstanceGoFromAnyThread)
{
    void* part = nullptr;
    void* heapPart = Allocator::allocateBeside(48);
    {
        Allocator::InstanceScope scope(256);
        part = Allocator::allocateBeside(48);
        InstanceBlock* block = nullptr;
        // Carved right after the part and its head: the part was carved.
        void* next = Allocator::carve(16, block);
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(static_cast<char*>(next), static_cast<char*>(part) + InstanceBlock::rounded(48));
        Allocator::release(block, next, 16);
    }
    // The parts tell their own block, wherever they are freed.
    std::thread other(
        [&]
        {
            Allocator::freeBeside(part, 48);
            Allocator::freeBeside(heapPart, 48);
        });
    other.join();
    Allocator::freeBeside(nullptr, 48);
}

TEST(Allocator, WithoutInstanceBlocksEverythingComesFromTheHeap)
{
    AllocatorPolicy saved = Allocator::policy();
    Allocator::policy().instanceBlocks = false;
    {
        Allocator::InstanceScope scope(256);
        InstanceBlock* block = nullptr;
        EXPECT_EQ(Allocator::carve(16, block), nullptr);
        // Still measured, so that the type learns the same size.
        EXPECT_EQ(scope.requested(), 16u);
    }
    Allocator::policy() = saved;
}

TEST(Allocator, SlotPoolServesOneSizeAndReusesWhatCameBack)
{
    Allocator::SlotPool pool;
    std::set<void*> slots;
    // Past the first block, so that the pool grows.
    for (int i = 0; i < 100; ++i)
    {
        void* slot = pool.allocate(48);
        ASSERT_NE(slot, nullptr);
        EXPECT_TRUE(slots.insert(slot).second) << "slot " << i << " handed out twice";
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slot) % alignof(std::max_align_t), 0u);
    }
    EXPECT_EQ(pool.allocate(64), nullptr) << "another size is the heap's";
    EXPECT_FALSE(pool.owns(64));
    EXPECT_TRUE(pool.owns(48));
    void* back = *slots.begin();
    pool.deallocate(back);
    EXPECT_EQ(pool.allocate(48), back);
}

} // namespace
