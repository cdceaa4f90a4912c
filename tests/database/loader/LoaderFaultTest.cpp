// Faults the loader guards against: markup across line breaks, long lines,
// documents that stop early, unreadable text in log lines, names that must
// not reach the plug-in loader, dropped nodes, exceptions from node code,
// and the loader semaphore.
#include "LoaderTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <regex>

namespace kivo
{
namespace test
{
namespace
{

class LoaderFaultTest : public LoaderTestBase
{
protected:
    Node* load(const std::string& text) { return loadText(text); }
    static Node* named(Loader& from, const std::string& name) { return namedIn(from, name); }
};

TEST_F(LoaderFaultTest, LineBreaksStayWhiteSpaceBetweenMarkup)
{
    LogCapture capture;
    Node* root = load("<LoaderShape\nsize='2'\r\ncount='3'\n/>");
    LoaderShape* shape = as<LoaderShape>(root);
    ASSERT_NE(shape, nullptr);
    EXPECT_FLOAT_EQ(shape->size->getValue(), 2.0f);
    EXPECT_EQ(shape->count->getValue(), 3);
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

TEST_F(LoaderFaultTest, LineBreaksInsideAttributeValuesReachTheField)
{
    Node* root = load("<LoaderShape values='1,\n2,\n3'/>");
    ASSERT_NE(as<LoaderShape>(root), nullptr);
    EXPECT_EQ(as<LoaderShape>(root)->values->size(), 3u);
}

struct LongLineCase
{
    const char* name;
    std::size_t length;
};
KIVO_NAMED_CASE(LongLineCase)

const LongLineCase kLongLines[] = {
    {"Length1023", 1023}, {"Length1024", 1024}, {"Length5000", 5000}, {"Length200000", 200000}};

class LoaderLongLine : public LoaderFaultTest, public testing::WithParamInterface<LongLineCase>
{
};

TEST_P(LoaderLongLine, LoadsWhole)
{
    std::string head = "<group DEF='long'><LoaderShape DEF='last' label='";
    std::string tail = "'/></group>";
    std::size_t fill = GetParam().length - head.size() - tail.size();
    std::string text = head + std::string(fill, 'x') + tail;
    ASSERT_EQ(text.size(), GetParam().length);
    Node* root = load(text);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(as<LoaderShape>(named(*loader, "last"))->label->getValue().size(), fill);
    EXPECT_TRUE(loader->isComplete());
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderLongLine, testing::ValuesIn(kLongLines), kivoCaseName);

TEST_F(LoaderFaultTest, ManyElementsOnOneLine)
{
    std::string text = "<group>";
    for (int i = 0; i < 3000; ++i)
        text += "<Node/>";
    text += "</group>";
    Node* root = load(text);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(NodeContainer::asNodeContainer(root)->getNumChildren(), 3000u);
}

TEST_F(LoaderFaultTest, TruncatedFileIsReportedAndKeepsWhatWasClosed)
{
    LogCapture capture;
    Node* root = load("<group DEF='top'><LoaderShape DEF='done'/><group DEF='open'><Node DEF='inner'/>");
    ASSERT_NE(root, nullptr);
    EXPECT_FALSE(loader->isComplete());
    EXPECT_EQ(problems(capture.messages()),
              std::vector<std::string>{"ERROR: kivo::database::Loader::read : the document ends before its last end "
                                       "tag (2 element(s) left open)"});
    EXPECT_EQ(NodeContainer::asNodeContainer(root)->getNumChildren(), 1u);
    EXPECT_EQ(NodeContainer::asNodeContainer(named(*loader, "open"))->getNumChildren(), 1u);
}

TEST_F(LoaderFaultTest, TruncatedStreamIsReportedAtPostset)
{
    std::string text = "<group DEF='top'><LoaderShape DEF='done'/><group DEF='open'><Node DEF='inner'/>";
    LogCapture capture;
    StreamLoad load = loadChunks(dir.path("stream.xml"), cutEvery(text, 7));
    ASSERT_NE(load.root, nullptr);
    EXPECT_TRUE(load.parsed);
    EXPECT_FALSE(load.loader->isComplete());
    EXPECT_EQ(problems(capture.messages()),
              std::vector<std::string>{"ERROR: kivo::database::Loader::postset : the document ends before its last "
                                       "end tag (2 element(s) left open)"});
}

TEST_F(LoaderFaultTest, BothRoadsAgreeOnATruncatedDocument)
{
    std::string text = "<group DEF='top'><LoaderShape DEF='done' size='2'/><group DEF='open'><Node DEF='inner'/></gr";
    Node* root = load(text);
    std::string whole = describe(*loader, root);
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
    {
        StreamLoad load = loadChunks(dir.path("stream.xml"), cutAt(text, {cut}));
        EXPECT_FALSE(load.loader->isComplete());
        ASSERT_EQ(describe(*load.loader, load.root), whole) << "cut at " << cut;
    }
}

TEST_F(LoaderFaultTest, StreamThatEndsInsideTheFirstTag)
{
    LogCapture capture;
    StreamLoad load = loadChunks(dir.path("stream.xml"), {"<gro"});
    EXPECT_EQ(load.root, nullptr);
    EXPECT_FALSE(load.loader->isComplete());
    EXPECT_EQ(problems(capture.messages()),
              std::vector<std::string>{
                  "ERROR: kivo::database::Loader::postset : the document ends before its first element"});
}

TEST_F(LoaderFaultTest, CompleteStreamIsCompleteOnlyAfterPostset)
{
    intrusive_ptr<Loader> stream(new Loader(dir.path("s.xml"), nullptr));
    stream->preset();
    std::string text = "<group/>";
    EXPECT_TRUE(stream->parse(text.data(), static_cast<int>(text.size())));
    EXPECT_FALSE(stream->isComplete());
    stream->postset(true);
    EXPECT_TRUE(stream->isComplete());
    EXPECT_NE(stream->getNode(), nullptr);
}

TEST_F(LoaderFaultTest, ParseErrorOnTheFileRoadGivesNothingResolved)
{
    LogCapture capture;
    Node* root = load("<group><LoaderShape DEF='a' size='1'/><LoaderShape DEF='b'/>"
                      "<ROUTE source='a.size' destination='b.size'/><oops <Node/></group>");
    EXPECT_EQ(root, nullptr);
    EXPECT_FALSE(loader->isComplete());
    LoaderShape* b = as<LoaderShape>(named(*loader, "b"));
    ASSERT_NE(b, nullptr);
    b->size->setValue(5.0f);
    EXPECT_FLOAT_EQ(b->size->getValue(), 5.0f);
    std::vector<std::string> found = problems(capture.messages());
    ASSERT_EQ(found.size(), 1u) << joined(found);
    EXPECT_EQ(found[0].rfind("ERROR: kivo::database::Loader::parse : Loader : error during parsing: ", 0), 0u)
        << found[0];
}

TEST_F(LoaderFaultTest, ParseErrorLineIsEscapedAndBounded)
{
    std::string garbage;
    for (int i = 0; i < 20000; ++i)
        garbage.push_back(static_cast<char>(i * 37 % 256));
    std::string text = "<group><Node/>" + garbage + "</group>";
    LogCapture capture;
    intrusive_ptr<Loader> stream(new Loader(dir.path("s.xml"), nullptr));
    stream->preset();
    bool any = true;
    for (const std::string& chunk : cutEvery(text, 1024))
        any = stream->parse(chunk.data(), static_cast<int>(chunk.size())) && any;
    EXPECT_FALSE(any);
    stream->postset(true);
    EXPECT_NE(stream->getNode(), nullptr);
    std::vector<std::string> found = problems(capture.messages());
    ASSERT_EQ(found.size(), 1u) << joined(found);
    const std::string& line = found[0];
    EXPECT_EQ(line.rfind("ERROR: kivo::database::Loader::parse : Loader : error during parsing: ", 0), 0u) << line;
    EXPECT_LT(line.size(), 600u) << line;
    for (char c : line)
        ASSERT_TRUE(c >= 0x20 && c < 0x7f)
            << "raw byte " << static_cast<int>(static_cast<unsigned char>(c)) << " in " << line;
    EXPECT_NE(line.find("<Node/>"), std::string::npos) << line;
    EXPECT_NE(line.find("\\x"), std::string::npos) << line;
    EXPECT_NE(line.find("line 1, column"), std::string::npos) << line;
}

TEST_F(LoaderFaultTest, ParseErrorShowsTheFailingTextAroundTheFault)
{
    std::string text = "<group>\n" + std::string(300, ' ') + "<Node DEF='before'/>\n<a b='1' b='2'/>\n" +
                       std::string(300, ' ') + "</group>";
    LogCapture capture;
    EXPECT_EQ(load(text), nullptr);
    std::vector<std::string> found = problems(capture.messages());
    ASSERT_EQ(found.size(), 1u) << joined(found);
    EXPECT_NE(found[0].find("<a b='1' b='2'/>\\n"), std::string::npos) << found[0];
    EXPECT_NE(found[0].find("line 3"), std::string::npos) << found[0];
}

struct NameCase
{
    const char* name;
    const char* element;
    const char* shown;
};
KIVO_NAMED_CASE(NameCase)

const NameCase kBadNames[] = {
    {"Hyphen", "my-node", "my-node"},
    {"Point", "my.node", "my.node"},
    {"Colon", "ns:node", "ns:node"},
    {"NonAscii", "n\xC3\xB6\x64\x65", "n\xC3\xB6\x64\x65"},
};

class LoaderElementName : public LoaderFaultTest, public testing::WithParamInterface<NameCase>
{
};

TEST_P(LoaderElementName, NameThatCouldNotNameATypeNeverReachesTheRegistry)
{
    const NameCase& row = GetParam();
    LogCapture capture;
    Node* root =
        load(std::string("<group><") + row.element + " DEF='x'><Node DEF='inside'/></" + row.element + "></group>");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(problems(capture.messages()),
              std::vector<std::string>{std::string("ERROR: kivo::database::Loader::findType : not a type name: '") +
                                       row.shown + "'"});
    EXPECT_FALSE(capture.contains("Could not find library"));
    EXPECT_FALSE(capture.contains("Dynamic class initialization error"));
    EXPECT_TRUE(named(*loader, "inside")->getParents().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderElementName, testing::ValuesIn(kBadNames), kivoCaseName);

int countOf(const std::string& text, const std::string& piece)
{
    int found = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++found;
    return found;
}

TEST_F(LoaderFaultTest, MissingPluginIsLookedForOnceOnly)
{
    LogCapture capture;
    std::string text = "<group><LoaderMissingOnce/><LoaderMissingOnce/><loadermissingonce/></group>";
    load(text);
    load(text);
    EXPECT_EQ(countOf(capture.text(), "Could not find library: kivoPLG_LoaderMissingOnce.so"), 1) << capture.text();
    EXPECT_EQ(countOf(capture.text(), "Dynamic class initialization error for: "), 6) << capture.text();
}

TEST_F(LoaderFaultTest, NodeDroppedUnderAnUnknownElementLeavesNoDanglingParent)
{
    Node* root = load("<group><LoaderNoSuchWrapper><group><LoaderShape DEF='kept' target='aim'/></group>"
                      "</LoaderNoSuchWrapper><Node DEF='aim'/></group>");
    ASSERT_NE(root, nullptr);
    Node* kept = named(*loader, "kept");
    ASSERT_NE(kept, nullptr);
    for (Node* parent : kept->getParents())
        ADD_FAILURE() << "still has the parent " << parent->getName();
    EXPECT_TRUE(kept->getParents().empty());
    EXPECT_EQ(as<LoaderShape>(kept)->target->getValue().get(), named(*loader, "aim"));
}

TEST_F(LoaderFaultTest, NodeDroppedUnderANonContainerLeavesNothingBehind)
{
    LogCapture capture;
    Node* root = load("<LoaderShape DEF='p'><group><LoaderShape DEF='c' target='p'/><LoaderReferrer watch='p'/>"
                      "</group><LoaderShape target='p'/></LoaderShape>");
    ASSERT_NE(root, nullptr);
    Node* c = named(*loader, "c");
    ASSERT_NE(c, nullptr);
    for (Node* parent : c->getParents())
        ADD_FAILURE() << "still has the parent " << parent->getName();
    EXPECT_TRUE(c->getParents().empty());
    EXPECT_EQ(as<LoaderShape>(c)->target->getValue().get(), root);
    // Resolving again walks every collected reference once more.
    loader->resolveContext();
}

TEST_F(LoaderFaultTest, DroppedReferenceFieldStillResolvesSafely)
{
    Node* root = load("<group DEF='top'><LoaderNoSuchWrapper2><LoaderShape target='top' parts='top'/>"
                      "</LoaderNoSuchWrapper2></group>");
    ASSERT_NE(root, nullptr);
    loader->resolveContext();
    loader = nullptr;
    SUCCEED();
}

/// A node class whose construction fails the way a FATAL log line does.
class LoaderThrower : public Node
{
public:
    LoaderThrower() { throw "construction refused"; }
    static Object* createInstance() { return new LoaderThrower; }
    static void init()
    {
        static Type* type = nullptr;
        if (type)
            return;
        type = new Type(Node::getClassType(), "LoaderThrower");
        type->setCreateInstanceFunction(&LoaderThrower::createInstance);
    }
};

TEST_F(LoaderFaultTest, ExceptionFromNodeCodeReachesTheCallerWithoutCrossingTheParser)
{
    LoaderThrower::init();
    std::string text = "<group><Node DEF='before'/><LoaderThrower/><Node DEF='after'/></group>";
    EXPECT_THROW(load(text), const char*);
    EXPECT_NE(named(*loader, "before"), nullptr);
    EXPECT_EQ(named(*loader, "after"), nullptr);

    intrusive_ptr<Loader> stream(new Loader(dir.path("s.xml"), nullptr));
    stream->preset();
    EXPECT_THROW(stream->parse(text.data(), static_cast<int>(text.size())), const char*);
    EXPECT_FALSE(stream->parse("<Node/>", 7));
    stream->postset(true);
    EXPECT_FALSE(stream->isComplete());
    EXPECT_NE(stream->getNode(), nullptr);
}

TEST_F(LoaderFaultTest, ExceptionFromNodeCodeEndsALargeLoadWhereItCame)
{
    // Enough elements around the fault that the parse, on its own thread
    // for a file this size, is as far ahead as it may go, waiting for room,
    // when the fault comes; and a syntax error after it that nobody must
    // hear of.
    LoaderThrower::init();
    std::string text = "<group>";
    for (int i = 0; i < 200000; ++i)
        text += "<Node DEF='m" + std::to_string(i) + "'/>";
    text += "<Node DEF='before'/><LoaderThrower/><Node DEF='after'/>";
    for (int i = 0; i < 200000; ++i)
        text += "<Node DEF='n" + std::to_string(i) + "'/>";
    text += "</group>\n<bad <syntax/>";
    LogCapture capture;
    EXPECT_THROW(load(text), const char*);
    EXPECT_NE(named(*loader, "before"), nullptr);
    EXPECT_EQ(named(*loader, "after"), nullptr);
    EXPECT_EQ(named(*loader, "n199999"), nullptr);
    EXPECT_FALSE(loader->isComplete());
    EXPECT_EQ(loader->getNode(), nullptr);
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

TEST_F(LoaderFaultTest, ExceptionInsideAnIncludeReachesTheOuterCaller)
{
    LoaderThrower::init();
    dir.write("inc.xml", "<group><LoaderThrower/></group>");
    EXPECT_THROW(load("<group><include url='inc.xml'/></group>"), const char*);
}

TEST_F(LoaderFaultTest, InvalidChunksAreRefused)
{
    LogCapture capture;
    intrusive_ptr<Loader> stream(new Loader(dir.path("s.xml"), nullptr));
    stream->preset();
    EXPECT_FALSE(stream->parse(nullptr, 4));
    EXPECT_FALSE(stream->parse("<a/>", -1));
    EXPECT_TRUE(stream->parse(nullptr, 0));
    EXPECT_EQ(problems(capture.messages()).size(), 2u);
}

TEST_F(LoaderFaultTest, ParseAfterTheEndIsRefused)
{
    intrusive_ptr<Loader> stream(new Loader(dir.path("s.xml"), nullptr));
    stream->preset();
    EXPECT_TRUE(stream->parse("<group/>", 8));
    stream->postset(true);
    LogCapture capture;
    EXPECT_FALSE(stream->parse("<group/>", 8));
    EXPECT_EQ(problems(capture.messages()),
              std::vector<std::string>{"ERROR: kivo::database::Loader::parse : the document has already ended"});
    stream->preset();
    EXPECT_TRUE(stream->parse("<group/>", 8));
}

TEST_F(LoaderFaultTest, MoreThanAHundredLoadersEachHandTheirRootOver)
{
    std::string scene = dir.write("small.xml", "<group DEF='g'/>");
    std::vector<intrusive_ptr<Loader>> loaders;
    for (int i = 0; i < 150; ++i)
    {
        loaders.push_back(new Loader(scene, nullptr));
        ASSERT_NE(loaders.back()->read(true), nullptr);
    }
    for (const intrusive_ptr<Loader>& each : loaders)
        EXPECT_NE(each->getNode(), nullptr);
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::current_path()))
        EXPECT_EQ(entry.path().filename().string().rfind("LGCS", 0), std::string::npos) << entry.path();
}

TEST_F(LoaderFaultTest, SemaphoreNameAppearsInTheLogOnly)
{
    load("<group/>");
    LogCapture capture;
    EXPECT_NE(loader->getNode(), nullptr);
    EXPECT_TRUE(std::regex_search(capture.text(), std::regex("waiting on semaphore LGCS[0-9]+")));
}

std::string nested(std::size_t depth)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += "<group>";
    for (std::size_t i = 0; i < depth; ++i)
        text += "</group>";
    return text;
}

TEST_F(LoaderFaultTest, NestingUpToTheLimitLoads)
{
    LogCapture capture;
    Node* root = load(nested(Loader::kMaxElementDepth));
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(loader->isComplete());
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

TEST_F(LoaderFaultTest, DeeperNestingEndsTheParseInsteadOfBuildingATreeTooDeepToFree)
{
    LogCapture capture;
    EXPECT_EQ(load(nested(200000)), nullptr);
    EXPECT_FALSE(loader->isComplete());
    EXPECT_EQ(problems(capture.messages()),
              std::vector<std::string>{"ERROR: kivo::database::Loader::loadSE : elements nest deeper than 1000 levels "
                                       "at group"});
    loader = nullptr;

    capture.clear();
    StreamLoad stream = loadChunks(dir.path("deep.xml"), cutEvery(nested(Loader::kMaxElementDepth + 1), 1024));
    EXPECT_FALSE(stream.parsed);
    EXPECT_FALSE(stream.loader->isComplete());
    EXPECT_NE(stream.root, nullptr);
    EXPECT_EQ(problems(capture.messages()).size(), 1u) << capture.text();
}

TEST_F(LoaderFaultTest, NestingCountsThroughIncludes)
{
    LogCapture capture;
    dir.write("inner.xml", nested(600));
    std::string text;
    for (int i = 0; i < 600; ++i)
        text += "<group>";
    text += "<include url='inner.xml'/>";
    for (int i = 0; i < 600; ++i)
        text += "</group>";
    ASSERT_NE(load(text), nullptr);
    EXPECT_FALSE(loader->isComplete());
    EXPECT_TRUE(hasMessage(capture.messages(),
                           "ERROR: kivo::database::Loader::loadSE : elements nest deeper than 1000 levels at group"));
}

TEST_F(LoaderFaultTest, RouteCycleIsRefusedWithoutHanging)
{
    LogCapture capture;
    load("<group><LoaderShape DEF='a' size='1'/><LoaderShape DEF='b'/>"
         "<ROUTE source='a.size' destination='b.size'/><ROUTE source='b.size' destination='a.size'/></group>");
    LoaderShape* a = as<LoaderShape>(named(*loader, "a"));
    LoaderShape* b = as<LoaderShape>(named(*loader, "b"));
    ASSERT_NE(a, nullptr);
    EXPECT_FLOAT_EQ(b->size->getValue(), 1.0f);
    EXPECT_FLOAT_EQ(a->size->getValue(), 1.0f);
    EXPECT_FALSE(problems(capture.messages()).empty());
}

} // namespace
} // namespace test
} // namespace kivo
