/*
 * Joins a group, a thread and a callback thread in one abstract node type.
 */
#include <kivo/database/nodes/Manager>
#include <kivo/database/core/Type>

namespace kivo
{
namespace database
{

KIVO_REGISTER_ABSTRACT_TYPE(Manager, Group)

Manager::Manager() : Group(nullptr), Thread(), CallbackThread() {}

Manager::~Manager() = default;

} // namespace database
} // namespace kivo
