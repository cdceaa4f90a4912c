/*
 * Checks the fields that refer to nodes by text: SFNode, SFPath and MFNode. In these tests a field
 * first reads text, which it only remembers, and resolveContext then turns it into nodes or a path
 * with the help of a NamingContext. The fixture builds one small scene and a context for it, and
 * the tests look at the field's value, the text it writes back, the events it sends and the
 * messages it logs. Failed lookups must leave the earlier value in place. Separate groups cover
 * path ownership and the splitting of node lists.
 */
#include "NodeTestSupport.h"

#include "LogCapture.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

using namespace kivo::database;
using namespace kivo::test;

namespace
{

// The scene is root with the children Lamp and door, and knob below door. The context knows door
// as "a" and knob as "b", so a test can tell a context name from a node's own name; only Lamp has
// the same one in both.
class ReferenceFieldTest : public testing::Test
{
protected:
    void SetUp() override
    {
        initNodes();
        context = new NamingContext;
        root = makeGroup("root");
        lamp = makeNode("Lamp");
        door = makeGroup("door");
        knob = makeNode("knob");
        root->addChild(lamp);
        root->addChild(door);
        door->addChild(knob);
        (*context)["Lamp"] = lamp;
        (*context)["a"] = door;
        (*context)["b"] = knob;
        // Path lookups start from this node, while SFNode and MFNode go by the context's names.
        // Some path tests replace it.
        context->setTopMostNode(root.get());
    }

    static std::string written(Field& field)
    {
        std::ostringstream text;
        field.write(text);
        return text.str();
    }
    static void read(Field& field, const std::string& text)
    {
        std::istringstream stream(text);
        field.read(stream);
    }

    boost::intrusive_ptr<NamingContext> context;
    GroupPtr root;
    NodePtr lamp;
    GroupPtr door;
    NodePtr knob;
};

TEST_F(ReferenceFieldTest, ReferenceFieldsAnswerTheReferenceInterfaceOthersDoNot)
{
    boost::intrusive_ptr<SFNode> node(new SFNode);
    boost::intrusive_ptr<SFPath> path(new SFPath);
    boost::intrusive_ptr<MFNode> nodes(new MFNode);
    boost::intrusive_ptr<SFFloat> number(new SFFloat);
    InterfaceType* reference = NamingContextObjectReference::getInterfaceType();
    // The answer must be the field itself seen as a reference, not just some non-null pointer. The
    // number field below shows that a field without the interface answers null.
    EXPECT_EQ(node->queryInterface(reference), static_cast<NamingContextObjectReference*>(node.get()));
    EXPECT_EQ(path->queryInterface(reference), static_cast<NamingContextObjectReference*>(path.get()));
    EXPECT_EQ(nodes->queryInterface(reference), static_cast<NamingContextObjectReference*>(nodes.get()));
    EXPECT_EQ(number->queryInterface(reference), nullptr);
    EXPECT_EQ(node->queryInterface(NodeContainer::getInterfaceType()), nullptr);
    // A null interface type is a permitted question and gets null.
    EXPECT_EQ(node->queryInterface(nullptr), nullptr);
    // Resolving through the interface acts on the field.
    read(*node, "Lamp");
    dynamic_cast<NamingContextObjectReference*>(node->queryInterface(reference))->resolveContext(*context);
    EXPECT_EQ(node->getValue(), lamp);
}

TEST_F(ReferenceFieldTest, ClassesAreRegisteredWithTheirDefaults)
{
    for (const char* name : {"SFNode", "SFPath", "MFNode"})
    {
        boost::intrusive_ptr<Object> made = Type::createInstanceOfClass(name);
        // Stops here on failure because the next line dereferences the object.
        ASSERT_TRUE(made) << name;
        EXPECT_STREQ(made->getType()->getName(), name);
    }
    EXPECT_EQ(SFNode::getClassType()->getParentType(), SField::getClassType());
    EXPECT_EQ(MFNode::getClassType()->getParentType(), MField::getClassType());
    boost::intrusive_ptr<SFNode> node(new SFNode);
    boost::intrusive_ptr<SFPath> path(new SFPath);
    EXPECT_EQ(node->getValue(), nullptr);
    EXPECT_EQ(path->getValue(), nullptr);
}

TEST_F(ReferenceFieldTest, NodeFieldKeepsItsNameAndBindsOnResolution)
{
    boost::intrusive_ptr<SFNode> field(new SFNode);
    EventLog events;
    events.listenTo(field.get());
    // The blanks around the word are dropped. Until resolution only the name is known: the value
    // stays null, the field writes NULL, and no event is sent.
    read(*field, "  Lamp  ");
    EXPECT_EQ(field->getNodeName(), "Lamp");
    EXPECT_EQ(field->getValue(), nullptr);
    EXPECT_EQ(written(*field), "NULL");
    EXPECT_TRUE(events.entries.empty());
    field->resolveContext(*context);
    EXPECT_EQ(field->getValue(), lamp);
    EXPECT_EQ(written(*field), "Lamp");
    EXPECT_EQ(field->getNodeName(), "Lamp");
    EXPECT_EQ(lamp->useCount(), 4); // test, root, context, field
}

struct MissingCase
{
    const char* name;
    const char* text;
    std::string message;
};
KIVO_NAMED_CASE(MissingCase)

class MissingNode : public ReferenceFieldTest, public testing::WithParamInterface<MissingCase>
{
};

TEST_P(MissingNode, NodeFieldLogsAndKeepsItsValue)
{
    // Starts out bound to knob, so a failed lookup that cleared the field would be noticed.
    boost::intrusive_ptr<SFNode> field(new SFNode(INPUT, "target", nullptr, knob));
    read(*field, GetParam().text);
    LogCapture capture;
    field->resolveContext(*context);
    EXPECT_EQ(field->getValue(), knob);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{GetParam().message});
}

// Lookup respects case, so "lamp" does not find "Lamp". Empty text is looked up like any other
// name, which is why its message ends in a blank and a full stop.
INSTANTIATE_TEST_SUITE_P(
    ReferenceField, MissingNode,
    testing::ValuesIn(std::vector<MissingCase>{
        {"UnknownName", "Bulb", "ERROR: kivo::database::SFNode::resolveContext : Impossible to find node Bulb."},
        {"OtherCase", "lamp", "ERROR: kivo::database::SFNode::resolveContext : Impossible to find node lamp."},
        {"EmptyText", "", "ERROR: kivo::database::SFNode::resolveContext : Impossible to find node ."},
    }),
    kivoCaseName);

TEST_F(ReferenceFieldTest, RoutedReferenceFieldRefusesTheBinding)
{
    boost::intrusive_ptr<SFNode> source(new SFNode);
    boost::intrusive_ptr<SFNode> routed(new SFNode);
    // The route makes the source the provider of the value, so a lookup that succeeds still cannot
    // store its node. The refusal is logged, not thrown: resolveContext returns and the value
    // stays null.
    routed->connect(source.get(), false);
    read(*routed, "Lamp");
    LogCapture capture;
    routed->resolveContext(*context);
    EXPECT_EQ(routed->getValue(), nullptr);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_TRUE(capture.contains("A connected SFieldTemplate cannot set a value."));
    routed->disconnect();
}

// ------------------------------------------------------------ SFPath

TEST_F(ReferenceFieldTest, PathFieldFindsItsPathFromTheTopMostNode)
{
    boost::intrusive_ptr<SFPath> field(new SFPath);
    read(*field, "door/knob");
    EXPECT_EQ(field->getPathName(), "door/knob");
    // Unlike SFNode, which writes NULL before it is bound, an unresolved path field gives back the
    // text it read.
    EXPECT_EQ(written(*field), "door/knob");
    field->resolveContext(*context);
    ASSERT_NE(field->getValue(), nullptr);
    // The top-most node is where the search begins and is not part of the path, so root does not
    // appear in the names.
    EXPECT_EQ(names(field->getValue()), "door/knob");
    // The bound path follows the scene.
    door->removeChild(knob);
    // Removing knob cuts the path at its parent; the field needs no second resolution.
    EXPECT_EQ(names(field->getValue()), "door");
}

struct PathFailureCase
{
    const char* name;
    const char* text;
    // Chooses the top-most node: root when true, or lamp, which has no children to search, when
    // false.
    bool topIsContainer;
};
KIVO_NAMED_CASE(PathFailureCase)

class PathFailure : public ReferenceFieldTest, public testing::WithParamInterface<PathFailureCase>
{
};

// The field begins with a path through lamp, and the same pointer must still be there after the
// failure. Exactly one error is expected, quoting the text that was read, even when that text is
// empty.
TEST_P(PathFailure, PathFieldLogsAndKeepsItsValue)
{
    const PathFailureCase& c = GetParam();
    context->setTopMostNode(c.topIsContainer ? static_cast<Node*>(root.get()) : lamp.get());
    // The field takes ownership of this path, so the test must not delete it.
    Path* before = new Path(nullptr, nullptr, lamp.get());
    boost::intrusive_ptr<SFPath> field(new SFPath(INPUT, "view", nullptr, before));
    read(*field, c.text);
    LogCapture capture(ERROR);
    field->resolveContext(*context);
    EXPECT_EQ(field->getValue(), before);
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{std::string("ERROR: kivo::database::SFPath::resolveContext : Impossible to find "
                                                   "path '") +
                                       c.text + "'."});
}

INSTANTIATE_TEST_SUITE_P(ReferenceField, PathFailure,
                         testing::ValuesIn(std::vector<PathFailureCase>{
                             {"NoSuchPath", "door/handle", true},
                             {"TopIsNoContainer", "door", false},
                             {"TopIsNoContainerEvenForAnEmptyText", "", false},
                         }),
                         kivoCaseName);

TEST_F(ReferenceFieldTest, PathFieldWithoutATopMostNodeLogs)
{
    // Without a starting node the lookup must fail with one error instead of following the null
    // pointer.
    context->setTopMostNode(nullptr);
    boost::intrusive_ptr<SFPath> field(new SFPath);
    read(*field, "door");
    LogCapture capture(ERROR);
    field->resolveContext(*context);
    EXPECT_EQ(field->getValue(), nullptr);
    EXPECT_EQ(capture.messages().size(), 1u);
}

TEST_F(ReferenceFieldTest, PathFieldOwnsItsPath)
{
    // Under AddressSanitizer a path that is freed twice, or not at all,
    // fails this test.
    boost::intrusive_ptr<SFPath> field(new SFPath);
    EventLog events;
    events.listenTo(field.get());
    field->setValue(new Path(nullptr, nullptr, door.get()));
    Path* second = new Path(nullptr, nullptr, root.get());
    // Replacing the value frees the path through door.
    field->setValue(second);
    // Setting the pointer already held must neither free it nor send an event, so three calls give
    // two events.
    field->setValue(second);
    EXPECT_EQ(events.entries.size(), 2u);
    EXPECT_EQ(field->getValue(), second);
    // Destroying the field frees the second path, and that path must take its callbacks off the
    // nodes, which live on in the fixture.
    field.reset();
    // The freed paths watch nothing any more.
    EXPECT_FALSE(root->hasCallbacks());
    EXPECT_FALSE(door->hasCallbacks());
}

TEST_F(ReferenceFieldTest, RoutedPathFieldHoldsACopyOfItsOwn)
{
    boost::intrusive_ptr<SFPath> source(new SFPath);
    boost::intrusive_ptr<SFPath> routed(new SFPath);
    Path* original = new Path(nullptr, nullptr, door.get());
    original->pushBack(knob.get());
    source->setValue(original);
    // The true argument passes the value over at once, so the copy exists before the route is cut
    // on the next line.
    routed->connect(source.get(), true);
    routed->disconnect();
    Path* copy = routed->getValue();
    ASSERT_NE(copy, nullptr);
    // Each field frees the path it holds, so sharing one pointer would free it twice.
    EXPECT_NE(copy, original);
    EXPECT_EQ(names(copy), "door/knob");
    // Frees the original path; the copy must stay usable without it.
    source.reset();
    // The copy watches the scene by itself.
    door->removeChild(knob);
    EXPECT_EQ(names(copy), "door");
}

TEST_F(ReferenceFieldTest, PathFieldSetDirectlyWritesItsNodesNames)
{
    Path* path = new Path(nullptr, nullptr, door.get());
    path->pushBack(knob.get());
    // No text was ever read here, so the field has to build it from the names of the path's nodes.
    // Reading that text into another field and resolving it must lead to the same nodes.
    boost::intrusive_ptr<SFPath> field(new SFPath(INPUT, "view", nullptr, path));
    std::string text = written(*field);
    EXPECT_EQ(text, "door/knob");
    boost::intrusive_ptr<SFPath> again(new SFPath);
    read(*again, text);
    again->resolveContext(*context);
    EXPECT_EQ(names(again->getValue()), "door/knob");
    boost::intrusive_ptr<SFPath> empty(new SFPath);
    // An empty path field writes nothing, where an empty SFNode writes NULL.
    EXPECT_EQ(written(*empty), "");
}

// ------------------------------------------------------------ MFNode

TEST_F(ReferenceFieldTest, NodeListAppendsEveryResolvedNameAndLogsTheOthers)
{
    boost::intrusive_ptr<MFNode> field(new MFNode(INPUT, "list", nullptr, lamp));
    // Only the first line is read, so "ignored" is dropped. The size stays 1 because the names
    // wait for resolution.
    read(*field, "a,x,b\nignored");
    EXPECT_EQ(field->getNodeNames(), (std::vector<std::string>{"a", "x", "b"}));
    EXPECT_EQ(field->size(), 1u);
    EventLog events;
    events.listenTo(field.get());
    LogCapture capture;
    field->resolveContext(*context);
    // Resolution appends and does not replace: lamp stays in front, "a" and "b" add door and knob,
    // and "x" is skipped, giving 1 + 2 = 3.
    ASSERT_EQ(field->size(), 3u);
    EXPECT_EQ((*field)[0], lamp);
    EXPECT_EQ((*field)[1], door);
    EXPECT_EQ((*field)[2], knob);
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"ERROR: kivo::database::MFNode::resolveContext : Impossible to find node x."});
    // Two appends with two events each make 4; the name that was not found sends none.
    EXPECT_EQ(events.entries.size(), 4u); // each append: the push event, then the plain one
}

struct NodeListTextCase
{
    const char* name;
    std::string text;
    std::vector<std::string> names;
};
KIVO_NAMED_CASE(NodeListTextCase)

class NodeListText : public ReferenceFieldTest, public testing::WithParamInterface<NodeListTextCase>
{
};

// Nothing is resolved here, so write has only the remembered names to work from. Reading its text
// again must yield the same pieces.
TEST_P(NodeListText, ReadKeepsThePiecesAndWriteGivesThemBack)
{
    const NodeListTextCase& c = GetParam();
    boost::intrusive_ptr<MFNode> field(new MFNode);
    read(*field, c.text);
    EXPECT_EQ(field->getNodeNames(), c.names);
    boost::intrusive_ptr<MFNode> again(new MFNode);
    read(*again, written(*field));
    EXPECT_EQ(again->getNodeNames(), c.names);
}

// A comma ends a piece, and nothing after the last comma means no further piece: "a,b," gives two,
// while "a,,b" gives three with an empty one in the middle. Blanks belong to the piece, unlike in
// SFNode, which drops them.
INSTANTIATE_TEST_SUITE_P(ReferenceField, NodeListText,
                         testing::ValuesIn(std::vector<NodeListTextCase>{
                             {"TwoNames", "door1,door2", {"door1", "door2"}},
                             {"EmptyLine", "", {}},
                             {"CommaAtTheEndAddsNothing", "a,b,", {"a", "b"}},
                             {"EmptyPieceBetweenCommas", "a,,b", {"a", "", "b"}},
                             {"BlanksStay", " a , b", {" a ", " b"}},
                             {"LongLineIsNotCut", std::string(3000, 'n'), {std::string(3000, 'n')}},
                         }),
                         kivoCaseName);

TEST_F(ReferenceFieldTest, BoundNodeListWritesItsNodesNames)
{
    boost::intrusive_ptr<MFNode> field(new MFNode);
    read(*field, "b,Lamp");
    // A second read adds to the names still waiting instead of replacing them, so the one
    // resolution below binds all three in reading order.
    read(*field, "a");
    field->resolveContext(*context);
    // Bound entries are written under the nodes' own names, not the context's: "b" comes back as
    // knob and "a" as door.
    EXPECT_EQ(written(*field), "knob,Lamp,door");
    boost::intrusive_ptr<MFNode> again(new MFNode);
    read(*again, "knob");
    // The written text resolves again only in a context that knows the nodes by their own names,
    // which the fixture's does not for knob.
    boost::intrusive_ptr<NamingContext> byName(new NamingContext);
    (*byName)["knob"] = knob;
    again->resolveContext(*byName);
    EXPECT_EQ(written(*again), "knob");
}

TEST_F(ReferenceFieldTest, NodeFieldWordsHaveNoLengthLimit)
{
    std::string name(1000, 'w');
    boost::intrusive_ptr<SFNode> node(new SFNode);
    boost::intrusive_ptr<SFPath> path(new SFPath);
    // SFNode takes a single word, so reading ends at the blank and " rest" is left out, while all
    // 1000 characters before it are kept.
    read(*node, name + " rest");
    read(*path, name);
    EXPECT_EQ(node->getNodeName(), name);
    EXPECT_EQ(path->getPathName(), name);
}

} // namespace
