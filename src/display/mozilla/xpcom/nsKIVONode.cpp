/*
 * Wraps scene nodes for XPCOM and adds access to children on top of the naming and field methods
 * that NamedWrapper supplies. Constructor and destructor keep a process-wide set of live wrappers,
 * and changeChild consults it before it treats a script's argument as one of these wrappers. Child
 * methods first ask whether the wrapped node is a container at all, and GetChild obtains the
 * wrapper for its result from the factory singleton.
 */
#include "Bridge.h"
#include "NamedWrapper.h"

#include <kivo/display/mozilla/xpcom/nsKIVOField>
#include <kivo/display/mozilla/xpcom/nsKIVONode>
#include <kivo/database/nodes/NodeContainer>
#include <kivo/platform/Utf>

#include <mutex>
#include <set>

namespace kivo
{
namespace xpcom
{

using kivo::database::Node;
using kivo::database::NodeContainer;

namespace
{

CreationCounter gCreated;

std::atomic<nsKIVONode::Factory*> gFactory{nullptr};
kivo::database::Lockable gFactoryGuard;

/// The node wrappers alive in this library. AddChild trusts an argument
/// only when it is one of them: any script object may implement
/// nsIKIVONode, and taking a node out of a foreign one would read a wild
/// pointer. Membership is tested by address alone, without calling the
/// argument.
std::mutex& liveMutex()
{
    // Allocated once and never freed, as is the set below, so a wrapper destroyed late during exit
    // still finds both.
    static std::mutex* m = new std::mutex();
    return *m;
}
std::set<const nsIKIVONode*>& liveWrappers()
{
    static auto* s = new std::set<const nsIKIVONode*>();
    return *s;
}

} // namespace

nsKIVONode::Factory* nsKIVONode::Factory::getSingleton()
{
    return singletonOf<Factory>(gFactory, gFactoryGuard, [] { return new Factory(); });
}

nsKIVONode* nsKIVONode::create(Node* node)
{
    return new nsKIVONode(node);
}

unsigned long nsKIVONode::createdCount()
{
    return gCreated.count.load();
}

nsKIVONode::nsKIVONode(Node* node) : NamedWrapper(node)
{
    ++gCreated.count;
    {
        std::lock_guard<std::mutex> hold(liveMutex());
        // The set stores the address of the nsIKIVONode base, which is the pointer a caller passes
        // to AddChild; the address of another base could differ and would not match.
        liveWrappers().insert(this);
    }
    KIVO_LOG_AT(DEBUG, "src/display/mozilla/xpcom/nsKIVONode.cpp")
        << "nsKIVONode::nsKIVONode : CREATING " << static_cast<const void*>(this) << " for "
        << (node ? node->getName() : std::string()) << endl;
}

nsKIVONode::~nsKIVONode()
{
    {
        // Taken out first, before the base destructors run, so a wrapper being torn down is no
        // longer accepted as a child.
        std::lock_guard<std::mutex> hold(liveMutex());
        liveWrappers().erase(this);
    }
}

// Shared body of AddChild and RemoveChild. A node that is no container gives NS_ERROR_NO_INTERFACE
// even when the child is null too, because that test comes first; a container that declines the
// change gives NS_ERROR_FAILURE.
nsresult nsKIVONode::changeChild(nsIKIVONode* child, bool add)
{
    NodeContainer* container = NodeContainer::asNodeContainer(_object.get());
    if (!container)
        return NS_ERROR_NO_INTERFACE;
    if (!child)
        return NS_ERROR_NULL_POINTER;
    {
        std::lock_guard<std::mutex> hold(liveMutex());
        if (!liveWrappers().count(child))
        {
            kivoLog::log(ERROR) << (add ? "nsKIVONode::AddChild" : "nsKIVONode::RemoveChild")
                                << " : the child is not a node wrapper of this library" << endl;
            return NS_ERROR_INVALID_ARG;
        }
    }
    // The caller holds the child, so it stays alive past the check.
    boost::intrusive_ptr<Node> node(static_cast<nsKIVONode*>(child)->getNode());
    // The downcast above is valid only because the set test proved the argument to be an
    // nsKIVONode.
    bool done = add ? container->addChild(node) : container->removeChild(node);
    return done ? NS_OK : NS_ERROR_FAILURE;
}

nsresult nsKIVONode::AddChild(nsIKIVONode* child)
{
    return guarded("nsKIVONode::AddChild", [&] { return changeChild(child, true); });
}

nsresult nsKIVONode::RemoveChild(nsIKIVONode* child)
{
    return guarded("nsKIVONode::RemoveChild", [&] { return changeChild(child, false); });
}

nsresult nsKIVONode::GetChild(std::u16string_view name, nsIKIVONode** child)
{
    return guarded("nsKIVONode::GetChild",
                   [&]
                   {
                       NodeContainer* container = NodeContainer::asNodeContainer(_object.get());
                       if (!container)
                           return NS_ERROR_NO_INTERFACE;
                       if (!child)
                           return NS_ERROR_NULL_POINTER;
                       // A name without a child ends in NS_ERROR_NULL_POINTER, the same code as a
                       // null out pointer, so a caller cannot tell the two apart by the result.
                       boost::intrusive_ptr<Node> found = container->getChild(Utf16ToUtf8(name));
                       if (!found)
                           return NS_ERROR_NULL_POINTER;
                       return Factory::getSingleton()->getNode(found.get(), child);
                   });
}

template class NamedWrapper<nsKIVONode, Node, nsIKIVONode>;
template class WrapperFactory<Node, nsKIVONode, nsIKIVONode>;

} // namespace xpcom
} // namespace kivo
