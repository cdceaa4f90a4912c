// The database core's memory policy, in one place: the blocks an instance
// shares with what its construction makes, the placement of an instance's
// parts beside it, the slots of a naming context's entries, and the holes
// a child list's erasures leave (SlotBook.h). Nothing outside src/database
// names it; the public headers see only Object::operator new,
// detail::allocateBesideInstance, the two allocators that hand their work
// here and the few functions a child list calls for its book.
#ifndef KIVO_DATABASE_CORE_ALLOCATOR_H
#define KIVO_DATABASE_CORE_ALLOCATOR_H 1

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KIVO_ALLOCATOR_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_ALLOCATOR_POISONS 1
#endif
#endif
#ifdef KIVO_ALLOCATOR_POISONS
#include <sanitizer/asan_interface.h>
#endif

namespace kivo
{
namespace database
{
namespace detail
{

/// The block that an instance made by Type::createInstance shares with the
/// objects its construction makes (a node, its fields, their entries and
/// callbacks): one allocation instead of one each. It goes when the last
/// object carved from it goes, whatever the order, so a field held
/// elsewhere outlives its node as before; only the block's memory waits.
class InstanceBlock
{
public:
    static constexpr std::size_t kAlign = alignof(std::max_align_t);
    static constexpr std::size_t kHead = (sizeof(std::uint64_t) + kAlign - 1) & ~(kAlign - 1);

    static std::size_t rounded(std::size_t size) { return (size + kAlign - 1) & ~(kAlign - 1); }

    /// One allocation of its own, made where the heap makes the instance's
    /// other memory (its scene-graph parts, its names) at the same time: a
    /// scene's nodes then lie in the order they were made, each beside all
    /// it holds, and a traversal of them reads one steady stream of memory.
    /// Blocks carved from larger stretches of their own (slabs) split that
    /// stream, and the frame of ten thousand animations made through their
    /// types took half as long again.
    static InstanceBlock* make(std::size_t payload)
    {
        void* memory = ::operator new(kHead + payload);
        InstanceBlock* block = new (memory) InstanceBlock(static_cast<std::uint32_t>(kHead + payload));
#ifdef KIVO_ALLOCATOR_POISONS
        // Only carved objects may be touched, and only while they live.
        ASAN_POISON_MEMORY_REGION(block->start(), payload);
#endif
        return block;
    }
    char* start()
    {
        return reinterpret_cast<char*>(this) + kHead;
    }
    char* end()
    {
        return reinterpret_cast<char*>(this) + _bytes;
    }
    bool holds(const void* at)
    {
        const char* byte = static_cast<const char*>(at);
        return byte >= start() && byte < end();
    }
    /// The last user frees the block.
    void drop()
    {
        if (_users.fetch_sub(1, std::memory_order_acq_rel) == 1)
            free();
    }
    /// The creation that filled the block is done, having carved that many
    /// objects: they are the users from now on.
    void filled(std::size_t carved)
    {
        const std::uint32_t creation = kFilling - static_cast<std::uint32_t>(carved);
        if (_users.fetch_sub(creation, std::memory_order_acq_rel) == creation)
            free();
    }

private:
    // While the block is filled, its objects are counted on the filling
    // thread, with no atomic operation each, and the creation holds this
    // many uses: more than it can carve, so that an object freed meanwhile
    // never takes the count to zero.
    static constexpr std::uint32_t kFilling = 1u << 30;
    explicit InstanceBlock(std::uint32_t bytes) : _users(kFilling), _bytes(bytes) {}
    void free()
    {
#ifdef KIVO_ALLOCATOR_POISONS
        ASAN_UNPOISON_MEMORY_REGION(start(), _bytes - kHead);
#endif
        this->~InstanceBlock();
        ::operator delete(static_cast<void*>(this));
    }
    std::atomic<std::uint32_t> _users;
    std::uint32_t _bytes;
};

/// The block the objects made on this thread are carved from now.
struct CarvingState
{
    InstanceBlock* block = nullptr;
    char* next = nullptr;
    char* end = nullptr;
    std::size_t requested = 0;
    std::size_t made = 0;
    /// Objects carved from the block so far.
    std::size_t carved = 0;
    bool active = false;
};

// Every object made or freed reads these: in the static TLS block, a read
// is one instruction rather than a call.
extern __thread CarvingState tCarving __attribute__((tls_model("initial-exec")));
/// The block of the object being freed through its count on this thread.
extern __thread InstanceBlock* tReleasing __attribute__((tls_model("initial-exec")));

/// Which of its tricks the allocator plays; all of them unless a benchmark
/// measures what one buys by turning it off. Set before any instance is
/// made, and not changed while one lives.
struct AllocatorPolicy
{
    /// Instances made by their types share one block with their parts.
    bool instanceBlocks = true;
    /// The parts an instance's construction makes besides objects (its
    /// field table, its callbacks, its scene-graph node) are carved from
    /// its block too.
    bool partsBeside = true;
    /// A naming context's entries come from slots of its own.
    bool nameSlots = true;
    /// An erasure inside a child list leaves a hole there (SlotBook);
    /// without, the list moves its elements together at once.
    bool childHoles = true;
};

/// The database core's allocator. Every member is static: there is one
/// policy per process, and the state of a creation is per thread.
class Allocator
{
public:
    static AllocatorPolicy& policy();

    // ----- instance blocks

    /// Makes the objects created on this thread until it ends share one
    /// block of the given size (none when 0), and learns what they asked
    /// for. Scopes nest: an instance created inside another's construction
    /// gets a block of its own.
    class InstanceScope
    {
    public:
        explicit InstanceScope(std::size_t bytes);
        ~InstanceScope();
        InstanceScope(const InstanceScope&) = delete;
        InstanceScope& operator=(const InstanceScope&) = delete;

        /// Bytes the objects made so far asked for, rounded as carved.
        std::size_t requested() const { return tCarving.requested; }
        /// How many objects were made so far.
        std::size_t made() const { return tCarving.made; }

    private:
        CarvingState _outer;
    };

    /// Memory of size bytes carved from the block being filled on this
    /// thread, with block set to it; NULL (block untouched) when there is
    /// none or it has no room left. Inlined into Object::operator new, so
    /// that an object costs no call for it.
    [[gnu::always_inline]] static void* carve(std::size_t size, InstanceBlock*& block)
    {
        CarvingState& state = tCarving;
        if (!state.active)
            return nullptr;
        const std::size_t rounded = InstanceBlock::rounded(size);
        state.requested += rounded;
        ++state.made;
        if (!state.block || rounded > static_cast<std::size_t>(state.end - state.next))
            return nullptr;
        char* at = state.next;
        state.next += rounded;
        ++state.carved;
#ifdef KIVO_ALLOCATOR_POISONS
        ASAN_UNPOISON_MEMORY_REGION(at, size);
#endif
        block = state.block;
        return at;
    }
    /// Hands back carved memory of size bytes; the last user frees the block.
    static void release(InstanceBlock* block, void* memory, std::size_t size)
    {
#ifdef KIVO_ALLOCATOR_POISONS
        ASAN_POISON_MEMORY_REGION(memory, size);
#else
        (void)memory;
        (void)size;
#endif
        block->drop();
    }

    /// An object's memory: carved while a creation on this thread has room,
    /// the general heap otherwise.
    static void* allocateObject(std::size_t size)
    {
        InstanceBlock* block = nullptr;
        if (void* carved = carve(size, block))
            return carved;
        return ::operator new(size);
    }
    /// Hands back allocateObject's memory. Carved memory is told by the
    /// block being filled, or by the one ReleaseScope names.
    static void freeObject(void* object, std::size_t size)
    {
        if (InstanceBlock* block = carvedFrom(object))
            release(block, object, size);
        else
            ::operator delete(object);
    }
    /// The distance of object from the block being filled, which it was
    /// carved from; 0 when it was not.
    static std::uint32_t blockOffsetOf(const void* object)
    {
        InstanceBlock* filling = tCarving.block;
        if (!filling || !filling->holds(object))
            return 0;
        return static_cast<std::uint32_t>(static_cast<const char*>(object) - reinterpret_cast<const char*>(filling));
    }
    /// While an object carved at offset from its block is freed: its
    /// operator delete cannot read the object any more, so it is told here.
    class ReleaseScope
    {
    public:
        ReleaseScope(const void* object, std::uint32_t offset) : _outer(tReleasing)
        {
            tReleasing = reinterpret_cast<InstanceBlock*>(const_cast<char*>(static_cast<const char*>(object)) - offset);
        }
        ~ReleaseScope() { tReleasing = _outer; }
        ReleaseScope(const ReleaseScope&) = delete;
        ReleaseScope& operator=(const ReleaseScope&) = delete;

    private:
        InstanceBlock* _outer;
    };

    // ----- parts beside their instance

    /// Memory for an object that the caller frees through freeBeside, from
    /// any thread and at any time: carved from the block of the instance
    /// being made on this thread while it has room, the heap otherwise.
    static void* allocateBeside(std::size_t size);
    static void freeBeside(void* memory, std::size_t size) noexcept;

    // ----- slots of one size

    /// Memory for the entries of one naming context: slots of one size,
    /// carved from blocks that grow with the context. A scene enters
    /// thousands of names in a row, each an entry of its own: a slot costs
    /// a few instructions where the general heap costs a hundred or more,
    /// and the entries of one load lie together. A slot handed back serves
    /// the next entry; the blocks go with the pool. Not thread-safe: the
    /// context's own changes are not either.
    class SlotPool
    {
    public:
        SlotPool() = default;
        ~SlotPool();
        SlotPool(const SlotPool&) = delete;
        SlotPool& operator=(const SlotPool&) = delete;

        /// A slot of size bytes; NULL for a size other than the first
        /// asked for, which the caller takes from the heap.
        void* allocate(std::size_t size)
        {
            if (!_slotSize)
                _slotSize = size;
            if (size != _slotSize)
                return nullptr;
            if (Free* slot = _free)
            {
                _free = slot->next;
                return slot;
            }
            if (_end - _next < static_cast<std::ptrdiff_t>(size))
                grow(size);
            void* slot = _next;
            _next += size;
            return slot;
        }
        /// Whether memory of size bytes came from allocate.
        bool owns(std::size_t size) const { return size == _slotSize; }
        void deallocate(void* slot) { _free = new (slot) Free{_free}; }

    private:
        struct Free
        {
            Free* next;
        };
        void grow(std::size_t size);

        Free* _free = nullptr;
        char* _next = nullptr;
        char* _end = nullptr;
        /// The blocks, each linked to the one before from its first bytes.
        void* _blocks = nullptr;
        std::size_t _blockSlots = 0;
        std::size_t _slotSize = 0;
    };

private:
    /// The block q was carved from, when it is the one being filled or the
    /// one an object is being freed from.
    static InstanceBlock* carvedFrom(const void* q)
    {
        if (tReleasing && tReleasing->holds(q))
            return tReleasing;
        InstanceBlock* filling = tCarving.block;
        if (filling && filling->holds(q))
            return filling;
        return nullptr;
    }
};

} // namespace detail
} // namespace database
} // namespace kivo

#endif
