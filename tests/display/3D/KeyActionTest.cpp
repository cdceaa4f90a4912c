// Key actions: the grammar of action elements with its messages, keys and
// their codes (case, Ctrl, special keys), the two-state keys, selectors,
// scenes that declare them, and the pending key across scene lifetimes.
#include "DisplayTest.h"
#include "FieldRecorder.h"
#include "ViewportHarness.h"

#include <kivo/database/loader/Loader>
#include <kivo/database/nodes/NamingContext>
#include <kivo/display/3D/nodes/ActionList>
#include <kivo/display/3D/handlers/KeyHandler>
#include <kivo/display/3D/nodes/KeyHandlerNode>
#include <kivo/display/3D/viewer/Viewport3D>

#include <filesystem>
#include <fstream>

// Checks how action strings turn into field writes, by pushing them into key handler and action
// list nodes, resolving those against a naming context and then sending key events or writing an
// index. A recorder hooked to the fields of a small target node collects the writes in order, so
// the tests can compare whole sequences. Resolving has to come before the first press, because the
// paths in the strings get their fields there. The pending two-state key is static state that
// outlives a handler node, so the fixture clears it before and after a test.
typedef osgGA::GUIEventAdapter EA;

namespace kivo
{
namespace test
{
namespace
{

/// The fields actions write into.
class Target : public Node
{
public:
    explicit Target(const std::string& name) : Node(name)
    {
        a = new SFInt(INPUT, "a", this, 0);
        b = new SFInt(INPUT, "b", this, 0);
        c = new SFInt(INPUT, "c", this, 0);
        flag = new SFBool(INPUT, "flag", this, false);
        fire = new SFTrigger(INPUT, "fire", this);
    }
    SFInt* a;
    SFInt* b;
    SFInt* c;
    SFBool* flag;
    SFTrigger* fire;
};

// OSG's handle() needs an action adapter; these empty overrides let the tests call it without a
// viewer.
class KeyActionAdapter : public osgGA::GUIActionAdapter
{
public:
    void requestRedraw() override {}
    void requestContinuousUpdate(bool) override {}
    void requestWarpPointer(float, float) override {}
};

// One key-down event. The plain key is kept apart from the reported one because with Ctrl held a
// letter may arrive as a control character: 'm' is 0x6D, and its Ctrl form 0x6D & 0x1F is 0x0D,
// the same code as a carriage return.
struct Press
{
    int key;
    unsigned int modifiers;
    int unmodified;
};

const unsigned int CTRL = EA::MODKEY_LEFT_CTRL;

Press key(int k)
{
    return Press{k, 0, k};
}
Press ctrl(int k)
{
    return Press{k, CTRL, k};
}

class KeyActionTest : public DisplayTest
{
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        // A key left pending by an earlier test in the same process could run its off action on
        // the first press here and add a change that the test does not expect.
        KeyHandler::clearPendingKey();
        target = new Target("N");
        context = new NamingContext;
        (*context)["N"] = target;
        recorder.watch(target->a, "a");
        recorder.watch(target->b, "b");
        recorder.watch(target->c, "c");
        recorder.watch(target->flag, "flag");
        recorder.watch(target->fire, "fire");
    }
    // Runs before googletest destroys the fixture, so the pending key is dropped while the fixture
    // still holds its context and recorder.
    void TearDown() override { KeyHandler::clearPendingKey(); }

    static bool press(osgGA::GUIEventHandler* handler, const Press& p)
    {
        osg::ref_ptr<EA> ea = new EA;
        ea->setEventType(EA::KEYDOWN);
        ea->setKey(p.key);
        ea->setUnmodifiedKey(p.unmodified);
        ea->setModKeyMask(p.modifiers);
        KeyActionAdapter adapter;
        return handler->handle(*ea, adapter);
    }

    intrusive_ptr<Target> target;
    intrusive_ptr<NamingContext> context;
    // Declared last and so destroyed first, before the context and the target whose fields it
    // watches.
    FieldRecorder recorder;
};

const char* const kAddAction = "ERROR: kivo::display::viz3D::KeyHandler::addAction : NULL Field";
const char* const kAddActions = "ERROR: kivo::display::viz3D::KeyHandler::addActions : NULL ActionField";
// The count is what remains after empty tokens are dropped, while the element is quoted as
// written: "t:N.fire:" is reported with 2 tokens although it has two colons.
std::string tokens(int count, const std::string& element)
{
    return "ERROR: kivo::display::viz3D::KeyHandlerNode::resolveContext : " + std::to_string(count) + " tokens in \"" +
           element + "\" (3 or 7 expected); ignored";
}

const char* const kNoKey = "ERROR: kivo::display::viz3D::KeyHandlerNode::resolveContext : no key for this token";

struct KeyActionCase
{
    const char* name;
    std::vector<std::string> actions;
    std::vector<Press> presses;
    // Writes in the order they happen, as "a=7" for a value and "fire!" for a trigger.
    std::vector<std::string> changes;
    std::vector<std::string> messages;
    // Counts presses the handler accepted, not writes: an idle on action is accepted and writes
    // nothing, and one two-state press can write twice.
    int handled;
};
KIVO_NAMED_CASE(KeyActionCase)

class KeyTable : public KeyActionTest, public ::testing::WithParamInterface<KeyActionCase>
{
};

TEST_P(KeyTable, PressesRunTheDeclaredActions)
{
    const KeyActionCase& c = GetParam();
    intrusive_ptr<KeyHandlerNode> node(new KeyHandlerNode);
    for (const std::string& action : c.actions)
        node->actions->push(action, true);
    LogCapture log;
    node->resolveContext(*context);
    EXPECT_EQ(log.messages(), c.messages);
    int handled = 0;
    for (const Press& p : c.presses)
        handled += press(node->getEventHandler(), p) ? 1 : 0;
    EXPECT_EQ(recorder.changes, c.changes);
    EXPECT_EQ(handled, c.handled);
}

// Seven tokens: the key, then field and value for on, for off and for the Ctrl list. Pressing m,
// Ctrl+m, Ctrl+m traces as a=1 (on), then a=0 and b=5 (off and the list, nothing pending any
// more), then a=1 again, since Ctrl on a key that is not pending turns it on.
const std::string kTwoStateM = "m:N.a:1:N.a:0:N.b:5";
const std::string kTwoStateN = "n:N.c:1:N.c:0:N.b:7";

// A key's first record fixes its kind: after "m:N.b:3" the on and off parts of a two-state element
// for m are ignored and its list part joins the key's list, giving b=3, b=5 on each press. An on
// path that does not resolve logs nothing and still binds the key; m is then accepted without a
// write, and Ctrl+m writes b=5 but not the off value a=0. Keys must be compared in full width, as
// Left is 0xFF51 and Q is 0x51.
INSTANTIATE_TEST_SUITE_P(
    Grammar, KeyTable,
    ::testing::Values(
        KeyActionCase{"ThreeTokensSetTheField", {"a:N.a:7"}, {key('a'), key('a')}, {"a=7"}, {}, 2},
        KeyActionCase{"UpperCaseIsAnotherKey", {"a:N.a:7"}, {key('A')}, {}, {}, 0},
        KeyActionCase{"TriggerFiresWhateverTheValue", {"t:N.fire:x"}, {key('t'), key('t')}, {"fire!", "fire!"}, {}, 2},
        KeyActionCase{"EmptyValueTokenIsDropped", {"t:N.fire:"}, {key('t')}, {}, {tokens(2, "t:N.fire:")}, 0},
        KeyActionCase{"TwoTokensAreRefused", {"a:N.a"}, {key('a')}, {}, {tokens(2, "a:N.a")}, 0},
        KeyActionCase{"FiveTokensAreRefused", {"m:N.a:1:N.a:0"}, {key('m')}, {}, {tokens(5, "m:N.a:1:N.a:0")}, 0},
        KeyActionCase{"DoubleColonsCountAsOne", {"a::N.a::3"}, {key('a')}, {"a=3"}, {}, 1},
        KeyActionCase{"FirstCharacterOfTheFirstTokenBinds", {"abc:N.a:4"}, {key('b'), key('a')}, {"a=4"}, {}, 1},
        KeyActionCase{"UnresolvedPathSaysNullField", {"a:Nope.a:1"}, {key('a')}, {}, {kAddAction}, 0},
        KeyActionCase{"UnknownFieldSaysNullField", {"a:N.zz:1"}, {key('a')}, {}, {kAddAction}, 0},
        KeyActionCase{
            "UnresolvedListPathSaysNullActionField", {"m:N.a:1:N.a:0:Nope.b:5"}, {key('m')}, {}, {kAddActions}, 0},
        KeyActionCase{
            "UnresolvedOnPathGivesAnIdleOnAction", {"m:Nope.a:1:N.a:0:N.b:5"}, {key('m'), ctrl('m')}, {"b=5"}, {}, 2},
        KeyActionCase{"EmptyElementsSayNoKey", {"", ":::"}, {}, {}, {kNoKey, kNoKey}, 0},
        KeyActionCase{"BlankAfterACommaBindsTheBlank", {" b:N.a:2"}, {key('b'), key(' ')}, {"a=2"}, {}, 1},
        KeyActionCase{"SpecialKeysDoNotAliasLetters",
                      {"Q:N.a:1", "R:N.b:1"},
                      {key(EA::KEY_Left), key(EA::KEY_Up), key('Q')},
                      {"a=1"},
                      {},
                      1},
        KeyActionCase{
            "ReturnIsNotCtrlM", {kTwoStateM}, {key('m'), Press{EA::KEY_Return, 0, EA::KEY_Return}}, {"a=1"}, {}, 1},
        KeyActionCase{
            "OneStateKeyRunsItsListOnEveryPress", {"k:N.a:1", "k:N.b:2"}, {key('k'), ctrl('k')}, {"a=1", "b=2"}, {}, 2},
        // Two-state keys.
        KeyActionCase{"FirstPressRunsTheOnActionOnly", {kTwoStateM}, {key('m')}, {"a=1"}, {}, 1},
        KeyActionCase{"PressAgainRunsOffThenOn", {kTwoStateM}, {key('m'), key('m')}, {"a=1", "a=0", "a=1"}, {}, 2},
        KeyActionCase{"CtrlPressRunsOffThenTheList",
                      {kTwoStateM},
                      {key('m'), ctrl('m'), ctrl('m')},
                      {"a=1", "a=0", "b=5", "a=1"},
                      {},
                      3},
        KeyActionCase{"CtrlLetterArrivesAsAControlCharacter",
                      {kTwoStateM},
                      {key('m'), Press{0x0D, CTRL, 'm'}},
                      {"a=1", "a=0", "b=5"},
                      {},
                      2},
        KeyActionCase{"NumLockIsNoModifier",
                      {kTwoStateM},
                      {key('m'), Press{'m', EA::MODKEY_NUM_LOCK, 'm'}},
                      {"a=1", "a=0", "a=1"},
                      {},
                      2},
        KeyActionCase{"AnotherTwoStateKeyTurnsTheFirstOff",
                      {kTwoStateM, kTwoStateN},
                      {key('m'), key('n')},
                      {"a=1", "a=0", "c=1"},
                      {},
                      2},
        KeyActionCase{"CtrlOnAKeyThatIsNotPendingTurnsItOn",
                      {kTwoStateM, kTwoStateN},
                      {key('m'), ctrl('n')},
                      {"a=1", "a=0", "c=1"},
                      {},
                      2},
        KeyActionCase{"FirstRecordOfAKeyDecidesItsKind",
                      {"m:N.b:3", kTwoStateM},
                      {key('m'), key('m')},
                      {"b=3", "b=5", "b=3", "b=5"},
                      {},
                      2}),
    kivoCaseName);

TEST_F(KeyActionTest, CtrlOffClearsThePendingKey)
{
    intrusive_ptr<KeyHandlerNode> node(new KeyHandlerNode);
    node->actions->push(kTwoStateM, true);
    node->resolveContext(*context);
    press(node->getEventHandler(), key('m'));
    EXPECT_EQ(KeyHandler::getPendingKey().key, 'm');
    press(node->getEventHandler(), ctrl('m'));
    // Key 0 means nothing is pending. If m stayed pending here, the next press would run the off
    // action a second time.
    EXPECT_EQ(KeyHandler::getPendingKey().key, 0);
}

TEST_F(KeyActionTest, OnlyKeyPressesCount)
{
    intrusive_ptr<KeyHandlerNode> node(new KeyHandlerNode);
    node->actions->push(std::string("a:N.a:7"), true);
    node->resolveContext(*context);
    osg::ref_ptr<EA> ea = new EA;
    ea->setEventType(EA::KEYUP);
    ea->setKey('a');
    KeyActionAdapter adapter;
    EXPECT_FALSE(node->getEventHandler()->handle(*ea, adapter));
    EXPECT_TRUE(recorder.changes.empty());
}

TEST_F(KeyActionTest, SceneReleasedWhileAKeyIsPendingLeavesNothingBehind)
{
    {
        intrusive_ptr<KeyHandlerNode> node(new KeyHandlerNode);
        node->actions->push(kTwoStateM, true);
        node->resolveContext(*context);
        osg::ref_ptr<osgGA::GUIEventHandler> kept = node->getEventHandler();
        press(kept.get(), key('m'));
        EXPECT_EQ(KeyHandler::getPendingKey().key, 'm');
        // The viewport's list may keep the handler a while; the scene's
        // nodes go first.
        node.reset();
        // The context holds the target as well, so both references have to be dropped before the
        // node can go.
        context->clear();
        target.reset();
        press(kept.get(), key('m')); // writes into fields of a gone node: harmless
    }
    // The end of the block drops the last reference this test has to the handler. No key may be
    // pending after that, or a later scene would inherit an off action for fields that are gone.
    EXPECT_EQ(KeyHandler::getPendingKey().key, 0);

    intrusive_ptr<Target> other(new Target("O"));
    NamingContext next;
    next["O"] = other;
    intrusive_ptr<KeyHandlerNode> node(new KeyHandlerNode);
    node->actions->push(std::string("n:O.a:1:O.a:0:O.b:5"), true);
    node->resolveContext(next);
    EXPECT_TRUE(press(node->getEventHandler(), key('n')));
    EXPECT_EQ(other->a->getValue(), 1);
}

TEST_F(KeyActionTest, TokensSplitAtColonsWithoutEmptyOnes)
{
    EXPECT_EQ(splitActionTokens("a:N.f:1"), (std::vector<std::string>{"a", "N.f", "1"}));
    EXPECT_EQ(splitActionTokens("::a:::b:"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(splitActionTokens("").empty());
    // Blanks are part of a token. That is why an element written after a comma and a blank binds
    // the space key and not its letter.
    EXPECT_EQ(splitActionTokens(" b: x "), (std::vector<std::string>{" b", " x "}));
}

// ----- selectors

const char* const kWhere = "kivo::display::viz3D::ActionList::resolveContext : ";

struct ListCase
{
    const char* name;
    std::vector<std::string> actions;
    // Written to the index field one after another; writing the same text twice in a row runs the
    // actions once, while leaving an index and coming back runs them again.
    std::vector<std::string> indices;
    std::vector<std::string> changes;
    std::vector<std::string> messages;
};
KIVO_NAMED_CASE(ListCase)

class ListTable : public KeyActionTest, public ::testing::WithParamInterface<ListCase>
{
};

TEST_P(ListTable, IndexRunsItsActions)
{
    const ListCase& c = GetParam();
    intrusive_ptr<ActionList> list(new ActionList);
    for (const std::string& action : c.actions)
        list->actions->push(action, true);
    LogCapture log;
    list->resolveContext(*context);
    EXPECT_EQ(log.messages(), c.messages);
    for (const std::string& index : c.indices)
        list->index->setValue(index);
    EXPECT_EQ(recorder.changes, c.changes);
}

std::string error(const char* text)
{
    return std::string("ERROR: ") + kWhere + text;
}

const std::string kNullField = "ERROR: kivo::display::viz3D::ActionList::addAction : NULL Field";

// Unlike a key element, a list element is not refused for its token count: two tokens suffice for
// a trigger, and those after the third are dropped. A missing value on another field, as in
// "1:N.flag", warns while resolving but still writes, so flag=0 is recorded. The empty element
// gives three errors and one with just an index gives two; a path without a node gives the NULL
// Field error alone, as there is no field to test for being a trigger.
INSTANTIATE_TEST_SUITE_P(
    Selector, ListTable,
    ::testing::Values(
        ListCase{"IndexRunsBothInOrder", {"1:N.a:5", "1:N.b:6"}, {"1"}, {"a=5", "b=6"}, {}},
        ListCase{"OtherIndexRunsNothing", {"1:N.a:5", "1:N.b:6"}, {"2"}, {}, {}},
        ListCase{"IndexIsComparedExactly", {"one:N.a:5"}, {"One", "one "}, {}, {}},
        ListCase{"BackToAnIndexRepeats", {"1:N.fire", "2:N.flag:1"}, {"1", "2", "1"}, {"fire!", "flag=1", "fire!"}, {}},
        ListCase{"SameIndexTwiceRunsOnce", {"1:N.fire"}, {"1", "1"}, {"fire!"}, {}},
        ListCase{"TriggerWithoutValueIsQuiet", {"1:N.fire"}, {}, {}, {}},
        ListCase{"NonTriggerWithoutValueWarnsAndIsTouched",
                 {"1:N.flag"},
                 {"1"},
                 {"flag=0"},
                 {std::string("WARNING: ") + kWhere + "a field with a value  is not a trigger "}},
        ListCase{"EmptyElementSaysAllThree",
                 {""},
                 {""},
                 {},
                 {error("no manipulator for this token"), error("no field name for this token"), kNullField}},
        ListCase{"IndexOnlySaysTheLastTwo", {"1"}, {"1"}, {}, {error("no field name for this token"), kNullField}},
        ListCase{"UnresolvedPathSkipsTheTriggerCheck", {"1:Nope.flag"}, {"1"}, {}, {kNullField}},
        ListCase{"TokensAfterTheThirdAreIgnored", {"1:N.a:5:junk"}, {"1"}, {"a=5"}, {}}),
    kivoCaseName);

TEST_F(KeyActionTest, SelectorsThatSelectEachOtherDoNotLoop)
{
    intrusive_ptr<ActionList> first(new ActionList);
    intrusive_ptr<ActionList> second(new ActionList);
    (*context)["S"] = first;
    (*context)["T"] = second;
    // If index 2 ran from inside index 1, the next action would set 1 again and the two would call
    // each other without end; the fire action on index 2 is there to reveal such a run.
    first->actions->push(std::string("1:S.index:2"), true);
    first->actions->push(std::string("2:S.index:1"), true);
    first->actions->push(std::string("2:N.fire"), true);
    // Index 3 crosses over: first sets second to 3, second sets first to 3 again, which must end
    // there, and then second goes on to its next action, a=3.
    first->actions->push(std::string("3:T.index:3"), true);
    second->actions->push(std::string("3:S.index:3"), true);
    second->actions->push(std::string("3:N.a:3"), true);
    first->resolveContext(*context);
    second->resolveContext(*context);
    // A selector setting its own index stores the value without running it.
    first->index->setValue("1");
    EXPECT_EQ(first->index->getValue(), "2");
    EXPECT_EQ(recorder.count("fire!"), 0);
    // Two selectors selecting each other run once each.
    first->index->setValue("3");
    EXPECT_EQ(second->index->getValue(), "3");
    EXPECT_EQ(target->a->getValue(), 3);
}

TEST_F(KeyActionTest, ActionListStartsWithoutAName)
{
    intrusive_ptr<ActionList> list(new ActionList);
    EXPECT_EQ(list->getName(), "");
    EXPECT_EQ(list->index->getValue(), "");
}

// ----- a scene that declares them

TEST_F(KeyActionTest, SceneDeclaresAKeyThatSetsAFieldDefinedLater)
{
    // The handler comes first in the text and names sel and place, which are declared after it, so
    // its paths can be resolved only once those nodes exist. Commas part the actions and blanks
    // stay inside a value: "h:place.translation:1 2 3" is one element of three tokens.
    LoadedScene scene("<viewport3d DEF='view'>\n"
                      "  <eventHandlers>\n"
                      "    <KeyHandler DEF='keys' actions='h:place.translation:1 2 3,g:sel.index:go'/>\n"
                      "  </eventHandlers>\n"
                      "  <ActionList DEF='sel' actions='go:place.translation:4 5 6'/>\n"
                      "  <TestTransform DEF='place'/>\n"
                      "</viewport3d>\n",
                      "kivo_display3d_keys.xml");
    intrusive_ptr<Node> root = scene.root;
    Viewport3D* viewport = dynamic_cast<Viewport3D*>(root.get());
    ASSERT_NE(viewport, nullptr);
    KeyHandler* keys = nullptr;
    for (const auto& handler : viewport->getHandlerList())
        if (KeyHandler* k = dynamic_cast<KeyHandler*>(handler.get()))
            keys = k;
    ASSERT_NE(keys, nullptr);
    TestTransform* placed = nullptr;
    NodeListIterator it = viewport->buildChildrenIterator();
    for (; it != viewport->getChildren().end(); ++it)
        if (TestTransform* t = dynamic_cast<TestTransform*>((*it).get()))
            placed = t;
    ASSERT_NE(placed, nullptr);

    EXPECT_TRUE(press(keys, key('h')));
    EXPECT_EQ(placed->translation->getValue(), kivo::basic::Vec3(1.0f, 2.0f, 3.0f));
    // Takes two steps: g writes "go" to sel's index, and sel then writes 4 5 6 to the same field
    // that h set, so the new value shows that the chain ran to its end.
    EXPECT_TRUE(press(keys, key('g')));
    EXPECT_EQ(placed->translation->getValue(), kivo::basic::Vec3(4.0f, 5.0f, 6.0f));
}

class DrawnKeyActionTest : public KeyActionTest
{
protected:
    void SetUp() override
    {
        KeyActionTest::SetUp();
        // Googletest leaves out a test body when SetUp skips or fails fatally, so the demand for a
        // display belongs here rather than in the tests.
        KIVO_REQUIRE_DISPLAY();
    }
};

TEST_F(DrawnKeyActionTest, KeyThroughTheViewerSetsAField)
{
    HarnessOptions options;
    options.surface = Surface::Window;
    ViewportHarness harness(nullptr, options);
    intrusive_ptr<KeyHandlerNode> node(new KeyHandlerNode);
    node->actions->push(std::string("a:N.a:7"), true);
    node->actions->push(kTwoStateM, true);
    node->resolveContext(*context);
    harness.viewport()->eventHandlers->push(node, true);
    ASSERT_TRUE(harness.realizeHere());
    ASSERT_TRUE(harness.stepFrames(2));
    harness.pressKey('a');
    harness.releaseKey('a');
    harness.pressKey('m');
    harness.releaseKey('m');
    // The keys are fed in between frames, so frames have to run before their effect is compared.
    ASSERT_TRUE(harness.stepFrames(2));
    EXPECT_EQ(recorder.changes, (std::vector<std::string>{"a=7", "a=1"}));
}

} // namespace
} // namespace test
} // namespace kivo
