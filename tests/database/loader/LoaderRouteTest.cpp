// Routes of a scene file: same class, through converters, the init flag and
// every failure.
#include "LoaderTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

namespace kivo
{
namespace test
{
namespace
{

class LoaderRouteTest : public LoaderTestBase
{
protected:
    // Passing true has references resolved as part of loading, so the routes are already made when
    // this returns.
    Node* load(const std::string& text) { return loadText(text, true, "routes.xml"); }
    LoaderShape* shape(const std::string& name) { return as<LoaderShape>(named(name)); }
};

// The element text is spliced in as the tag name, so one scene is run under each accepted
// spelling.
struct RouteElementCase
{
    const char* name;
    const char* element;
};
KIVO_NAMED_CASE(RouteElementCase)

const RouteElementCase kRouteElements[] = {
    {"ConnectField", "ConnectField"}, {"LinkField", "LinkField"}, {"ROUTE", "ROUTE"}};

class LoaderRouteElement : public LoaderRouteTest, public testing::WithParamInterface<RouteElementCase>
{
};

// The value is read twice on purpose: 2 right after loading shows the route carries the initial
// value, and 7 after a later setValue on "a" shows that the link stays live.
TEST_P(LoaderRouteElement, RoutesFieldsOfOneClassDirectly)
{
    LogCapture capture;
    // Held as std::string because a string literal and a const char* cannot be joined with +.
    std::string element = GetParam().element;
    Node* root = load("<group><LoaderShape DEF='a' size='2'/><LoaderShape DEF='b'/>"
                      "<" +
                      element + " source='a.size' destination='b.size'/></group>");
    ASSERT_NE(root, nullptr);
    // The scene has three elements below the group but only two children: a route is not hung into
    // the node tree.
    EXPECT_EQ(NodeContainer::asNodeContainer(root)->getNumChildren(), 2u);
    EXPECT_FLOAT_EQ(shape("b")->size->getValue(), 2.0f);
    shape("a")->size->setValue(7.0f);
    EXPECT_FLOAT_EQ(shape("b")->size->getValue(), 7.0f);
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderRouteElement, testing::ValuesIn(kRouteElements), kivoCaseName);

// The attribute text brings its own leading space, since it is pasted straight after the
// destination's closing quote. marksAtOnce tells whether "b" is notified while the scene loads.
struct InitCase
{
    const char* name;
    const char* attribute;
    bool marksAtOnce;
};
KIVO_NAMED_CASE(InitCase)

const InitCase kInitRows[] = {
    {"Absent", "", true},
    {"True", " init='true'", true},
    {"False", " init='false'", false},
    {"UpperCaseTrue", " init='TRUE'", false},
    {"Empty", " init=''", false},
};

class LoaderRouteInit : public LoaderRouteTest, public testing::WithParamInterface<InitCase>
{
};

// A missing attribute counts as true, and otherwise the text must be exactly 'true': 'TRUE'
// behaves like 'false'. The flag decides only about the early notification, not about the route
// itself.
TEST_P(LoaderRouteInit, TrueInitMarksTheDestinationAtOnce)
{
    const InitCase& row = GetParam();
    load(std::string("<group><LoaderShape DEF='a' size='2'/><LoaderShape DEF='b'/>"
                     "<ROUTE source='a.size' destination='b.size'") +
         row.attribute + "/></group>");
    LoaderShape* b = shape("b");
    ASSERT_NE(b, nullptr);
    // The scene gives "b" no size attribute, so a "size@b" entry can only stem from the route.
    bool heard = std::find(b->changes.begin(), b->changes.end(), "size@b") != b->changes.end();
    EXPECT_EQ(heard, row.marksAtOnce);
    // Routed either way: the destination reads through its source.
    EXPECT_FLOAT_EQ(b->size->getValue(), 2.0f);
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderRouteInit, testing::ValuesIn(kInitRows), kivoCaseName);

// Two routes cross between the same nodes but touch different fields, so they form no loop:
// a.count feeds b.size while a.size feeds b.count.
TEST_F(LoaderRouteTest, RouteBetweenClassesGoesThroughAConverter)
{
    LogCapture capture;
    load("<group><LoaderShape DEF='a' count='3' size='2.7'/><LoaderShape DEF='b'/>"
         "<ROUTE source='a.count' destination='b.size'/>"
         "<ROUTE source='a.size' destination='b.count'/></group>");
    EXPECT_FLOAT_EQ(shape("b")->size->getValue(), 3.0f);
    // 2.7 arrives as 2, so the conversion to an integer drops the fraction and does not round to
    // 3.
    EXPECT_EQ(shape("b")->count->getValue(), 2);
    shape("a")->count->setValue(-4);
    EXPECT_FLOAT_EQ(shape("b")->size->getValue(), -4.0f);
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

// The source is changed after loading and only the new value is checked. 4.25 has an exact float
// form, so narrowing loses nothing.
TEST_F(LoaderRouteTest, ConverterRouteWithoutInitStillConverts)
{
    load("<group><LoaderShape DEF='a' stamp='1.5'/><LoaderShape DEF='b'/>"
         "<ROUTE source='a.stamp' destination='b.size' init='false'/></group>");
    shape("a")->stamp->setValue(4.25);
    EXPECT_FLOAT_EQ(shape("b")->size->getValue(), 4.25f);
}

TEST_F(LoaderRouteTest, OutputFieldsMayBeSources)
{
    load("<group><LoaderShape DEF='a'/><LoaderShape DEF='b'/>"
         "<ROUTE source='a.area' destination='b.size'/></group>");
    shape("a")->area->setValue(12.0f);
    EXPECT_FLOAT_EQ(shape("b")->size->getValue(), 12.0f);
}

// The route stands before both of its nodes. It works because its ends are looked up only after
// the whole scene has been read.
TEST_F(LoaderRouteTest, RouteMayNameNodesDefinedLater)
{
    load("<group><ROUTE source='a.size' destination='b.size'/>"
         "<LoaderShape DEF='a' size='5'/><LoaderShape DEF='b'/></group>");
    EXPECT_FLOAT_EQ(shape("b")->size->getValue(), 5.0f);
}

TEST_F(LoaderRouteTest, FailedRouteLeavesBothFieldsFreeAndLaterRoutesAreMade)
{
    LogCapture capture;
    load("<group><LoaderShape DEF='a' size='1'/><LoaderShape DEF='b' size='2'/>"
         "<ROUTE source='a.position' destination='b.size'/>"
         "<ROUTE source='a.size' destination='b.area'/></group>");
    // Comparing the whole list also shows that the second route was made without a complaint.
    EXPECT_EQ(problems(capture.messages()),
              std::vector<std::string>{"ERROR: kivo::database::ConnectFieldTag::resolveContext : No Converter found "
                                       "for fields of type SFVec3 and SFFloat"});
    shape("b")->size->setValue(9.0f);
    EXPECT_FLOAT_EQ(shape("b")->size->getValue(), 9.0f);
    EXPECT_FLOAT_EQ(shape("b")->area->getValue(), 1.0f);
}

// The message holds only what follows the common prefix, which the test adds.
struct MissingEndCase
{
    const char* name;
    const char* route;
    const char* message;
};
KIVO_NAMED_CASE(MissingEndCase)

const MissingEndCase kMissingEnds[] = {
    {"Source", "<ROUTE source='nobody.size' destination='b.size'/>", "Field(s) not found (Src='nobody.size' )"},
    {"SourceField", "<ROUTE source='a.nothing' destination='b.size'/>", "Field(s) not found (Src='a.nothing' )"},
    {"Destination", "<ROUTE source='a.size' destination='b.nothing'/>", "Field(s) not found ( Dest='b.nothing')"},
    {"Both", "<ROUTE source='x.y' destination='z.w'/>", "Field(s) not found (Src='x.y' Dest='z.w')"},
    {"NoAttributes", "<ROUTE/>", "Field(s) not found (Src='' Dest='')"},
    {"NoPoint", "<ROUTE source='a' destination='b.size'/>", "Field(s) not found (Src='a' )"},
};

class LoaderRouteMissingEnd : public LoaderRouteTest, public testing::WithParamInterface<MissingEndCase>
{
};

// Each row yields exactly one message, naming only the ends that were not found. The blank between
// the two parts is written even when one part is left out, hence "(Src='a.nothing' )" and "(
// Dest='b.nothing')". A source without a point, such as 'a', counts as not found although a node
// of that name exists.
TEST_P(LoaderRouteMissingEnd, IsReportedWithTheMissingTexts)
{
    const MissingEndCase& row = GetParam();
    LogCapture capture;
    load(std::string("<group><LoaderShape DEF='a'/><LoaderShape DEF='b'/>") + row.route + "</group>");
    EXPECT_EQ(problems(capture.messages()),
              std::vector<std::string>{std::string("ERROR: kivo::database::ConnectFieldTag::resolveContext : ") +
                                       row.message});
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderRouteMissingEnd, testing::ValuesIn(kMissingEnds), kivoCaseName);

// The two routes form a chain. Setting a.size to 3 must reach c.size through b.size, although
// nothing touches "b" directly.
TEST_F(LoaderRouteTest, RouteTagsAreCollectedInDocumentOrderAndBoundOnce)
{
    LogCapture capture;
    load("<group><LoaderShape DEF='a' size='1'/><LoaderShape DEF='b'/><LoaderShape DEF='c'/>"
         "<ROUTE source='a.size' destination='b.size'/>"
         "<ROUTE source='b.size' destination='c.size'/></group>");
    shape("a")->size->setValue(3.0f);
    EXPECT_FLOAT_EQ(shape("c")->size->getValue(), 3.0f);
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

// Built by hand, without a loader: the texts are kept unparsed, and "no" as the third argument
// reads as false because it is not 'true'.
TEST_F(LoaderRouteTest, RouteTagKeepsItsTexts)
{
    ConnectFieldTag tag("a.b", "c.d", "no");
    EXPECT_EQ(tag.getSource(), "a.b");
    EXPECT_EQ(tag.getDestination(), "c.d");
    EXPECT_FALSE(tag.getInit());
    // This interface marks the tag as something to be resolved against the naming context.
    EXPECT_NE(tag.queryInterface(NamingContextObjectReference::getInterfaceType()), nullptr);
}

} // namespace
} // namespace test
} // namespace kivo
