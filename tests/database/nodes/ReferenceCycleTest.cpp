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
class Holder : public Node
{
public:
    explicit Holder(const std::string& name) : Node(name)
    {
        target = new SFNode(INPUT, "target", this);
        list = new MFNode(INPUT, "list", this);
        value = new SFFloat(OUTPUT, "value", this, 2.0f);
        copy = new SFFloat(INPUT, "copy", this, 0.0f);
        ++live;
    }
    ~Holder() override { --live; }

    SFNode* target;
    MFNode* list;
    SFFloat* value;
    SFFloat* copy;
    static int live;
};
int Holder::live = 0;

void bindText(Field& field, const std::string& text, const NamingContext& context)
{
    std::istringstream stream(text);
    field.read(stream);
    dynamic_cast<NamingContextObjectReference&>(field).resolveContext(context);
}

struct CycleCase
{
    const char* name;
    void (*build)(Holder& first, Holder& second, const NamingContext& context);
    std::vector<std::string> messages;
};
KIVO_NAMED_CASE(CycleCase)

class ReferenceCycle : public testing::TestWithParam<CycleCase>
{
protected:
    void SetUp() override
    {
        initNodes();
        Holder::live = 0;
    }
};

// The scene's context names both nodes; releasing it and the nodes must
// free both.
TEST_P(ReferenceCycle, ReleasedSceneIsFreed)
{
    LogCapture log(WARNING);
    {
        boost::intrusive_ptr<NamingContext> context(new NamingContext);
        boost::intrusive_ptr<Holder> first(new Holder("first")), second(new Holder("second"));
        (*context)["first"] = first;
        (*context)["second"] = second;
        GetParam().build(*first, *second, *context);
    }
    EXPECT_EQ(Holder::live, 0);
    EXPECT_EQ(log.messages(), GetParam().messages);
}

INSTANTIATE_TEST_SUITE_P(
    Fault, ReferenceCycle,
    testing::Values(
        CycleCase{"referenceThatRoutesBack",
                  [](Holder& first, Holder& second, const NamingContext& context)
                  {
                      bindText(*first.target, "second", context);
                      second.copy->connect(first.value, true);
                      EXPECT_EQ(second.copy->getValue(), 2.0f);
                  },
                  {}},
        CycleCase{"listThatRoutesBack",
                  [](Holder& first, Holder& second, const NamingContext& context)
                  {
                      second.copy->connect(first.value, true);
                      bindText(*first.list, "second", context);
                  },
                  {}},
        CycleCase{"nodeThatListsItself",
                  [](Holder& first, Holder&, const NamingContext& context)
                  {
                      bindText(*first.list, "second,first", context);
                      EXPECT_EQ(first.list->size(), 1u);
                  },
                  {"ERROR: kivo::database::MFNode::resolveContext : Node first cannot list itself; the reference is "
                   "not bound."}},
        CycleCase{"nodeThatRefersToItself",
                  [](Holder& first, Holder&, const NamingContext& context)
                  {
                      bindText(*first.target, "first", context);
                      EXPECT_EQ(first.target->getValue(), nullptr);
                  },
                  {"ERROR: kivo::database::SFNode::resolveContext : Node first cannot refer to itself; the reference "
                   "is not bound."}}),
    kivoCaseName);

} // namespace
