/*
 * Keeps the ordered child list behind group nodes and decides what may enter it. Additions pass a
 * type check, enter the list and are then reported to listeners; removals find one entry, drop it
 * and report it. Reads take the list's monitor, either by a guard or through an iterator that
 * holds it. Changes that could make a remembered lookup stale also move on the structure
 * generation, which the memo in _findRec compares. The links from child to parent are not kept
 * here: Group adds and erases them around these calls.
 */
#include <kivo/database/nodes/NodeContainer>
#include <kivo/database/nodes/Group>
#include <kivo/database/nodes/Node>
#include <kivo/database/core/Type>
#include <kivo/basic/Log>

#include "StructureGeneration.h"
#include "../loader/LogText.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <set>
#include <typeinfo>
#include <vector>

namespace kivo
{
namespace database
{

InterfaceType* NodeContainer::_interfaceType = nullptr;

NodeContainer::NodeContainer() : _walkMark(0) {}

// The walk mark is not copied, because it records searches that reached the other container. Zero
// matches no walk, as walk numbers start at 1.
NodeContainer::NodeContainer(const NodeContainer& other)
    : CallbackSource(other), Interface(other), authorizedTypes(other.authorizedTypes), _children(other._children),
      _walkMark(0)
{
}

NodeContainer& NodeContainer::operator=(const NodeContainer& other)
{
    if (this != &other)
    {
        CallbackSource::operator=(other);
        authorizedTypes = other.authorizedTypes;
        _children = other._children;
        // The memo is keyed by container address and holds plain node pointers, so answers found
        // through the replaced list must stop being served.
        detail::structureChanged();
    }
    return *this;
}

NodeContainer::~NodeContainer()
{
    // Lookups remembered below this container name nodes it held.
    detail::structureChanged();
}

void NodeContainer::interfaceInit()
{
    if (!_interfaceType)
        _interfaceType = new InterfaceType("NodeContainer");
}

NodeContainer* NodeContainer::asNodeContainer(Node* node)
{
    if (!node)
        return nullptr;
    // A plain group, the container of most scenes, answers by its class:
    // its own queryInterface gives the same part, after a virtual call and
    // a cast through the type descriptions.
    // Group's type description lives in this library alone (its class has
    // a key function here), so the addresses tell, without comparing names.
    if (&typeid(*node) == &typeid(Group))
        return static_cast<Group*>(node);
    // Before the interface type exists no object can answer it; the class
    // still tells.
    if (!_interfaceType)
        return dynamic_cast<NodeContainer*>(node);
    // The answer comes back as an Interface, so a cast is still needed to reach the NodeContainer
    // part; a node that does not answer gives null.
    Interface* part = node->queryInterface(_interfaceType);
    return part ? dynamic_cast<NodeContainer*>(part) : nullptr;
}

boost::intrusive_ptr<Node> NodeContainer::getChild(int index) const
{
    std::lock_guard<NodeList::monitor_type> guard(*_children.monitor());
    // Tested under the same guard as the read, so the list cannot shrink between the two. A bad
    // index gives null.
    if (index < 0 || static_cast<std::size_t>(index) >= _children.size())
        return nullptr;
    return _children[static_cast<std::size_t>(index)];
}

unsigned int NodeContainer::getNumChildren() const
{
    std::lock_guard<NodeList::monitor_type> guard(*_children.monitor());
    return static_cast<unsigned int>(_children.size());
}

bool NodeContainer::hasChild() const
{
    std::lock_guard<NodeList::monitor_type> guard(*_children.monitor());
    return !_children.empty();
}

// Looks at direct children only and returns the first match in list order, so a later child of the
// same name stays hidden.
boost::intrusive_ptr<Node> NodeContainer::getChild(std::string name) const
{
    std::lock_guard<NodeList::monitor_type> guard(*_children.monitor());
    for (const NodeRef& child : _children)
        if (child->_name == name)
            return child;
    return nullptr;
}

bool NodeContainer::hasChildOfType(const Type* type) const
{
    std::lock_guard<NodeList::monitor_type> guard(*_children.monitor());
    for (const NodeRef& child : _children)
        if (child->getType() && child->getType()->isSubClassOf(type))
            return true;
    return false;
}

bool NodeContainer::hasChildOfType(InterfaceType* type) const
{
    if (!type)
        return false;
    std::lock_guard<NodeList::monitor_type> guard(*_children.monitor());
    for (const NodeRef& child : _children)
        if (child->queryInterface(type))
            return true;
    return false;
}

// One matching entry is enough, and subclasses of it pass too. An empty set refuses every type.
bool NodeContainer::authorizedType(Type* type) const
{
    if (!type)
        return false;
    for (Type* authorized : authorizedTypes)
        if (type->isSubClassOf(authorized))
            return true;
    return false;
}

bool NodeContainer::addChild(boost::intrusive_ptr<Node> child)
{
    return appendChild(child);
}

// True means the placement must be refused: child is the owner itself or stands above it, and
// adding it would close a cycle. Group asks this before it appends.
bool NodeContainer::holdsOwner(const Node* child, const Node* owner, const char* caller)
{
    if (!child || !owner || !child->isOrHolds(owner))
        return false;
    kivoLog::log(ERROR) << caller << " : the node \"" << detail::rawSceneText(child->getName())
                        << "\" contains this group and cannot be placed below it" << endl;
    return true;
}

bool NodeContainer::holdsChild(const boost::intrusive_ptr<Node>& child)
{
    return _children.count(child) != 0;
}

bool NodeContainer::mayTake(const Node* child) const
{
    if (!child)
    {
        kivoLog::log(ERROR) << "kivo::database::NodeContainer::addChild : node is NULL" << endl;
        return false;
    }
    if (!authorizedType(child->getType()))
    {
        kivoLog::log(ERROR) << "kivo::database::NodeContainer::addChild : The type " << child->getType()
                            << " is not allowed for this NodeContainer" << endl;
        return false;
    }
    return true;
}

bool NodeContainer::appendChild(const boost::intrusive_ptr<Node>& child)
{
    if (!mayTake(child.get()))
        return false;
    // The order matters: the child is stored and the generation moved on before listeners run, so
    // a listener that searches by name gets neither a list without the child nor a remembered "not
    // found".
    _children.push_back(child);
    detail::structureChanged();
    notifyListeners(NodeContainerCallbackEvent::CHILD_ADDED, child.get());
    return true;
}

// Unlike appendChild, this leaves the structure generation alone, so it suits only a container
// through which no lookup can have been remembered.
bool NodeContainer::appendChildUnshared(boost::intrusive_ptr<Node>&& child)
{
    // Taken before the move, which leaves the argument empty; the listeners still need the
    // pointer.
    Node* added = child.get();
    if (!mayTake(added))
        return false;
    // The list now holds the child, and nobody else can take it out.
    _children.push_back_unshared(std::move(child));
    notifyListeners(NodeContainerCallbackEvent::CHILD_ADDED, added);
    return true;
}

bool NodeContainer::removeChild(boost::intrusive_ptr<Node> child)
{
    if (!child)
    {
        kivoLog::log(ERROR) << "kivo::database::NodeContainer::removeChild : Child is NULL, pay attention !" << endl;
        return false;
    }
    // The monitor is held from the search until the listeners have been
    // told; the argument keeps the child alive meanwhile.
    NodeListIterator entry = buildChildrenIterator();
    entry = _children.find(child);
    if (entry == _children.end())
        return false;
    // Only the found entry goes. For a child placed twice the other entry remains, which is why
    // Group::removeChild checks holdsChild before it drops the parent link.
    _children.erase(entry);
    detail::structureChanged();
    notifyListeners(NodeContainerCallbackEvent::CHILD_REMOVED, child.get());
    return true;
}

// Returns early when nobody listens, which spares building events. Otherwise the lambda makes a
// separate event for each callback it is handed.
void NodeContainer::notifyListeners(int kind, Node* child)
{
    if (!hasCallbacks())
        return;
    raise([this, kind, child](Callback* callback)
          { return boost::intrusive_ptr<CallbackEvent>(new NodeContainerCallbackEvent(callback, this, kind, child)); });
}

namespace
{

// Containers being printed on this thread, outermost first: a node that
// lies below itself is printed once on each line of descent, not for ever.
thread_local std::vector<const NodeContainer*> tDisplayed;

} // namespace

void NodeContainer::displayTree(Node* node, unsigned int depth)
{
    if (!node)
        return;
    {
        kivoLogStream& log = kivoLog::log(ALWAYS);
        for (unsigned int level = 0; level < depth; ++level)
            log << "  ";
        Type* type = node->getType();
        log << "\"" << node->_name << "\"(" << (type ? type->getName() : "") << ")" << endl;
    }
    NodeContainer* container = asNodeContainer(node);
    if (!container)
        return;
    // The node's own line is already printed and only its children are skipped. If A holds B and B
    // holds A, the output is A, B, A, and there it ends.
    if (std::find(tDisplayed.begin(), tDisplayed.end(), container) != tDisplayed.end())
        return;
    tDisplayed.push_back(container);
    try
    {
        // Building the iterator takes the monitor, which keeps the list steady through the
        // recursion; the loop then sets its position.
        NodeListConstIterator walk = container->buildChildrenConstIterator();
        for (walk = container->_children.begin(); walk != container->_children.end(); ++walk)
            displayTree(walk->get(), depth + 1);
    }
    catch (...)
    {
        // Without this, an exception would leave the container on the thread's list, and later
        // displays on this thread would omit its children.
        tDisplayed.pop_back();
        throw;
    }
    tDisplayed.pop_back();
}

void NodeContainer::displayChilds() const
{
    NodeListConstIterator walk = buildChildrenConstIterator();
    for (walk = _children.begin(); walk != _children.end(); ++walk)
        std::cout << (*walk)->_name << std::endl;
}

} // namespace database
} // namespace kivo
