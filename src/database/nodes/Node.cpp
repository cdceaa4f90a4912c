#include <kivo/database/nodes/Node>
#include <kivo/database/nodes/NodeContainer>
#include <kivo/database/core/Type>
#include <kivo/database/fields/MField>
#include <kivo/basic/Log>

#include "../core/SeenSet.h"
#include "StructureGeneration.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

namespace kivo
{
namespace database
{

KIVO_REGISTER_TYPE(Node, Object)

Node::Node() : _multiInstantiable(true) {}

Node::Node(const std::string& name) : _name(name), _multiInstantiable(true) {}

Node::Node(Node* parent, const std::string& name) : _name(name), _multiInstantiable(true)
{
    if (parent)
        addParent(parent);
}

Node::~Node() = default;

void Node::setName(const std::string& name)
{
    _name = name;
    // A node its maker is still setting up, that nobody counts, lies in no
    // scene: no lookup can have been remembered through it.
    if (detail::tUnsharedContainer != this || useCount() != 0)
        detail::structureChanged();
}

void Node::write() {}

bool Node::addParent(Node* parent)
{
    if (!NodeContainer::asNodeContainer(parent))
    {
        kivoLog::log(ERROR) << "kivo::database::Node::addParent : The given node is not a NodeContainer" << endl;
        return false;
    }
    _parents.insert(parent);
    return true;
}

bool Node::removeParent(Node* parent)
{
    if (!NodeContainer::asNodeContainer(parent))
    {
        kivoLog::log(ERROR) << "kivo::database::Node::removeParent : The given node is not a NodeContainer" << endl;
        return false;
    }
    if (!_parents.erase(parent))
    {
        kivoLog::log(ERROR) << "kivo::database::Node::removeParent : The given node " << parent->getName()
                            << "is not a parent of " << _name << endl;
        return false;
    }
    return true;
}

bool Node::isOrHolds(const Node* node) const
{
    if (node == this)
        return true;
    // A node without children holds nothing, which spares the walk for
    // every node a scene adds fresh.
    NodeContainer* container = NodeContainer::asNodeContainer(const_cast<Node*>(this));
    return node && container && container->hasChild() && standsAbove(node);
}

// The walk goes up from node, through every parent of every ancestor, so
// its cost is the number of node's ancestors, not the size of the scene. A
// scene is mostly a shallow tree: the walk meets a few nodes, kept in place,
// and a set only once it has met many, so that a node shared by many
// parents is still climbed once.
__attribute__((noinline)) bool Node::standsAbove(const Node* node) const
{
    constexpr std::size_t kFew = 16;
    boost::container::small_vector<const Node*, kFew> pending{node};
    SeenSet<const Node*> seen;
    while (!pending.empty())
    {
        const Node* walk = pending.back();
        pending.pop_back();
        if (walk == this)
            return true;
        if (!seen.insert(walk))
            continue;
        walk->_parents.forEach([&pending](Node* parent) { pending.push_back(parent); });
    }
    return false;
}

bool Node::ParentSet::insert(Node* parent)
{
    if (!_first)
    {
        _first = parent;
        return true;
    }
    if (parent == _first)
        return false;
    auto at = std::lower_bound(_more.begin(), _more.end(), parent, std::less<Node*>());
    if (at != _more.end() && *at == parent)
        return false;
    _more.insert(at, parent);
    return true;
}

bool Node::ParentSet::erase(Node* parent)
{
    if (!parent)
        return false;
    if (parent == _first)
    {
        if (_more.empty())
            _first = nullptr;
        else
        {
            _first = _more.front();
            _more.erase(_more.begin());
        }
        return true;
    }
    auto at = std::lower_bound(_more.begin(), _more.end(), parent, std::less<Node*>());
    if (at == _more.end() || *at != parent)
        return false;
    _more.erase(at);
    return true;
}

std::set<Node*> Node::ParentSet::copy() const
{
    std::set<Node*> parents(_more.begin(), _more.end());
    if (_first)
        parents.insert(_first);
    return parents;
}

Node* Node::_find(const std::string& name)
{
    KIVOScopedLock guard(this);
    // The maps may change under a listener of a field being searched; the
    // fields are held for the walk.
    std::vector<boost::intrusive_ptr<MFNode>> lists;
    for (const FieldMap* map : {&inputs(), &outputs()})
        for (const auto& entry : *map)
            if (MFNode* list = dynamic_cast<MFNode*>(entry.second.get()))
                lists.emplace_back(list);
    for (const auto& list : lists)
        if (Node* found = list->find(name))
            return found;
    return nullptr;
}

} // namespace database
} // namespace kivo
