#include <kivo/database/core/Object>
#include <kivo/database/core/Type>
#include <kivo/basic/Log>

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

} // namespace database
} // namespace kivo
