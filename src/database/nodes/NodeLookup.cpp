#include <kivo/database/nodes/NodeContainer>
#include <kivo/database/nodes/Node>
#include <kivo/database/nodes/Path>
#include <kivo/database/core/Type>
#include <kivo/basic/Log>

#include "StructureGeneration.h"
#include "../loader/LogText.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kivo
{
namespace database
{

namespace
{

// Every walk below a container has a number of its own; a container marked
// with the current walk's number has been searched already. A scene may put
// a node below itself (USE), and the walks must end there.
std::atomic<unsigned long> gWalks(0);

unsigned long newWalk()
{
    return gWalks.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool isOfType(const Node* node, const Type* type)
{
    const Type* own = node->getType();
    return own && own->isSubClassOf(type);
}

void splitSegment(const std::string& text, std::string& segment, std::string& rest)
{
    std::size_t slash = text.find('/');
    if (slash == std::string::npos)
    {
        segment = text;
        rest.clear();
    }
    else
    {
        segment = text.substr(0, slash);
        rest = text.substr(slash + 1);
    }
}

/// What the deep walk found below a container for a name (NULL included),
/// all of it taken under one structure generation. Page script asks for the
/// same few names again and again; the walk over a large scene is what
/// costs, so an answer is kept until the structure changes.
struct WalkMemo
{
    std::mutex mutex;
    unsigned long generation = 0;
    std::size_t entries = 0;
    std::unordered_map<const NodeContainer*, std::unordered_map<std::string, Node*>> found;
};

WalkMemo& walkMemo()
{
    static WalkMemo* memo = new WalkMemo;
    return *memo;
}

// Names come from script text: the memo is emptied rather than grown without
// bound.
const std::size_t kMaxMemoEntries = 4096;

} // namespace

namespace detail
{

std::atomic<unsigned long>& structureGeneration()
{
    static std::atomic<unsigned long> generation(1);
    return generation;
}

} // namespace detail

bool NodeContainer::visit(unsigned long walk) const
{
    return _walkMark.exchange(walk, std::memory_order_relaxed) != walk;
}

std::string NodeContainer::getTypeName(std::string segment)
{
    if (segment.size() >= 2 && segment.front() == '(' && segment.back() == ')')
        return segment.substr(1, segment.size() - 2);
    return std::string();
}

Node* NodeContainer::_find(const std::string& name)
{
    std::lock_guard<NodeList::monitor_type> guard(*_children.monitor());
    for (const NodeRef& child : _children)
        if (child->_name == name)
            return child.get();
    return nullptr;
}

Node* NodeContainer::_findRec(const std::string& name)
{
    // The generation is read before the walk: a change made during it moves
    // the generation on, and what the walk saw is never served after that.
    const unsigned long generation = detail::structureGeneration().load(std::memory_order_acquire);
    WalkMemo& memo = walkMemo();
    {
        std::lock_guard<std::mutex> guard(memo.mutex);
        if (memo.generation == generation)
        {
            auto container = memo.found.find(this);
            if (container != memo.found.end())
            {
                auto entry = container->second.find(name);
                if (entry != container->second.end())
                    return entry->second;
            }
        }
    }
    unsigned long walk = newWalk();
    visit(walk);
    Node* result = findRecIn(name, walk);
    {
        std::lock_guard<std::mutex> guard(memo.mutex);
        if (memo.generation != generation || memo.entries >= kMaxMemoEntries)
        {
            memo.found.clear();
            memo.entries = 0;
            memo.generation = generation;
        }
        if (memo.found[this].emplace(name, result).second)
            ++memo.entries;
    }
    return result;
}

Node* NodeContainer::findRecIn(const std::string& name, unsigned long walk)
{
    NodeListConstIterator child = buildChildrenConstIterator();
    for (child = _children.begin(); child != _children.end(); ++child)
    {
        Node* node = child->get();
        if (node->_name == name)
            return node;
        NodeContainer* below = asNodeContainer(node);
        if (below && below->visit(walk))
            if (Node* found = below->findRecIn(name, walk))
                return found;
    }
    return nullptr;
}

Node* NodeContainer::find(const std::string& path)
{
    NodeContainer* current = this;
    Node* result = nullptr;
    std::string segment;
    std::string rest = path;
    while (!rest.empty())
    {
        splitSegment(std::string(rest), segment, rest);
        // A leading "/" or two in a row name nothing: such an empty segment
        // is passed over rather than taken as the name of unnamed nodes.
        if (segment.empty())
            continue;
        std::string typeName = getTypeName(segment);
        if (!typeName.empty())
        {
            // Type names come from page script: only a well-formed class name
            // reaches the registry, which loads a plug-in for a name once.
            Type* type = Type::isValidClassName(typeName) ? Type::getTypeOfClass(typeName) : nullptr;
            if (type)
                return current->findObjectOfType(current, type);
            kivoLog::log(NOTICE) << "kivo::database::NodeContainer::find : " << typeName << " is not a type" << endl;
            continue;
        }
        result = current->_find(segment);
        if (!result)
            if (Node* own = dynamic_cast<Node*>(current))
                result = own->_find(segment);
        if (!result)
            result = current->_findRec(segment);
        if (!result)
        {
            kivoLog::log(NOTICE) << "kivo::database::NodeContainer::find : Cannot find \"" << segment << "\" from "
                                 << static_cast<const void*>(current) << endl;
            return nullptr;
        }
        if (!rest.empty())
        {
            NodeContainer* next = asNodeContainer(result);
            if (!next)
            {
                kivoLog::log(NOTICE) << "kivo::database::NodeContainer::find : " << static_cast<const Object*>(result)
                                     << " is not a group and " << rest << " is still to be found " << endl;
                return nullptr;
            }
            current = next;
        }
    }
    return result;
}

Node* NodeContainer::findObjectOfType(NodeContainer* container, Type* type)
{
    if (!container)
        return nullptr;
    // Level by level: every node at one depth, in child order, before any
    // node deeper down, so the match is a shallowest one. Each container is
    // expanded once, at the first place the walk meets it.
    unsigned long walk = newWalk();
    container->visit(walk);
    std::vector<std::pair<NodeRef, NodeContainer*>> level;
    std::vector<std::pair<NodeRef, NodeContainer*>> next;
    level.emplace_back(nullptr, container);
    while (!level.empty())
    {
        next.clear();
        for (const auto& entry : level)
        {
            NodeContainer* above = entry.second;
            NodeListConstIterator child = above->buildChildrenConstIterator();
            for (child = above->_children.begin(); child != above->_children.end(); ++child)
            {
                Node* node = child->get();
                if (isOfType(node, type))
                    return node;
                NodeContainer* below = asNodeContainer(node);
                if (below && below->visit(walk))
                    next.emplace_back(*child, below);
            }
        }
        level.swap(next);
    }
    return nullptr;
}

Node* NodeContainer::findObjectOfType(Node* node, Type* type, int depth, bool& done)
{
    if (!node)
    {
        done = true;
        return nullptr;
    }
    NodeContainer* container = asNodeContainer(node);
    if (depth == 0)
    {
        if (isOfType(node, type))
            return node;
        if (container)
            done = false;
        return nullptr;
    }
    if (!container)
    {
        done = true;
        return nullptr;
    }
    bool allDone = true;
    NodeListConstIterator child = container->buildChildrenConstIterator();
    for (child = container->_children.begin(); child != container->_children.end(); ++child)
    {
        bool childDone = true;
        if (Node* found = findObjectOfType(child->get(), type, depth - 1, childDone))
            return found;
        allDone = allDone && childDone;
    }
    done = allDone;
    return nullptr;
}

Node* NodeContainer::find(const Type* type)
{
    Node* own = dynamic_cast<Node*>(this);
    if (!own)
        return nullptr;
    if (isOfType(own, type))
        return own;
    unsigned long walk = newWalk();
    visit(walk);
    return findTypeIn(type, walk);
}

Node* NodeContainer::findTypeIn(const Type* type, unsigned long walk)
{
    NodeListConstIterator child = buildChildrenConstIterator();
    for (child = _children.begin(); child != _children.end(); ++child)
        if (isOfType(child->get(), type))
            return child->get();
    for (child = _children.begin(); child != _children.end(); ++child)
    {
        NodeContainer* below = asNodeContainer(child->get());
        if (below && below->visit(walk))
            if (Node* found = below->findTypeIn(type, walk))
                return found;
    }
    return nullptr;
}

void NodeContainer::collectNodes(Type* type, std::set<Node*>& out)
{
    unsigned long walk = newWalk();
    visit(walk);
    collectIn(type, out, walk);
}

void NodeContainer::collectIn(Type* type, std::set<Node*>& out, unsigned long walk)
{
    NodeListConstIterator child = buildChildrenConstIterator();
    for (child = _children.begin(); child != _children.end(); ++child)
    {
        Node* node = child->get();
        if (isOfType(node, type))
            out.insert(node);
        NodeContainer* below = asNodeContainer(node);
        if (below && below->visit(walk))
            below->collectIn(type, out, walk);
    }
}

template <class Match> bool NodeContainer::chainTo(const Match& match, std::vector<Node*>& chain, unsigned long walk)
{
    NodeListConstIterator child = buildChildrenConstIterator();
    for (child = _children.begin(); child != _children.end(); ++child)
    {
        Node* node = child->get();
        chain.push_back(node);
        if (match(node))
            return true;
        NodeContainer* below = asNodeContainer(node);
        if (below && below->visit(walk) && below->chainTo(match, chain, walk))
            return true;
        chain.pop_back();
    }
    return false;
}

// The searches below find the chain of nodes first and put only that chain
// on the path: pushing and popping every node visited would register and
// drop the path's callback on every container of the scene.

bool NodeContainer::_findPathRec(const std::string& name, Path* path)
{
    std::vector<Node*> chain;
    unsigned long walk = newWalk();
    visit(walk);
    if (!chainTo([&name](Node* node) { return node->_name == name; }, chain, walk))
        return false;
    for (Node* node : chain)
        path->pushBack(node);
    return true;
}

bool NodeContainer::_findPathRecFromNode(Node* target, Path* path)
{
    std::vector<Node*> chain;
    unsigned long walk = newWalk();
    visit(walk);
    if (!chainTo([target](Node* node) { return node == target; }, chain, walk))
        return false;
    for (Node* node : chain)
        path->pushBack(node);
    return true;
}

Path* NodeContainer::findPath(const std::string& text)
{
    Path* path = new Path;
    NodeContainer* current = this;
    std::string segment;
    std::string rest = text;
    while (!rest.empty())
    {
        splitSegment(std::string(rest), segment, rest);
        if (!current->_findPathRec(segment, path))
        {
            kivoLog::log(NOTICE) << "kivo::database::NodeContainer::findPath : Cannot find \""
                                 << detail::rawSceneText(segment) << "\" from " << static_cast<const void*>(current)
                                 << endl;
            delete path;
            return nullptr;
        }
        if (rest.empty())
            break;
        boost::intrusive_ptr<Node> tail = path->getTail();
        NodeContainer* next = asNodeContainer(tail.get());
        if (!next)
        {
            kivoLog::log(NOTICE) << "kivo::database::NodeContainer::findPath : "
                                 << static_cast<const Object*>(tail.get()) << " is not a group and "
                                 << detail::rawSceneText(rest) << " is still to be found " << endl;
            delete path;
            return nullptr;
        }
        current = next;
    }
    return path;
}

Path* NodeContainer::findPathFromNode(Node* node)
{
    Path* path = new Path;
    if (_findPathRecFromNode(node, path))
        return path;
    delete path;
    return nullptr;
}

} // namespace database
} // namespace kivo
