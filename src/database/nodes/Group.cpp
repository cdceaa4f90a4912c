#include <kivo/database/nodes/Group>
#include <kivo/database/core/Type>
#include <kivo/basic/Log>

#include <boost/container/small_vector.hpp>

#include <algorithm>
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

// Whether node stands above group: the groups reachable upwards through
// the parent links. A scene is mostly a shallow tree: the walk meets a few
// groups, kept in place, and a set only once it has met many.
__attribute__((noinline)) bool standsAbove(Node* node, Group* group)
{
    constexpr std::size_t kFew = 16;
    boost::container::small_vector<Node*, kFew> pending{group};
    boost::container::small_vector<Node*, kFew> few;
    std::set<Node*> many;
    auto firstMeeting = [&](Node* walk)
    {
        if (!many.empty())
            return many.insert(walk).second;
        if (std::find(few.begin(), few.end(), walk) != few.end())
            return false;
        if (few.size() < kFew)
        {
            few.push_back(walk);
            return true;
        }
        many.insert(few.begin(), few.end());
        return many.insert(walk).second;
    };
    while (!pending.empty())
    {
        Node* walk = pending.back();
        pending.pop_back();
        if (walk == node)
            return true;
        if (!firstMeeting(walk))
            continue;
        for (Node* parent : walk->getParents())
            pending.push_back(parent);
    }
    return false;
}

// Whether node is group itself or stands above it. A node without children
// stands above nothing, which spares the walk for every node a scene adds
// fresh.
inline bool isSelfOrAncestor(Node* node, Group* group)
{
    if (node == group)
        return true;
    NodeContainer* container = NodeContainer::asNodeContainer(node);
    return container && container->hasChild() && standsAbove(node, group);
}

/// Whether child holds group (or is it), with the refusal logged: a group
/// below itself would make every walk of the scene endless, and the counted
/// links of the ring would keep its nodes alive for ever.
bool containsGroup(Node* child, Group* group)
{
    if (!child || !isSelfOrAncestor(child, group))
        return false;
    kivoLog::log(ERROR) << "kivo::database::Group::addChild : the node \"" << child->getName()
                        << "\" contains this group and cannot be placed below it" << endl;
    return true;
}

} // namespace

bool Group::addChild(boost::intrusive_ptr<Node> child)
{
    if (containsGroup(child.get(), this))
        return false;
    if (!appendChild(child))
        return false;
    // This group is the container addParent asks for.
    child->_parents.insert(this);
    return true;
}

bool Group::addChildUnshared(boost::intrusive_ptr<Node> child)
{
    if (containsGroup(child.get(), this))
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
