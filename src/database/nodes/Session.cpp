#include <kivo/database/nodes/Session>
#include <kivo/database/core/Type>

namespace kivo
{
namespace database
{

Type* Session::_classType = nullptr;

Session::Session() : Node("")
{
    type = _classType;
}

Session::~Session() = default;

void Session::init()
{
    if (_classType)
        return;
    Node::init();
    _classType = new Type(Node::getClassType(), "Session");
    _classType->setCreateInstanceFunction(&Session::createInstance);
    Node::getClassType()->addChild(_classType);
}

Object* Session::createInstance()
{
    if (!_classType)
        init();
    return new Session;
}

} // namespace database
} // namespace kivo
