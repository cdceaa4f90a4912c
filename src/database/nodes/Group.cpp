#include <kivo/database/nodes/Group>
#include <kivo/database/core/Type>
#include <kivo/basic/Log>

namespace kivo
{
namespace database
{

KIVO_REGISTER_TYPE_AS(Group, Node, "group", new Group)

Group::Group(Type* authorized) : Node(), NodeContainer()
{
    authorizedTypes.insert(authorized ? authorized : Node::getClassType());
}

Group::~Group()
{
    // Children that outlive this group must not keep pointing at it.
    NodeListConstIterator walk = buildChildrenConstIterator();
    for (walk = getChildren().begin(); walk != getChildren().end(); ++walk)
        (*walk)->_parents.erase(this);
}

namespace
{

constexpr const char* kAddChild = "kivo::database::Group::addChild";

} // namespace

bool Group::addChild(boost::intrusive_ptr<Node> child)
{
    if (holdsOwner(child.get(), this, kAddChild))
        return false;
    if (!appendChild(child))
        return false;
    // This group is the container addParent asks for.
    child->_parents.insert(this);
    return true;
}

bool Group::addChildUnshared(boost::intrusive_ptr<Node> child)
{
    if (holdsOwner(child.get(), this, kAddChild))
        return false;
    Node* added = child.get();
    if (!appendChildUnshared(std::move(child)))
        return false;
    added->_parents.insert(this);
    return true;
}

bool Group::removeChild(boost::intrusive_ptr<Node> child)
{
    if (!NodeContainer::removeChild(child))
        return false;
    // One entry of a child placed twice went: it is still below this group.
    return holdsChild(child) || child->removeParent(this);
}

Interface* Group::queryInterface(InterfaceType* type)
{
    if (type && type == NodeContainer::getInterfaceType())
        return static_cast<NodeContainer*>(this);
    return nullptr;
}

} // namespace database
} // namespace kivo
