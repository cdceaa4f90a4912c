#include <kivo/database/nodes/Group>
#include <kivo/database/core/Type>
#include <kivo/basic/Log>

#include <set>
#include <vector>

namespace kivo
{
namespace database
{

KIVO_REGISTER_TYPE_AS(Group, Node, "group", new Group)

Group::Group(Type* authorized) : Node(), NodeContainer()
{
    authorizedTypes.insert(authorized ? authorized : Node::getClassType());
    type = _classType;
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

// Whether node is group itself or stands above it: the groups reachable
// upwards through the parent links. A node without children stands above
// nothing, which spares the walk for every node a scene adds fresh.
bool isSelfOrAncestor(Node* node, Group* group)
{
    if (node == group)
        return true;
    NodeContainer* container = NodeContainer::asNodeContainer(node);
    if (!container || !container->hasChild())
        return false;
    std::vector<Node*> pending{group};
    std::set<Node*> seen;
    while (!pending.empty())
    {
        Node* walk = pending.back();
        pending.pop_back();
        if (walk == node)
            return true;
        if (!seen.insert(walk).second)
            continue;
        for (Node* parent : walk->getParents())
            pending.push_back(parent);
    }
    return false;
}

} // namespace

bool Group::addChild(boost::intrusive_ptr<Node> child)
{
    // A group below itself would make every walk of the scene endless, and
    // the counted links of the ring would keep its nodes alive for ever.
    if (child && isSelfOrAncestor(child.get(), this))
    {
        kivoLog::log(ERROR) << "kivo::database::Group::addChild : the node \"" << child->getName()
                            << "\" contains this group and cannot be placed below it" << endl;
        return false;
    }
    if (!appendChild(child))
        return false;
    // This group is the container addParent asks for.
    child->_parents.insert(this);
    return true;
}

bool Group::removeChild(boost::intrusive_ptr<Node> child)
{
    if (!NodeContainer::removeChild(child))
        return false;
    return child->removeParent(this);
}

Interface* Group::queryInterface(InterfaceType* type)
{
    if (type && type == NodeContainer::getInterfaceType())
        return static_cast<NodeContainer*>(this);
    return nullptr;
}

} // namespace database
} // namespace kivo
