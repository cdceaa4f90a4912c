// Scenes whose references close a loop: each used to keep its nodes alive
// after the scene was released.
#include "NodeTestSupport.h"

#include "LogCapture.h"
#include "NamedCase.h"

#include <kivo/database/nodes/NamingContext>

#include <gtest/gtest.h>

#include <sstream>

using namespace kivo::database;
using namespace kivo::test;

namespace
{

/// A node with reference fields and a float on each side, counting its
/// live instances.
class CycleHolder : public Node
{
public:
    // Passing this as container hands the new fields to the node, so the raw pointers kept here
    // are shortcuts for the tests and are not deleted by the destructor.
    explicit CycleHolder(const std::string& name) : Node(name)
    {
        target = new SFNode(INPUT, "target", this);
        list = new MFNode(INPUT, "list", this);
        // The defaults differ, 2 here and 0 in copy, so a value that crossed a route can be told
        // from an untouched one.
        value = new SFFloat(OUTPUT, "value", this, 2.0f);
        copy = new SFFloat(INPUT, "copy", this, 0.0f);
        ++live;
    }
    ~CycleHolder() override { --live; }

    SFNode* target;
    MFNode* list;
    SFFloat* value;
    SFFloat* copy;
    static int live;
};
int CycleHolder::live = 0;

// Binding takes two steps: read keeps the names from the text, and resolveContext looks them up.
// The cast to a reference throws std::bad_cast if the field is not a reference field.
void bindText(Field& field, const std::string& text, const NamingContext& context)
{
    std::istringstream stream(text);
    field.read(stream);
    dynamic_cast<NamingContextObjectReference&>(field).resolveContext(context);
}

struct ReferenceCycleCase
{
    const char* name;
    void (*build)(CycleHolder& first, CycleHolder& second, const NamingContext& context);
    // Compared as a whole with the captured log, so an empty list demands that nothing was
    // captured.
    std::vector<std::string> messages;
};
KIVO_NAMED_CASE(ReferenceCycleCase)

class ReferenceCycle : public testing::TestWithParam<ReferenceCycleCase>
{
protected:
    void SetUp() override
    {
        initNodes();
        // The counter is static, so a case that left nodes alive would otherwise spoil the next
        // one.
        CycleHolder::live = 0;
    }
};

// The scene's context names both nodes; releasing it and the nodes must
// free both.
TEST_P(ReferenceCycle, ReleasedSceneIsFreed)
{
    // Opened outside the inner block, so messages logged while the scene is released count too.
    LogCapture log(WARNING);
    {
        // The context counts as an owner of both nodes. At the closing brace second and first are
        // let go before it, so releasing the context should drop the last references.
        boost::intrusive_ptr<NamingContext> context(new NamingContext);
        boost::intrusive_ptr<CycleHolder> first(new CycleHolder("first")), second(new CycleHolder("second"));
        (*context)["first"] = first;
        (*context)["second"] = second;
        GetParam().build(*first, *second, *context);
    }
    // A loop that still holds its nodes leaves this above zero.
    EXPECT_EQ(CycleHolder::live, 0);
    EXPECT_EQ(log.messages(), GetParam().messages);
}

INSTANTIATE_TEST_SUITE_P(
    Fault, ReferenceCycle,
    testing::Values(
        ReferenceCycleCase{"referenceThatRoutesBack",
                           [](CycleHolder& first, CycleHolder& second, const NamingContext& context)
                           {
                               // first refers to second, and the route then leads from second back
                               // to first.
                               bindText(*first.target, "second", context);
                               second.copy->connect(first.value, true);
                               EXPECT_EQ(second.copy->getValue(), 2.0f);
                           },
                           {}},
        ReferenceCycleCase{"listThatRoutesBack",
                           [](CycleHolder& first, CycleHolder& second, const NamingContext& context)
                           {
                               // The same kind of loop closed in the other order: the route exists
                               // before the reference is bound.
                               second.copy->connect(first.value, true);
                               bindText(*first.list, "second", context);
                           },
                           {}},
        ReferenceCycleCase{
            "nodeThatListsItself",
            [](CycleHolder& first, CycleHolder&, const NamingContext& context)
            {
                // second is bound and first is refused, so two names leave one entry.
                bindText(*first.list, "second,first", context);
                EXPECT_EQ(first.list->size(), 1u);
            },
            {"ERROR: kivo::database::MFNode::resolveContext : Node first cannot list itself; the reference is "
             "not bound."}},
        ReferenceCycleCase{
            "nodeThatRefersToItself",
            [](CycleHolder& first, CycleHolder&, const NamingContext& context)
            {
                bindText(*first.target, "first", context);
                EXPECT_EQ(first.target->getValue(), nullptr);
            },
            {"ERROR: kivo::database::SFNode::resolveContext : Node first cannot refer to itself; the reference "
             "is not bound."}}),
    kivoCaseName);

} // namespace
