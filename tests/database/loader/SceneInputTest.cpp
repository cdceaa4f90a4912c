// The loader's input: what a scene may make it read and how long it holds
// a file (includes of things that are not regular files, descriptors left
// open), the whole-file road against the stream road cut anywhere, and the
// scene file's bytes on their own (SceneInput).
#include "LoaderTestSupport.h"
#include "../../../src/database/loader/SceneInput.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <chrono>
#include <functional>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <random>

namespace kivo
{
namespace test
{
namespace
{

class LoaderInputTest : public LoaderTestBase
{
protected:
    Node* load(const std::string& file) { return loadFile(file); }
};

/// A FIFO without a writer: opening it for reading the ordinary way blocks
/// until a writer comes. Should a load block on it, the guard opens it for
/// writing after a while and closes it again, so that the load ends and
/// the test fails instead of hanging.
class FifoGuard
{
public:
    explicit FifoGuard(const std::string& path) : _path(path)
    {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        _thread = std::thread(
            [this]
            {
                std::unique_lock<std::mutex> hold(_lock);
                if (_done.wait_for(hold, std::chrono::seconds(10), [this] { return _finished; }))
                    return;
                _released = true;
                hold.unlock();
                int writer = ::open(_path.c_str(), O_WRONLY);
                if (writer >= 0)
                    ::close(writer);
            });
    }
    ~FifoGuard()
    {
        {
            std::lock_guard<std::mutex> hold(_lock);
            _finished = true;
        }
        _done.notify_one();
        _thread.join();
    }
    bool released()
    {
        std::lock_guard<std::mutex> hold(_lock);
        return _released;
    }

private:
    std::string _path;
    std::mutex _lock;
    std::condition_variable _done;
    bool _finished = false;
    bool _released = false;
    std::thread _thread;
};

TEST_F(LoaderInputTest, IncludeOfAFifoIsRefusedWithoutBlocking)
{
    FifoGuard fifo(dir.path("pipe.xml"));
    std::string main = dir.write("main.xml", "<group DEF='top'><include url='pipe.xml'/><Node DEF='after'/></group>");
    LogCapture capture;
    Node* root = load(main);
    EXPECT_FALSE(fifo.released()) << "the include blocked on the FIFO";
    ASSERT_NE(root, nullptr);
    EXPECT_NE(named("after"), nullptr);
    EXPECT_FALSE(loader->isComplete());
    EXPECT_EQ(problems(capture.messages()), std::vector<std::string>{"ERROR: kivo::database::Loader::read : " +
                                                                     dir.path("pipe.xml") + " is not a regular file"});
}

TEST_F(LoaderInputTest, SceneThatIsAFifoIsRefusedWithoutBlocking)
{
    FifoGuard fifo(dir.path("pipe.xml"));
    LogCapture capture;
    EXPECT_EQ(load(dir.path("pipe.xml")), nullptr);
    EXPECT_FALSE(fifo.released()) << "the read blocked on the FIFO";
    EXPECT_FALSE(loader->isComplete());
    EXPECT_EQ(problems(capture.messages()), std::vector<std::string>{"ERROR: kivo::database::Loader::read : " +
                                                                     dir.path("pipe.xml") + " is not a regular file"});
}

struct PseudoFileCase
{
    const char* name;
    const char* path;
};
KIVO_NAMED_CASE(PseudoFileCase)

// Files that the system makes up as they are read, and devices: none is a
// scene, and some hold what no log may show.
const PseudoFileCase kPseudoFiles[] = {
    {"ProcessEnvironment", "/proc/self/environ"},
    {"ProcessStatus", "/proc/self/status"},
    {"KernelCommandLine", "/proc/cmdline"},
    {"SysfsAttribute", "/sys/kernel/mm/transparent_hugepage/enabled"},
    {"NullDevice", "/dev/null"},
    {"EndlessDevice", "/dev/zero"},
    {"Folder", "/tmp"},
};

class LoaderPseudoFile : public LoaderInputTest, public testing::WithParamInterface<PseudoFileCase>
{
};

TEST_P(LoaderPseudoFile, IncludeOfAPseudoFileIsRefusedAndShowsNothingOfIt)
{
    const PseudoFileCase& row = GetParam();
    if (!FilePathContext::exists(row.path))
        GTEST_SKIP() << row.path << " is not there";
    // A key in the environment, as a user may set one.
    ::setenv("KIVO_LOADER_TEST_SECRET", "4e6f74546f42654c6f67676564", 1);
    std::string main = dir.write("main.xml", std::string("<group DEF='top'><include url='") + row.path +
                                                 "'/><Node DEF='after'/></group>");
    LogCapture capture;
    Node* root = load(main);
    ::unsetenv("KIVO_LOADER_TEST_SECRET");
    ASSERT_NE(root, nullptr);
    EXPECT_NE(named("after"), nullptr);
    EXPECT_FALSE(loader->isComplete());
    EXPECT_EQ(problems(capture.messages()),
              std::vector<std::string>{std::string("ERROR: kivo::database::Loader::read : ") + row.path +
                                       " is not a regular file"});
    EXPECT_FALSE(capture.contains("4e6f74546f42654c6f67676564"));
    EXPECT_FALSE(capture.contains("KIVO_LOADER_TEST_SECRET"));
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderPseudoFile, testing::ValuesIn(kPseudoFiles), kivoCaseName);

TEST_F(LoaderInputTest, IncludeOfAKeyFileShowsNothingOfIt)
{
    // A regular file that is no scene, such as a key file, fails to parse
    // at its first byte: the error names the place, never the text.
    dir.write("secret.key", "2b7e151628aed2a6abf7158809cf4f3c\n");
    std::string main = dir.write("main.xml", "<group><include url='secret.key'/></group>");
    LogCapture capture;
    ASSERT_NE(load(main), nullptr);
    EXPECT_FALSE(loader->isComplete());
    std::vector<std::string> found = problems(capture.messages());
    ASSERT_EQ(found.size(), 1u) << joined(found);
    EXPECT_EQ(found[0], "ERROR: kivo::database::Loader::parse : Loader : error during parsing: (syntax error, line 1, "
                        "column 1)");
    EXPECT_FALSE(capture.contains("2b7e1516"));
}

TEST_F(LoaderInputTest, ParseErrorExcerptStaysBoundedInALongLine)
{
    std::string text =
        "<group><Node/><a b='" + std::string(100000, 'v') + "' b='2'/>" + std::string(100000, ' ') + "</group>";
    std::string scene = dir.write("scene.xml", text);
    LogCapture capture;
    EXPECT_EQ(load(scene), nullptr);
    std::vector<std::string> found = problems(capture.messages());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_LT(found[0].size(), 300u) << found[0];
}

std::size_t openDescriptors()
{
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    {
        (void)entry;
        ++count;
    }
    return count;
}

TEST_F(LoaderInputTest, IncludedFilesAreClosedOnceRead)
{
    dir.write("part.xml", "<Node/>");
    std::string text = "<group>";
    for (int i = 0; i < 1000; ++i)
        text += "<include url='part.xml'/>";
    text += "</group>";
    std::string main = dir.write("main.xml", text);
    std::size_t before = openDescriptors();
    Node* root = load(main);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(NodeContainer::asNodeContainer(root)->getNumChildren(), 1000u);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(LoaderInputTest, SceneFileIsClosedOnceReadAndReadAgainWhenAsked)
{
    std::string scene = dir.write("scene.xml", "<group DEF='top'><Node/></group>");
    std::size_t before = openDescriptors();
    loader = new Loader(scene, nullptr);
    ASSERT_NE(loader->read(true), nullptr);
    EXPECT_EQ(openDescriptors(), before);
    Node* again = loader->read(true);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(NodeContainer::asNodeContainer(again)->getNumChildren(), 1u);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(LoaderInputTest, StreamRoadOpensNoFile)
{
    std::string scene = dir.write("stream.xml", "<group/>");
    std::size_t before = openDescriptors();
    loader = new Loader(scene, nullptr);
    EXPECT_EQ(openDescriptors(), before);
    loader->preset();
    ASSERT_TRUE(loader->parse("<Node/>", 7));
    loader->postset(true);
    EXPECT_NE(loader->getNode(), nullptr);
    EXPECT_EQ(openDescriptors(), before);
}

} // namespace

// A scene file read whole (one final call of the parser on the file's
// bytes) must give what the same text fed in chunks gives: the same tree
// and names, the same completeness, the same messages for bad input.
// Scenes of many elements are read whole with the parse on a thread of its
// own: there too, every outcome and every message in its order.
namespace
{

struct WholeReadCase
{
    const char* name;
    std::string text;
    /// Where the chunk road cuts the text: before any fault, so that the
    /// parser holds the text around it as the whole road does.
    std::vector<std::size_t> cuts;
};
KIVO_NAMED_CASE(WholeReadCase)

/// Pads a document past the size after which the whole road renews its
/// parser.
std::string afterALongComment(const std::string& text)
{
    return "<!-- " + std::string(70 * 1024, 'c') + " -->\n" + text;
}

/// A scene of many elements, opened by a group left open for the rest:
/// nodes with fields, names, routes, shared nodes, and a few faults that
/// log as the elements come (an unknown field, a name of another type).
std::string manyElements(int count)
{
    std::string text = "<?xml version='1.0'?>\n<group DEF='top'>\n";
    for (int i = 0; i < count; ++i)
    {
        const std::string n = std::to_string(i);
        text += "  <group DEF='g" + n + "'><LoaderShape DEF='s" + n + "' size='" + n + ".5' count='" + n +
                "' position='" + n + " 0 1' label='shape " + n + "'/>";
        if (i % 3 == 2)
            text += "<LoaderShape USE='s" + std::to_string(i - 1) + "'/>";
        if (i % 1000 == 500)
            text += "<LoaderShape USE='g" + n + "'/><LoaderShape unknown" + n + "='1'/>";
        if (i > 0)
            text += "<ROUTE source='s" + n + ".label' destination='s" + std::to_string(i - 1) + ".probe'/>";
        text += "</group>\n";
    }
    return text;
}

/// Start tags of every attribute count from none, empty values among
/// them, in a scene large enough to be parsed alongside its loading.
std::string everyAttributeCount(int count)
{
    std::string text = "<?xml version='1.0'?>\n<group DEF='top'>\n";
    for (int i = 0; i < count; ++i)
    {
        const std::string n = std::to_string(i);
        text += "  <group><Node/><LoaderShape label=''/><LoaderShape DEF='e" + n + "' label='' size='" + n +
                ".25' position='" + n + " 1 2'/><LoaderShape DEF='f" + n + "' label='" + n + "'/></group>\n";
    }
    return text + "</group>\n";
}

/// One start tag far larger than the blocks the parsed tags travel in:
/// many attributes and one long value.
std::string oneHugeTag()
{
    std::string text = "  <LoaderShape DEF='huge' label='" + std::string(300 * 1024, 'v') + "'";
    for (int i = 0; i < 3000; ++i)
        text += " a" + std::to_string(i) + "='x'";
    return text + " count='7'/>\n";
}

/// Nesting past the limit, where the deepest element is an empty one.
std::string tooDeepAt(const char* element)
{
    std::string text;
    for (unsigned i = 1; i < Loader::kMaxElementDepth; ++i)
        text += "<group>";
    return text + element;
}

/// A row whose text ends in a fault, cut by the chunk road well before it.
WholeReadCase endsInFault(const char* name, const std::string& text)
{
    return WholeReadCase{name, text, {text.size() - 400}};
}

struct Outcome
{
    std::string tree;
    bool complete = false;
    std::string messages;
};

class LoaderWholeRead : public LoaderTestBase, public testing::WithParamInterface<WholeReadCase>
{
protected:
    void SetUp() override
    {
        LoaderTestBase::SetUp();
        useTestKey();
        std::string part = dir.write("part.xml", "<group DEF='inner'><LoaderShape DEF='deep' size='4'/></group>");
        encryptInto(part, dir.path("part.ovxml"));
    }

    /// The problems logged by a load, with the road's method name left out
    /// of the messages about a document that ends early (the whole road
    /// reports them from read, the chunk road from postset), and the name
    /// of the file each road reads left out of those that name it.
    std::string problemsOf(const LogCapture& capture) const
    {
        std::string out;
        for (std::string message : problems(capture.messages()))
        {
            const std::string postset = "Loader::postset :";
            if (std::size_t at = message.find(postset); at != std::string::npos)
                message.replace(at, postset.size(), "Loader::read :");
            for (const std::string& file : {dir.path("whole.xml"), dir.path("chunks.xml")})
                if (std::size_t at = message.find(file); at != std::string::npos)
                    message.replace(at, file.size(), "scene.xml");
            out += message + "\n";
        }
        return out;
    }

    Outcome whole(Loader& reader)
    {
        Outcome outcome;
        LogCapture capture(WARNING);
        Node* root = reader.read(true);
        outcome.tree = describe(reader, root);
        outcome.complete = reader.isComplete();
        outcome.messages = problemsOf(capture);
        return outcome;
    }

    Outcome chunked(const std::string& text, const std::vector<std::size_t>& cuts)
    {
        Outcome outcome;
        LogCapture capture(WARNING);
        StreamLoad load = loadChunks(dir.path("chunks.xml"), cutAt(text, cuts));
        // A read hands over no root of a document the parser refused.
        outcome.tree = describe(*load.loader, load.parsed ? load.root : nullptr);
        outcome.complete = load.loader->isComplete();
        outcome.messages = problemsOf(capture);
        return outcome;
    }

    ScratchDir dir;
};

TEST_P(LoaderWholeRead, GivesWhatChunksGive)
{
    const WholeReadCase& c = GetParam();
    const Outcome expected = chunked(c.text, c.cuts);

    intrusive_ptr<Loader> reader(new Loader(dir.write("whole.xml", c.text), nullptr));
    const Outcome first = whole(*reader);
    EXPECT_EQ(first.tree, expected.tree);
    EXPECT_EQ(first.complete, expected.complete);
    EXPECT_EQ(first.messages, expected.messages);

    // Read again by the same loader: a parser renewed after a large
    // document, or reset after a small one, gives the same again.
    const Outcome again = whole(*reader);
    EXPECT_EQ(again.complete, expected.complete);
    EXPECT_EQ(again.messages, expected.messages);
}

const std::string kScene = "<?xml version='1.0'?>\n"
                           "<group DEF='top'>\n"
                           "  <LoaderShape DEF='a' size='2.5' count='3' position='1 2 3' label='first'/>\n"
                           "  <group DEF='g'><LoaderShape USE='a'/><LoaderShape DEF='b' target='a'/></group>\n"
                           "  <ROUTE source='a.size' destination='b.size'/>\n"
                           "</group>\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, LoaderWholeRead,
    testing::ValuesIn(std::vector<WholeReadCase>{
        {"WellFormed", kScene, {7, 40}},
        {"WellFormedAfterALongComment", afterALongComment(kScene), {7, 40000}},
        {"MismatchedEndTag", "<group DEF='top'>\n  <LoaderShape DEF='a'>\n  </group>\n<Node/>\n", {3}},
        {"BadTokenInsideAnElement", "<group>\n  <LoaderShape size='1' <Node/>\n</group>\n", {2, 9}},
        {"JunkAfterTheRootElement", "<group><Node/></group>\ntrailing text\n", {4}},
        {"MalformedAfterALongComment",
         afterALongComment("<group><LoaderShape DEF='a'/>\n<Node></group>\n"),
         {100, 1000}},
        {"WrongTextForAField", "<group><LoaderShape size='abc' count='1.5' position='1 x 3'/></group>", {5}},
        {"Empty", "", {}},
        {"BlanksOnly", " \n\t\n", {2}},
        {"TruncatedInsideATag", "<group DEF='top'><LoaderShape size='1", {6}},
        {"TruncatedWithElementsOpen", "<group><group DEF='g'><Node/>", {6}},
        {"Include", "<group><include url='part.xml'/><LoaderShape USE='deep'/></group>", {10}},
        {"EncryptedInclude", "<group><include url='part.ovxml'/><LoaderShape USE='deep'/></group>", {10}},
        {"IncludeOfAMissingFile", "<group><include url='nowhere.xml'/><Node/></group>", {10}},
        {"ManyElements", manyElements(3000) + "</group>\n", {1000}},
        {"ManyElementsOfEveryAttributeCount", everyAttributeCount(3000), {1000}},
        {"ManyElementsAndOneHugeTag",
         manyElements(1500) + oneHugeTag() + manyElements(1500).substr(40) + "</group>\n</group>\n",
         {1000}},
        {"ManyElementsWithIncludes",
         manyElements(1500) + "<include url='part.xml'/><include url='part.ovxml'/>" + manyElements(1500).substr(40) +
             "<LoaderShape USE='deep'/></group>\n</group>\n",
         {1000}},
        endsInFault("ManyElementsThenBadSyntax",
                    manyElements(3000) + "<LoaderShape size='1' <Node/>\n" + std::string(300, ' ') + "</group>\n"),
        endsInFault("ManyElementsTruncated", manyElements(3000) + "<group DEF='last'><Node/>" + std::string(300, ' ')),
        endsInFault("ManyElementsThenTooDeepThenBadSyntax",
                    manyElements(2000) + tooDeepAt("<LoaderShape DEF='deepest'/><LoaderShape DEF='after'/>") +
                        "<bad <syntax/>" + std::string(300, ' ')),
    }),
    kivoCaseName);

} // namespace

// The stream road gives the tree of the whole-file road wherever the stream
// is cut: inside names, tags, entities and UTF-8 characters.
namespace
{

const char kSmallScene[] =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<!-- a small station: comments, text and processing instructions are ignored -->\n"
    "<group DEF=\"station\">\n"
    "  <LoaderShape DEF=\"hull\" size=\"2.5\" label=\"\xC3\x9Cn\xC3\xAF c\xC3\xB8\x64\xC3\xA9 \xE2\x98\x83 &amp; "
    "&#x263A; a>b\"\n"
    "      count='3'\n\tposition='1 2 3'/>\n"
    "  <LoaderShape DEF='dish' target='hull' values='1, 2, 3'>text<?pi data?></LoaderShape>\n"
    "  <group DEF='ring'><LoaderShape USE='dish'/></group>\n"
    "  <LoaderShape DEF='panel'><parts><LoaderShape DEF='cell' stamp='0.25'/><Node/></parts></LoaderShape>\n"
    "  <ROUTE source='hull.size' destination='dish.size'/>\n"
    "  <ROUTE source='hull.count' destination='panel.size' init='false'/>\n"
    "</group>\n";

class LoaderChunkTest : public LoaderTestBase
{
protected:
    /// The description of the scene read whole from a file.
    std::string wholeFile(const std::string& text)
    {
        std::string file = dir.write("whole.xml", text);
        intrusive_ptr<Loader> loader(new Loader(file, nullptr));
        Node* root = loader->read(true);
        EXPECT_TRUE(loader->isComplete());
        return describe(*loader, root);
    }

    std::string streamed(const std::vector<std::string>& chunks)
    {
        StreamLoad load = loadChunks(dir.path("stream.xml"), chunks);
        EXPECT_TRUE(load.parsed);
        EXPECT_TRUE(load.loader->isComplete());
        return describe(*load.loader, load.root);
    }
};

/// A larger scene made of every kind of element, with long lines and
/// multi-byte characters.
std::string largerScene(int groups)
{
    std::ostringstream out;
    out << "<?xml version=\"1.0\"?>\n<group DEF='top'>";
    for (int g = 0; g < groups; ++g)
    {
        out << "<group DEF='g" << g << "'>\n";
        for (int n = 0; n < 4; ++n)
        {
            std::string name = "s" + std::to_string(g) + "_" + std::to_string(n);
            out << "  <LoaderShape DEF='" << name << "' size='" << (g * 4 + n) * 0.5 << "' count='" << n
                << "' label='\xE2\x82\xAC" << name << " \xF0\x9F\x9A\x80'";
            if (n > 0)
                out << " target='s" << g << "_" << (n - 1) << "'";
            out << "/>";
        }
        out << "<Node/><ROUTE source='s" << g << "_0.size' destination='s" << g << "_3.size'/>"
            << "<LinkField source='s" << g << "_1.count' destination='s" << g << "_2.size'/>";
        if (g > 0)
            out << "<LoaderShape USE='s" << (g - 1) << "_0'/>";
        out << "</group>";
    }
    out << "</group>\n";
    return out.str();
}

TEST_F(LoaderChunkTest, OneWholeChunkGivesTheFileRoadsTree)
{
    std::string expected = wholeFile(kSmallScene);
    EXPECT_EQ(streamed({kSmallScene}), expected);
    EXPECT_NE(expected.find("LoaderShape 'hull'"), std::string::npos) << expected;
}

TEST_F(LoaderChunkTest, EverySplitPointOfASmallScene)
{
    const std::string text = kSmallScene;
    std::string expected = wholeFile(text);
    LogCapture capture(WARNING);
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
        ASSERT_EQ(streamed(cutAt(text, {cut})), expected) << "cut at " << cut;
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

TEST_F(LoaderChunkTest, EveryPairOfSplitPointsInTheFirstTag)
{
    const std::string text = kSmallScene;
    std::string expected = wholeFile(text);
    std::size_t tagEnd = text.find("position='1 2 3'/>") + 18;
    std::size_t tagStart = text.find("<LoaderShape DEF=\"hull\"");
    for (std::size_t first = tagStart; first < tagEnd; first += 3)
        for (std::size_t second = first; second < tagEnd; second += 5)
            ASSERT_EQ(streamed(cutAt(text, {first, second})), expected) << "cuts at " << first << ", " << second;
}

TEST_F(LoaderChunkTest, SingleByteChunks)
{
    std::string expected = wholeFile(kSmallScene);
    EXPECT_EQ(streamed(cutEvery(kSmallScene, 1)), expected);
}

TEST_F(LoaderChunkTest, RandomSplitsOfALargerScene)
{
    const std::string text = largerScene(60);
    std::string expected = wholeFile(text);
    std::mt19937 random(20240611u);
    for (int round = 0; round < 40; ++round)
    {
        std::vector<std::size_t> cuts;
        std::size_t at = 0;
        std::uniform_int_distribution<std::size_t> step(0, round % 2 ? 40 : 1500);
        while ((at += step(random)) < text.size())
            cuts.push_back(at);
        ASSERT_EQ(streamed(cutAt(text, cuts)), expected) << "round " << round;
    }
}

TEST_F(LoaderChunkTest, BrowserSizedChunks)
{
    const std::string text = largerScene(200);
    std::string expected = wholeFile(text);
    EXPECT_EQ(streamed(cutEvery(text, 1024)), expected);
    EXPECT_EQ(streamed(cutEvery(text, 1023)), expected);
}

TEST_F(LoaderChunkTest, DocumentInAnotherEncodingGivesTheSameTree)
{
    std::string utf8 = "<?xml version='1.0' encoding='UTF-8'?><LoaderShape label='caf\xC3\xA9'/>";
    std::string latin1 = "<?xml version='1.0' encoding='ISO-8859-1'?><LoaderShape label='caf\xE9'/>";
    std::string expected = wholeFile(utf8);
    EXPECT_EQ(wholeFile(latin1), expected);
    EXPECT_EQ(streamed(cutEvery(latin1, 2)), expected);
}

TEST_F(LoaderChunkTest, EmptyChunksChangeNothing)
{
    std::string expected = wholeFile(kSmallScene);
    std::vector<std::string> chunks = cutEvery(kSmallScene, 50);
    for (std::size_t i = 0; i < chunks.size(); i += 2)
        chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(i), std::string());
    EXPECT_EQ(streamed(chunks), expected);
}

} // namespace

// The scene file's bytes on their own: what SceneInput opens, and how much
// of a file it reads.
namespace
{

using database::detail::SceneInput;

struct OpenCase
{
    const char* name;
    /// Makes the thing to open in the folder; its full name.
    std::function<std::string(const ScratchDir&)> make;
    SceneInput::Opened expected;
    /// The bytes left to read once opened, for a file that opens.
    long long size;
};
KIVO_NAMED_CASE(OpenCase)

const OpenCase kOpenRows[] = {
    {"RegularFile", [](const ScratchDir& dir) { return dir.write("scene.xml", "<Node/>"); }, SceneInput::Opened::Ok, 7},
    {"EmptyFile", [](const ScratchDir& dir) { return dir.write("empty.xml", ""); }, SceneInput::Opened::Ok, 0},
    {"MissingFile", [](const ScratchDir& dir) { return dir.path("missing.xml"); }, SceneInput::Opened::CannotOpen, -1},
    {"Folder", [](const ScratchDir& dir) { return dir.path(); }, SceneInput::Opened::NotRegular, -1},
    {"Fifo",
     [](const ScratchDir& dir)
     {
         const std::string path = dir.path("pipe.xml");
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return path;
     },
     SceneInput::Opened::NotRegular, -1},
    {"PseudoFile", [](const ScratchDir&) { return std::string("/proc/self/status"); }, SceneInput::Opened::NotRegular,
     -1},
    {"Device", [](const ScratchDir&) { return std::string("/dev/zero"); }, SceneInput::Opened::NotRegular, -1},
};

class SceneInputOpen : public testing::TestWithParam<OpenCase>
{
protected:
    ScratchDir dir;
};

TEST_P(SceneInputOpen, OpensRegularFilesOnlyWithoutBlocking)
{
    const OpenCase& row = GetParam();
    SceneInput input;
    ASSERT_EQ(input.openPlain(row.make(dir)), row.expected);
    if (row.expected == SceneInput::Opened::Ok)
    {
        EXPECT_EQ(input.size(), row.size);
    }
}
INSTANTIATE_TEST_SUITE_P(Rows, SceneInputOpen, testing::ValuesIn(kOpenRows), kivoCaseName);

std::string readAll(SceneInput& input, std::size_t piece)
{
    std::string out;
    std::vector<char> buffer(piece);
    for (;;)
    {
        const long got = input.read(buffer.data(), buffer.size());
        EXPECT_GE(got, 0);
        if (got <= 0)
            return out;
        out.append(buffer.data(), static_cast<std::size_t>(got));
    }
}

TEST(SceneInput, FileThatGrowsWhileReadEndsWhereItEndedWhenOpened)
{
    ScratchDir dir;
    const std::string path = dir.write("scene.xml", "<Node/>");
    SceneInput input;
    ASSERT_EQ(input.openPlain(path), SceneInput::Opened::Ok);
    std::ofstream(path, std::ios::binary | std::ios::app) << "<Node/>";
    EXPECT_EQ(readAll(input, 3), "<Node/>");
    EXPECT_EQ(input.size(), 0);
}

TEST(SceneInput, PlaintextIsReadFromWhereItStandsAndSizedByWhatIsLeft)
{
    SceneInput input;
    std::unique_ptr<std::stringstream> plain(new std::stringstream("<group><Node/></group>"));
    plain->ignore(7);
    input.takePlaintext(std::move(plain));
    EXPECT_EQ(input.size(), 15);
    EXPECT_EQ(readAll(input, 4), "<Node/></group>");
    EXPECT_EQ(input.size(), 0);
}

TEST(SceneInput, NothingOpenedReadsAsAnError)
{
    SceneInput input;
    char byte;
    EXPECT_EQ(input.read(&byte, 1), -1);
    EXPECT_EQ(input.size(), -1);
}

} // namespace
} // namespace test
} // namespace kivo
