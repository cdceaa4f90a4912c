// Name and route binding of the loader: the names a scene gives enter its
// naming context in batches, and the routes' node names are looked up
// together once the scene is read.
#ifndef KIVO_SRC_DATABASE_LOADER_NAMEBINDING_H
#define KIVO_SRC_DATABASE_LOADER_NAMEBINDING_H

#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/Node>

#include <boost/intrusive_ptr.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace kivo
{
namespace database
{
namespace detail
{

/// A name given by DEF that waits to enter the context.
struct PendingName
{
    std::string name;
    boost::intrusive_ptr<Node> node;
};

/// Enters the pending names as operator[] would one by one, and empties
/// the list: a later name replaces an entry of the same name, whether in
/// the context already or given earlier in the list.
void enterNames(NamingContext& context, std::vector<PendingName>& names);

/// A node name to look up, and where the node found goes (left as it is
/// when the context has no such name).
struct NodeLookup
{
    std::string_view name;
    boost::intrusive_ptr<Node>* found;
};

/// Looks every name up in the context, all together and in name order.
void findNodes(NamingContext& context, const std::vector<NodeLookup>& lookups);

} // namespace detail
} // namespace database
} // namespace kivo

#endif
