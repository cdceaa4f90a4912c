#include <kivo/database/nodes/Manager>
#include <kivo/database/core/Type>

namespace kivo
{
namespace database
{

Type* Manager::_classType = nullptr;

Manager::Manager() : Group(nullptr), Thread(), CallbackThread()
{
    type = _classType;
}

Manager::~Manager() = default;

void Manager::init()
{
    if (_classType)
        return;
    Group::init();
    _classType = new Type(Group::getClassType(), "Manager");
    Group::getClassType()->addChild(_classType);
}

} // namespace database
} // namespace kivo
