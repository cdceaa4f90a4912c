#include <kivo/database/core/Object>
#include <kivo/database/core/Type>
#include <kivo/basic/Log>

#include <new>
#include <vector>

namespace kivo
{
namespace database
{

Type* Object::_classType = nullptr;

Interface* InterfaceObject::queryInterface(InterfaceType*)
{
    return nullptr;
}

Object::Object() : type(_classType), _useCount(0) {}

Object::Object(CountedByMaker) : type(_classType), _useCount(1) {}

Object::Object(const Object& other) : InterfaceObject(other), type(other.type), _useCount(0) {}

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
struct DeferredRelease
{
    bool draining = false;
    std::vector<Object*> pending;
};

DeferredRelease& deferredRelease()
{
    thread_local DeferredRelease release;
    return release;
}

} // namespace

void intrusive_ptr_release(Object* p)
{
    if (p->_useCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    DeferredRelease& release = deferredRelease();
    if (release.draining)
    {
        try
        {
            release.pending.push_back(p);
            return;
        }
        catch (const std::bad_alloc&)
        {
            // No room to defer: freed at once, nested as before.
            delete p;
            return;
        }
    }
    release.draining = true;
    delete p;
    while (!release.pending.empty())
    {
        Object* next = release.pending.back();
        release.pending.pop_back();
        delete next;
    }
    release.draining = false;
}

namespace detail
{

void releaseAtOnce(Object* object)
{
    DeferredRelease& release = deferredRelease();
    if (!release.draining)
    {
        // Not inside a release: freed as any other, with what it lets go.
        intrusive_ptr_release(object);
        return;
    }
    if (object->_useCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete object;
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
