// Elements, attributes, names and reuse, and how nodes are hung together.
#include "LoaderTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <kivo/database/engines/Engine>

#include <regex>

namespace kivo
{
namespace test
{
namespace
{

// Unlike a direct loadText call, load() resolves references unless a test asks otherwise with
// false.
class LoaderTest : public LoaderTestBase
{
protected:
    Node* load(const std::string& text, bool resolve = true) { return loadText(text, resolve); }
};

// The CRITICAL line of the loader with its source position, line number
// left open.
::testing::AssertionResult isPositioned(const std::string& message, const std::string& text)
{
    // The expected text goes into a regular expression, so each special character in it is first
    // escaped: "a.b" becomes "a\.b". In the replacement, $& stands for the matched character and
    // the backslash before it is literal.
    std::regex form("CRITICAL: File src/database/Loader \\(line [0-9]+\\) " +
                    std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
    // regex_match must cover the whole message, so text before or after the expected form is a
    // failure too.
    if (std::regex_match(message, form))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "message: " << message;
}

// Also pins the links in both directions: children keep document order, and each child's parent
// set holds exactly the root.
TEST_F(LoaderTest, DocumentElementBecomesTheRoot)
{
    LogCapture capture;
    Node* root = load("<group DEF='top'><LoaderShape DEF='a'/><LoaderShape DEF='b'/></group>");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(std::string(root->getType()->getName()), "group");
    EXPECT_EQ(root->getName(), "top");
    NodeContainer* container = NodeContainer::asNodeContainer(root);
    ASSERT_NE(container, nullptr);
    ASSERT_EQ(container->getNumChildren(), 2u);
    EXPECT_EQ(container->getChild(0)->getName(), "a");
    EXPECT_EQ(container->getChild(1)->getName(), "b");
    EXPECT_EQ(container->getChild(0)->getParents(), std::set<Node*>{root});
    EXPECT_TRUE(loader->isComplete());
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

// Two rings are attempted: "inner" directly below itself, and "top" directly below itself after
// "inner" has closed. Both names can already be used while their elements are still open, so it is
// the group's addChild that has to refuse them. What remains is "inner" as the only child of
// "top", and one shape in "inner".
TEST_F(LoaderTest, UseOfAGroupInsideItselfIsRefusedAndLeavesNoRing)
{
    LogCapture capture;
    Node* root = load("<group DEF='top'><group DEF='inner'><LoaderShape/><group USE='inner'/></group>"
                      "<group USE='top'/></group>");
    ASSERT_NE(root, nullptr);
    NodeContainer* top = NodeContainer::asNodeContainer(root);
    // An assertion and not an expectation, because getChild(0) follows and needs a child to be
    // there.
    ASSERT_EQ(top->getNumChildren(), 1u) << describe(*loader, root);
    NodeContainer* inner = NodeContainer::asNodeContainer(top->getChild(0).get());
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->getNumChildren(), 1u);
    for (const char* name : {"inner", "top"})
        EXPECT_TRUE(hasMessage(capture.messages(), std::string("ERROR: kivo::database::Group::addChild : the node \"") +
                                                       name + "\" contains this group and cannot be placed below it"))
            << name;
    // Under LeakSanitizer: the scene is freed whole when released.
}

// Each field parses its own text form: the vector is split at blanks, the float list at commas
// with blanks allowed around them. The entity &amp; is already decoded when the label field gets
// its text.
TEST_F(LoaderTest, FieldAttributesAreReadInTheirTextForm)
{
    Node* root = load("<LoaderShape size='2.5' count='-7' position='1 2 3' label='hull &amp; dish' visible='false'"
                      " values='1, 2.5, 4'/>");
    LoaderShape* shape = as<LoaderShape>(root);
    ASSERT_NE(shape, nullptr);
    EXPECT_FLOAT_EQ(shape->size->getValue(), 2.5f);
    EXPECT_EQ(shape->count->getValue(), -7);
    EXPECT_EQ(textOf(shape->position), "1 2 3");
    EXPECT_EQ(shape->label->getValue(), "hull & dish");
    EXPECT_FALSE(shape->visible->getValue());
    // Stops the test before the list is indexed if the size is wrong.
    ASSERT_EQ(shape->values->size(), 3u);
    EXPECT_FLOAT_EQ((*shape->values)[1], 2.5f);
}

// The change list records the node's name at the time of each change. Every entry ends in "@named"
// although DEF is written third, so the name was set before any field. The fields themselves
// follow sorted order, not the order in the text.
TEST_F(LoaderTest, AttributesApplyInByteOrderOfTheirNamesWithDefFirst)
{
    Node* root = load("<LoaderShape size='3' probe='p' DEF='named' label='l' count='1'/>");
    LoaderShape* shape = as<LoaderShape>(root);
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->changes, (std::vector<std::string>{"count@named", "label@named", "probe@named", "size@named"}));
}

// Names that share their first bytes, differ in case, come near "DEF" and
// "USE" without being them, or start with bytes past ASCII: all in byte
// order, and only "DEF" names the node.
TEST_F(LoaderTest, AttributesSharingTheirFirstBytesApplyInByteOrder)
{
    LogCapture capture;
    Node* root = load("<LoaderShape size='2' sb='1' s='1' Sz='1' count='3' c='1' DEFT='x' DEF='d' DE='x' USE2='x' "
                      "UA='x' US='x' label='l' Z='1' \xC3\xA9t\xC3\xA9='1'/>");
    LoaderShape* shape = as<LoaderShape>(root);
    ASSERT_NE(shape, nullptr);
    // Only three attributes name real fields, and they are applied in the same pass that reports
    // the others.
    EXPECT_EQ(shape->changes, (std::vector<std::string>{"count@d", "label@d", "size@d"}));
    std::vector<std::string> expected;
    // Upper case sorts before lower case, so "Z" precedes "c", and a prefix sorts before the
    // longer name, so "DE" precedes "DEFT". The last name starts with byte 0xC3 and belongs at the
    // end only if bytes compare as unsigned; as signed values it would come first.
    for (const char* name : {"DE", "DEFT", "Sz", "UA", "US", "USE2", "Z", "c", "s", "sb", "\xC3\xA9t\xC3\xA9"})
        expected.push_back(std::string("ERROR: kivo::database::Loader::beginProcess : Cannot find field ") + name);
    EXPECT_EQ(problems(capture.messages()), expected);
}

// Nodes of one class whose attributes differ from one element to the next,
// in their names or their places among the element's: each value goes to
// the field of its own name, and a name that only starts or ends like a
// field's names none.
TEST_F(LoaderTest, EachNodeOfAClassTakesItsAttributesByTheirOwnNames)
{
    LogCapture capture;
    // Neighbouring elements are alike in number of attributes but not in names. After "a" with
    // size and count comes "b" with label and size, so a loader that carried over fields by
    // position from the previous node would put a value in the wrong place. "siz" and "sizes" do
    // the same for names that match only in part, and "f" checks that a correct name still works
    // after them.
    Node* root = load("<group>"
                      "<LoaderShape DEF='a' size='2' count='3'/>"
                      "<LoaderShape DEF='b' label='x' size='4'/>"
                      "<LoaderShape DEF='c' count='5' size='6'/>"
                      "<LoaderShape DEF='p' size='12'/>"
                      "<LoaderShape DEF='d' siz='7'/>"
                      "<LoaderShape DEF='e' sizes='8'/>"
                      "<LoaderShape DEF='f' size='13'/>"
                      "<LoaderShape count='9' label='y'/>"
                      "<LoaderShape DEF='g' count='10' size='11'/>"
                      "</group>");
    // Uses EXPECT_NE since ASSERT_NE returns without a value, which a lambda that returns a
    // pointer does not allow.
    auto shape = [this](const char* name)
    {
        LoaderShape* found = as<LoaderShape>(named(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    };
    ASSERT_NE(shape("a"), nullptr);
    EXPECT_FLOAT_EQ(shape("a")->size->getValue(), 2.0f);
    EXPECT_EQ(shape("a")->count->getValue(), 3);
    EXPECT_EQ(shape("b")->label->getValue(), "x");
    EXPECT_FLOAT_EQ(shape("b")->size->getValue(), 4.0f);
    // "b" gives no count, so it must keep the default 0 and not the 3 of the node before it.
    EXPECT_EQ(shape("b")->count->getValue(), 0);
    EXPECT_EQ(shape("c")->count->getValue(), 5);
    EXPECT_FLOAT_EQ(shape("c")->size->getValue(), 6.0f);
    EXPECT_EQ(shape("c")->label->getValue(), "");
    EXPECT_FLOAT_EQ(shape("p")->size->getValue(), 12.0f);
    // The misspelt names set nothing, so "d" and "e" keep the default size of 1 and not 7 or 8.
    EXPECT_FLOAT_EQ(shape("d")->size->getValue(), 1.0f);
    EXPECT_FLOAT_EQ(shape("e")->size->getValue(), 1.0f);
    EXPECT_FLOAT_EQ(shape("f")->size->getValue(), 13.0f);
    EXPECT_EQ(shape("g")->count->getValue(), 10);
    EXPECT_FLOAT_EQ(shape("g")->size->getValue(), 11.0f);
    EXPECT_EQ(shape("g")->label->getValue(), "");
    ASSERT_NE(NodeContainer::asNodeContainer(root), nullptr);
    // The node without a DEF cannot be found by name. It is the eighth element of the group, so
    // its index is 7.
    LoaderShape* unnamed = as<LoaderShape>(NodeContainer::asNodeContainer(root)->getChild(7).get());
    ASSERT_NE(unnamed, nullptr);
    EXPECT_EQ(unnamed->count->getValue(), 9);
    EXPECT_EQ(unnamed->label->getValue(), "y");
    EXPECT_FLOAT_EQ(unnamed->size->getValue(), 1.0f);
    EXPECT_EQ(problems(capture.messages()),
              (std::vector<std::string>{"ERROR: kivo::database::Loader::beginProcess : Cannot find field siz",
                                        "ERROR: kivo::database::Loader::beginProcess : Cannot find field sizes"}));
}

// "bogus" sorts before "size", so the failure comes first and the value 4 shows that the loop goes
// on after it.
TEST_F(LoaderTest, UnknownAttributeIsReportedAndTheOthersApply)
{
    LogCapture capture;
    Node* root = load("<LoaderShape bogus='1' size='4'/>");
    ASSERT_NE(as<LoaderShape>(root), nullptr);
    EXPECT_FLOAT_EQ(as<LoaderShape>(root)->size->getValue(), 4.0f);
    EXPECT_EQ(problems(capture.messages()),
              std::vector<std::string>{"ERROR: kivo::database::Loader::beginProcess : Cannot find field bogus"});
}

// The naming context has one entry per name and the later DEF wins it. The first node stays in the
// tree and still calls itself "twin", so a node's own name is no proof that a lookup by that name
// returns it.
TEST_F(LoaderTest, DefOfATakenNameReplacesTheEntryAndTheFirstNodeKeepsItsName)
{
    Node* root = load("<group><LoaderShape DEF='twin' size='1'/><LoaderShape DEF='twin' size='2'/></group>");
    ASSERT_NE(root, nullptr);
    NodeContainer* container = NodeContainer::asNodeContainer(root);
    Node* first = container->getChild(0).get();
    Node* second = container->getChild(1).get();
    EXPECT_EQ(named("twin"), second);
    EXPECT_EQ(first->getName(), "twin");
}

// USE adds a parent to the existing node and makes no copy: both places hold the same pointer, and
// its parent set lists both groups.
TEST_F(LoaderTest, UseSharesTheNamedNode)
{
    LogCapture capture;
    Node* root =
        load("<group><LoaderShape DEF='a' size='1'/><group DEF='inner'><LoaderShape USE='a'/></group></group>");
    ASSERT_NE(root, nullptr);
    Node* a = named("a");
    Node* inner = named("inner");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(NodeContainer::asNodeContainer(inner)->getChild(0).get(), a);
    EXPECT_EQ(a->getParents(), (std::set<Node*>{root, inner}));
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

// Both names lead to the same node, but the node has only one name of its own, and the latest DEF
// sets it. Attributes on a USE element write to the shared node, so the 9 replaces the 1
// everywhere it is used.
TEST_F(LoaderTest, UseWithDefGivesASecondNameAndFieldsChangeTheSharedNode)
{
    load("<group><LoaderShape DEF='a' size='1'/><LoaderShape USE='a' DEF='b' size='9'/></group>");
    ASSERT_NE(named("a"), nullptr);
    EXPECT_EQ(named("a"), named("b"));
    EXPECT_EQ(named("a")->getName(), "b");
    EXPECT_FLOAT_EQ(as<LoaderShape>(named("a"))->size->getValue(), 9.0f);
}

// Each scene puts a node named "orphan" below the USE that fails, to show what becomes of children
// whose parent was never made.
struct UseFailureCase
{
    const char* name;
    const char* scene;
    const char* message;
};
KIVO_NAMED_CASE(UseFailureCase)

const UseFailureCase kUseFailures[] = {
    {"UnknownName", "<group><LoaderShape USE='ghost'><LoaderShape DEF='orphan'/></LoaderShape></group>",
     "ERROR: kivo::database::Loader::loadSE : impossible to find node ghost"},
    {"DefinedLater",
     "<group><LoaderShape USE='late'><LoaderShape DEF='orphan'/></LoaderShape><LoaderShape DEF='late'/></group>",
     "ERROR: kivo::database::Loader::loadSE : impossible to find node late"},
    {"OtherType", "<group><LoaderShape DEF='a'/><group USE='a'><LoaderShape DEF='orphan'/></group></group>",
     "ERROR: kivo::database::Loader::loadSE : types mismatch for node a"},
    {"NotMultiInstantiable",
     "<group><LoaderSolo DEF='s'/><LoaderSolo USE='s'><LoaderShape DEF='orphan'/></LoaderSolo></group>",
     "ERROR: kivo::database::Loader::loadSE : this node isn't multiInstantiable s"},
};

class LoaderUseFailure : public LoaderTest, public testing::WithParamInterface<UseFailureCase>
{
};

// The children of a failed USE are still created and entered by name, but they get no parent. The
// "DefinedLater" row shows that USE is looked up while reading, so it cannot point forward, in
// contrast to names in routes and node fields, which are bound after reading.
TEST_P(LoaderUseFailure, MakesNoNodeAndLeavesTheChildrenUnattached)
{
    const UseFailureCase& row = GetParam();
    LogCapture capture;
    Node* root = load(row.scene);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(problems(capture.messages()), std::vector<std::string>{row.message});
    Node* orphan = named("orphan");
    ASSERT_NE(orphan, nullptr);
    EXPECT_TRUE(orphan->getParents().empty());
    NodeContainer* container = NodeContainer::asNodeContainer(root);
    // The root's children are searched as well, because an orphan must not be handed up to the
    // next enclosing group either.
    for (unsigned i = 0; i < container->getNumChildren(); ++i)
        EXPECT_NE(container->getChild(static_cast<int>(i)).get(), orphan);
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderUseFailure, testing::ValuesIn(kUseFailures), kivoCaseName);

// The element name of a USE is checked against the type of the node found, and that check ignores
// case: 'loadershape' fits a LoaderShape.
TEST_F(LoaderTest, UseMayNameTheTypeInAnyCase)
{
    LogCapture capture;
    load("<group><LoaderShape DEF='a'/><loadershape USE='a'/></group>");
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

// The child is refused as a child only. It was made and named before the attempt to attach it, so
// it can still be found, without a parent.
TEST_F(LoaderTest, NodeUnderANodeThatHoldsNoChildrenIsRefused)
{
    LogCapture capture;
    Node* root = load("<LoaderShape DEF='p'><LoaderShape DEF='c'/></LoaderShape>");
    ASSERT_NE(root, nullptr);
    std::vector<std::string> found = problems(capture.messages());
    ASSERT_EQ(found.size(), 1u) << joined(found);
    EXPECT_TRUE(isPositioned(found[0], "kivo::database::Loader::endProcess : Cannot assign c to parent p"));
    EXPECT_TRUE(named("c")->getParents().empty());
}

// An element named after a field of the enclosing node stands for that field. A single-node field
// takes the node as its value, a list field appends each one in document order, and a plain Node
// is accepted next to a LoaderShape.
TEST_F(LoaderTest, NodeInsideAFieldElementSetsOrAppendsToTheField)
{
    LogCapture capture;
    Node* root = load("<LoaderShape>"
                      "<target><LoaderShape DEF='aim'/></target>"
                      "<parts><LoaderShape DEF='p1'/><Node DEF='p2'/></parts>"
                      "</LoaderShape>");
    LoaderShape* shape = as<LoaderShape>(root);
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->target->getValue().get(), named("aim"));
    ASSERT_EQ(shape->parts->size(), 2u);
    EXPECT_EQ((*shape->parts)[0].get(), named("p1"));
    EXPECT_EQ((*shape->parts)[1].get(), named("p2"));
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

// "size" is found as a field, so the element itself is fine. The refusal comes when the inner node
// ends and is to be placed in a field that holds a float.
TEST_F(LoaderTest, NodeInsideAFieldThatHoldsNoNodesIsRefused)
{
    LogCapture capture;
    load("<LoaderShape><size><Node DEF='x'/></size></LoaderShape>");
    std::vector<std::string> found = problems(capture.messages());
    ASSERT_EQ(found.size(), 1u) << joined(found);
    EXPECT_TRUE(isPositioned(found[0], "kivo::database::Loader::endProcess : Cannot assign x to a SFFloat"));
}

// On a node element DEF would enter a name and 'bogus' would be reported. On a field element
// neither happens.
TEST_F(LoaderTest, FieldElementIgnoresItsAttributes)
{
    LogCapture capture;
    Node* root = load("<LoaderShape><parts DEF='not-a-node' bogus='1'><Node/></parts></LoaderShape>");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(named("not-a-node"), nullptr);
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

// The group ends up with one child, the plain Node. The engine can be reached only by its name,
// for example as the end of a reference.
TEST_F(LoaderTest, EnginesAreMadeAndNamedButNotHungUnderContainers)
{
    Node* root = load("<group><Converter_SFInt_SFFloat DEF='conv'/><Node/></group>");
    ASSERT_NE(root, nullptr);
    ASSERT_NE(named("conv"), nullptr);
    EXPECT_NE(dynamic_cast<Engine*>(named("conv")), nullptr);
    EXPECT_EQ(NodeContainer::asNodeContainer(root)->getNumChildren(), 1u);
    EXPECT_TRUE(named("conv")->getParents().empty());
}

// An element whose type is unknown makes no node, so the search for a root goes on below it. The
// first node found becomes the root and has no parent; the group after it does not replace it.
TEST_F(LoaderTest, UnknownTopElementPassesTheRootToTheFirstKnownNodeBelowIt)
{
    LogCapture capture;
    Node* root =
        load("<LoaderNoSuchTopType><group DEF='first'><Node/></group><group DEF='second'/></LoaderNoSuchTopType>");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getName(), "first");
    EXPECT_TRUE(root->getParents().empty());
    // Looks for this one message and does not compare the whole list, so other messages may
    // accompany it.
    EXPECT_TRUE(hasMessage(capture.messages(),
                           "ERROR: kivo::database::Type::registerClass : Dynamic class initialization error for: "
                           "LoaderNoSuchTopType"));
}

// USE yields a node that already existed, and such a node does not become the root. Reading still
// counts as complete and the attribute is still applied, so a null result from read() alone does
// not mean that reading failed.
TEST_F(LoaderTest, TopElementThatUsesANodeGivesNoRoot)
{
    // The loader is built by hand here because the node has to be in its context before the
    // reading starts.
    intrusive_ptr<NamingContext> context(new NamingContext);
    intrusive_ptr<Node> known(new LoaderShape);
    (*context)["known"] = known;
    scene = dir.write("scene.xml", "<LoaderShape USE='known' size='6'/>");
    loader = new Loader(scene, context.get());
    EXPECT_EQ(loader->read(true), nullptr);
    EXPECT_FLOAT_EQ(as<LoaderShape>(known.get())->size->getValue(), 6.0f);
    EXPECT_TRUE(loader->isComplete());
}

// Unlike a USE that succeeds at the top, one that fails leaves the place of the root open for the
// first node below it.
TEST_F(LoaderTest, FailedUseAtTheTopPassesTheRootToTheFirstNodeBelow)
{
    Node* root = load("<LoaderShape USE='nothing'><group DEF='below'/></LoaderShape>");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root, named("below"));
}

// The element name alone selects the type. The test reads the field by name and in its text form,
// so it needs nothing of the lamp's class.
TEST_F(LoaderTest, TypeFromASceneplugInIsLoadedByElementName)
{
    LogCapture capture;
    Node* root = load("<group><TestLoaderLamp DEF='lamp' intensity='0.75' label='bright'/></group>");
    ASSERT_NE(root, nullptr);
    Node* lamp = named("lamp");
    ASSERT_NE(lamp, nullptr);
    EXPECT_STREQ(lamp->getType()->getName(), "TestLoaderLamp");
    EXPECT_EQ(textOf(lamp->getField(INPUT_OUTPUT, "intensity").get()), "0.75");
    EXPECT_EQ(NodeContainer::asNodeContainer(root)->getChild(0).get(), lamp);
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

// Being registered is not enough: the type must also derive from Node. The element is treated like
// a failed USE, so its child is made and named but stays without a parent.
TEST_F(LoaderTest, RegisteredTypeThatIsNoNodeMakesNoNode)
{
    LogCapture capture;
    Node* root = load("<group><TestTeapot DEF='pot'><Node DEF='inside'/></TestTeapot></group>");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(named("pot"), nullptr);
    EXPECT_TRUE(named("inside")->getParents().empty());
    EXPECT_EQ(
        problems(capture.messages()),
        std::vector<std::string>{"ERROR: kivo::database::Loader::createNode : TestTeapot does not name a node type"});
}

// The node resolves its file at the moment the field is set. The scene's folder must therefore be
// known to it before the attributes are applied, or the relative name 'models/hull.osg' could not
// become a path below "scenes".
TEST_F(LoaderTest, FilePathSensitiveNodeResolvesAgainstTheSceneFolderBeforeItsFieldsAreSet)
{
    std::string model = dir.write("scenes/models/hull.osg", "model");
    scene = dir.write("scenes/station.xml", "<LoaderSensitive file='models/hull.osg'/>");
    loader = new Loader(scene, nullptr);
    LoaderSensitive* node = as<LoaderSensitive>(loader->read(true));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->getFilePathContext().getFilePath(), dir.path("scenes"));
    EXPECT_EQ(node->resolvedFile, dir.path("scenes") + "/models/hull.osg");
}

// "ref" watches a node that stands after it, so the name can be bound only once reading is done.
// The count of 1 shows that it is resolved exactly once, and by then the context already knows the
// top node.
TEST_F(LoaderTest, NodeThatIsAReferenceIsBoundAfterReading)
{
    Node* root = load("<group DEF='top'><LoaderReferrer DEF='ref' watch='later'/><Node DEF='later'/></group>");
    ASSERT_NE(root, nullptr);
    LoaderReferrer* referrer = as<LoaderReferrer>(named("ref"));
    ASSERT_NE(referrer, nullptr);
    EXPECT_EQ(referrer->resolved, 1);
    EXPECT_EQ(referrer->topMostName, "top");
    EXPECT_EQ(referrer->watched.get(), named("later"));
}

// With false, reading and binding are separate steps. The name 'b' stays pending in the field
// until resolveContext() is called, although the node exists by then, and that call leaves the
// root as the context's top-most node.
TEST_F(LoaderTest, ReadWithoutResolvingLeavesReferencesUnbound)
{
    Node* root = load("<LoaderShape DEF='a' target='b'><parts><Node DEF='b'/></parts></LoaderShape>", false);
    LoaderShape* shape = as<LoaderShape>(root);
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->target->getValue().get(), nullptr);
    loader->resolveContext();
    EXPECT_EQ(shape->target->getValue().get(), named("b"));
    EXPECT_EQ(loader->getNamingContext()->getTopMostNode(), root);
}

// The list follows the order in the attribute, 'c,b', and not the order in which the nodes are
// defined.
TEST_F(LoaderTest, NodeReferenceFieldsBindToNamesFromAnywhereInTheScene)
{
    Node* root = load("<group><LoaderShape DEF='a' target='b' parts='c,b'/><Node DEF='b'/><Node DEF='c'/></group>");
    ASSERT_NE(root, nullptr);
    LoaderShape* shape = as<LoaderShape>(named("a"));
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->target->getValue().get(), named("b"));
    ASSERT_EQ(shape->parts->size(), 2u);
    EXPECT_EQ((*shape->parts)[0].get(), named("c"));
    EXPECT_EQ((*shape->parts)[1].get(), named("b"));
}

// The opposite of a repeated DEF: an entry that exists is kept, and only a free name is added.
TEST_F(LoaderTest, AppendToNamingContextKeepsAnExistingEntry)
{
    load("<group DEF='Viewport3D'/>");
    Node* scenes = named("Viewport3D");
    intrusive_ptr<Node> other(new Node("other"));
    loader->appendToNamingContext("Viewport3D", other.get());
    loader->appendToNamingContext("fresh", other.get());
    EXPECT_EQ(named("Viewport3D"), scenes);
    EXPECT_EQ(named("fresh"), other.get());
}

// The context works in both directions: the scene can use nodes put in beforehand, and names it
// defines can be seen by the caller afterwards, since the loader uses the very object it was
// given.
TEST_F(LoaderTest, GivenNamingContextIsShared)
{
    intrusive_ptr<NamingContext> context(new NamingContext);
    (*context)["known"] = new LoaderShape;
    scene = dir.write("scene.xml", "<group><LoaderShape USE='known'/><Node DEF='added'/></group>");
    loader = new Loader(scene, context.get());
    Node* root = loader->read(true);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(loader->getNamingContext(), context.get());
    EXPECT_EQ(NodeContainer::asNodeContainer(root)->getChild(0).get(), (*context)["known"].get());
    EXPECT_EQ(context->count("added"), 1u);
}

// An empty document is an error with its own message, and isComplete() stays false, which sets it
// apart from a scene that merely yields no root.
TEST_F(LoaderTest, EmptyFileGivesNoRootAndSaysSo)
{
    LogCapture capture;
    EXPECT_EQ(load(""), nullptr);
    EXPECT_FALSE(loader->isComplete());
    EXPECT_EQ(problems(capture.messages()),
              std::vector<std::string>{"ERROR: kivo::database::Loader::read : the document is empty"});
}

TEST_F(LoaderTest, ReadReportsTheEndAtDebugLevel)
{
    LogCapture capture;
    load("<group/>");
    // Debug lines are not among the problems, so all captured messages are searched. The line
    // number is left open in the pattern.
    bool found = false;
    for (const std::string& message : capture.messages())
        found = found || std::regex_match(message, std::regex("DEBUG: File src/database/Loader \\(line [0-9]+\\) "
                                                              "kivo::database::Loader::read : Fin read loader"));
    EXPECT_TRUE(found) << capture.text();
}

// Making a loader for a file that does not exist is allowed; the error comes from read().
TEST_F(LoaderTest, MissingFileReadsAsNothing)
{
    LogCapture capture;
    loader = new Loader(dir.path("absent.xml"), nullptr);
    EXPECT_EQ(loader->read(true), nullptr);
    EXPECT_FALSE(loader->isComplete());
    EXPECT_EQ(problems(capture.messages()),
              std::vector<std::string>{"ERROR: kivo::database::Loader::read : cannot open " + dir.path("absent.xml")});
}

TEST_F(LoaderTest, OpenReplacesTheInputWithAPlainFile)
{
    std::string other = dir.write("other.xml", "<group DEF='other'/>");
    load("<group DEF='first'/>");
    LogCapture capture;
    EXPECT_EQ(loader->open(other.c_str()), 0);
    EXPECT_TRUE(hasMessage(capture.messages(), "INFO: kivo::database::Loader::open : Filename: " + other));
    // A second loader, made without a file, shows that open() alone is enough to give read() its
    // input.
    intrusive_ptr<Loader> fresh(new Loader(std::string(), nullptr));
    fresh->open(other.c_str());
    Node* root = fresh->read(true);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getName(), "other");
    EXPECT_EQ(fresh->getFilePathContext().getFilePath(), "");
}

// createInstance() returns an Object pointer, hence the cast, and the intrusive_ptr takes charge
// of the new instance at once.
TEST_F(LoaderTest, LoaderWithoutFileReadsNothing)
{
    LogCapture capture;
    intrusive_ptr<Loader> empty(static_cast<Loader*>(Loader::createInstance()));
    EXPECT_EQ(empty->read(true), nullptr);
    EXPECT_EQ(empty->getNode(), nullptr);
    EXPECT_EQ(problems(capture.messages()),
              std::vector<std::string>{"ERROR: kivo::database::Loader::read : no input file"});
}

TEST_F(LoaderTest, FileUrlAndBackslashesNameTheSceneFile)
{
    std::string file = dir.write("scenes/sub/url.xml", "<group DEF='byUrl'/>");
    loader = new Loader("file://" + file, nullptr);
    Node* root = loader->read(true);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getName(), "byUrl");
    EXPECT_EQ(loader->getFilePathContext().getFilePath(), dir.path("scenes/sub"));

    // Only the part below the scenes folder is written with backslashes, so the two separators are
    // mixed in one path.
    std::string backslashed = dir.path("scenes") + "\\sub\\url.xml";
    loader = new Loader(backslashed, nullptr);
    root = loader->read(true);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getName(), "byUrl");
}

// getNode() must hand out the same node that read() returned. postset(false) comes between the two
// calls.
TEST_F(LoaderTest, GetNodeOncePerPostset)
{
    Node* root = load("<group/>");
    ASSERT_NE(root, nullptr);
    loader->postset(false);
    EXPECT_EQ(loader->getNode(), root);
}

// The set has to be filled before read(). The element then takes the waiting node of its class,
// and DEF and the attributes are applied to it as to a new one: it is found as "again" and its
// size becomes 3.
TEST_F(LoaderTest, NodeOfTheReuseSetIsTakenInsteadOfANewOne)
{
    scene = dir.write("scene.xml", "<group><LoaderShape DEF='again' size='3'/></group>");
    loader = new Loader(scene, nullptr);
    intrusive_ptr<Node> kept(new LoaderShape);
    loader->getReUseSet().insert(kept);
    ASSERT_NE(loader->read(true), nullptr);
    EXPECT_EQ(named("again"), kept.get());
    EXPECT_FLOAT_EQ(as<LoaderShape>(kept.get())->size->getValue(), 3.0f);
}

// The init() calls come first because the class types are read right after them. Instances made
// through createInstance() start with defaults: a route tag has its init flag on, and a SubLoader
// has no loader yet.
TEST_F(LoaderTest, ClassTypesRegisterOnRequestOnly)
{
    Loader::init();
    SubLoader::init();
    ConnectFieldTag::init();
    EXPECT_STREQ(Loader::getClassType()->getName(), "Loader");
    EXPECT_STREQ(SubLoader::getClassType()->getName(), "SubLoader");
    EXPECT_STREQ(ConnectFieldTag::getClassType()->getName(), "ConnectFieldTag");
    // Types are compared by address, since each class has a single Type object.
    EXPECT_EQ(Loader::getClassType()->getParentType(), Object::getClassType());
    intrusive_ptr<Object> tag(ConnectFieldTag::createInstance());
    ConnectFieldTag* route = dynamic_cast<ConnectFieldTag*>(tag.get());
    ASSERT_NE(route, nullptr);
    EXPECT_TRUE(route->getInit());
    EXPECT_EQ(route->getType(), ConnectFieldTag::getClassType());
    intrusive_ptr<Object> sub(SubLoader::createInstance());
    EXPECT_EQ(dynamic_cast<SubLoader*>(sub.get())->getLoader(), nullptr);
    // A SubLoader offers itself for resolving by name but is no container, so queryInterface()
    // answers null for the second interface.
    EXPECT_NE(sub->queryInterface(NamingContextObjectReference::getInterfaceType()), nullptr);
    EXPECT_EQ(sub->queryInterface(NodeContainer::getInterfaceType()), nullptr);
}

} // namespace
} // namespace test
} // namespace kivo
