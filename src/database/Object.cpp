/*
 * Gives database objects their runtime type and use count, and holds the one process-wide
 * recursive lock behind Database. init() makes the root Type once; objects constructed afterwards
 * pick it up, and isInstanceOf asks that type to walk its bases.
 */
#include <kivo/database/Lockable>
#include <kivo/database/Object>
#include <kivo/database/Type>
#include <kivo/basic/Log>

namespace kivo {
namespace database {

Type* Object::_classType = nullptr;

Interface* InterfaceObject::queryInterface(InterfaceType*)
{
    return nullptr;
}

// Copies the type as it stands now, so an object made before init() gets null here.
Object::Object() : type(_classType), _useCount(0) {}

// A copy is a new object that nobody refers to yet, so its count starts at zero.
Object::Object(const Object& other) : InterfaceObject(other), type(other.type), _useCount(0) {}

Object& Object::operator=(const Object& other)
{
    // The use count stays: the references to this object outlast the assignment.
    type = other.type;
    return *this;
}

Object::~Object() = default;

void intrusive_ptr_release(Object* p)
{
    if (p->_useCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete p;
}

void Object::init()
{
    if (!_classType)
        _classType = new Type(nullptr, "Object");
}

bool Object::isInstanceOf(const Type* t) const
{
    if (!type)
        KIVO_LOG_AT(FATAL, "src/database/Object") << "kivo::database::Object::isInstanceOf : instance type is NULL"
                                                  << endl;
    return type->isSubClassOf(t);
}

Lockable::~Lockable()
{
    // Wait for any thread still inside the monitor before it goes.
    _monitor.lock();
    _monitor.unlock();
}

namespace {

std::recursive_timed_mutex& databaseMonitor()
{
    // Never destroyed: the frame loop may still take it while the process ends.
    static std::recursive_timed_mutex* monitor = new std::recursive_timed_mutex;
    return *monitor;
}

} // namespace

void Database::lock()
{
    databaseMonitor().lock();
}

void Database::unlock()
{
    databaseMonitor().unlock();
}

bool Database::tryLockFor(std::chrono::milliseconds timeout)
{
    return databaseMonitor().try_lock_for(timeout);
}

} // namespace database
} // namespace kivo
