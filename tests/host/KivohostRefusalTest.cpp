// kivohost against what a page, a scene or a name can do: files that are no
// files, scripts that never return, readers that never end, pictures aimed
// outside their folder, and a host killed outright. Each run starts its own
// Xvfb and ends by itself.
#include "HostRun.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kivo
{
namespace test
{
namespace
{

namespace fs = std::filesystem;

/// The scratch folder of a run, with the page's folder inside it.
class PageFolder
{
public:
    explicit PageFolder(const std::string& name) : _folder("refusal_" + name) { fs::create_directories(page()); }
    /// Where the page and its files are; the folder above is "outside".
    fs::path page() const { return _folder.path() / "page"; }
    fs::path outside() const { return _folder.path(); }
    std::string write(const std::string& name, const std::string& text) const
    {
        std::ofstream(page() / name, std::ios::binary) << text;
        return (page() / name).string();
    }

private:
    Folder _folder;
};

/// kivohost without DISPLAY (so with a private Xvfb), in the folder (a
/// picture named relative to the working folder lands there) with its
/// output in files there; `environment` is added to the test's own.
HostOptions hostOptions(const std::vector<std::string>& environment = {})
{
    HostOptions options;
    options.tag = "host";
    options.environment = environment;
    options.inFolder = true;
    return options;
}

const char* const kScene = "<group3d DEF='top'><group3d DEF='leaf'/></group3d>\n";

std::string page(const std::string& src, const std::string& script)
{
    return "<?xml version='1.0'?>\n<html xmlns='http://www.w3.org/1999/xhtml'>\n<body>\n"
           "<embed id='view' type='application/kivo-3D' src='" +
           src + "' width='160' height='120'/>\n<script>//<![CDATA[\n" + script +
           "\n//]]></script>\n</body>\n</html>\n";
}

/// A run of kivohost: `make` writes the files into the folder and answers
/// the arguments. The run must end with `status`, with each of errTexts
/// somewhere in standard error and each of outTexts in standard output,
/// and leave no file at any of `absent` (below the folder's parent).
struct RunCase
{
    const char* name;
    std::function<std::vector<std::string>(const PageFolder&)> make;
    int status;
    std::vector<std::string> errTexts;
    std::vector<std::string> outTexts = {};
    std::vector<std::string> absent = {};
    std::vector<std::string> environment = {};
};
KIVO_NAMED_CASE(RunCase)

class RefusalTest : public testing::TestWithParam<RunCase>
{
};

/// "@" in a text stands for the page's folder.
std::string expand(std::string text, const PageFolder& folder)
{
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at))
    {
        text.replace(at, 1, folder.page().string());
        at += folder.page().string().size();
    }
    return text;
}

TEST_P(RefusalTest, EndsWithItsStatusAndSaysWhy)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    const RunCase& c = GetParam();
    PageFolder folder(c.name);
    std::vector<std::string> environment;
    for (const auto& e : c.environment)
        environment.push_back(expand(e, folder));
    HostRun run = runHost(c.make(folder), folder.outside(), hostOptions(environment));
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    for (const auto& text : c.errTexts)
        EXPECT_NE(run.err.find(expand(text, folder)), std::string::npos)
            << "missing \"" << expand(text, folder) << "\" in:\n"
            << run.err;
    for (const auto& text : c.outTexts)
        EXPECT_NE(run.out.find(expand(text, folder)), std::string::npos)
            << "missing \"" << expand(text, folder) << "\" in:\n"
            << run.out;
    for (const auto& name : c.absent)
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder.outside() / name))) << name;
}

/// Arguments for a picture of a scene file, into "out.png" outside the
/// page's folder (so no picture of the page's own may land there).
std::vector<std::string> snapshotOf(const PageFolder& folder, const std::string& scene)
{
    return {"--snapshot", (folder.outside() / "out.png").string(), (folder.page() / scene).string()};
}

std::vector<std::string> pageWith(const PageFolder& folder, const std::string& src, const std::string& script,
                                  std::vector<std::string> options = {"--timeout", "60"})
{
    folder.write("scene.xml", kScene);
    options.push_back(folder.write("page.xhtml", page(src, script)));
    return options;
}

const char* const kQuitOnLoad = "window.onload = function () { console.log('loaded'); kivohost.quit(0); };";

// ----- inputs that cannot be read: the reason, the file, no picture, status 1

const RunCase kUnreadable[] = {
    {"AMissingScene",
     [](const PageFolder& f) { return snapshotOf(f, "missing.xml"); },
     1,
     {"kivohost: cannot read \"@/missing.xml\": No such file or directory", "@/missing.xml: nothing loaded"},
     {},
     {"out.png"}},
    {"ASceneThatIsAFolder",
     [](const PageFolder& f)
     {
         fs::create_directory(f.page() / "folder.xml");
         return snapshotOf(f, "folder.xml");
     },
     1,
     {"kivohost: cannot read \"@/folder.xml\": Is a directory", "@/folder.xml: nothing loaded"},
     {},
     {"out.png"}},
    {"ASceneOfBadXml",
     [](const PageFolder& f)
     {
         f.write("bad.xml", "<group3d>\n<group3d></group>\n");
         return snapshotOf(f, "bad.xml");
     },
     1,
     {"mismatched tag, line 2", "@/bad.xml: nothing loaded"},
     {},
     {"out.png"}},
    {"ASceneThatIsText",
     [](const PageFolder& f)
     {
         f.write("notes.xml", "just some words\n");
         return snapshotOf(f, "notes.xml");
     },
     1,
     {"syntax error, line 1", "@/notes.xml: nothing loaded"},
     {},
     {"out.png"}},
    {"ASceneThatIsAFifo",
     [](const PageFolder& f)
     {
         ::mkfifo((f.page() / "fifo.xml").c_str(), 0600);
         return snapshotOf(f, "fifo.xml");
     },
     1,
     {"kivohost: cannot read \"@/fifo.xml\": not a regular file"},
     {},
     {"out.png"}},
    {"ASceneThatLinksToDevZero",
     [](const PageFolder& f)
     {
         fs::create_symlink("/dev/zero", f.page() / "zero.xml");
         return snapshotOf(f, "zero.xml");
     },
     1,
     {"kivohost: cannot read \"@/zero.xml\": not a regular file"},
     {},
     {"out.png"}},
    {"ASceneOverTheLimit",
     [](const PageFolder& f)
     {
         f.write("huge.xml", kScene);
         fs::resize_file(f.page() / "huge.xml", (256u << 20) + 1);
         return snapshotOf(f, "huge.xml");
     },
     1,
     {"kivohost: cannot read \"@/huge.xml\": larger than 256 MB"},
     {},
     {"out.png"}},
    {"APageThatIsAFolder",
     [](const PageFolder& f)
     {
         fs::create_directory(f.page() / "folder.xhtml");
         return std::vector<std::string>{(f.page() / "folder.xhtml").string()};
     },
     1,
     {"kivohost: cannot read the page @/folder.xhtml: Is a directory\n"}},
    {"APageThatIsAFifo",
     [](const PageFolder& f)
     {
         ::mkfifo((f.page() / "fifo.xhtml").c_str(), 0600);
         return std::vector<std::string>{(f.page() / "fifo.xhtml").string()};
     },
     1,
     {"kivohost: cannot read the page @/fifo.xhtml: not a regular file\n"}},
    {"APageThatLinksToDevUrandom",
     [](const PageFolder& f)
     {
         fs::create_symlink("/dev/urandom", f.page() / "random.html");
         return std::vector<std::string>{(f.page() / "random.html").string()};
     },
     1,
     {"kivohost: cannot read the page @/random.html: not a regular file\n"}},
    // The page goes on without the script it could not read.
    {"AScriptThatIsAFifo",
     [](const PageFolder& f)
     {
         ::mkfifo((f.page() / "fifo.js").c_str(), 0600);
         f.write("scene.xml", kScene);
         return std::vector<std::string>{
             "--timeout", "60",
             f.write("page.xhtml", "<?xml version='1.0'?>\n<html xmlns='http://www.w3.org/1999/xhtml'><body>\n"
                                   "<embed id='view' type='application/kivo-3D' src='scene.xml'/>\n"
                                   "<script src='fifo.js'></script>\n<script>//<![CDATA[\n" +
                                       std::string(kQuitOnLoad) + "\n//]]></script></body></html>\n")};
     },
     0,
     {"kivohost: cannot read the script fifo.js: not a regular file"},
     {"loaded"}},
    // onload comes as soon as the view that can draw has drawn (not ten
    // seconds later), and the run fails all the same.
    {"AnEmbedWhoseSceneIsMissing",
     [](const PageFolder& f) { return pageWith(f, "nothere.xml", kQuitOnLoad); },
     1,
     {"kivohost: cannot read \"@/nothere.xml\": No such file or directory",
      "kivohost: embed \"view\": nothing loaded from nothere.xml"},
     {"loaded"}},
    {"AContentKeyFileThatIsAFifo",
     [](const PageFolder& f)
     {
         ::mkfifo((f.page() / "key").c_str(), 0600);
         return pageWith(f, "scene.xml", kQuitOnLoad);
     },
     0,
     {"the content key file \"@/key\" cannot be read: not a regular file; the key is left as it was."},
     {"loaded"},
     {},
     {"KIVO_CONTENT_KEY_FILE=@/key"}},
    {"AContentKeyFileThatLinksToDevZero",
     [](const PageFolder& f)
     {
         fs::create_symlink("/dev/zero", f.page() / "key");
         return pageWith(f, "scene.xml", kQuitOnLoad);
     },
     0,
     {"the content key file \"@/key\" cannot be read: not a regular file; the key is left as it was."},
     {"loaded"},
     {},
     {"KIVO_CONTENT_KEY_FILE=@/key"}},
};

INSTANTIATE_TEST_SUITE_P(Unreadable, RefusalTest, testing::ValuesIn(kUnreadable), kivoCaseName);

// ----- options: which one is wrong and why, in one line, and where to look

std::vector<std::string> just(std::vector<std::string> arguments)
{
    return arguments;
}

const RunCase kOptions[] = {
    {"AnUnknownOption",
     [](const PageFolder&) {
         return just({"--bogus", "scene.xml"});
     },
     2,
     {"kivohost: unknown option --bogus\nkivohost: see kivohost --help for the options\n"}},
    {"ANumberThatIsNone",
     [](const PageFolder&) {
         return just({"--frames", "abc", "scene.xml"});
     },
     2,
     {"kivohost: --frames: \"abc\" is not a whole number from 1 to 100000\n"}},
    {"ASizeWithoutHeight",
     [](const PageFolder&) {
         return just({"--size", "10", "scene.xml"});
     },
     2,
     {"kivohost: --size: \"10\" is not WIDTHxHEIGHT, each from 1 to 4096\n"}},
    {"AnOptionWithoutItsValue",
     [](const PageFolder&) {
         return just({"scene.xml", "--timeout"});
     },
     2,
     {"kivohost: --timeout needs a value\n"}},
    {"NoFile",
     [](const PageFolder&) {
         return just({"--frames", "3"});
     },
     2,
     {"kivohost: no FILE to show\n"}},
    // Found out before anything loads: the scene is not even read.
    {"ASnapshotInAMissingFolder",
     [](const PageFolder& f) {
         return just({"--snapshot", (f.page() / "none" / "out.png").string(), f.write("scene.xml", kScene)});
     },
     1,
     {"kivohost: cannot write the snapshot @/none/out.png: No such file or directory\n"}},
    {"ASnapshotThatIsAFolder",
     [](const PageFolder& f)
     {
         fs::create_directory(f.page() / "out.png");
         return just({"--snapshot", (f.page() / "out.png").string(), f.write("scene.xml", kScene)});
     },
     1,
     {"kivohost: cannot write the snapshot @/out.png: Is a directory\n"}},
};

INSTANTIATE_TEST_SUITE_P(Options, RefusalTest, testing::ValuesIn(kOptions), kivoCaseName);

// ----- --timeout holds whatever script does; the end never waits for ever

std::vector<std::string> stuckReaderPage(const PageFolder& f, const std::string& script,
                                         std::vector<std::string> options = {"--timeout", "60"})
{
    // Not empty: an empty model file is refused before any reader sees it.
    f.write("model.ac", "AC3Db\n");
    f.write("stuck.xml", "<group3d><transform><inline url='model.ac'/></transform></group3d>\n");
    options.push_back(f.write("page.xhtml", page("stuck.xml", script)));
    return options;
}

const std::string kStuckReader = "OSG_LIBRARY_PATH=" KIVO_TEST_STUCK_READER_DIR;

const RunCase kEnds[] = {
    {"ALoopAtTopLevel",
     [](const PageFolder& f) {
         return pageWith(f, "scene.xml", "console.log('looping'); while (true) {}", {"--timeout", "2"});
     },
     1,
     {"kivohost: @/page.xhtml: timed out after 2 s, in a script that has not returned\n"},
     {"looping"}},
    {"ALoopInOnload",
     [](const PageFolder& f) {
         return pageWith(f, "scene.xml", "window.onload = function () { while (true) {} };", {"--timeout", "2"});
     },
     1,
     {"kivohost: @/page.xhtml: timed out after 2 s, in a script that has not returned\n"}},
    {"ALoopInATimer",
     [](const PageFolder& f) {
         return pageWith(f, "scene.xml", "setTimeout(function () { while (true) {} }, 50);", {"--timeout", "2"});
     },
     1,
     {"kivohost: @/page.xhtml: timed out after 2 s, in a script that has not returned\n"}},
    {"AnObserverThatLoops",
     [](const PageFolder& f)
     {
         return pageWith(f, "scene.xml",
                         "window.onload = function () {\n"
                         "  var vp = document.getElementById('view').GetViewport().GetField('currentFrame');\n"
                         "  vp.AddObserver(function () { while (true) {} });\n"
                         "};",
                         {"--timeout", "2"});
     },
     1,
     {"kivohost: @/page.xhtml: timed out after 2 s, in a script that has not returned\n"}},
    // Between events the page ends itself in order, as before.
    {"AnIdlePage",
     [](const PageFolder& f) {
         return pageWith(f, "scene.xml", "", {"--timeout", "2"});
     },
     1,
     {"kivohost: @/page.xhtml: timed out after 2 s\n", "kivohost: 0 X errors"}},
    // A reader thread that never returns cannot hold the end: the page's
    // own status stands.
    {"AQuitWhileAReaderIsStuck",
     [](const PageFolder& f) {
         return stuckReaderPage(f,
                                "window.onload = function () { setTimeout(function () { kivohost.quit(0); }, 300); };");
     },
     0,
     {"kivohost: @/page.xhtml: the end took longer than 5 s (a script or a reader thread did not stop); ended now\n"},
     {},
     {},
     {kStuckReader}},
    {"ATimeoutWhileAReaderIsStuck",
     [](const PageFolder& f) {
         return stuckReaderPage(f, "", {"--timeout", "2"});
     },
     1,
     {"kivohost: @/page.xhtml: timed out after 2 s\n", "the end took longer than 5 s"},
     {},
     {},
     {kStuckReader}},
    // Script that goes on after kivohost.quit and never returns cannot hold
    // the end either, time limit or none: the status quit gave stands.
    {"AQuitThenALoopAtTopLevel",
     [](const PageFolder& f) { return pageWith(f, "scene.xml", "kivohost.quit(4); while (true) {}", {}); },
     4,
     {"kivohost: @/page.xhtml: the end took longer than 5 s (a script or a reader thread did not stop); ended now\n"}},
    {"AQuitThenALoopInOnload",
     [](const PageFolder& f)
     { return pageWith(f, "scene.xml", "window.onload = function () { kivohost.quit(4); while (true) {} };", {}); },
     4,
     {"kivohost: @/page.xhtml: the end took longer than 5 s (a script or a reader thread did not stop); ended now\n"}},
    {"AQuitThenALoopInATimer",
     [](const PageFolder& f)
     {
         return pageWith(f, "scene.xml", "setTimeout(function () { kivohost.quit(4); while (true) {} }, 50);",
                         {"--timeout", "60"});
     },
     4,
     {"kivohost: @/page.xhtml: the end took longer than 5 s (a script or a reader thread did not stop); ended now\n"}},
    // Without a time limit a script that is slow to return is said, once,
    // and the page goes on when it returns.
    {"AScriptThatIsSlowToReturn",
     [](const PageFolder& f)
     {
         return pageWith(f, "scene.xml",
                         "window.onload = function () {\n"
                         "  var end = Date.now() + 11000;\n"
                         "  while (Date.now() < end) {}\n"
                         "  console.log('returned');\n"
                         "  kivohost.quit(0);\n"
                         "};",
                         {});
     },
     0,
     {"kivohost: @/page.xhtml: a script has not returned for 10 s\n"},
     {"returned"}},
};

INSTANTIATE_TEST_SUITE_P(Ends, RefusalTest, testing::ValuesIn(kEnds), kivoCaseName);

// ----- kivohost.snapshot(): in the page's folder only, and a new file only;
// a refusal is said and the page goes on (it quits with 0 here)

std::vector<std::string> snapshotPage(const PageFolder& f, const std::string& name)
{
    return pageWith(f, "scene.xml",
                    "window.onload = function () { kivohost.snapshot('" + name +
                        "'); setTimeout(function () { kivohost.quit(0); }, 300); };");
}

const RunCase kSnapshots[] = {
    {"ANameInTheFolder",
     [](const PageFolder& f)
     {
         fs::create_directory(f.page() / "pictures");
         return snapshotPage(f, "pictures/new.png");
     },
     0,
     {},
     {"kivohost: wrote @/pictures/new.png"}},
    {"ANameThatGoesUp",
     [](const PageFolder& f) { return snapshotPage(f, "../up.png"); },
     0,
     {"kivohost: kivohost.snapshot(\"../up.png\") refused: outside @, where the page's pictures go"},
     {},
     {"up.png"}},
    {"AnAbsoluteNameElsewhere",
     [](const PageFolder& f) { return snapshotPage(f, (f.outside() / "absolute.png").string()); },
     0,
     {"refused: outside @, where the page's pictures go"},
     {},
     {"absolute.png"}},
    {"AFolderLinkThatLeadsOut",
     [](const PageFolder& f)
     {
         fs::create_directory_symlink(f.outside(), f.page() / "out");
         return snapshotPage(f, "out/through.png");
     },
     0,
     {"kivohost: kivohost.snapshot(\"out/through.png\") refused: outside @"},
     {},
     {"through.png"}},
    {"AnExistingFile",
     [](const PageFolder& f)
     {
         f.write("kept.png", "mine");
         return snapshotPage(f, "kept.png");
     },
     0,
     {"kivohost: kivohost.snapshot(\"kept.png\") refused: exists already"}},
    {"AFinalLinkToAFileOutside",
     [](const PageFolder& f)
     {
         std::ofstream(f.outside() / "target.png") << "mine";
         fs::create_symlink(f.outside() / "target.png", f.page() / "link.png");
         return snapshotPage(f, "link.png");
     },
     0,
     {"kivohost: kivohost.snapshot(\"link.png\") refused: exists already"}},
};

INSTANTIATE_TEST_SUITE_P(Snapshots, RefusalTest, testing::ValuesIn(kSnapshots), kivoCaseName);

// What a refused picture would have replaced is left as it was.
TEST(KivohostSnapshotTest, AFileTheScriptNamesIsNeverReplaced)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    PageFolder folder("keeps");
    folder.write("kept.png", "mine");
    std::ofstream(folder.outside() / "target.png") << "mine too";
    fs::create_symlink(folder.outside() / "target.png", folder.page() / "link.png");
    HostRun run = runHost(
        pageWith(folder, "scene.xml",
                 "window.onload = function () { kivohost.snapshot('" + (folder.page() / "kept.png").string() +
                     "'); setTimeout(function () { kivohost.snapshot('" + (folder.page() / "link.png").string() +
                     "'); setTimeout(function () { kivohost.quit(0); }, 300); }, 300); };"),
        folder.outside(), hostOptions());
    EXPECT_EQ(readAll(folder.page() / "kept.png"), "mine") << run.err;
    EXPECT_EQ(readAll(folder.outside() / "target.png"), "mine too") << run.err;
}

// The user's own --snapshot may replace the file it names.
TEST(KivohostSnapshotTest, TheUsersOwnPathIsReplaced)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    PageFolder folder("replace");
    folder.write("out.png", "old");
    HostRun run = runHost({"--snapshot", (folder.page() / "out.png").string(), folder.write("scene.xml", kScene)},
                          folder.outside(), hostOptions());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(readAll(folder.page() / "out.png").compare(1, 3, "PNG"), 0);
}

// ----- the private X server ends with its host, however the host ends

/// The children of `pid` named `name`.
std::vector<pid_t> childrenNamed(pid_t pid, const std::string& name)
{
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc"))
    {
        std::string id = entry.path().filename().string();
        if (id.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = readAll(entry.path() / "stat");
        std::size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == pid && stat.substr(open + 1, close - open - 1) == name)
            found.push_back(static_cast<pid_t>(std::stol(id)));
    }
    return found;
}

/// Gone, or dead and not yet reaped by whoever adopted it.
bool ended(pid_t pid)
{
    std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    std::size_t close = stat.rfind(')');
    return stat.empty() || close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

TEST(KivohostServerTest, ThePrivateServerEndsWhenTheHostIsKilled)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    PageFolder folder("killed");
    pid_t host = startHost(
        pageWith(folder, "scene.xml", "window.onload = function () { console.log('loaded'); };", {"--timeout", "60"}),
        folder.outside(), hostOptions());
    ASSERT_GT(host, 0);
    // Killed once the page runs, with its server serving it.
    for (int i = 0; i < 1500 && readAll(folder.outside() / "host.out").find("loaded") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<pid_t> servers = childrenNamed(host, "Xvfb");
    ASSERT_EQ(servers.size(), 1u) << readAll(folder.outside() / "host.err");
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i)
    {
        gone = ended(servers[0]);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "the private Xvfb " << servers[0] << " outlived its host";
    if (!gone)
        kill(servers[0], SIGTERM);
}

} // namespace
} // namespace test
} // namespace kivo
