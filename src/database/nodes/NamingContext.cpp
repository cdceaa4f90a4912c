#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/Node>
#include <kivo/database/core/Type>

#include <algorithm>

namespace kivo
{
namespace database
{

namespace detail
{

namespace
{

// The first block holds this many entries, each next one twice as many as
// the one before, up to the largest.
constexpr std::size_t kFirstBlockSlots = 16;
constexpr std::size_t kLargestBlockSlots = 1024;

struct BlockHead
{
    void* previous;
};

// Slots start past the head, aligned for any entry.
constexpr std::size_t kHeadSize =
    (sizeof(BlockHead) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

} // namespace

NameEntryPool::~NameEntryPool()
{
    while (_blocks)
    {
        void* previous = static_cast<BlockHead*>(_blocks)->previous;
        ::operator delete(_blocks);
        _blocks = previous;
    }
}

void NameEntryPool::grow(std::size_t size)
{
    _blockSlots = _blockSlots ? std::min(2 * _blockSlots, kLargestBlockSlots) : kFirstBlockSlots;
    // Slots of one object's size in a row from an aligned start are each
    // aligned as the object needs.
    char* block = static_cast<char*>(::operator new(kHeadSize + _blockSlots * size));
    new (block) BlockHead{_blocks};
    _blocks = block;
    _next = block + kHeadSize;
    _end = _next + _blockSlots * size;
}

} // namespace detail

KIVO_REGISTER_TYPE(NamingContext, Object)

NamingContext::NamingContext() : _topMostNode(nullptr) {}

NamingContext::~NamingContext() = default;

} // namespace database
} // namespace kivo
