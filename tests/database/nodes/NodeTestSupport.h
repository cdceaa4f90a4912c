#ifndef KIVO_TESTS_NODETESTSUPPORT_H
#define KIVO_TESTS_NODETESTSUPPORT_H

#include <kivo/database/nodes/Group>
#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/NamingContextObjectReference>
#include <kivo/database/nodes/Node>
#include <kivo/database/nodes/NodeContainer>
#include <kivo/database/nodes/Path>
#include <kivo/database/core/Type>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>

#include <boost/intrusive_ptr.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kivo
{
namespace test
{

using namespace kivo::database;

/// A pointer as the log prints it.
inline std::string address(const void* pointer)
{
    std::ostringstream text;
    text << pointer;
    return text.str();
}

inline void initNodes()
{
    Object::init();
    Node::init();
    Group::init();
    NamingContext::init();
    SFFloat::init();
    SFNode::init();
    SFPath::init();
    MFNode::init();
    Interface::interfaceInit();
    NodeContainer::interfaceInit();
    NamingContextObjectReference::interfaceInit();
}

typedef boost::intrusive_ptr<Node> NodePtr;
typedef boost::intrusive_ptr<Group> GroupPtr;

inline NodePtr makeNode(const std::string& name)
{
    return NodePtr(new Node(name));
}

inline GroupPtr makeGroup(const std::string& name, Type* authorized = nullptr)
{
    GroupPtr group(new Group(authorized));
    group->setName(name);
    return group;
}

/// A grouping node of another library: a group whose type is registered
/// under "Node", not under "group", as the display library's groups are.
class ForeignGroup : public Group
{
public:
    explicit ForeignGroup(const std::string& name)
    {
        setName(name);
        type = classType();
    }
    static Type* classType()
    {
        static Type* type = []
        {
            Node::init();
            Type* made = new Type(Node::getClassType(), "TestForeignGroup");
            Node::getClassType()->addChild(made);
            return made;
        }();
        return type;
    }
};

/// A node with a list of nodes among its inputs.
class ListNode : public Node
{
public:
    explicit ListNode(const std::string& name) : Node(name), list(new MFNode(INPUT, "children", this)) {}
    boost::intrusive_ptr<MFNode> list;
};

/// A group with a list of nodes among its inputs.
class ListGroup : public Group
{
public:
    explicit ListGroup(const std::string& name) : list(new MFNode(INPUT, "extra", this)) { setName(name); }
    boost::intrusive_ptr<MFNode> list;
};

/// Records what it hears from node containers and paths.
class EventLog : public Listener
{
public:
    struct Entry
    {
        int kind; // -1 for a field's change
        Node* node;
        bool childListed; // whether the child stood in the list when told
        long childCount;  // the child's use count when told
    };

    void listenTo(CallbackSource* source) { registerCbInput(registerCallback(&EventLog::heard), source, nullptr); }
    void stopListening(CallbackSource* source) { unregisterCbInput(getCallback(&EventLog::heard), source); }

    std::vector<Entry> entries;
    std::function<void(CallbackEvent*)> onEvent;

private:
    static void heard(Listener* listener, CallbackEvent* event, void*)
    {
        auto* self = static_cast<EventLog*>(listener);
        if (auto* change = dynamic_cast<NodeContainerCallbackEvent*>(event))
        {
            NodeContainer* container = change->getNodeContainer();
            bool listed = false;
            for (const auto& child : container->getChildren())
                listed = listed || child.get() == change->getNode();
            self->entries.push_back({change->getNCCBType(), change->getNode(), listed, change->getNode()->useCount()});
        }
        else if (auto* cut = dynamic_cast<PathCallbackEvent*>(event))
        {
            self->entries.push_back({cut->getType(), nullptr, false, 0});
        }
        else
        {
            self->entries.push_back({-1, nullptr, false, 0}); // a field's change
        }
        if (self->onEvent)
            self->onEvent(event);
    }
};

/// The names of a path's nodes, joined by "/".
inline std::string names(const Path* path)
{
    if (!path)
        return "<null>";
    std::string text;
    for (Node* node : path->getNodeList())
        text += (text.empty() ? "" : "/") + node->getName();
    return text;
}

} // namespace test
} // namespace kivo

#endif
