// Scenes whose reference fields would hold a node that holds them: each
// such reference is refused with an ERROR, and the released scene is freed
// whole (run under LeakSanitizer too).
#include "LoaderTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

namespace kivo
{
namespace test
{
namespace
{

/// "Shape", as a scene plug-in would register it: a node listing its parts
/// in an MFNode and naming one more in an SFNode, counting its instances.
class Shape : public Node
{
public:
    // The type slot is set here, after the Node constructor has run, so lookups by type see
    // "Shape" and not the base class. init() must have run before the first instance is made,
    // because until then _classType is null.
    Shape()
    {
        parts = new MFNode(INPUT, "parts", this);
        part = new SFNode(INPUT, "part", this);
        type = _classType;
        ++live;
    }
    // Every construction adds one and every destruction takes one away, so live returns to zero
    // only if each shape made since the last reset has been destroyed.
    ~Shape() override { --live; }

    static Object* createInstance() { return new Shape; }
    // SetUp() calls this for every row, so the guard keeps a second Type of the same name from
    // being made. Node::init() comes first because Node's class type is passed on as the parent
    // type.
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
    // Shared by all rows of the suite, which is why SetUp() zeroes it.
    static int live;

private:
    static Type* _classType;
};
Type* Shape::_classType = nullptr;
int Shape::live = 0;

// One scene with a node named "a", and the state and messages it must end with. The problems are
// compared as a whole list, so an extra message or another order fails the row.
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

// Checks on "a" use a raw pointer, so they all come before the loader is released. The count is
// read after that: two shapes that hold each other would keep each other alive and leave it above
// zero.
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

// The reporter depends on how the reference is written: a node listing itself as an element fails
// in bind, a name in an attribute fails in resolveContext, and an enclosing node used as an
// element fails in the loader's endProcess. A refusal drops just the one entry: parts='b,top'
// binds b, refuses top and ends with size 1. The last row is the counterpart, where a sibling is
// shared through both fields without a message.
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
} // namespace test
} // namespace kivo
