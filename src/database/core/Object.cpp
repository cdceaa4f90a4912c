#include <kivo/database/core/Object>
#include <kivo/database/core/Type>
#include <kivo/basic/Log>

#include <cstdint>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KIVO_OBJECT_BLOCKS_POISONED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_OBJECT_BLOCKS_POISONED 1
#endif
#endif
#ifdef KIVO_OBJECT_BLOCKS_POISONED
#include <sanitizer/asan_interface.h>
#endif

namespace kivo
{
namespace database
{

Type* Object::_classType = nullptr;

namespace detail
{

/// The head of a shared block; the objects follow it.
class InstanceBlock
{
public:
    static constexpr std::size_t kAlign = alignof(std::max_align_t);
    static constexpr std::size_t kHead = (sizeof(std::uint64_t) + kAlign - 1) & ~(kAlign - 1);

    /// One allocation of its own, made where the allocator makes the
    /// instance's other memory (its scene-graph parts, its names) at the
    /// same time: a scene's nodes then lie in the order they were made,
    /// each beside all it holds, and a traversal of them reads one steady
    /// stream of memory. Blocks carved from larger stretches of their own
    /// (slabs) split that stream, and the frame of ten thousand animations
    /// made through their types took half as long again.
    static InstanceBlock* make(std::size_t payload)
    {
        void* memory = ::operator new(kHead + payload);
        InstanceBlock* block = new (memory) InstanceBlock(static_cast<std::uint32_t>(kHead + payload));
#ifdef KIVO_OBJECT_BLOCKS_POISONED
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
#ifdef KIVO_OBJECT_BLOCKS_POISONED
        ASAN_UNPOISON_MEMORY_REGION(start(), _bytes - kHead);
#endif
        this->~InstanceBlock();
        ::operator delete(static_cast<void*>(this));
    }
    std::atomic<std::uint32_t> _users;
    std::uint32_t _bytes;
};

} // namespace detail

namespace
{

/// The block the objects made on this thread are carved from now.
struct CarvingState
{
    detail::InstanceBlock* block = nullptr;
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
__thread CarvingState tCarving __attribute__((tls_model("initial-exec")));
/// The block of the object being freed through its count on this thread.
__thread detail::InstanceBlock* tReleasing __attribute__((tls_model("initial-exec"))) = nullptr;

/// The block q was carved from, when it is the one being filled or the one
/// an object is being freed from.
detail::InstanceBlock* carvedFrom(const void* q)
{
    if (tReleasing && tReleasing->holds(q))
        return tReleasing;
    detail::InstanceBlock* filling = tCarving.block;
    if (filling && filling->holds(q))
        return filling;
    return nullptr;
}

std::uint32_t blockOffsetOf(const void* object)
{
    detail::InstanceBlock* filling = tCarving.block;
    if (!filling || !filling->holds(object))
        return 0;
    return static_cast<std::uint32_t>(static_cast<const char*>(object) - reinterpret_cast<const char*>(filling));
}

} // namespace

namespace detail
{

InstanceBlockScope::InstanceBlockScope(std::size_t bytes)
{
    CarvingState& state = tCarving;
    _outer = State{state.block, state.next, state.end, state.requested, state.made, state.carved, state.active};
    state = CarvingState();
    state.active = true;
    if (bytes)
    {
        bytes = (bytes + InstanceBlock::kAlign - 1) & ~(InstanceBlock::kAlign - 1);
        state.block = InstanceBlock::make(bytes);
        state.next = state.block->start();
        state.end = state.block->end();
    }
}

InstanceBlockScope::~InstanceBlockScope()
{
    CarvingState& state = tCarving;
    InstanceBlock* block = state.block;
    const std::size_t carved = state.carved;
    state.block = _outer.block;
    state.next = _outer.next;
    state.end = _outer.end;
    state.requested = _outer.requested;
    state.made = _outer.made;
    state.carved = _outer.carved;
    state.active = _outer.active;
    // The creation's own use: a block nothing was carved from goes now.
    if (block)
        block->filled(carved);
}

std::size_t InstanceBlockScope::requested() const
{
    return tCarving.requested;
}

std::size_t InstanceBlockScope::made() const
{
    return tCarving.made;
}

} // namespace detail

namespace detail
{

namespace
{

// Every object made inside a creation comes here: inlined into
// Object::operator new, so that an object costs no call for it.
inline __attribute__((always_inline)) void* carveFromState(std::size_t size, InstanceBlock*& block)
{
    CarvingState& state = tCarving;
    if (!state.active)
        return nullptr;
    const std::size_t rounded = (size + InstanceBlock::kAlign - 1) & ~(InstanceBlock::kAlign - 1);
    state.requested += rounded;
    ++state.made;
    if (!state.block || rounded > static_cast<std::size_t>(state.end - state.next))
        return nullptr;
    char* at = state.next;
    state.next += rounded;
    ++state.carved;
#ifdef KIVO_OBJECT_BLOCKS_POISONED
    ASAN_UNPOISON_MEMORY_REGION(at, size);
#endif
    block = state.block;
    return at;
}

} // namespace

void* carveShared(std::size_t size, InstanceBlock*& block)
{
    return carveFromState(size, block);
}

void releaseShared(InstanceBlock* block, void* memory, std::size_t size)
{
#ifdef KIVO_OBJECT_BLOCKS_POISONED
    ASAN_POISON_MEMORY_REGION(memory, size);
#else
    (void)memory;
    (void)size;
#endif
    block->drop();
}

} // namespace detail

void* Object::operator new(std::size_t size)
{
    detail::InstanceBlock* block = nullptr;
    if (void* carved = detail::carveFromState(size, block))
        return carved;
    return ::operator new(size);
}

void Object::operator delete(void* object, std::size_t size) noexcept
{
    if (detail::InstanceBlock* block = carvedFrom(object))
    {
        detail::releaseShared(block, object, size);
        return;
    }
    ::operator delete(object);
}

void Object::destroy(Object* object)
{
    if (!object->_blockOffset)
    {
        delete object;
        return;
    }
    // The object's own operator delete must tell its carved memory from a
    // heap block; it cannot read the object any more, so it is told here.
    detail::InstanceBlock* outer = tReleasing;
    tReleasing = reinterpret_cast<detail::InstanceBlock*>(reinterpret_cast<char*>(object) - object->_blockOffset);
    delete object;
    tReleasing = outer;
}

Interface* InterfaceObject::queryInterface(InterfaceType*)
{
    return nullptr;
}

Object::Object() : type(_classType), _useCount(0), _blockOffset(blockOffsetOf(this)) {}

Object::Object(CountedByMaker) : type(_classType), _useCount(1), _blockOffset(blockOffsetOf(this)) {}

Object::Object(const Object& other)
    : InterfaceObject(other), type(other.type), _useCount(0), _blockOffset(blockOffsetOf(this))
{
}

Object& Object::operator=(const Object& other)
{
    type = other.type;
    return *this;
}

Object::~Object() = default;

namespace
{

/// Objects whose count fell to zero while this thread was already freeing
/// one. A destructor releases what the object held (its fields, a route's
/// source, a container), and each of those may free the next: freed at
/// once, a chain of routes or engines as long as a scene likes would nest
/// one destructor per link and exhaust the stack. The outermost release
/// frees them one after another instead.
__thread bool tDraining __attribute__((tls_model("initial-exec"))) = false;
/// This thread's list, once it needed one.
__thread std::vector<Object*>* tPending __attribute__((tls_model("initial-exec"))) = nullptr;

std::vector<Object*>& pendingReleases()
{
    if (!tPending)
    {
        // Freed with the thread.
        thread_local std::vector<Object*> pending;
        tPending = &pending;
    }
    return *tPending;
}

} // namespace

void intrusive_ptr_release(Object* p)
{
    // Plain while the process has one thread (see intrusive_ptr_add_ref).
    std::int32_t before;
    if (__gnu_cxx::__is_single_threaded())
    {
        before = p->_useCount.load(std::memory_order_relaxed);
        p->_useCount.store(before - 1, std::memory_order_relaxed);
    }
    else
        before = p->_useCount.fetch_sub(1, std::memory_order_acq_rel);
    if (before != 1)
        return;
    if (tDraining)
    {
        try
        {
            pendingReleases().push_back(p);
            return;
        }
        catch (const std::bad_alloc&)
        {
            // No room to defer: freed at once, nested as before.
            Object::destroy(p);
            return;
        }
    }
    tDraining = true;
    Object::destroy(p);
    if (std::vector<Object*>* pending = tPending)
        while (!pending->empty())
        {
            Object* next = pending->back();
            pending->pop_back();
            Object::destroy(next);
        }
    tDraining = false;
}

namespace detail
{

void releaseAtOnce(Object* object)
{
    if (!tDraining)
    {
        // Not inside a release: freed as any other, with what it lets go.
        intrusive_ptr_release(object);
        return;
    }
    if (object->_useCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        Object::destroy(object);
}

} // namespace detail

void Object::init()
{
    if (!_classType)
        _classType = new Type(nullptr, "Object");
}

bool Object::isInstanceOf(const Type* t) const
{
    if (!type)
        KIVO_LOG_AT(FATAL, "src/database/Object")
            << "kivo::database::Object::isInstanceOf : instance type is NULL" << endl;
    return type->isSubClassOf(t);
}

} // namespace database
} // namespace kivo
