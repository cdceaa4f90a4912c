#include "NodeTestSupport.h"

#include "LogCapture.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

using namespace kivo::database;
using namespace kivo::test;

namespace
{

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
    EXPECT_EQ(NamingContextObjectReference::resolveNode("Lamp", *context), first);
    (*context)["Lamp"] = third;
    EXPECT_EQ(NamingContextObjectReference::resolveNode("Lamp", *context), third);
    EXPECT_EQ(NamingContextObjectReference::resolveNode("lamp", *context), nullptr);
    EXPECT_EQ(first->useCount(), 1);
    EXPECT_EQ(third->useCount(), 2);
    context.reset();
    EXPECT_EQ(third->useCount(), 1);
}

// A node with an input and an output of the same name, and one of each.
class FieldNode : public Node
{
public:
    FieldNode()
        : Node("Lamp"), inputTwin(new SFFloat(INPUT, "twin", this)), outputTwin(new SFFloat(OUTPUT, "twin", this)),
          intensity(new SFFloat(INPUT, "intensity", this)), power(new SFFloat(OUTPUT, "power", this))
    {
    }
    boost::intrusive_ptr<SFFloat> inputTwin, outputTwin, intensity, power;
};

struct FieldReferenceCase
{
    const char* name;
    const char* reference;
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
    case FieldReferenceCase::INPUT_TWIN:
        EXPECT_EQ(field, lamp->inputTwin);
        break;
    }
    EXPECT_TRUE(capture.messages().empty());
}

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
    InterfaceType* before = NamingContextObjectReference::getInterfaceType();
    NamingContextObjectReference::interfaceInit();
    EXPECT_EQ(NamingContextObjectReference::getInterfaceType(), before);
}

} // namespace
