/*
 * Keeps a list of nodes running from a head down to a tail and stays registered on the containers
 * among them. A node enters through pushBack, which also watches it, and leaves through popTail or
 * cut, which let the watch go once the node has no place left in the list. When a watched
 * container reports a removed child, callBack cuts the path behind that container and tells the
 * path's own listeners. The node list and _watched must therefore change together.
 */
#include <kivo/database/nodes/Path>
#include <kivo/database/nodes/Node>
#include <kivo/database/nodes/NodeContainer>
#include <kivo/basic/Log>

#include <algorithm>
#include <iterator>
#include <ostream>

namespace kivo
{
namespace database
{

// Watches the node containers of paths: a child removed from one of them
// cuts every path that goes on through that child.
void Path::callBack(Listener* listener, CallbackEvent* event, void*)
{
    // A dynamic_cast of a null event gives null too, so a null event and events other than a
    // removal end here.
    auto* change = dynamic_cast<NodeContainerCallbackEvent*>(event);
    if (!change || change->getNCCBType() != NodeContainerCallbackEvent::CHILD_REMOVED)
        return;
    Path* path = dynamic_cast<Path*>(listener);
    if (!path)
        KIVO_LOG_AT(FATAL, "src/database/Path") << "callBack : callBack called on a NULL path." << endl;
    Node* removed = change->getNode();
    if (!removed)
        KIVO_LOG_AT(FATAL, "src/database/Path")
            << "callBack : callBack called with a NULL data. This data must be the node removed." << endl;
    Node* group = dynamic_cast<Node*>(change->getNodeContainer());
    std::string groupName = group ? group->getName() : std::string();
    // cut succeeds only if removed stands right behind group in the path; a child that the path
    // does not go through changes nothing and raises no CUT.
    if (path->cut(group, removed))
    {
        path->notifyListeners(PathCallbackEvent::CUT);
        kivoLog::log(NOTICE) << "callBack : the Child " << removed->getName() << " of the group " << groupName
                             << " was removed." << endl;
    }
    else
    {
        kivoLog::log(NOTICE) << "callBack : the node " << removed->getName() << " child of " << groupName
                             << " doesn't belong to the path list." << endl;
    }
}

Path::Path(Manager* manager, CallbackThread* thread, Node* head) : Listener(manager, thread)
{
    if (head)
        pushBack(head);
}

// The copy takes the nodes but no watches: it is registered on no container, and unwatch simply
// finds no entry for the copied nodes. Assignment differs, since it goes through pushBack.
Path::Path(const Path& other) : CallbackSource(), Listener(), _nodes(other._nodes) {}

Path& Path::operator=(const Path& other)
{
    if (this == &other)
        return *this;
    // The old registrations go first, while _watched still says which containers they are on;
    // pushBack then builds list and watches anew.
    unwatchAll();
    Listener::operator=(other);
    _nodes.clear();
    for (Node* node : other._nodes)
        pushBack(node);
    return *this;
}

Path::~Path()
{
    unwatchAll();
    _nodes.clear();
}

void Path::pushBack(Node* node)
{
    if (!node)
        return;
    _nodes.push_back(node);
    watch(node);
}

void Path::popTail()
{
    if (_nodes.empty())
        return;
    Node* tail = _nodes.back();
    _nodes.pop_back();
    unwatch(tail);
}

void Path::watch(Node* node)
{
    Callback* callback = Listener::getCallback(&Path::callBack);
    if (!callback)
        callback = registerCallback(&Path::callBack);
    auto known = _watched.find(node);
    if (known != _watched.end())
    {
        // A container standing twice in the path has one registration and places 2; unwatch gives
        // the registration up when the second place goes.
        ++known->second.places;
        return;
    }
    // Every container on the path is watched, whatever its registered type:
    // a path must never go on through a node its container let go.
    NodeContainer* container = NodeContainer::asNodeContainer(node);
    if (!container)
        return;
    _watched.emplace(node, Watch{container, 1});
    registerCbInput(callback, container, nullptr);
}

void Path::unwatch(Node* node)
{
    auto known = _watched.find(node);
    if (known == _watched.end() || --known->second.places > 0)
        return;
    // The container pointer is read before erase, which destroys the entry.
    NodeContainer* container = known->second.container;
    _watched.erase(known);
    // A container that went away has already let go of the callback, and
    // the callback of its sources; it is not touched again.
    if (Callback* callback = Listener::getCallback(&Path::callBack))
        callback->removeCallbackSource(container);
}

void Path::unwatchAll()
{
    Callback* callback = Listener::getCallback(&Path::callBack);
    if (callback)
        for (const auto& entry : _watched)
            callback->removeCallbackSource(entry.second.container);
    _watched.clear();
}

boost::intrusive_ptr<Node> Path::getHead() const
{
    return _nodes.empty() ? nullptr : _nodes.front();
}

boost::intrusive_ptr<Node> Path::getTail() const
{
    return _nodes.empty() ? nullptr : _nodes.back();
}

boost::intrusive_ptr<Node> Path::operator[](int index) const
{
    if (index < 0 || index >= getSize())
        return nullptr;
    // From the nearer end of the list.
    if (index < getSize() / 2)
        return *std::next(_nodes.begin(), index);
    // With five nodes, index 1 steps one forward from the start (1 < 2), and index 3 steps 5 - 3 =
    // 2 back from the end.
    return *std::prev(_nodes.end(), getSize() - index);
}

bool Path::removeChilds(boost::intrusive_ptr<Node> parent, boost::intrusive_ptr<Node> child)
{
    return cut(parent.get(), child.get());
}

bool Path::cut(Node* parent, Node* child)
{
    auto at = std::find(_nodes.begin(), _nodes.end(), parent);
    if (at == _nodes.end())
    {
        kivoLog::log(ERROR) << "kivo::database::Path::removeChilds : parent \""
                            << (parent ? parent->getName() : std::string()) << "\" not found in the past list." << endl;
        return false;
    }
    auto next = std::next(at);
    if (next == _nodes.end() || *next != child)
        return false;
    while (next != _nodes.end())
    {
        // The pointer is copied out and next moved on before unwatch, as erase ends the old
        // iterator. For A/B/C/D, cutting C from B drops C, then D, and leaves A/B.
        Node* dropped = *next;
        next = _nodes.erase(next);
        unwatch(dropped);
    }
    return true;
}

void Path::notifyListeners(int kind)
{
    if (!hasCallbacks())
        return;
    raise([this, kind](Callback* callback)
          { return boost::intrusive_ptr<CallbackEvent>(new PathCallbackEvent(callback, this, kind)); });
}

void Path::write(std::ostream& stream) const
{
    for (Node* node : _nodes)
        stream << node->getName() << "/";
}

} // namespace database
} // namespace kivo

kivoLogStream& operator<<(kivoLogStream& stream, const kivo::database::Path* path)
{
    if (!path)
        return stream << "nullpath";
    for (kivo::database::Node* node : path->getNodeList())
        stream << static_cast<const kivo::database::Object*>(node) << "/";
    return stream;
}
