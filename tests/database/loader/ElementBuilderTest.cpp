// The element builder: elements into nodes and fields. The monitor of a
// node as its attributes are set, the field text an attribute gives,
// references that would hold a node that holds them, and the builder's
// workspace on its own (attribute order, the kinds of element).
#include "LoaderTestSupport.h"
#include "../../../src/database/loader/ElementBuilder.h"
#include "NamedCase.h"
#include "LogCapture.h"

#include <condition_variable>
#include <functional>
#include <set>
#include <mutex>
#include <thread>
#include <tuple>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace kivo
{
namespace test
{
namespace
{

/// A node that counts the entries into its monitor, and that its maker
/// either keeps to itself (as most types do) or hands on at once to a
/// holder, from which another thread may reach it while it is loaded.
class LoaderWatched : public Node, public Listener
{
public:
    LoaderWatched()
    {
        size = new SFFloat(INPUT, "size", this, 1.0f);
        label = new SFString(INPUT, "label", this);
        registerCbInput(registerCallback(&LoaderWatched::labelChanged), label, nullptr);
        type = _classType;
    }
    ~LoaderWatched() override { ++destroyed; }

    void lock() override
    {
        ++entries;
        Node::lock();
    }
    void unlock() override { Node::unlock(); }

    /// DEF comes before the field attributes: the other thread, when one
    /// waits, is let go here, without waiting for it.
    void setName(const std::string& name) override
    {
        Node::setName(name);
        std::lock_guard<std::mutex> guard(gate);
        named = true;
        gateOpened.notify_all();
    }

    static Object* createInstance()
    {
        auto* made = new LoaderWatched;
        if (handOn)
            holder = made;
        if (onMade)
            onMade(made);
        return made;
    }
    static void init()
    {
        if (_classType)
            return;
        Node::init();
        _classType = new Type(Node::getClassType(), "LoaderWatched");
        _classType->setCreateInstanceFunction(&LoaderWatched::createInstance);
    }

    SFFloat* size;
    SFString* label;
    std::atomic<int> entries{0};

    static inline Type* _classType = nullptr;
    static inline bool handOn = false;
    static inline intrusive_ptr<LoaderWatched> holder;
    static inline std::atomic<int> destroyed{0};
    static inline std::mutex gate;
    static inline std::condition_variable gateOpened;
    static inline bool named = false;
    /// Called with each node made, before its attributes are set.
    static inline std::function<void(LoaderWatched*)> onMade;

private:
    // A label the node refuses fails its load.
    static void labelChanged(Listener* listener, CallbackEvent*, void*)
    {
        if (static_cast<LoaderWatched*>(listener)->label->getValue() == "refused")
            throw std::string("label refused");
    }
};

class LoaderMonitorTest : public LoaderTestBase
{
protected:
    void SetUp() override
    {
        LoaderTestBase::SetUp();
        LoaderWatched::init();
        LoaderWatched::handOn = false;
        LoaderWatched::holder = nullptr;
        LoaderWatched::named = false;
        LoaderWatched::onMade = nullptr;
    }
    void TearDown() override
    {
        LoaderWatched::holder = nullptr;
        LoaderWatched::onMade = nullptr;
    }
};

struct MakerCase
{
    const char* name;
    bool handOn;
    /// Whether every look-up of an attribute must enter the monitor.
    bool lookUpsLocked;
};
KIVO_NAMED_CASE(MakerCase)

const MakerCase kMakers[] = {
    {"KeptByItsMaker", false, false},
    {"HandedOnByItsMaker", true, true},
};

class LoaderMaker : public LoaderMonitorTest, public testing::WithParamInterface<MakerCase>
{
};

TEST_P(LoaderMaker, AttributesAreSetAndLaterLookUpsEnterTheMonitor)
{
    LoaderWatched::handOn = GetParam().handOn;
    Node* root = loadText("<group><LoaderWatched DEF='w' size='4' label='four'/></group>");
    auto* watched = dynamic_cast<LoaderWatched*>(named("w"));
    ASSERT_NE(root, nullptr);
    ASSERT_NE(watched, nullptr);
    EXPECT_FLOAT_EQ(watched->size->getValue(), 4.0f);
    EXPECT_EQ(watched->label->getValue(), "four");
    // Two attributes looked up by name: under the monitor when another
    // thread may reach the node.
    if (GetParam().lookUpsLocked)
    {
        EXPECT_GE(watched->entries.load(), 2);
    }

    // Once loaded the node is counted by its scene: a look-up on the
    // loading thread enters its monitor again.
    const int before = watched->entries.load();
    EXPECT_NE(watched->getField(INPUT, "size"), nullptr);
    EXPECT_EQ(watched->entries.load(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Makers, LoaderMaker, testing::ValuesIn(kMakers), kivoCaseName);

TEST_F(LoaderMonitorTest, NodeWhoseAttributeFailsGoesAndLeavesNoMark)
{
    const int before = LoaderWatched::destroyed.load();
    EXPECT_THROW(loadText("<group><LoaderWatched size='2' label='refused'/></group>"), std::string);
    loader = nullptr;
    EXPECT_EQ(LoaderWatched::destroyed.load(), before + 1) << "the node nobody counted is freed";
    EXPECT_EQ(database::detail::tUnsharedContainer, nullptr);

    // A container of the same thread made afterwards, maybe at the same
    // address, is looked up under its monitor once counted.
    intrusive_ptr<LoaderWatched> next(new LoaderWatched);
    const int entries = next->entries.load();
    EXPECT_NE(next->getField(INPUT, "label"), nullptr);
    EXPECT_EQ(next->entries.load(), entries + 1);
}

// A node handed on by its maker changes on another thread while the loader
// sets its attributes: both sides go through its monitor, which a thread
// race detector checks.
TEST_F(LoaderMonitorTest, NodeHandedOnChangesOnAnotherThreadWhileLoaded)
{
    LoaderWatched::handOn = true;
    std::thread other(
        []
        {
            std::unique_lock<std::mutex> guard(LoaderWatched::gate);
            LoaderWatched::gateOpened.wait(guard, [] { return LoaderWatched::named; });
            intrusive_ptr<LoaderWatched> node = LoaderWatched::holder;
            guard.unlock();
            for (int i = 0; i < 8; ++i)
                new SFInt(INPUT, "extra" + std::to_string(i), node.get(), i);
        });
    Node* root = loadText("<group><LoaderWatched DEF='w' size='3' label='three'/></group>");
    other.join();
    auto* watched = dynamic_cast<LoaderWatched*>(named("w"));
    ASSERT_NE(root, nullptr);
    ASSERT_NE(watched, nullptr);
    EXPECT_FLOAT_EQ(watched->size->getValue(), 3.0f);
    EXPECT_EQ(watched->label->getValue(), "three");
    EXPECT_NE(watched->getField(INPUT, "extra7"), nullptr);
}

// The loader counts the nodes it makes without atomic operations while
// nobody else can reach them, and hands its own reference on to the group
// that takes each one: once the loader has gone, every node is held exactly
// by what links it, and goes with the last of them.
TEST_F(LoaderMonitorTest, LoadedNodesAreHeldByTheirLinksAlone)
{
    const int before = LoaderWatched::destroyed.load();
    intrusive_ptr<Node> root = loadText("<group><group DEF='g'><LoaderWatched DEF='w' size='1'/>"
                                        "<LoaderWatched size='2'/></group><LoaderWatched USE='w'/></group>");
    ASSERT_NE(root, nullptr);
    intrusive_ptr<Node> shared = named("w");
    intrusive_ptr<Node> group = named("g");
    ASSERT_NE(shared, nullptr);
    ASSERT_NE(group, nullptr);
    NodeContainer* inner = NodeContainer::asNodeContainer(group.get());
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(inner->getNumChildren(), 2u);
    intrusive_ptr<Node> unnamed;
    for (const intrusive_ptr<Node>& child : inner->getChildren())
        if (child != shared)
            unnamed = child;
    ASSERT_NE(unnamed, nullptr);
    loader = nullptr;

    EXPECT_EQ(shared->useCount(), 3) << "its two groups and this test";
    EXPECT_EQ(unnamed->useCount(), 2) << "its group and this test";
    EXPECT_EQ(group->useCount(), 2) << "the root and this test";
    EXPECT_EQ(root->useCount(), 1);
    EXPECT_FLOAT_EQ(dynamic_cast<LoaderWatched&>(*unnamed).size->getValue(), 2.0f);

    group = nullptr;
    root = nullptr;
    EXPECT_EQ(LoaderWatched::destroyed.load(), before);
    EXPECT_EQ(shared->useCount(), 1);
    EXPECT_EQ(unnamed->useCount(), 1);
    shared = nullptr;
    unnamed = nullptr;
    EXPECT_EQ(LoaderWatched::destroyed.load(), before + 2);
}

// A node its maker has placed in a scene already is looked up there before
// the loader names it: the name it is given then is found by later
// look-ups, however the earlier answer was remembered. Loaded as the root,
// it is linked to no parent afterwards, which would move the scene's
// structure on anyway.
TEST_F(LoaderMonitorTest, NameGivenToANodeInASceneIsFoundThere)
{
    // Below a child, where only a walk of the scene finds it.
    intrusive_ptr<Group> outside(new Group);
    intrusive_ptr<Group> inner(new Group);
    outside->addChild(inner);
    LoaderWatched::onMade = [&](LoaderWatched* made)
    {
        inner->addChild(made);
        EXPECT_EQ(outside->find("w"), nullptr);
    };
    loadText("<LoaderWatched DEF='w' size='5'/>");
    Node* loaded = named("w");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(outside->find("w"), loaded);
}

// A group the loader fills links its children without moving the scene's
// structure on, and moves it once the group is whole: a look-up made below
// it while it was filled is not served again once it is closed, even
// though its parent, itself still being filled, moves nothing on.
TEST_F(LoaderMonitorTest, LookUpBelowAGroupBeingFilledIsRenewedOnceItIsClosed)
{
    std::vector<LoaderWatched*> made;
    Node* lookedUp = nullptr;
    LoaderWatched::onMade = [&](LoaderWatched* node)
    {
        made.push_back(node);
        const std::set<Node*> parents = made.front()->getParents();
        if (parents.size() != 1)
            return;
        // While the group is filled "x", below a child of it, is not there
        // yet; once it is closed, a walk finds it.
        lookedUp = NodeContainer::asNodeContainer(*parents.begin())->find("x");
    };
    Node* root = loadText("<group><group><group><LoaderWatched DEF='a'/><group><LoaderWatched DEF='x'/></group></group>"
                          "<LoaderWatched DEF='probe'/></group></group>");
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(lookedUp, named("x"));
}

} // namespace

// A field's value from an attribute's text: the loader reads the common
// kinds without a stream, and must end with the value and the messages the
// field's own reader gives from a stream over the same text.
namespace
{

struct AttributeTextCase
{
    const char* name;
    const char* field;
    const char* xml;  ///< the value as written in the file
    const char* text; ///< the same value as the parser hands it over
    /// A plain number whose value must also be, bit for bit, the one the C
    /// library's correctly rounded conversion gives (strtof for "size",
    /// strtod for "stamp"): the short road for short decimals and the
    /// general one must agree.
    bool exact = false;
};
KIVO_NAMED_CASE(AttributeTextCase)

class LoaderAttributeText : public LoaderTestBase, public testing::WithParamInterface<AttributeTextCase>
{
protected:
    static std::string valueOf(Field& field)
    {
        std::ostringstream out;
        out.precision(9);
        field.write(out);
        return out.str();
    }
};

TEST_P(LoaderAttributeText, GivesWhatTheFieldsReaderGives)
{
    const AttributeTextCase& c = GetParam();

    boost::intrusive_ptr<LoaderShape> reference(new LoaderShape);
    std::string expectedLog;
    {
        LogCapture log(INFO);
        std::istringstream stream(c.text);
        reference->getField(INPUT_OUTPUT, c.field)->read(stream);
        for (const std::string& message : log.messages())
            expectedLog += message + "\n";
    }

    std::string loadedLog;
    Node* root = nullptr;
    {
        LogCapture log(INFO);
        root = loadText(std::string("<LoaderShape ") + c.field + "='" + c.xml + "'/>");
        for (const std::string& message : log.messages())
            if (message.find("::read") != std::string::npos)
                loadedLog += message + "\n";
    }
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(valueOf(*root->getField(INPUT_OUTPUT, c.field)), valueOf(*reference->getField(INPUT_OUTPUT, c.field)));
    EXPECT_EQ(loadedLog, expectedLog);
    if (c.exact)
    {
        LoaderShape* shape = as<LoaderShape>(root);
        ASSERT_NE(shape, nullptr);
        if (std::string(c.field) == "size")
        {
            const float want = std::strtof(c.text, nullptr);
            const float got = shape->size->getValue();
            EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " instead of " << want;
        }
        else
        {
            const double want = std::strtod(c.text, nullptr);
            const double got = shape->stamp->getValue();
            EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " instead of " << want;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoaderAttributeText,
    testing::ValuesIn(std::vector<AttributeTextCase>{
        {"FloatPlain", "size", "2.5", "2.5"},
        {"FloatBlanksAround", "size", " \t-3e2  ", " \t-3e2  "},
        {"FloatBlanksAsCharacterReferences", "size", "&#10;&#13;7", "\n\r7"},
        {"FloatTextAfterTheNumber", "size", "1.5abc", "1.5abc"},
        {"FloatExponentWithoutDigits", "size", "1e", "1e"},
        {"FloatExponentSignWithoutDigits", "size", "1e+", "1e+"},
        {"FloatTwoSigns", "size", "+-1", "+-1"},
        {"FloatPlusSign", "size", "+4", "+4"},
        {"FloatPointFirst", "size", ".5", ".5"},
        {"FloatPointLast", "size", "5.", "5."},
        {"FloatHexadecimalIsZeroThenText", "size", "0x1p3", "0x1p3"},
        {"FloatNotANumberWord", "size", "nan", "nan"},
        {"FloatInfinityWord", "size", "inf", "inf"},
        {"FloatTooLarge", "size", "1e40", "1e40"},
        {"FloatTooSmall", "size", "1e-50", "1e-50"},
        {"FloatWord", "size", "abc", "abc"},
        {"FloatEmpty", "size", "", ""},
        {"FloatBlanksOnly", "size", "   ", "   "},
        {"FloatNegativeZero", "size", "-0", "-0", true},
        {"FloatNegativeZeroWithDigits", "size", "-0.000e5", "-0.000e5", true},
        {"FloatLeadingZeros", "size", "000.00125", "000.00125", true},
        {"FloatExponents", "size", "12345E-8", "12345E-8", true},
        {"FloatLargestExactPower", "size", "3e10", "3e10", true},
        {"FloatPastTheExactPowers", "size", "3e-11", "3e-11", true},
        {"FloatLargestExactMantissa", "size", "16777216", "16777216", true},
        {"FloatMantissaRoundsToEven", "size", "16777217", "16777217", true},
        {"FloatRoundsTheQuotient", "size", "0.1", "0.1", true},
        {"FloatHalfwayInManyDigits", "size", "1.000000059604644775390625", "1.000000059604644775390625", true},
        {"FloatMoreDigitsThanAWordHolds", "size", "3.14159265358979323846264338", "3.14159265358979323846264338", true},
        {"FloatLargest", "size", "3.40282347e38", "3.40282347e38", true},
        {"FloatSecondPointEndsIt", "size", "1.2.3", "1.2.3"},
        {"FloatPointAfterTheExponentEndsIt", "size", "1e5.3", "1e5.3"},
        {"FloatSignOnly", "size", "-", "-"},
        {"FloatPointOnly", "size", ".", "."},
        {"FloatSignAndPointOnly", "size", "-.", "-."},
        {"FloatExponentWithoutMantissa", "size", "e5", "e5"},
        {"FloatSecondExponentEndsIt", "size", "2e1e1", "2e1e1"},
        {"FloatPointThenExponent", "size", "1.e2", "1.e2", true},
        {"FloatUpperExponentWithSign", "size", "2.5E+3", "2.5E+3", true},
        {"FloatZerosBeforeManyDigits", "size", "00000000000000000000000012.5", "00000000000000000000000012.5", true},
        {"FloatTwentyDigits", "size", "12345678901234567890", "12345678901234567890", true},
        {"FloatZeroWithHugeExponent", "size", "0e5000", "0e5000", true},
        {"FloatExponentWithLeadingZeros", "size", "5e-00000000000001", "5e-00000000000001", true},
        {"FloatHugeExponent", "size", "1e1001", "1e1001"},
        {"DoubleShort", "stamp", "-12.375e2", "-12.375e2", true},
        {"DoubleLargestExactPower", "stamp", "9007199254740991e22", "9007199254740991e22", true},
        {"DoublePastTheExactMantissas", "stamp", "9007199254740993", "9007199254740993", true},
        {"DoubleRoundsTheQuotient", "stamp", "0.3", "0.3", true},
        {"IntPlain", "count", "42", "42"},
        {"IntNegative", "count", "-7", "-7"},
        {"IntLargest", "count", "2147483647", "2147483647"},
        {"IntPastTheLargest", "count", "2147483648", "2147483648"},
        {"IntSmallest", "count", "-2147483648", "-2147483648"},
        {"IntManyDigits", "count", "99999999999999999999999", "99999999999999999999999"},
        {"IntFraction", "count", "3.9", "3.9"},
        {"IntTextAfter", "count", "12abc", "12abc"},
        {"IntSignOnly", "count", "+", "+"},
        {"IntWord", "count", "x", "x"},
        {"IntEmpty", "count", "", ""},
        {"IntNineDigits", "count", "999999999", "999999999"},
        {"IntTenDigits", "count", "1999999999", "1999999999"},
        {"IntLeadingZeros", "count", "0000000000042", "0000000000042"},
        {"IntPlusSign", "count", "+17", "+17"},
        {"IntMinusOnly", "count", "-", "-"},
        {"IntTwoSigns", "count", "-+3", "-+3"},
        {"IntNegativeZero", "count", "-0", "-0"},
        {"VectorPlain", "position", "1 2 3", "1 2 3"},
        {"VectorOtherBlanks", "position", " 1&#9;2&#10;3 ", " 1\t2\n3 "},
        {"VectorMoreNumbers", "position", "1 2 3 4", "1 2 3 4"},
        {"VectorTooFew", "position", "1 2", "1 2"},
        {"VectorCommas", "position", "1,2,3", "1,2,3"},
        {"VectorWordInside", "position", "1 x 3", "1 x 3"},
        {"VectorNumbersRunTogether", "position", "1-2-3", "1-2-3"},
        {"VectorEmpty", "position", "", ""},
        {"VectorPointsRunTogether", "position", "1.5.25.75", "1.5.25.75"},
        {"VectorExponentsAndSigns", "position", "1e1 -2E-1 +3e+0", "1e1 -2E-1 +3e+0"},
        {"VectorLongNumbers", "position", "0.1234567890123456789012 7 8", "0.1234567890123456789012 7 8"},
        {"StringPlain", "label", "hello world", "hello world"},
        {"StringEmpty", "label", "", ""},
        {"StringBlanksKept", "label", "  spaced  ", "  spaced  "},
        {"StringEndsAtTheFirstNewLine", "label", "first&#10;second", "first\nsecond"},
        {"StringNewLineFirst", "label", "&#10;second", "\nsecond"},
        {"StringNonAscii", "label", "caf\xc3\xa9", "caf\xc3\xa9"},
    }),
    kivoCaseName);

} // namespace

// Scenes whose reference fields would hold a node that holds them: each
// such reference is refused with an ERROR, and the released scene is freed
// whole (run under LeakSanitizer too).
namespace
{

/// "Shape", as a scene plug-in would register it: a node listing its parts
/// in an MFNode and naming one more in an SFNode, counting its instances.
class Shape : public Node
{
public:
    Shape()
    {
        parts = new MFNode(INPUT, "parts", this);
        part = new SFNode(INPUT, "part", this);
        type = _classType;
        ++live;
    }
    ~Shape() override { --live; }

    static Object* createInstance() { return new Shape; }
    static void init()
    {
        if (_classType)
            return;
        Node::init();
        _classType = new Type(Node::getClassType(), "Shape");
        _classType->setCreateInstanceFunction(&Shape::createInstance);
    }

    MFNode* parts;
    SFNode* part;
    static int live;

private:
    static Type* _classType;
};
Type* Shape::_classType = nullptr;
int Shape::live = 0;

struct RingCase
{
    const char* name;
    const char* scene;
    /// What "a" holds once loaded.
    unsigned parts;
    bool part;
    std::vector<std::string> problems;
};
KIVO_NAMED_CASE(RingCase)

class LoaderRing : public LoaderTestBase, public testing::WithParamInterface<RingCase>
{
protected:
    void SetUp() override
    {
        LoaderTestBase::SetUp();
        Shape::init();
        Shape::live = 0;
    }
};

TEST_P(LoaderRing, ReferenceToAHolderIsRefusedAndTheSceneIsFreed)
{
    const RingCase& c = GetParam();
    LogCapture capture;
    ASSERT_NE(loadText(c.scene), nullptr);
    Shape* a = as<Shape>(named("a"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->parts->size(), c.parts);
    EXPECT_EQ(a->part->getValue() != nullptr, c.part);
    EXPECT_EQ(problems(capture.messages()), c.problems);
    loader.reset();
    EXPECT_EQ(Shape::live, 0);
}

const char* const kNotBound = "; the reference is not bound.";

INSTANTIATE_TEST_SUITE_P(
    Loader, LoaderRing,
    testing::ValuesIn(std::vector<RingCase>{
        {"listsItselfAsElement",
         "<Shape DEF='a'><parts><Shape USE='a'/></parts></Shape>",
         0,
         false,
         {std::string("ERROR: kivo::database::MFNode::bind : Node a cannot list itself") + kNotBound}},
        {"listsItsGroupByName",
         "<group DEF='g'><Shape DEF='a' parts='g'/></group>",
         0,
         false,
         {std::string("ERROR: kivo::database::MFNode::resolveContext : Node a cannot list g, which holds it") +
          kNotBound}},
        {"listsAGroupFurtherUpByName",
         "<group DEF='top'><group><group><Shape DEF='a' parts='b,top'/></group></group><Shape DEF='b'/></group>",
         1,
         false,
         {std::string("ERROR: kivo::database::MFNode::resolveContext : Node a cannot list top, which holds it") +
          kNotBound}},
        {"listsAnEnclosingGroupAsElement",
         "<group DEF='g'><group><Shape DEF='a'><parts><Shape/><group USE='g'/></parts></Shape></group></group>",
         1,
         false,
         {std::string("ERROR: kivo::database::Loader::endProcess : Node a cannot list g, which holds it") + kNotBound}},
        {"refersToItselfAsElement",
         "<Shape DEF='a'><part><Shape USE='a'/></part></Shape>",
         0,
         false,
         {std::string("ERROR: kivo::database::SFNode::bind : Node a cannot refer to itself") + kNotBound}},
        {"refersToItsGroupByName",
         "<group DEF='g'><Shape DEF='a' part='g'/></group>",
         0,
         false,
         {std::string("ERROR: kivo::database::SFNode::resolveContext : Node a cannot refer to g, which holds it") +
          kNotBound}},
        {"refersToAnEnclosingShapeAsElement",
         "<Shape DEF='outer'><parts><Shape DEF='a'><part><Shape USE='outer'/></part></Shape></parts></Shape>",
         0,
         false,
         {std::string("ERROR: kivo::database::Loader::endProcess : Node a cannot refer to outer, which holds it") +
          kNotBound}},
        {"listsSiblingsAndPartsOfItsOwn",
         "<group DEF='g'><group><Shape DEF='b'/></group>"
         "<Shape DEF='a' part='b'><parts><Shape/><Shape USE='b'/></parts></Shape></group>",
         2,
         true,
         {}},
    }),
    kivoCaseName);

} // namespace

// The builder's workspace on its own: the order it applies an element's
// attributes in, against Loader::Attributes (the order of the public
// beginProcess), and the loader's own elements told apart from nodes.
namespace
{

using database::detail::ElementKind;

struct OrderCase
{
    const char* name;
    std::vector<std::string> attributes; ///< names, in the order of the tag
};
KIVO_NAMED_CASE(OrderCase)

std::vector<std::string> descendingNames(int count)
{
    std::vector<std::string> out;
    for (int i = count; i > 0; --i)
        out.push_back("field" + std::to_string(1000 + i));
    return out;
}

const OrderCase kOrderRows[] = {
    {"NoAttributes", {}},
    {"OneAttribute", {"size"}},
    {"UpperCaseBeforeLowerCase", {"size", "DEF", "USE", "count"}},
    {"NamesSharingTheirFirstByte", {"countB", "count", "countA", "c", "size"}},
    {"AlreadyInOrder", {"a", "b", "c", "d"}},
    // Past sixteen attributes they are sorted rather than put in place.
    {"SixteenInDescendingOrder", descendingNames(16)},
    {"SeventeenInDescendingOrder", descendingNames(17)},
    {"ManyInDescendingOrder", descendingNames(300)},
};

class ElementBuilderOrder : public testing::TestWithParam<OrderCase>
{
};

TEST_P(ElementBuilderOrder, AppliesAttributesInTheOrderOfLoaderAttributes)
{
    const OrderCase& row = GetParam();
    std::vector<std::string> values;
    std::vector<const char*> tag;
    for (const std::string& name : row.attributes)
        values.push_back("value of " + name);
    for (std::size_t i = 0; i < row.attributes.size(); ++i)
    {
        tag.push_back(row.attributes[i].c_str());
        tag.push_back(values[i].c_str());
    }
    tag.push_back(nullptr);
    Loader::Attributes expected;
    for (std::size_t i = 0; i < row.attributes.size(); ++i)
        expected[row.attributes[i]] = values[i];

    database::detail::LoaderWorkspace workspace;
    // Twice: the workspace's list is reused from element to element.
    for (int round = 0; round < 2; ++round)
    {
        const std::vector<database::detail::AttributeRef>& sorted = workspace.sortedAttributes(tag.data());
        ASSERT_EQ(sorted.size(), expected.size());
        auto want = expected.begin();
        for (const database::detail::AttributeRef& attribute : sorted)
        {
            EXPECT_EQ(attribute.name, want->first);
            EXPECT_EQ(std::string(attribute.value, attribute.valueSize), want->second);
            ++want;
        }
    }
}
INSTANTIATE_TEST_SUITE_P(Rows, ElementBuilderOrder, testing::ValuesIn(kOrderRows), kivoCaseName);

struct KindCase
{
    const char* name;
    const char* element;
    ElementKind expected;
};
KIVO_NAMED_CASE(KindCase)

const KindCase kKindRows[] = {
    {"Include", "include", ElementKind::Include},
    {"ConnectField", "ConnectField", ElementKind::Route},
    {"LinkField", "LinkField", ElementKind::Route},
    {"Route", "ROUTE", ElementKind::Route},
    {"NodeType", "LoaderShape", ElementKind::Node},
    {"LongerThanInclude", "includes", ElementKind::Node},
    {"ShorterThanConnectField", "Connect", ElementKind::Node},
    {"LowerCaseRoute", "route", ElementKind::Node},
    {"CapitalInclude", "Include", ElementKind::Node},
    {"EmptyName", "", ElementKind::Node},
};

class ElementBuilderKind : public testing::TestWithParam<KindCase>
{
};

TEST_P(ElementBuilderKind, TellsTheLoadersOwnElementsFromNodes)
{
    EXPECT_EQ(database::detail::kindOfElement(GetParam().element), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Rows, ElementBuilderKind, testing::ValuesIn(kKindRows), kivoCaseName);

} // namespace

// A value that a field's text form refuses: the field says so in its own
// words, and the loader says next where the text came from, on each road a
// scene may come by.
namespace
{

struct UnreadValueCase
{
    const char* name;
    const char* element; ///< written on line 3 of the scene
    /// The field's own report, then the loader's after "<file>:3: "; both
    /// NULL when the value is taken.
    const char* fieldReport;
    const char* loaderReport;
};
KIVO_NAMED_CASE(UnreadValueCase)

enum class Road
{
    File,            ///< read whole, parsed in the builder's thread
    ParsedAlongside, ///< read whole, large enough to be parsed on a second thread
    Chunks           ///< fed in chunks, as a browser stream
};

/// Loads a scene's text by one road; `file` is the name its reports give.
class LoaderByRoad : public LoaderTestBase
{
protected:
    Node* loadBy(Road road, const std::string& text, std::string& file)
    {
        if (road != Road::Chunks)
        {
            // loadText writes the file and names it in `scene`.
            Node* root = loadText(text);
            file = scene;
            return root;
        }
        file = "stream/scene.xml";
        StreamLoad load = loadChunks(file, cutEvery(text, 7));
        loader = load.loader;
        return load.root;
    }
};

class LoaderUnreadValue : public LoaderByRoad, public testing::WithParamInterface<std::tuple<UnreadValueCase, Road>>
{
};

TEST_P(LoaderUnreadValue, IsReportedWithFileLineNodeFieldAndText)
{
    const UnreadValueCase& c = std::get<0>(GetParam());
    const Road road = std::get<1>(GetParam());
    // A comment never reaches the builder: it makes the scene large enough
    // for the second thread without adding elements.
    const std::string padding = road == Road::ParsedAlongside ? std::string(40 * 1024, 'x') : std::string();
    const std::string text =
        std::string("<group>\n<!--") + padding + "-->\n  " + c.element + "\n  <LoaderShape DEF='after'/>\n</group>\n";

    LogCapture capture;
    std::string file;
    Node* root = loadBy(road, text, file);
    ASSERT_NE(root, nullptr);
    // The load goes on after the refusal.
    EXPECT_NE(named("after"), nullptr);
    std::vector<std::string> expected;
    if (c.fieldReport)
    {
        expected.push_back(std::string("ERROR: ") + c.fieldReport);
        expected.push_back("ERROR: kivo::database::Loader::beginProcess : " + file + ":3: " + c.loaderReport);
    }
    EXPECT_EQ(joined(problems(capture.messages())), joined(expected));
}

const UnreadValueCase kUnreadValueRows[] = {
    {"Vec3NotANumber", "<LoaderShape DEF='ship' position='nan 0 0'/>",
     "kivo::database::SFVec3::read : Wrong type in the value of the field",
     "cannot read field position of LoaderShape 'ship' from 'nan 0 0'"},
    {"FloatInfinityOfANodeWithoutName", "<LoaderShape size='inf'/>",
     "kivo::database::SFFloat::read : Wrong type in the value of the field",
     "cannot read field size of LoaderShape from 'inf'"},
    {"TimeNegativeInfinity", "<LoaderShape DEF='clock' stamp='-inf'/>",
     "kivo::database::SFTime::read : Wrong type in the value of the field",
     "cannot read field stamp of LoaderShape 'clock' from '-inf'"},
    {"IntWord", "<LoaderShape DEF='counter' count='many'/>",
     "kivo::database::SFInt::read : Wrong type in the value of the field",
     "cannot read field count of LoaderShape 'counter' from 'many'"},
    {"TextWithLineBreakIsEscaped", "<LoaderShape DEF='two' size='x&#10;1'/>",
     "kivo::database::SFFloat::read : Wrong type in the value of the field",
     "cannot read field size of LoaderShape 'two' from 'x\\n1'"},
    // A list of floats takes the words as the C library reads them.
    {"FloatListTakesNotANumber", "<LoaderShape DEF='list' values='nan,inf,1'/>", nullptr, nullptr},
};

std::string unreadValueName(const testing::TestParamInfo<std::tuple<UnreadValueCase, Road>>& info)
{
    static const char* const kRoads[] = {"File", "ParsedAlongside", "Chunks"};
    return std::string(std::get<0>(info.param).name) + "_" + kRoads[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderUnreadValue,
                         testing::Combine(testing::ValuesIn(kUnreadValueRows),
                                          testing::Values(Road::File, Road::ParsedAlongside, Road::Chunks)),
                         unreadValueName);

// Many refused values spread through a scene that starts with a long
// comment: each report names the line of its own element, whatever the
// line ends.
struct UnreadValueLinesCase
{
    const char* name;
    /// Used in turn, one after each line of the scene (none is blank).
    std::vector<std::string> lineEnds;
};
KIVO_NAMED_CASE(UnreadValueLinesCase)

class LoaderUnreadValueLines : public LoaderByRoad,
                               public testing::WithParamInterface<std::tuple<UnreadValueLinesCase, Road>>
{
};

TEST_P(LoaderUnreadValueLines, EachReportNamesTheLineOfItsElement)
{
    const std::vector<std::string>& lineEnds = std::get<0>(GetParam()).lineEnds;
    const Road road = std::get<1>(GetParam());
    std::string text;
    unsigned long line = 1;
    std::size_t next = 0;
    auto endLine = [&]
    {
        text += lineEnds[next++ % lineEnds.size()];
        ++line;
    };
    // Long enough for the second thread, but for the file read in the
    // builder's own thread.
    const int commentLines = road == Road::File ? 20 : 2000;
    text += "<group>";
    endLine();
    text += "<!--";
    for (int i = 0; i < commentLines; ++i)
    {
        text += "a comment line of some length, with <LoaderShape position='nan'/> in it";
        endLine();
    }
    text += "-->";
    endLine();
    // The line and name of each element whose value is refused.
    std::vector<std::pair<unsigned long, std::string>> refused;
    for (int i = 0; i < 300; ++i)
    {
        const std::string name = "s" + std::to_string(i);
        if (i % 3 == 0)
        {
            text += "  <LoaderShape DEF='" + name + "' position='nan 0 0'/>";
            refused.emplace_back(line, name);
        }
        else
            text += "  <LoaderShape DEF='" + name + "' position='1 2 3'/>";
        endLine();
    }
    text += "</group>";
    endLine();

    LogCapture capture;
    std::string file;
    Node* root = loadBy(road, text, file);
    ASSERT_NE(root, nullptr);
    std::vector<std::string> expected;
    for (const auto& [at, name] : refused)
        expected.push_back("ERROR: kivo::database::Loader::beginProcess : " + file + ":" + std::to_string(at) +
                           ": cannot read field position of LoaderShape '" + name + "' from 'nan 0 0'");
    std::vector<std::string> reports;
    for (const std::string& message : problems(capture.messages()))
        if (message.find("Loader::beginProcess") != std::string::npos)
            reports.push_back(message);
    EXPECT_EQ(joined(reports), joined(expected));
}

const UnreadValueLinesCase kUnreadValueLinesRows[] = {
    {"LineFeeds", {"\n"}},
    {"CarriageReturnLineFeeds", {"\r\n"}},
    {"LineFeedsAndCarriageReturnLineFeeds", {"\r\n", "\n", "\n", "\r\n", "\r\n", "\n", "\r\n"}},
};

std::string unreadValueLinesName(const testing::TestParamInfo<std::tuple<UnreadValueLinesCase, Road>>& info)
{
    static const char* const kRoads[] = {"File", "ParsedAlongside", "Chunks"};
    return std::string(std::get<0>(info.param).name) + "_" + kRoads[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderUnreadValueLines,
                         testing::Combine(testing::ValuesIn(kUnreadValueLinesRows),
                                          testing::Values(Road::File, Road::ParsedAlongside, Road::Chunks)),
                         unreadValueLinesName);

} // namespace
} // namespace test
} // namespace kivo
