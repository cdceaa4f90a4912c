#include "Allocator.h"

#include <kivo/database/core/Object>
#include <kivo/database/core/Type>
#include <kivo/basic/Log>

#include <cstdint>
#include <new>
#include <vector>

namespace kivo
{
namespace database
{

Type* Object::_classType = nullptr;

void* Object::operator new(std::size_t size)
{
    return detail::Allocator::allocateObject(size);
}

void Object::operator delete(void* object, std::size_t size) noexcept
{
    detail::Allocator::freeObject(object, size);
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
    detail::Allocator::ReleaseScope releasing(object, object->_blockOffset);
    delete object;
}

Interface* InterfaceObject::queryInterface(InterfaceType*)
{
    return nullptr;
}

Object::Object() : type(_classType), _useCount(0), _blockOffset(detail::Allocator::blockOffsetOf(this)) {}

Object::Object(CountedByMaker) : type(_classType), _useCount(1), _blockOffset(detail::Allocator::blockOffsetOf(this)) {}

Object::Object(const Object& other)
    : InterfaceObject(other), type(other.type), _useCount(0), _blockOffset(detail::Allocator::blockOffsetOf(this))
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
