// The loader's element builder: each start and end tag the parser hands
// over becomes a node, a field's value or a link to a parent or a field.
#include "ElementBuilder.h"

#include "ElementStream.h"
#include "LogText.h"
#include "NameBinding.h"
#include "../fields/TextRefusals.h"
#include "../nodes/StructureGeneration.h"

#include <kivo/basic/Log>
#include <kivo/database/loader/Loader>
#include <kivo/database/nodes/Group>
#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/NodeContainer>
#include <kivo/database/fields/Field>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>

#include <expat.h>

#include <cstring>
#include <string_view>
#include <typeinfo>

namespace kivo
{
namespace database
{

namespace
{

using detail::ElementKind;
using detail::kindOfElement;
using detail::printable;
using detail::rawSceneText;
using detail::sceneText;

const std::string kTrue("true");

// The most names given by DEF that wait together to enter the context.
const std::size_t kNameBatch = 1024;

constexpr char kDefName[] = "DEF";
constexpr char kUseName[] = "USE";
constexpr char kUrlName[] = "url";

// The most attributes per element whose fields' places are remembered.
const std::size_t kRememberedAttributes = 16;

/// Whether the NUL-terminated name has the bytes of text, which holds no
/// NUL: a shorter name differs at its end, where the text has none.
bool sameText(const std::string& text, const char* name)
{
    const char* wanted = text.data();
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i)
        if (name[i] != wanted[i])
            return false;
    return name[size] == '\0';
}

/// getUnsharedField for the attribute at index at of a node's sorted list:
/// asked first at the place where the class's last node had the field of
/// that attribute, which a node laid out alike has the same.
Field* unsharedFieldOf(Node* node, std::vector<FieldPlace>& remembered, std::size_t at, const char* name)
{
    if (at < remembered.size())
    {
        const FieldPlace& place = remembered[at];
        if (Field* field = node->getUnsharedFieldAt(INPUT_OUTPUT, place))
            if (sameText(*place.laidOutName, name))
                return field;
    }
    FieldPlace place;
    Field* field = node->getUnsharedField(INPUT_OUTPUT, name, place);
    if (field && place.laidOutName && at < kRememberedAttributes && place.laidOutName->find('\0') == std::string::npos)
    {
        if (remembered.size() <= at)
            remembered.resize(at + 1);
        remembered[at] = place;
    }
    return field;
}

} // namespace

Type* Loader::findType(const char* name)
{
    // Only a name that could name a registered class or a plug-in file goes
    // to the registry, which may load a library for it.
    if (!name || !Type::isValidClassName(name))
    {
        kivoLog::log(ERROR) << "kivo::database::Loader::findType : not a type name: '" << sceneText(name ? name : "")
                            << "'" << endl;
        return nullptr;
    }
    return Type::getTypeOfClass(name);
}

Type* Loader::typeOfElement(const char* name)
{
    if (Type* known = _workspace->knownType(name))
        return known;
    Type* type = findType(name);
    if (type)
        _workspace->rememberType(name, type);
    return type;
}

Node* Loader::findReUse(const Type* type)
{
    for (const boost::intrusive_ptr<Node>& node : _reUseSet)
        if (node && node->getType() == type)
            return node.get();
    return nullptr;
}

Node* Loader::createNode(const char* name)
{
    bool typed = false;
    Node* node = makeNode(name, typed);
    if (typed)
        noteFirstNode(node);
    return node;
}

void Loader::noteFirstNode(Node* node)
{
    if (_firstNode)
    {
        _root = node;
        _rootReady.store(node != nullptr, std::memory_order_release);
        _firstNode = false;
    }
}

Node* Loader::makeNode(const char* name, bool& typed)
{
    Type* type = typeOfElement(name);
    typed = type != nullptr;
    if (!type)
        return nullptr;
    Node* node = findReUse(type);
    if (!node)
    {
        // Objects that are no nodes are not even made; a type without
        // create function has said so itself.
        Type* nodeType = Node::getClassType();
        bool isNodeType = !nodeType || type->isSubClassOf(nodeType);
        Object* made = isNodeType ? type->createInstance() : nullptr;
        node = _workspace->asNode(made);
        if (made && !node)
        {
            boost::intrusive_ptr<Object> drop(made);
            isNodeType = false;
        }
        if (!isNodeType)
            kivoLog::log(ERROR) << "kivo::database::Loader::createNode : " << sceneText(name)
                                << " does not name a node type" << endl;
    }
    return node;
}

Node* Loader::getPreviousStackedNode()
{
    return _objectStack.empty() ? nullptr : _objectStack.back().node;
}

Field* Loader::findFieldInStackedNode(const char* name)
{
    Node* node = getPreviousStackedNode();
    if (!node)
        return nullptr;
    boost::intrusive_ptr<Field> field = node->getField(INPUT_OUTPUT, name);
    // The node owns its fields, so the pointer stays good while it is stacked.
    return field.get();
}

void Loader::stackObject(Object* object)
{
    StackEntry entry{boost::intrusive_ptr<Object>(object), nullptr, nullptr, nullptr, false, false};
    if (object)
    {
        entry.node = dynamic_cast<Node*>(object);
        if (!entry.node)
            entry.field = dynamic_cast<Field*>(object);
    }
    _objectStack.push_back(std::move(entry));
}

template <typename Handler> void Loader::guarded(Handler&& handler)
{
    if (_handlerFailure)
        return;
    try
    {
        handler();
    }
    catch (...)
    {
        // An exception must not cross the parser's C frames: it is kept,
        // the parse stops, and the caller of parse() or read() gets it.
        _handlerFailure = std::current_exception();
        stopParser();
    }
}

void Loader::loadSE(void* loader, const char* name, const char** attributes)
{
    Loader* self = static_cast<Loader*>(loader);
    self->guarded([&] { self->startElement(name, attributes); });
}

void Loader::loadEE(void* loader, const char*)
{
    Loader* self = static_cast<Loader*>(loader);
    self->guarded([&] { self->endProcess(); });
}

void Loader::startElement(const char* name, const char** attributes)
{
    if (_encrypted)
        detail::tSealedLine = elementLine();
    if (_depthBase + _objectStack.size() >= kMaxElementDepth)
    {
        kivoLog::log(ERROR) << "kivo::database::Loader::loadSE : elements nest deeper than " << kMaxElementDepth
                            << " levels at " << sceneText(name) << endl;
        _tooDeep = true;
        stopParser();
        return;
    }
    const std::vector<detail::AttributeRef>& sorted = _workspace->sortedAttributes(attributes);
    auto valueOf = [&sorted](const char* wanted) -> const char*
    {
        // In name order: the search ends at the first name past the one wanted.
        for (const detail::AttributeRef& attribute : sorted)
        {
            int order = std::strcmp(attribute.name, wanted);
            if (order == 0)
                return attribute.value;
            if (order > 0)
                break;
        }
        return nullptr;
    };

    _sawElement = true;
    if (Field* field = findFieldInStackedNode(name))
    {
        _objectStack.push_back(StackEntry{field, nullptr, field, nullptr, false, false});
        return;
    }

    boost::intrusive_ptr<Node> node;
    const ElementKind kind = kindOfElement(name);
    const char* useValue = nullptr;
    // In name order: the search ends at the first name past it.
    for (const detail::AttributeRef& attribute : sorted)
    {
        if (attribute.first < 'U')
            continue;
        const int order = attribute.first > 'U' ? 1 : std::strcmp(attribute.name, kUseName);
        if (order == 0)
            useValue = attribute.value;
        if (order >= 0)
            break;
    }
    if (useValue)
    {
        enterNames(*_namingContext, _workspace->names);
        const std::string used(useValue);
        NamingContext::iterator found = _namingContext->find(used);
        if (found == _namingContext->end() || !found->second)
            kivoLog::log(ERROR) << "kivo::database::Loader::loadSE : impossible to find node " << sceneText(used)
                                << endl;
        else if (found->second->getType() != typeOfElement(name))
            kivoLog::log(ERROR) << "kivo::database::Loader::loadSE : types mismatch for node " << sceneText(used)
                                << endl;
        else if (!found->second->isMultiInstantiable())
            kivoLog::log(ERROR) << "kivo::database::Loader::loadSE : this node isn't multiInstantiable "
                                << sceneText(used) << endl;
        else
            node = found->second;
    }
    else if (kind == ElementKind::Include)
    {
        if (const char* url = valueOf("url"))
        {
            // The included file's names come after this file's so far: a
            // name it gives again replaces the earlier entry.
            enterNames(*_namingContext, _workspace->names);
            if (boost::intrusive_ptr<SubLoader> sub = loadInclude(url))
            {
                addNCOR(sub);
                node = sub->getLoader()->getNode();
            }
        }
    }
    else if (kind == ElementKind::Route)
    {
        const char* source = valueOf("source");
        const char* destination = valueOf("destination");
        const char* init = valueOf("init");
        // The tag's reference part is known without asking the object.
        ConnectFieldTag* tag =
            new ConnectFieldTag(source ? source : "", destination ? destination : "", init ? init : kTrue);
        _pending.push_back(PendingReference{boost::intrusive_ptr<Object>(tag), tag, sealedLine()});
    }
    else
    {
        bool typed = false;
        Node* made = makeNode(name, typed);
        startNode(made, typed, sorted);
        return;
    }

    if (node && _workspace->traitsOf(node.get()).filePathSensitive)
        dynamic_cast<FilePathContextSensitive&>(*node).setFilePathContext(_filePathContext);
    _objectStack.push_back(StackEntry{node, node.get(), nullptr, nullptr, false, false});
    applyAttributes(node.get(), sorted.data(), sorted.size(), kind == ElementKind::Include);
}

void Loader::startNode(Node* made, bool typed, const std::vector<detail::AttributeRef>& sorted)
{
    // A plain group just made, that nobody counts, is reached by no other
    // thread until it is closed and linked to its parent: the loader holds
    // it, and so does the scene's naming context if it names it, which no
    // other thread may use while the scene is read (a context the caller
    // gave may be known elsewhere, though). Its class adds it nowhere.
    // Only once the parser has been told the document ends, though: the
    // rest is then read in one call, whereas between chunks the caller may
    // take the group from the context and hand it on. The root is excluded
    // too: it is the scene's to hand out.
    const bool unsharedGroup =
        _ended && made && made->useCount() == 0 && typeid(*made) == typeid(Group) && !(typed && _firstNode);
    if (made)
    {
        // A node just made, that nobody counts yet, takes its attributes
        // before the loader's references let anybody else reach it: its
        // look-ups then need not enter its monitor.
        detail::UnsharedScope unshared(made);
        try
        {
            if (_workspace->traitsOf(made).filePathSensitive)
                dynamic_cast<FilePathContextSensitive&>(*made).setFilePathContext(_filePathContext);
            applyAttributes(made, sorted.data(), sorted.size());
        }
        catch (...)
        {
            if (made->useCount() == 0)
                boost::intrusive_ptr<Node> drop(made);
            throw;
        }
    }
    // An element of no known type leaves the root to the next one.
    if (typed)
        noteFirstNode(made);
    boost::intrusive_ptr<Object> held;
    if (made && made->useCount() == 0)
    {
        // Nobody else counts it, so nobody else holds it (and tryAddRef
        // refuses a count of 0): the stack's is its first reference.
        made->countFirstReference();
        held.reset(made, false);
    }
    else
        held = made;
    _objectStack.push_back(StackEntry{std::move(held), made, nullptr, nullptr, false, false,
                                      unsharedGroup && (_ownNames || made->getName().empty())});
}

void Loader::beginProcess(Node* node, const Attributes& attributes)
{
    std::vector<detail::AttributeRef> sorted;
    sorted.reserve(attributes.size());
    for (const Attributes::value_type& attribute : attributes)
        sorted.emplace_back(attribute.first.c_str(), attribute.second.c_str(), attribute.second.size());
    // Called from outside the parser's handlers: no element is at hand.
    detail::SealedSceneScope sealed(_encrypted, _fileName);
    _outsideElement = true;
    struct Back
    {
        bool& flag;
        ~Back() { flag = false; }
    } back{_outsideElement};
    applyAttributes(node, sorted.data(), sorted.size());
    enterNames(*_namingContext, _workspace->names);
}

void Loader::applyAttributes(Node* node, const detail::AttributeRef* attributes, std::size_t count, bool include)
{
    if (!node)
        return;
    InterfaceType* referenceType = NamingContextObjectReference::getInterfaceType();
    // The name waits for the other attributes: its entry counts the node,
    // which a node just made is not yet while they are applied.
    std::string name;
    bool named = false;
    std::vector<FieldPlace>* remembered = nullptr;
    for (const detail::AttributeRef* attribute = attributes; attribute != attributes + count; ++attribute)
    {
        if (attribute->is(kDefName))
        {
            // Made once, read by the node and moved into the entry.
            name = std::string(attribute->value, attribute->valueSize);
            node->setName(name);
            named = true;
            continue;
        }
        if (attribute->is(kUseName))
            continue;
        // A node just made that nobody counts is reached by no other thread
        // while its attributes are applied (see startNode): its fields are
        // held by the node alone, and need no count of their own for the
        // while. Asked each time: what a field does with its value may
        // hand the node on.
        boost::intrusive_ptr<Field> counted;
        Field* field;
        if (detail::tUnsharedContainer == node && node->useCount() == 0)
        {
            if (!remembered)
                remembered = &_workspace->traitsOf(node).attributeFields;
            field =
                unsharedFieldOf(node, *remembered, static_cast<std::size_t>(attribute - attributes), attribute->name);
        }
        else
            field = (counted = node->getField(INPUT_OUTPUT, attribute->name)).get();
        if (!field)
        {
            // An include's "url" names its file: the included root is given
            // it only when it has a field of that name.
            if (!(include && attribute->is(kUrlName)))
                kivoLog::log(ERROR) << "kivo::database::Loader::beginProcess : Cannot find field "
                                    << sceneText(attribute->name) << endl;
            continue;
        }
        if (referenceType && field->queryInterface(referenceType))
            addNCOR(field);
        // The field reports a text it refuses without knowing where the
        // text came from: that is said next, only then.
        const unsigned refused = detail::tTextRefusals;
        if (!field->readText(std::string_view(attribute->value, attribute->valueSize)) ||
            detail::tTextRefusals != refused)
            reportUnreadValue(node, *attribute);
    }
    if (!named)
        return;
    boost::intrusive_ptr<Node> entry;
    if (detail::tUnsharedContainer == node && node->useCount() == 0)
    {
        // Still nobody else's: the entry's is its first reference.
        node->countFirstReference();
        entry.reset(node, false);
    }
    else
        entry = node;
    _workspace->names.push_back(detail::PendingName{std::move(name), std::move(entry)});
    // A document parsed in one call would otherwise gather all its names
    // before the first enters: batches keep the sort short and the entries
    // near each other in the caches.
    if (_workspace->names.size() >= kNameBatch)
        enterNames(*_namingContext, _workspace->names);
}

unsigned long Loader::elementLine() const
{
    if (_alongside)
        return _alongside->lineOfLastStart();
    return _parser ? static_cast<unsigned long>(XML_GetCurrentLineNumber(_parser)) : 0;
}

void Loader::reportUnreadValue(Node* node, const detail::AttributeRef& attribute)
{
    const unsigned long line = _outsideElement ? 0 : elementLine();
    std::string where = _fileName.empty() ? std::string("(unnamed scene)") : printable(_fileName);
    if (line > 0)
        where += ":" + std::to_string(line);
    if (_encrypted)
    {
        kivoLog::log(ERROR) << "kivo::database::Loader::beginProcess : " << where
                            << ": cannot read a field value of the encrypted scene (the text is not shown)" << endl;
        return;
    }
    Type* type = node->getType();
    std::string what = type ? type->getName() : "node";
    const std::string name = node->getName();
    if (!name.empty())
        what += " '" + printable(name) + "'";
    kivoLog::log(ERROR) << "kivo::database::Loader::beginProcess : " << where << ": cannot read field "
                        << printable(attribute.name) << " of " << what << " from '"
                        << printable(std::string(attribute.value, attribute.valueSize)) << "'" << endl;
}

void Loader::endProcess()
{
    if (_objectStack.empty())
        return;
    if (_encrypted)
        detail::tSealedLine = elementLine();
    StackEntry closing = std::move(_objectStack.back());
    _objectStack.pop_back();
    Node* child = closing.node;
    if (!child)
        return;
    // Its children were linked without moving the scene's structure on:
    // it moves once, now the group is whole.
    if (closing.unshared)
        detail::structureChanged();
    const detail::LoaderWorkspace::ClassTraits& traits = _workspace->traitsOf(child);

    if (!_objectStack.empty())
    {
        StackEntry& top = _objectStack.back();
        if (Node* parent = top.node)
        {
            if (!top.containerKnown)
            {
                top.container = NodeContainer::asNodeContainer(parent);
                // A plain group links the child to itself as it takes it;
                // asked once per parent, not once per child.
                top.addChildLinksParent = typeid(*parent) == typeid(Group);
                top.containerKnown = true;
            }
            if (NodeContainer* container = top.container)
            {
                // Engines compute beside the tree, never in it. A child the
                // container refuses gets no parent link: it would outlive
                // the parent with a pointer to it.
                if (!traits.engine && top.addChildLinksParent)
                {
                    // The stack's reference is handed to the group, which
                    // touches the child no more once it holds it: one count
                    // less to take and drop.
                    if (traits.reference)
                        addNCOR(closing.object);
                    closing.object.detach();
                    boost::intrusive_ptr<Node> passed(child, false);
                    if (top.unshared)
                        static_cast<Group*>(parent)->addChildUnshared(std::move(passed));
                    else
                        container->addChild(std::move(passed));
                    return;
                }
                if (!traits.engine && container->addChild(child))
                    child->addParent(parent);
            }
            else
            {
                KIVO_LOG_AT(CRITICAL, KIVO_LOADER_SOURCE)
                    << "kivo::database::Loader::endProcess : Cannot assign " << rawSceneText(child->getName())
                    << " to parent " << rawSceneText(parent->getName()) << endl;
                return;
            }
        }
        else if (Field* field = top.field)
        {
            SFNode* single = dynamic_cast<SFNode*>(field);
            MFNode* multiple = single ? nullptr : dynamic_cast<MFNode*>(field);
            if (single || multiple)
            {
                // bind refuses, and says so, a node that holds the field's.
                if (!enclosesFieldNode(child, field, single ? "refer to" : "list"))
                {
                    if (single)
                        single->bind(boost::intrusive_ptr<Node>(child));
                    else
                        multiple->bind(boost::intrusive_ptr<Node>(child));
                }
            }
            else
            {
                Type* fieldType = field->getType();
                KIVO_LOG_AT(CRITICAL, KIVO_LOADER_SOURCE)
                    << "kivo::database::Loader::endProcess : Cannot assign " << rawSceneText(child->getName())
                    << " to a " << (fieldType ? fieldType->getName() : "") << endl;
                return;
            }
        }
    }
    if (traits.reference)
        addNCOR(closing.object);
}

bool Loader::enclosesFieldNode(const Node* child, Field* field, const char* verb) const
{
    // The elements still open around the field will hold its node once it
    // closes: a reference to one of them (USE of an enclosing element) is
    // the ring the field's bind refuses, before its parent links are there
    // to show it. The field's own node is left to bind, which says so.
    const FieldContainer* owner = field->getContainer();
    for (const StackEntry& open : _objectStack)
    {
        if (open.node != child || static_cast<const FieldContainer*>(open.node) == owner)
            continue;
        const Node* ownerNode = dynamic_cast<const Node*>(owner);
        kivoLog::log(ERROR) << "kivo::database::Loader::endProcess : Node "
                            << rawSceneText(ownerNode ? ownerNode->getName() : "") << " cannot " << verb << " "
                            << rawSceneText(child->getName()) << ", which holds it; the reference is not bound."
                            << endl;
        return true;
    }
    return false;
}

} // namespace database
} // namespace kivo
