/*
 * Checks how references of the form node.field are split and resolved in a NamingContext, how the
 * context keeps or replaces entries, and how maps using its comparison and allocator behave when
 * filled, thinned, copied, moved and swapped. Most tests are driven by tables of named rows on
 * fixtures that share one setup. The storage tests make the same changes to an ordinary std::map
 * and compare contents. Use counts read once a context is gone show whether it released its nodes.
 */
#include "NodeTestSupport.h"

#include "LogCapture.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace kivo::database;
using namespace kivo::test;

namespace
{

// Base of the table-driven fixtures as well, so initNodes() runs before each row's test body.
class NamingTest : public testing::Test
{
protected:
    void SetUp() override { initNodes(); }
};

struct SplitCase
{
    const char* name;
    const char* reference;
    const char* nodeName;
    const char* fieldName;
};
KIVO_NAMED_CASE(SplitCase)

class Split : public NamingTest, public testing::WithParamInterface<SplitCase>
{
};

// Only the first dot separates, so a.b.c gives a and b.c. Without a dot both functions return the
// whole text.
TEST_P(Split, ReferenceSplitsAtItsFirstDot)
{
    const SplitCase& c = GetParam();
    EXPECT_EQ(NamingContextObjectReference::getNodeName(c.reference), c.nodeName);
    EXPECT_EQ(NamingContextObjectReference::getFieldName(c.reference), c.fieldName);
}

INSTANTIATE_TEST_SUITE_P(Naming, Split,
                         testing::ValuesIn(std::vector<SplitCase>{
                             {"NodeAndField", "Lamp.intensity", "Lamp", "intensity"},
                             {"NoDotIsBothNames", "Lamp", "Lamp", "Lamp"},
                             {"LeadingDot", ".intensity", "", "intensity"},
                             {"TrailingDot", "Lamp.", "Lamp", ""},
                             {"SecondDotBelongsToTheField", "a.b.c", "a", "b.c"},
                             {"EmptyText", "", "", ""},
                         }),
                         kivoCaseName);

TEST_F(NamingTest, FreshContextIsEmptyWithoutATopMostNode)
{
    boost::intrusive_ptr<NamingContext> context(new NamingContext);
    EXPECT_TRUE(context->empty());
    EXPECT_EQ(context->getTopMostNode(), nullptr);
    EXPECT_EQ(context->getType(), NamingContext::getClassType());
    EXPECT_STREQ(NamingContext::getClassType()->getName(), "NamingContext");
    // The smart pointer takes hold of the new object, so it is released when the test ends.
    boost::intrusive_ptr<Object> made = Type::createInstanceOfClass("NamingContext");
    EXPECT_NE(dynamic_cast<NamingContext*>(made.get()), nullptr);
}

TEST_F(NamingTest, InsertKeepsTheFirstNodeAndIndexingTheLast)
{
    NodePtr first = makeNode("first");
    NodePtr second = makeNode("second");
    NodePtr third = makeNode("third");
    boost::intrusive_ptr<NamingContext> context(new NamingContext);
    context->insert({"Lamp", first});
    context->insert({"Lamp", second});
    // The second insert found the name taken and left the first node in place.
    EXPECT_EQ(NamingContextObjectReference::resolveNode("Lamp", *context), first);
    (*context)["Lamp"] = third;
    EXPECT_EQ(NamingContextObjectReference::resolveNode("Lamp", *context), third);
    EXPECT_EQ(NamingContextObjectReference::resolveNode("lamp", *context), nullptr);
    // Indexing replaced the entry and released first, leaving the local reference alone. third is
    // held by its local and by the context, hence 2, and falls back to 1 when the context goes.
    EXPECT_EQ(first->useCount(), 1);
    EXPECT_EQ(third->useCount(), 2);
    context.reset();
    EXPECT_EQ(third->useCount(), 1);
}

// The entries of a context as a plain map of its own kind, to copy, move
// and swap as callers of the map do.
typedef std::map<std::string, NodePtr, NamingContext::key_compare, NamingContext::allocator_type> Entries;
// Uses the default allocator, so the expected contents do not depend on the storage being tested.
typedef std::map<std::string, NodePtr> Expected;

// Turns either map type into a vector, so that two maps of different types can be compared in
// order. The vector holds its own node references, so it must be gone before use counts are
// checked.
std::vector<std::pair<std::string, NodePtr>> contentsOf(const Entries& entries)
{
    return {entries.begin(), entries.end()};
}
std::vector<std::pair<std::string, NodePtr>> contentsOf(const Expected& expected)
{
    return {expected.begin(), expected.end()};
}

struct ChurnCase
{
    const char* name;
    int entered;
    /// Every erased-th name goes (none when 0) before more are entered.
    int erasedEvery;
    // How many names go in after the erasing. Odd numbers reuse the entry names, even ones bring
    // new names starting with later.
    int enteredAfter;
};
KIVO_NAMED_CASE(ChurnCase)

class Churn : public NamingTest, public testing::WithParamInterface<ChurnCase>
{
};

// Entries enough to fill several of the context's blocks of memory, some
// taken out and others entered in their place: the context holds what a
// plain map holds, and every node it held is released with it.
TEST_P(Churn, TheContextHoldsWhatAPlainMapHolds)
{
    const ChurnCase& row = GetParam();
    boost::intrusive_ptr<NamingContext> context(new NamingContext);
    Expected expected;
    std::vector<NodePtr> nodes;
    // The vector keeps every node made, including those replaced under the same name, so that
    // their use counts can be checked at the end.
    auto enter = [&](const std::string& name)
    {
        nodes.push_back(makeNode(name));
        (*context)[name] = nodes.back();
        expected[name] = nodes.back();
    };
    // Enters the names out of order. With 16 entries the numbers run 0, 3, 6, 9, 12, 15, 1 and so
    // on up to 16, and 14 is left out. Names stay distinct as long as entered + 1 is not a
    // multiple of 37, which holds for the rows below.
    for (int i = 0; i < row.entered; ++i)
        enter("entry" + std::to_string(i * 37 % (row.entered + 1)));
    // Needed because a step of 0 would keep the loop from ever advancing.
    if (row.erasedEvery)
        for (int i = 0; i < row.entered; i += row.erasedEvery)
        {
            const std::string name = "entry" + std::to_string(i);
            // Some names asked for were not entered: with 2000 entries entry1964 is missing, and
            // both maps must report 0. entry2000 lies beyond the loop and stays in.
            EXPECT_EQ(context->erase(name), expected.erase(name)) << name;
        }
    // Starts later0, entry1, later2, entry3. Where only even entries were erased, the odd ones
    // still exist and have their nodes replaced; where all were erased, they come in as new
    // entries.
    for (int i = 0; i < row.enteredAfter; ++i)
        enter((i % 2 ? "entry" : "later") + std::to_string(i));
    EXPECT_EQ(contentsOf(*context), contentsOf(expected));
    // The expected map holds references too, so it has to be emptied before the counts can fall to
    // 1.
    expected.clear();
    context.reset();
    for (const NodePtr& node : nodes)
        EXPECT_EQ(node->useCount(), 1) << node->getName();
}

INSTANTIATE_TEST_SUITE_P(Naming, Churn,
                         testing::ValuesIn(std::vector<ChurnCase>{
                             {"Empty", 0, 0, 0},
                             {"One", 1, 0, 0},
                             {"OneTakenOutAndEnteredAgain", 1, 1, 2},
                             {"AFirstBlockFull", 16, 0, 0},
                             {"OnePastTheFirstBlock", 17, 0, 0},
                             {"ManyBlocks", 5000, 0, 0},
                             {"EveryOtherTakenOut", 3000, 2, 3000},
                             {"AllTakenOutThenAsManyEntered", 2000, 1, 2000},
                         }),
                         kivoCaseName);

// Each row supplies one way to pass entries between maps. The returned flag decides whether the
// source is still compared afterwards.
struct HandOverCase
{
    const char* name;
    /// Makes target from source the way the row names; false when source
    /// is to keep its entries.
    bool (*handOver)(Entries& source, Entries& target);
};
KIVO_NAMED_CASE(HandOverCase)

class HandOver : public NamingTest, public testing::WithParamInterface<HandOverCase>
{
};

// The entries handed over stay whole after the map they came from is gone,
// and a map that keeps its entries is not touched by changes to the other.
TEST_P(HandOver, EntriesOutliveTheMapTheyCameFrom)
{
    const HandOverCase& row = GetParam();
    Expected expected;
    // On the heap so that it can be destroyed while target lives on.
    auto source = std::make_unique<Entries>();
    for (int i = 0; i < 300; ++i)
    {
        NodePtr node = makeNode("n" + std::to_string(i));
        (*source)[node->getName()] = node;
        expected[node->getName()] = node;
    }
    Entries target;
    // An entry the hand-over must replace: expected never contains it, so the final comparison
    // fails if it survives in target.
    target["old"] = makeNode("old");
    const bool sourceKeeps = row.handOver(*source, target);
    if (sourceKeeps)
    {
        // Removes 150 of the 300 names and adds 300 others in target alone. The source must still
        // equal the untouched expected map.
        for (int i = 0; i < 300; i += 2)
            target.erase("n" + std::to_string(i));
        for (int i = 0; i < 300; ++i)
            target["t" + std::to_string(i)] = makeNode("t");
        EXPECT_EQ(contentsOf(*source), contentsOf(expected));
        // From here on expected is reshaped to describe the target: 150 old names and 300 new
        // ones.
        for (int i = 0; i < 300; i += 2)
            expected.erase("n" + std::to_string(i));
        // The new nodes were not kept elsewhere, so they are taken from target itself. The first
        // letter tells them from the remaining names, which start with n.
        for (auto& [name, node] : target)
            if (name[0] == 't')
                expected[name] = node;
    }
    // Destroyed before target is read, so a target still leaning on the source's storage would be
    // caught by the lines that follow.
    source.reset();
    EXPECT_EQ(contentsOf(target), contentsOf(expected));
    // Target must also be able to take new entries once the source is gone.
    for (int i = 0; i < 300; ++i)
        target["after" + std::to_string(i)] = makeNode("after");
    // None of the added names was present before, so the size grows by exactly 300: to 750 after a
    // copy and to 600 after a move or swap.
    EXPECT_EQ(target.size(), expected.size() + 300);
}

INSTANTIATE_TEST_SUITE_P(Naming, HandOver,
                         testing::ValuesIn(std::vector<HandOverCase>{
                             {"CopyConstructed",
                              [](Entries& source, Entries& target)
                              {
                                  Entries copy(source);
                                  // The local copy receives target's old entry and releases it on
                                  // return.
                                  target.swap(copy);
                                  return true;
                              }},
                             {"CopyAssigned",
                              [](Entries& source, Entries& target)
                              {
                                  target = source;
                                  return true;
                              }},
                             {"MoveConstructed",
                              [](Entries& source, Entries& target)
                              {
                                  Entries moved(std::move(source));
                                  target.swap(moved);
                                  // A moved-from map has no promised contents, so the source is
                                  // not compared.
                                  return false;
                              }},
                             {"MoveAssigned",
                              [](Entries& source, Entries& target)
                              {
                                  target = std::move(source);
                                  return false;
                              }},
                             {"Swapped",
                              [](Entries& source, Entries& target)
                              {
                                  // The standard requires that the allocators compare equal or are
                                  // exchanged along with the contents. Afterwards the source holds
                                  // target's old entry.
                                  target.swap(source);
                                  return false;
                              }},
                         }),
                         kivoCaseName);

// A node with an input and an output of the same name, and one of each.
class FieldNode : public Node
{
public:
    // Each field is given this node as its last argument, and the references held in the members
    // keep the fields alive for comparison.
    FieldNode()
        : Node("Lamp"), inputTwin(new SFFloat(INPUT, "twin", this)), outputTwin(new SFFloat(OUTPUT, "twin", this)),
          intensity(new SFFloat(INPUT, "intensity", this)), power(new SFFloat(OUTPUT, "power", this))
    {
    }
    // Members are initialised in this order, so the input twin is created before the output twin.
    boost::intrusive_ptr<SFFloat> inputTwin, outputTwin, intensity, power;
};

struct FieldReferenceCase
{
    const char* name;
    const char* reference;
    // Names the member a reference must resolve to, NONE meaning null. The output twin has no
    // value of its own, because the input is found first.
    enum Result
    {
        NONE,
        INTENSITY,
        POWER,
        INPUT_TWIN
    } result;
};
KIVO_NAMED_CASE(FieldReferenceCase)

class FieldReference : public NamingTest, public testing::WithParamInterface<FieldReferenceCase>
{
};

TEST_P(FieldReference, ResolvesToTheNodesField)
{
    const FieldReferenceCase& c = GetParam();
    boost::intrusive_ptr<FieldNode> lamp(new FieldNode);
    boost::intrusive_ptr<NamingContext> context(new NamingContext);
    (*context)["Lamp"] = lamp;
    // Opened before the lookup, since even a missing node or field must not log anything.
    LogCapture capture(INFO);
    boost::intrusive_ptr<Field> field = NamingContextObjectReference::resolveNodeField(c.reference, *context);
    switch (c.result)
    {
    case FieldReferenceCase::NONE:
        EXPECT_EQ(field, nullptr);
        break;
    case FieldReferenceCase::INTENSITY:
        EXPECT_EQ(field, lamp->intensity);
        break;
    case FieldReferenceCase::POWER:
        EXPECT_EQ(field, lamp->power);
        break;
    // Both twins answer to the same name, so comparing the pointer is what shows that the input
    // was chosen.
    case FieldReferenceCase::INPUT_TWIN:
        EXPECT_EQ(field, lamp->inputTwin);
        break;
    }
    EXPECT_TRUE(capture.messages().empty());
}

// The last row has no dot, so Lamp serves as both names: the node exists but has no field called
// Lamp, and the result is null.
INSTANTIATE_TEST_SUITE_P(Naming, FieldReference,
                         testing::ValuesIn(std::vector<FieldReferenceCase>{
                             {"Input", "Lamp.intensity", FieldReferenceCase::INTENSITY},
                             {"Output", "Lamp.power", FieldReferenceCase::POWER},
                             {"InputBeforeOutput", "Lamp.twin", FieldReferenceCase::INPUT_TWIN},
                             {"MissingField", "Lamp.colour", FieldReferenceCase::NONE},
                             {"MissingNode", "Bulb.intensity", FieldReferenceCase::NONE},
                             {"NamesAreCaseSensitive", "lamp.intensity", FieldReferenceCase::NONE},
                             {"NoDotNamesNodeAndField", "Lamp", FieldReferenceCase::NONE},
                         }),
                         kivoCaseName);

TEST_F(NamingTest, ReferenceInterfaceIsNamed)
{
    ASSERT_NE(NamingContextObjectReference::getInterfaceType(), nullptr);
    EXPECT_STREQ(NamingContextObjectReference::getInterfaceType()->getName(), "NamingContextObjectReference");
    // Remembered so that the check after interfaceInit() can show that a repeated call keeps the
    // same type object.
    InterfaceType* before = NamingContextObjectReference::getInterfaceType();
    NamingContextObjectReference::interfaceInit();
    EXPECT_EQ(NamingContextObjectReference::getInterfaceType(), before);
}

} // namespace
