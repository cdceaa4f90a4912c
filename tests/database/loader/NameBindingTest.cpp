// Name and route binding: which node a name given by DEF stands for when
// it is given more than once, across includes and chunks, the routes bound
// to names in any order, and the binding stage's batches and look-ups on
// their own.
#include "LoaderTestSupport.h"
#include "../../../src/database/loader/NameBinding.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <algorithm>
#include <map>
#include <random>

namespace kivo
{
namespace test
{
namespace
{

class LoaderNameTest : public LoaderTestBase
{
};

struct RepeatedNameCase
{
    const char* name;
    const char* include; ///< the text of "inc.xml", when the scene includes it
    const char* scene;
};
KIVO_NAMED_CASE(RepeatedNameCase)

// In every row the name "x" is given last to the shape of size 2, and "t"
// is routed from "x".
const RepeatedNameCase kRepeatedNames[] = {
    {"TwiceInOneFile", nullptr,
     "<group><LoaderShape DEF='x' size='1'/><LoaderShape DEF='t'/><LoaderShape DEF='x' size='2'/>"
     "<ROUTE source='x.size' destination='t.size'/></group>"},
    {"ThreeTimesAmongOtherNames", nullptr,
     "<group><LoaderShape DEF='x' size='1'/><LoaderShape DEF='w'/><LoaderShape DEF='x' size='3'/>"
     "<LoaderShape DEF='y'/><LoaderShape DEF='t'/><LoaderShape DEF='x' size='2'/><LoaderShape DEF='a'/>"
     "<ROUTE source='x.size' destination='t.size'/></group>"},
    {"AgainAfterAnInclude", "<LoaderShape DEF='x' size='1'/>",
     "<group><include url='inc.xml'/><LoaderShape DEF='x' size='2'/><LoaderShape DEF='t'/>"
     "<ROUTE source='x.size' destination='t.size'/></group>"},
    {"AgainInAnInclude", "<LoaderShape DEF='x' size='2'/>",
     "<group><LoaderShape DEF='x' size='1'/><include url='inc.xml'/><LoaderShape DEF='t'/>"
     "<ROUTE source='x.size' destination='t.size'/></group>"},
};

class LoaderRepeatedName : public LoaderNameTest, public testing::WithParamInterface<RepeatedNameCase>
{
protected:
    void expectLastNameStays(Loader& from)
    {
        LoaderShape* x = as<LoaderShape>(namedIn(from, "x"));
        LoaderShape* t = as<LoaderShape>(namedIn(from, "t"));
        ASSERT_NE(x, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_FLOAT_EQ(x->size->getValue(), 2.0f);
        EXPECT_FLOAT_EQ(t->size->getValue(), 2.0f);
        x->size->setValue(9.0f);
        EXPECT_FLOAT_EQ(t->size->getValue(), 9.0f);
    }
};

TEST_P(LoaderRepeatedName, TheLastOneGivenStaysOnTheWholeFileRoad)
{
    const RepeatedNameCase& row = GetParam();
    if (row.include)
        dir.write("inc.xml", row.include);
    ASSERT_NE(loadText(row.scene), nullptr);
    expectLastNameStays(*loader);
}

TEST_P(LoaderRepeatedName, TheLastOneGivenStaysOnTheStreamRoad)
{
    const RepeatedNameCase& row = GetParam();
    if (row.include)
        dir.write("inc.xml", row.include);
    for (std::size_t size : {std::size_t(3), std::size_t(64), std::size_t(4096)})
    {
        SCOPED_TRACE("chunks of " + std::to_string(size));
        StreamLoad load = loadChunks(dir.path("stream.xml"), cutEvery(row.scene, size));
        ASSERT_NE(load.root, nullptr);
        expectLastNameStays(*load.loader);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderRepeatedName, testing::ValuesIn(kRepeatedNames), kivoCaseName);

TEST_F(LoaderNameTest, UseFindsANameGivenJustBefore)
{
    LogCapture capture;
    Node* root = loadText("<group><LoaderShape DEF='x' size='4'/><group><LoaderShape USE='x'/></group></group>");
    ASSERT_NE(root, nullptr);
    NodeContainer* inner = NodeContainer::asNodeContainer(NodeContainer::asNodeContainer(root)->getChild(1).get());
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(inner->getNumChildren(), 1u);
    EXPECT_EQ(inner->getChild(0).get(), named("x"));
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

TEST_F(LoaderNameTest, TheContextHoldsEveryNameReadBetweenTwoChunks)
{
    intrusive_ptr<Loader> streamed(new Loader(dir.path("stream.xml"), nullptr));
    streamed->preset();
    std::string first = "<group DEF='top'><LoaderShape DEF='b'/><LoaderShape DEF='a'/>";
    ASSERT_TRUE(streamed->parse(first.data(), static_cast<int>(first.size())));
    NamingContext* context = streamed->getNamingContext();
    EXPECT_EQ(context->count("top"), 1u);
    EXPECT_EQ(context->count("a"), 1u);
    EXPECT_EQ(context->count("b"), 1u);
    std::string rest = "<LoaderShape DEF='c'/></group>";
    ASSERT_TRUE(streamed->parse(rest.data(), static_cast<int>(rest.size())));
    EXPECT_EQ(context->count("c"), 1u);
    streamed->postset(true);
    EXPECT_NE(streamed->getNode(), nullptr);
}

// A name given again among many others, short or longer than the eight
// bytes that order most names, still stands for the last node given it.
TEST_F(LoaderNameTest, TheLastOneGivenStaysAmongManyNames)
{
    std::string text = "<group>";
    for (int round = 1; round <= 3; ++round)
    {
        for (int i = 0; i < 40; ++i)
            text += "<LoaderShape DEF='n" + std::to_string(i * 13 % 40 + 40 * round) + "'/>";
        const std::string size = std::to_string(round);
        text += "<LoaderShape DEF='x' size='" + size + "'/>";
        text += "<LoaderShape DEF='a_long_shared_prefix' size='" + size + "'/>";
        text += "<LoaderShape DEF='a_long_shared_prefix_' size='" + size + "0'/>";
    }
    text += "</group>";

    LogCapture capture;
    ASSERT_NE(loadText(text), nullptr);
    const std::pair<const char*, float> expected[] = {
        {"x", 3.0f}, {"a_long_shared_prefix", 3.0f}, {"a_long_shared_prefix_", 30.0f}};
    for (const auto& [name, size] : expected)
    {
        LoaderShape* shape = as<LoaderShape>(named(name));
        ASSERT_NE(shape, nullptr) << name;
        EXPECT_FLOAT_EQ(shape->size->getValue(), size) << name;
    }
    for (int i = 40; i < 160; ++i)
        EXPECT_NE(named("n" + std::to_string(i)), nullptr) << i;
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

struct ManyNamesCase
{
    const char* name;
    /// How many distinct names the scene gives, and how many of its
    /// shapes give one of them.
    int distinct;
    int shapes;
    /// A shape gives the name of the shape before it again every `again`
    /// shapes (never when 0).
    int again;
    /// The names' common first part.
    const char* stem;
};
KIVO_NAMED_CASE(ManyNamesCase)

// Enough shapes that names enter the context in several batches: a name
// given again in the same batch, in a later one, right after itself, and
// among names that share their first eight bytes or are prefixes of others.
const ManyNamesCase kManyNames[] = {
    {"FewNamesEachGivenManyTimes", 7, 3000, 0, "n"},  {"EveryNameOnceAcrossBatches", 2600, 2600, 0, "n"},
    {"RepeatedRightAfterItself", 1500, 2500, 3, "n"}, {"SharedLongStem", 900, 2300, 5, "a_long_shared_stem_"},
    {"StemOfEightBytes", 1200, 2200, 0, "eightbyt"},
};

class LoaderManyNames : public LoaderNameTest, public testing::WithParamInterface<ManyNamesCase>
{
};

// Each shape's size is its place in the scene: every name must stand for
// the last shape that gave it, and the context hold no other name.
TEST_P(LoaderManyNames, EveryNameStandsForTheLastShapeGivenIt)
{
    const ManyNamesCase& row = GetParam();
    std::mt19937 scramble(row.distinct);
    std::map<std::string, int> last;
    std::string text = "<group>";
    std::string previous;
    for (int shape = 0; shape < row.shapes; ++shape)
    {
        std::string name;
        if (row.again && shape % row.again == 1)
            name = previous;
        else
        {
            // Every distinct name first in a scrambled order, then any of them.
            const int which =
                shape < row.distinct ? (shape * 7919) % row.distinct : static_cast<int>(scramble() % row.distinct);
            name = row.stem + std::to_string(which);
        }
        text += "<LoaderShape DEF='" + name + "' size='" + std::to_string(shape) + "'/>";
        last[name] = shape;
        previous = name;
    }
    text += "</group>";

    ASSERT_NE(loadText(text), nullptr);
    NamingContext* context = loader->getNamingContext();
    std::map<std::string, int> entered;
    for (const auto& [name, node] : *context)
    {
        LoaderShape* shape = as<LoaderShape>(node.get());
        if (shape)
            entered[name] = static_cast<int>(shape->size->getValue());
    }
    EXPECT_EQ(context->size(), last.size());
    EXPECT_EQ(entered, last);
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderManyNames, testing::ValuesIn(kManyNames), kivoCaseName);

// Names that share their first bytes, are prefixes of one another or
// longer than eight bytes, given in a scrambled order: a route from "head"
// to each of them, and routes from names that were never given.
TEST_F(LoaderNameTest, RoutesBindToNamesInAnyOrder)
{
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i)
        names.push_back("n" + std::to_string(i));
    for (int i = 0; i < 40; ++i)
        names.push_back("a_long_shared_prefix_" + std::to_string(i * 7 % 40));
    names.push_back("m");
    names.push_back("m\xC3\xA9");
    std::mt19937 scramble(12345);
    std::shuffle(names.begin(), names.end(), scramble);

    std::string text = "<group><LoaderShape DEF='head' size='5'/>";
    for (const std::string& name : names)
        text += "<LoaderShape DEF='" + name + "'/>";
    std::vector<std::string> routed = names;
    std::shuffle(routed.begin(), routed.end(), scramble);
    for (const std::string& name : routed)
        text += "<ROUTE source='head.size' destination='" + name + ".size'/>";
    text += "<ROUTE source='n1000.size' destination='n1.size'/>";
    text += "<ROUTE source='head.size' destination='a_long_shared_prefix_.size'/>";
    text += "</group>";

    LogCapture capture;
    ASSERT_NE(loadText(text), nullptr);
    for (const std::string& name : names)
    {
        LoaderShape* shape = as<LoaderShape>(named(name));
        ASSERT_NE(shape, nullptr) << name;
        EXPECT_FLOAT_EQ(shape->size->getValue(), 5.0f) << name;
    }
    EXPECT_EQ(joined(problems(capture.messages())),
              "ERROR: kivo::database::ConnectFieldTag::resolveContext : Field(s) not found (Src='n1000.size' )\n"
              "ERROR: kivo::database::ConnectFieldTag::resolveContext : Field(s) not found ( "
              "Dest='a_long_shared_prefix_.size')\n");
}

// Long comments keep the parse busy while the scene is built, so the
// builder waits for tags with names in hand many times over. Names given
// again across those waits and across batches, a USE after each wait and
// routes to every name: each name stands for the last shape given it up to
// where it is looked at, on the whole-file road as on the chunked one.
TEST_F(LoaderNameTest, NamesGivenBetweenWaitsForTagsKeepTheirOrder)
{
    const int parts = 12;
    const int perPart = 150;
    const int distinct = 700;
    const std::string comment = "<!--" + std::string(1024 * 1024, 'c') + "-->\n";
    std::mt19937 scramble(2025);
    std::map<std::string, std::size_t> last;               // the child that last gave each name
    std::vector<std::pair<std::size_t, std::size_t>> uses; // a USE child, the child it stands for
    std::vector<std::size_t> given;                        // the children that give a name
    std::string text = "<group><LoaderShape DEF='head' size='5'/>";
    std::size_t child = 1;
    for (int part = 0; part < parts; ++part)
    {
        for (int i = 0; i < perPart; ++i, ++child)
        {
            const std::string name = "n" + std::to_string(scramble() % distinct);
            text += "<LoaderShape DEF='" + name + "' size='" + std::to_string(child + 10) + "'/>";
            last[name] = child;
            given.push_back(child);
        }
        auto used = last.begin();
        std::advance(used, static_cast<std::ptrdiff_t>(scramble() % last.size()));
        text += "<LoaderShape USE='" + used->first + "'/>";
        uses.emplace_back(child++, used->second);
        text += comment;
    }
    for (const auto& entry : last)
        text += "<ROUTE source='head.size' destination='" + entry.first + ".size'/>";
    text += "<ROUTE source='head.size' destination='never.size'/>";
    text += "</group>";

    auto expectLastShapes = [&](Loader& from, Node* root)
    {
        NodeContainer* group = NodeContainer::asNodeContainer(root);
        ASSERT_NE(group, nullptr);
        ASSERT_EQ(group->getNumChildren(), child);
        NamingContext* context = from.getNamingContext();
        EXPECT_EQ(context->size(), last.size() + 1);
        EXPECT_EQ(namedIn(from, "head"), group->getChild(0).get());
        std::vector<bool> routed(child, false);
        for (const auto& [name, at] : last)
        {
            EXPECT_EQ(namedIn(from, name), group->getChild(at).get()) << name;
            routed[at] = true;
        }
        for (const auto& [at, standsFor] : uses)
            EXPECT_EQ(group->getChild(at).get(), group->getChild(standsFor).get()) << at;
        // Only the last shape given a name takes head's size by its route.
        for (std::size_t at : given)
        {
            LoaderShape* shape = as<LoaderShape>(group->getChild(at).get());
            ASSERT_NE(shape, nullptr) << at;
            EXPECT_FLOAT_EQ(shape->size->getValue(), routed[at] ? 5.0f : static_cast<float>(at + 10)) << at;
        }
    };
    const std::string expectedProblems =
        "ERROR: kivo::database::ConnectFieldTag::resolveContext : Field(s) not found ( Dest='never.size')\n";
    {
        LogCapture capture;
        Node* root = loadText(text);
        ASSERT_NE(root, nullptr);
        expectLastShapes(*loader, root);
        EXPECT_EQ(joined(problems(capture.messages())), expectedProblems);
    }
    {
        LogCapture capture;
        StreamLoad load = loadChunks(dir.path("stream.xml"), cutEvery(text, 64 * 1024));
        ASSERT_NE(load.root, nullptr);
        expectLastShapes(*load.loader, load.root);
        EXPECT_EQ(joined(problems(capture.messages())), expectedProblems);
    }
}

struct RouteShareCase
{
    const char* name;
    /// How many shapes the scene names, how many of them a route from
    /// "head" reaches, and the names' common first part.
    int shapes;
    int routed;
    const char* stem;
};
KIVO_NAMED_CASE(RouteShareCase)

// Routes that name a few of many nodes, and routes that name most of the
// nodes of a scene: the look-ups search the context or walk it.
const RouteShareCase kRouteShares[] = {
    {"AFewRoutesAmongManyNames", 3000, 5, "n"},
    {"AFewRoutesAmongManyLongNames", 2000, 40, "a_long_shared_stem_"},
    {"MostNamesRouted", 300, 290, "n"},
    {"MostLongNamesRouted", 500, 400, "eightbyt"},
};

class LoaderRouteShare : public LoaderNameTest, public testing::WithParamInterface<RouteShareCase>
{
};

// Every routed shape, and no other, takes head's size; a route whose
// destination names no node is reported once.
TEST_P(LoaderRouteShare, EachRouteBindsTheNodeItNames)
{
    const RouteShareCase& row = GetParam();
    std::string text = "<group><LoaderShape DEF='head' size='5'/>";
    for (int shape = 0; shape < row.shapes; ++shape)
        text += "<LoaderShape DEF='" + std::string(row.stem) + std::to_string((shape * 7919) % row.shapes) + "'/>";
    std::vector<int> routed;
    for (int i = 0; i < row.routed; ++i)
        routed.push_back((i * 104729) % row.shapes);
    std::sort(routed.begin(), routed.end());
    routed.erase(std::unique(routed.begin(), routed.end()), routed.end());
    std::mt19937 scramble(row.shapes);
    std::vector<int> order = routed;
    std::shuffle(order.begin(), order.end(), scramble);
    for (int which : order)
        text += "<ROUTE source='head.size' destination='" + std::string(row.stem) + std::to_string(which) + ".size'/>";
    text += "<ROUTE source='head.size' destination='" + std::string(row.stem) + "x.size'/>";
    text += "</group>";

    LogCapture capture;
    ASSERT_NE(loadText(text), nullptr);
    for (int shape = 0; shape < row.shapes; ++shape)
    {
        const std::string name = row.stem + std::to_string(shape);
        LoaderShape* found = as<LoaderShape>(named(name));
        ASSERT_NE(found, nullptr) << name;
        const bool isRouted = std::binary_search(routed.begin(), routed.end(), shape);
        EXPECT_FLOAT_EQ(found->size->getValue(), isRouted ? 5.0f : 1.0f) << name;
    }
    EXPECT_EQ(joined(problems(capture.messages())),
              "ERROR: kivo::database::ConnectFieldTag::resolveContext : Field(s) not found ( Dest='" +
                  std::string(row.stem) + "x.size')\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderRouteShare, testing::ValuesIn(kRouteShares), kivoCaseName);

} // namespace

// The binding stage on its own: names entering a context in batches, and
// node names looked up together, against a plain map as the oracle.
namespace
{

using database::detail::NodeLookup;
using database::detail::PendingName;

/// "name=node" for every entry, in order; a node is named by its own name.
std::string describeNames(const NamingContext& context)
{
    std::string out;
    for (const auto& entry : context)
        out += entry.first + "=" + (entry.second ? entry.second->getName() : std::string("-")) + ";";
    return out;
}

std::string describeNames(const std::map<std::string, std::string>& expected)
{
    std::string out;
    for (const auto& entry : expected)
        out += entry.first + "=" + entry.second + ";";
    return out;
}

struct EnterCase
{
    const char* name;
    std::vector<std::string> entered; ///< in the context before
    std::vector<std::string> pending; ///< in the order given
};
KIVO_NAMED_CASE(EnterCase)

/// count names "<stem>NNN", from first on, in steps (descending when step < 0).
std::vector<std::string> series(const std::string& stem, int first, int count, int step)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
    {
        const int number = first + i * step;
        std::string digits = std::to_string(number);
        out.push_back(stem + std::string(4 - digits.size(), '0') + digits);
    }
    return out;
}

std::vector<std::string> joinedLists(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const EnterCase kEnterRows[] = {
    {"NothingPending", {"a"}, {}},
    {"OneNewName", {"a", "c"}, {"b"}},
    {"OneNameReplacesItsEntry", {"a", "b"}, {"b"}},
    {"LaterOfTwoEqualNamesStays", {}, {"x", "y", "x"}},
    {"EmptyNameAndNameWithANul", {"m"}, {"", std::string("a\0b", 3), "a", ""}},
    // Beyond a few dozen names the batch is sorted by the bytes of its
    // names' first eight bytes: these share them all.
    {"ManyNamesSharingTheirFirstEightBytes", series("sharedpfx", 0, 20, 5),
     joinedLists(series("sharedpfx", 200, 100, -2), series("sharedpfx", 0, 30, 3))},
    {"ManyShortNamesInDescendingOrderWithRepeats", series("n", 500, 50, 1),
     joinedLists(series("n", 999, 150, -3), series("n", 999, 150, -6))},
};

class NameBindingEnter : public LoaderTestBase, public testing::WithParamInterface<EnterCase>
{
};

TEST_P(NameBindingEnter, EntersAsOperatorBracketsWouldOneByOne)
{
    const EnterCase& row = GetParam();
    intrusive_ptr<NamingContext> context(new NamingContext);
    std::map<std::string, std::string> expected;
    for (const std::string& name : row.entered)
    {
        (*context)[name] = new Node("old:" + name);
        expected[name] = "old:" + name;
    }
    std::vector<PendingName> pending;
    for (std::size_t i = 0; i < row.pending.size(); ++i)
    {
        const std::string label = "new" + std::to_string(i);
        pending.push_back(PendingName{row.pending[i], intrusive_ptr<Node>(new Node(label))});
        expected[row.pending[i]] = label;
    }
    database::detail::enterNames(*context, pending);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(describeNames(*context), describeNames(expected));
}
INSTANTIATE_TEST_SUITE_P(Rows, NameBindingEnter, testing::ValuesIn(kEnterRows), kivoCaseName);

struct FindCase
{
    const char* name;
    std::vector<std::string> entered;
    std::vector<std::string> wanted;
};
KIVO_NAMED_CASE(FindCase)

const FindCase kFindRows[] = {
    {"NothingWanted", {"a"}, {}},
    {"EmptyContext", {}, {"a", "b"}},
    // As many names wanted as the context holds: it is walked once.
    {"WalkFindsEveryNameInAnyOrder", {"a", "b", "c", "d"}, {"d", "a", "x", "b", "a", "c"}},
    {"WalkPastTheLastEntry", {"a", "b"}, {"z", "zz", "b"}},
    // Few names in a large context: each is searched for.
    {"SearchFindsEveryNameInAnyOrder", series("node", 0, 2000, 1), {"node1500", "node0001", "node1999", "none"}},
    {"SearchForRepeatedAndNearbyNames",
     series("node", 0, 2000, 1),
     {"node0500", "node0501", "node0500", "node0502", "node05", "node0503"}},
    {"EmptyNameFindsItsEntry", {"", "a"}, {"", "a"}},
};

class NameBindingFind : public LoaderTestBase, public testing::WithParamInterface<FindCase>
{
};

TEST_P(NameBindingFind, FindsWhatTheContextsOwnFindFinds)
{
    const FindCase& row = GetParam();
    intrusive_ptr<NamingContext> context(new NamingContext);
    for (const std::string& name : row.entered)
        (*context)[name] = new Node("node:" + name);
    // A name not found leaves its target as it was.
    intrusive_ptr<Node> untouched(new Node("untouched"));
    std::vector<intrusive_ptr<Node>> found(row.wanted.size(), untouched);
    std::vector<NodeLookup> lookups;
    for (std::size_t i = 0; i < row.wanted.size(); ++i)
        lookups.push_back(NodeLookup{row.wanted[i], &found[i]});
    database::detail::findNodes(*context, lookups);
    for (std::size_t i = 0; i < row.wanted.size(); ++i)
    {
        auto entry = context->find(row.wanted[i]);
        Node* expected = entry == context->end() ? untouched.get() : entry->second.get();
        EXPECT_EQ(found[i].get(), expected) << row.wanted[i];
    }
}
INSTANTIATE_TEST_SUITE_P(Rows, NameBindingFind, testing::ValuesIn(kFindRows), kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
