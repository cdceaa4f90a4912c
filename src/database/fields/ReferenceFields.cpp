// The fields that refer to nodes and paths of the scene: text gives names,
// bound once the scene's naming context is complete.
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>
#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/Node>
#include <kivo/database/nodes/NodeContainer>
#include <kivo/database/nodes/Path>
#include <kivo/database/core/Type>
#include <kivo/basic/Log>
#include "TextCodec.h"
#include "../loader/LogText.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <string>

namespace kivo
{
namespace database
{

namespace detail
{

void dropValue(Path*& path)
{
    delete path;
    path = nullptr;
}

Path* cloneValue(Path* const& path)
{
    if (!path)
        return nullptr;
    // An assigned path watches its own containers, so the copy is cut with
    // the scene like the path it was made from.
    Path* copy = new Path;
    *copy = *path;
    return copy;
}

} // namespace detail

namespace
{

Interface* referencePart(NamingContextObjectReference* part, InterfaceType* asked)
{
    InterfaceType* reference = NamingContextObjectReference::getInterfaceType();
    return asked && asked == reference ? part : nullptr;
}

/// A reference names its node or path by the first word of its text; a
/// stream is left right after that word.
void readFirstWord(Field& field, std::istream& stream)
{
    text::readStream(stream,
                     [&field](const char* first, const char* last)
                     {
                         const char* end = text::wordEnd(first, last);
                         field.readText(std::string_view(first, static_cast<std::size_t>(end - first)));
                         return text::Taken{true, end};
                     });
}

/// Keeps the first word of source as the name of what field refers to.
bool keepFirstWord(Field& field, std::string& name, std::string_view source)
{
    const char* end = text::wordEnd(source.data(), source.data() + source.size());
    std::string word(text::skipBlanks(source.data(), end), end);
    KIVOScopedLock guard(&field);
    name = std::move(word);
    return true;
}

} // namespace

namespace
{

/// Whether field may not hold node, named name in the scene's text: node
/// is the field's own node or holds it. A node holding itself, or the
/// group it lies in, would keep itself and its scene alive for ever:
/// nothing but the node could drop that reference. The refusal is logged
/// under where; verb says what the field does with a node.
bool closesRing(Field* field, const Node* node, const std::string& name, const char* where, const char* verb)
{
    if (!node)
        return false;
    FieldContainer* container = field->getContainer();
    if (static_cast<const FieldContainer*>(node) == container)
    {
        kivoLog::log(ERROR) << where << " : Node " << detail::rawSceneText(name) << " cannot " << verb
                            << " itself; the reference is not bound." << endl;
        return true;
    }
    const Node* owner = dynamic_cast<const Node*>(container);
    if (!owner || !node->isOrHolds(owner))
        return false;
    kivoLog::log(ERROR) << where << " : Node " << detail::rawSceneText(owner->getName()) << " cannot " << verb << " "
                        << detail::rawSceneText(name) << ", which holds it; the reference is not bound." << endl;
    return true;
}

} // namespace

// ------------------------------------------------------------------ SFNode

SFNode::SFNode(FieldType type, std::string_view name, FieldContainer* container)
    : SFieldTemplate<boost::intrusive_ptr<Node>, SFNode>(type, name, container)
{
}

SFNode::SFNode(FieldType type, std::string_view name, FieldContainer* container, boost::intrusive_ptr<Node> initial)
    : SFieldTemplate<boost::intrusive_ptr<Node>, SFNode>(type, name, container, std::move(initial))
{
}

SFNode::~SFNode() = default;

boost::intrusive_ptr<Node> SFNode::getDefaultValue()
{
    return nullptr;
}

Interface* SFNode::queryInterface(InterfaceType* type)
{
    return referencePart(this, type);
}

void SFNode::resolveContext(const NamingContext& context)
{
    auto found = context.find(_referenceName);
    if (found == context.end())
    {
        kivoLog::log(ERROR) << "kivo::database::SFNode::resolveContext : Impossible to find node "
                            << detail::rawSceneText(_referenceName) << "." << endl;
        return;
    }
    if (closesRing(this, found->second.get(), _referenceName, "kivo::database::SFNode::resolveContext", "refer to"))
        return;
    setValue(found->second);
}

bool SFNode::bind(boost::intrusive_ptr<Node> node)
{
    if (node && closesRing(this, node.get(), node->getName(), "kivo::database::SFNode::bind", "refer to"))
        return false;
    setValue(std::move(node));
    return true;
}

void SFNode::read(std::istream& stream)
{
    readFirstWord(*this, stream);
}

bool SFNode::readText(std::string_view source)
{
    return keepFirstWord(*this, _referenceName, source);
}

void SFNode::write(std::ostream& stream)
{
    boost::intrusive_ptr<Node> node = getValue();
    if (!node)
        stream << "NULL";
    else
        stream << node->getName();
}

// ------------------------------------------------------------------ SFPath

SFPath::SFPath(FieldType type, std::string_view name, FieldContainer* container)
    : SFieldTemplate<Path*, SFPath>(type, name, container)
{
}

SFPath::SFPath(FieldType type, std::string_view name, FieldContainer* container, Path* initial)
    : SFieldTemplate<Path*, SFPath>(type, name, container, initial)
{
}

SFPath::~SFPath() = default;

Interface* SFPath::queryInterface(InterfaceType* type)
{
    return referencePart(this, type);
}

void SFPath::resolveContext(const NamingContext& context)
{
    NodeContainer* top = NodeContainer::asNodeContainer(context.getTopMostNode());
    if (top)
    {
        if (Path* path = top->findPath(_referenceName))
        {
            // Refused on a routed field, in which case the path is not kept.
            setValue(path);
            if (getValue() != path)
                delete path;
            return;
        }
    }
    kivoLog::log(ERROR) << "kivo::database::SFPath::resolveContext : Impossible to find path '"
                        << detail::rawSceneText(_referenceName) << "'." << endl;
}

void SFPath::read(std::istream& stream)
{
    readFirstWord(*this, stream);
}

bool SFPath::readText(std::string_view source)
{
    return keepFirstWord(*this, _referenceName, source);
}

void SFPath::write(std::ostream& stream)
{
    // The text the path was given reads back; a path set directly is written
    // as its nodes' names, which findPath reads back from the same place.
    KIVOScopedLock guard(this);
    if (!_referenceName.empty())
    {
        stream << _referenceName;
        return;
    }
    Path* path = getValue();
    if (!path)
        return;
    bool first = true;
    for (Node* node : path->getNodeList())
    {
        if (!first)
            stream << "/";
        stream << node->getName();
        first = false;
    }
}

// ------------------------------------------------------------------ MFNode

MFNode::MFNode(FieldType type, std::string_view name, FieldContainer* container)
    : MFieldTemplate<boost::intrusive_ptr<Node>, MFNode>(type, name, container)
{
}

MFNode::MFNode(FieldType type, std::string_view name, FieldContainer* container, boost::intrusive_ptr<Node> initial)
    : MFieldTemplate<boost::intrusive_ptr<Node>, MFNode>(type, name, container, std::move(initial))
{
}

MFNode::~MFNode() = default;

Interface* MFNode::queryInterface(InterfaceType* type)
{
    return referencePart(this, type);
}

void MFNode::resolveContext(const NamingContext& context)
{
    std::vector<std::string> names;
    {
        KIVOScopedLock guard(this);
        names = _referenceNames;
    }
    for (const std::string& name : names)
    {
        auto found = context.find(name);
        if (found == context.end())
        {
            kivoLog::log(ERROR) << "kivo::database::MFNode::resolveContext : Impossible to find node "
                                << detail::rawSceneText(name) << "." << endl;
            continue;
        }
        if (closesRing(this, found->second.get(), name, "kivo::database::MFNode::resolveContext", "list"))
            continue;
        push(found->second, true);
    }
}

bool MFNode::bind(boost::intrusive_ptr<Node> node)
{
    if (node && closesRing(this, node.get(), node->getName(), "kivo::database::MFNode::bind", "list"))
        return false;
    push(node, true);
    return true;
}

// The names are the ','-separated pieces of the text's first line; the
// stream is left after that line.
void MFNode::read(std::istream& stream)
{
    text::readStream(stream,
                     [this](const char* first, const char* last)
                     {
                         const char* end = text::lineEnd(first, last);
                         readText(std::string_view(first, static_cast<std::size_t>(end - first)));
                         return text::Taken{true, end == last ? last : end + 1};
                     });
}

bool MFNode::readText(std::string_view source)
{
    const char* first = source.data();
    const char* end = text::lineEnd(first, first + source.size());
    std::vector<std::string> names;
    for (const char* p = first; p != end;)
    {
        const char* comma = std::find(p, end, ',');
        names.emplace_back(p, comma);
        p = comma == end ? end : comma + 1;
    }
    KIVOScopedLock guard(this);
    _referenceNames.insert(_referenceNames.end(), names.begin(), names.end());
    return true;
}

void MFNode::write(std::ostream& stream)
{
    // The nodes' names once bound, the names read until then: either text
    // reads back into the same list.
    KIVOScopedLock guard(this);
    const std::vector<boost::intrusive_ptr<Node>>& nodes = storedValues();
    bool first = true;
    if (!nodes.empty())
    {
        for (const auto& node : nodes)
        {
            if (!first)
                stream << ",";
            stream << (node ? node->getName() : std::string("NULL"));
            first = false;
        }
        return;
    }
    for (const std::string& name : _referenceNames)
    {
        if (!first)
            stream << ",";
        stream << name;
        first = false;
    }
}

namespace
{

// Searches of node lists that are under way on this thread: two lists that
// hold each other's nodes would otherwise search each other for ever.
thread_local std::vector<const MFNode*> tSearching;

struct Searching
{
    explicit Searching(const MFNode* list) : entered(false)
    {
        for (const MFNode* active : tSearching)
            if (active == list)
                return;
        tSearching.push_back(list);
        entered = true;
    }
    ~Searching()
    {
        if (entered)
            tSearching.pop_back();
    }
    bool entered;
};

} // namespace

Node* MFNode::find(const std::string& name)
{
    Searching guard(this);
    if (!guard.entered)
        return nullptr;
    unsigned int count = size();
    for (unsigned int index = 0; index < count; ++index)
    {
        // The list may shrink under another thread between two reads.
        if (index >= size())
            break;
        boost::intrusive_ptr<Node> node = (*this)[index];
        if (!node)
            continue;
        if (node->getName() == name)
            return node.get();
        if (NodeContainer* container = NodeContainer::asNodeContainer(node.get()))
            if (Node* found = container->find(name))
                return found;
    }
    return nullptr;
}

} // namespace database
} // namespace kivo
