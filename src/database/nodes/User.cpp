/*
 * Registers User as a kind of Node, with no added behaviour.
 */
#include <kivo/database/nodes/User>
#include <kivo/database/core/Type>

namespace kivo
{
namespace database
{

KIVO_REGISTER_TYPE(User, Node)

User::User() : Node() {}

User::~User() = default;

} // namespace database
} // namespace kivo
