/*
 * Registers NamingContext as an Object type and starts each one with no topmost node set.
 */
#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/Node>
#include <kivo/database/core/Type>

namespace kivo
{
namespace database
{

KIVO_REGISTER_TYPE(NamingContext, Object)

NamingContext::NamingContext() : _topMostNode(nullptr) {}

NamingContext::~NamingContext() = default;

} // namespace database
} // namespace kivo
