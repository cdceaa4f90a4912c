// What a scene may make the loader read, how long it holds a file, and how
// many files one scene may make it load: includes of things that are not
// regular files, descriptors left open, and include trees that multiply.
#include "LoaderTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>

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

    /// The problems logged, but for the "url" that every include hands to
    /// the included root as a field, which the roots here do not have.
    static std::vector<std::string> problemsBut(const std::vector<std::string>& messages)
    {
        std::vector<std::string> out;
        for (const std::string& message : problems(messages))
            if (message != "ERROR: kivo::database::Loader::beginProcess : Cannot find field url")
                out.push_back(message);
        return out;
    }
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
    EXPECT_EQ(problemsBut(capture.messages()),
              std::vector<std::string>{"ERROR: kivo::database::Loader::read : " + dir.path("pipe.xml") +
                                       " is not a regular file"});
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
    EXPECT_EQ(problemsBut(capture.messages()),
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
    std::vector<std::string> found = problemsBut(capture.messages());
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

int countNodes(Node* node)
{
    int count = 1;
    if (NodeContainer* container = NodeContainer::asNodeContainer(node))
        for (unsigned i = 0; i < container->getNumChildren(); ++i)
            count += countNodes(container->getChild(static_cast<int>(i)).get());
    return count;
}

TEST_F(LoaderInputTest, IncludeTreeThatMultipliesStopsAtTheLoadBound)
{
    // Each level includes the next twice: 2^26 - 2 loads in all, were they
    // all made.
    const int kLevels = 25;
    for (int level = 1; level < kLevels; ++level)
    {
        std::string next = "level" + std::to_string(level + 1) + ".xml";
        dir.write("level" + std::to_string(level) + ".xml",
                  "<group><include url='" + next + "'/><include url='" + next + "'/></group>");
    }
    dir.write("level" + std::to_string(kLevels) + ".xml", "<Node/>");
    std::string main = dir.write("main.xml", "<group><include url='level1.xml'/><include url='level1.xml'/></group>");
    LogCapture capture;
    Node* root = load(main);
    ASSERT_NE(root, nullptr);
    EXPECT_FALSE(loader->isComplete());
    EXPECT_EQ(countNodes(root), 1 + static_cast<int>(Loader::kMaxIncludeLoads));
    std::vector<std::string> found = problemsBut(capture.messages());
    ASSERT_EQ(found.size(), 1u) << joined(found);
    EXPECT_EQ(found[0], "ERROR: kivo::database::Loader::loadInclude : the scene includes more than 10000 files; "
                        "level21.xml and every later include are left out");
}

TEST_F(LoaderInputTest, EachSceneHasItsOwnLoadBound)
{
    dir.write("part.xml", "<Node/>");
    std::string text = "<group>";
    for (unsigned i = 0; i < Loader::kMaxIncludeLoads; ++i)
        text += "<include url='part.xml'/>";
    text += "</group>";
    std::string main = dir.write("main.xml", text);
    LogCapture capture;
    for (int round = 0; round < 2; ++round)
    {
        Node* root = load(main);
        ASSERT_NE(root, nullptr);
        EXPECT_TRUE(loader->isComplete());
        EXPECT_EQ(NodeContainer::asNodeContainer(root)->getNumChildren(), Loader::kMaxIncludeLoads);
    }
    EXPECT_EQ(joined(problemsBut(capture.messages())), "");
}

} // namespace
} // namespace test
} // namespace kivo
