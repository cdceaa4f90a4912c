#include "Allocator.h"

#include <kivo/database/core/Callback>
#include <kivo/database/fields/FieldContainer>
#include <kivo/database/nodes/NamingContext>

#include <algorithm>

namespace kivo
{
namespace database
{
namespace detail
{

__thread CarvingState tCarving __attribute__((tls_model("initial-exec")));
__thread InstanceBlock* tReleasing __attribute__((tls_model("initial-exec"))) = nullptr;

AllocatorPolicy& Allocator::policy()
{
    static AllocatorPolicy chosen;
    return chosen;
}

// ---------------------------------------------------------------- instance blocks

Allocator::InstanceScope::InstanceScope(std::size_t bytes) : _outer(tCarving)
{
    CarvingState& state = tCarving;
    state = CarvingState();
    state.active = true;
    if (bytes && policy().instanceBlocks)
    {
        state.block = InstanceBlock::make(InstanceBlock::rounded(bytes));
        state.next = state.block->start();
        state.end = state.block->end();
    }
}

Allocator::InstanceScope::~InstanceScope()
{
    CarvingState& state = tCarving;
    InstanceBlock* block = state.block;
    const std::size_t carved = state.carved;
    state = _outer;
    // The creation's own use: a block nothing was carved from goes now.
    if (block)
        block->filled(carved);
}

// ---------------------------------------------------------------- parts beside their instance

namespace
{

// Ahead of each part: the instance block it was carved from, or NULL for
// the general heap. The part may be freed long after its instance was
// made, on any thread, when no block is known there: it tells its own.
// Keeps the part aligned as the heap would.
constexpr std::size_t kBesideHead = alignof(std::max_align_t);
static_assert(kBesideHead >= sizeof(InstanceBlock*), "the head holds the block");

} // namespace

void* Allocator::allocateBeside(std::size_t size)
{
    InstanceBlock* block = nullptr;
    char* memory = policy().partsBeside ? static_cast<char*>(carve(kBesideHead + size, block)) : nullptr;
    if (!memory)
        memory = static_cast<char*>(::operator new(kBesideHead + size));
    *reinterpret_cast<InstanceBlock**>(memory) = block;
    return memory + kBesideHead;
}

void Allocator::freeBeside(void* object, std::size_t size) noexcept
{
    if (!object)
        return;
    char* memory = static_cast<char*>(object) - kBesideHead;
    InstanceBlock* block = *reinterpret_cast<InstanceBlock**>(memory);
    if (block)
        release(block, memory, kBesideHead + size);
    else
        ::operator delete(memory);
}

void* allocateBesideInstance(std::size_t size)
{
    return Allocator::allocateBeside(size);
}

void freeBesideInstance(void* memory, std::size_t size) noexcept
{
    Allocator::freeBeside(memory, size);
}

void* allocateInstanceArray(std::size_t bytes, InstanceBlock*& block)
{
    return Allocator::policy().partsBeside ? Allocator::carve(bytes, block) : nullptr;
}

void freeInstanceArray(InstanceBlock* block, void* memory, std::size_t bytes) noexcept
{
    Allocator::release(block, memory, bytes);
}

// ---------------------------------------------------------------- slots of one size

namespace
{

// The first block holds this many slots, each next one twice as many as
// the one before, up to the largest.
constexpr std::size_t kFirstBlockSlots = 16;
constexpr std::size_t kLargestBlockSlots = 1024;

struct SlotBlockHead
{
    void* previous;
};

// Slots start past the head, aligned for any object.
constexpr std::size_t kSlotHeadSize =
    (sizeof(SlotBlockHead) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

} // namespace

Allocator::SlotPool::~SlotPool()
{
    while (_blocks)
    {
        void* previous = static_cast<SlotBlockHead*>(_blocks)->previous;
        ::operator delete(_blocks);
        _blocks = previous;
    }
}

void Allocator::SlotPool::grow(std::size_t size)
{
    _blockSlots = _blockSlots ? std::min(2 * _blockSlots, kLargestBlockSlots) : kFirstBlockSlots;
    // Slots of one object's size in a row from an aligned start are each
    // aligned as the object needs.
    char* block = static_cast<char*>(::operator new(kSlotHeadSize + _blockSlots * size));
    new (block) SlotBlockHead{_blocks};
    _blocks = block;
    _next = block + kSlotHeadSize;
    _end = _next + _blockSlots * size;
}

class NameEntryPool : public Allocator::SlotPool
{
};

std::shared_ptr<NameEntryPool> makeNameEntryPool()
{
    return std::make_shared<NameEntryPool>();
}

void* allocateNameEntry(NameEntryPool& pool, std::size_t size)
{
    return Allocator::policy().nameSlots ? pool.allocate(size) : nullptr;
}

bool freeNameEntry(NameEntryPool& pool, void* memory, std::size_t size)
{
    if (!pool.owns(size))
        return false;
    pool.deallocate(memory);
    return true;
}

} // namespace detail
} // namespace database
} // namespace kivo
