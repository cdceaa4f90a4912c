/*
 * Registers Session as a kind of Node; constructor and destructor add nothing.
 */
#include <kivo/database/nodes/Session>
#include <kivo/database/core/Type>

namespace kivo
{
namespace database
{

KIVO_REGISTER_TYPE(Session, Node)

Session::Session() : Node() {}

Session::~Session() = default;

} // namespace database
} // namespace kivo
