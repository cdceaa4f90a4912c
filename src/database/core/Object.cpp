#include <kivo/database/core/Lockable>
#include <kivo/database/core/Object>
#include <kivo/database/core/Type>
#include <kivo/basic/Log>

#include <chrono>
#include <thread>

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

Object::Object(const Object& other) : InterfaceObject(other), type(other.type), _useCount(0) {}

Object& Object::operator=(const Object& other)
{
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
        KIVO_LOG_AT(FATAL, "src/database/Object")
            << "kivo::database::Object::isInstanceOf : instance type is NULL" << endl;
    return type->isSubClassOf(t);
}

Lockable::~Lockable()
{
    // Wait for any thread still inside the monitor before it goes.
    _monitor.lock();
    _monitor.unlock();
}

namespace
{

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
    // Polled rather than a timed wait: ThreadSanitizer does not see a timed
    // lock of the monitor (pthread_mutex_clocklock) and then reports the
    // matching unlock as the unlock of a free mutex.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (databaseMonitor().try_lock())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

} // namespace database
} // namespace kivo
