#include <kivo/database/nodes/User>
#include <kivo/database/core/Type>

namespace kivo
{
namespace database
{

Type* User::_classType = nullptr;

User::User() : Node("")
{
    type = _classType;
}

User::~User() = default;

void User::init()
{
    if (_classType)
        return;
    Node::init();
    _classType = new Type(Node::getClassType(), "User");
    _classType->setCreateInstanceFunction(&User::createInstance);
    Node::getClassType()->addChild(_classType);
}

Object* User::createInstance()
{
    if (!_classType)
        init();
    return new User;
}

} // namespace database
} // namespace kivo
