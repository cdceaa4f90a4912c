// kivohost started as an application, as the launcher starts it: the ini's
// folder is the application, its preferences name the start page and the
// chrome manifest the launcher writes maps it to the content folder. Each
// run starts its own Xvfb.
#include "HostRun.h"
#include "NamedCase.h"
#include "ProcessRuns.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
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

/// A lit box in front of the viewpoint: drawn, it is more than one colour.
const char* const kBox = "mtllib box.mtl\nusemtl white\n"
                         "v -1 -1 1\nv 1 -1 1\nv 1 1 1\nv -1 1 1\nv -1 -1 -1\nv 1 -1 -1\nv 1 1 -1\nv -1 1 -1\n"
                         "vn 0 0 1\nvn 0 0 -1\nvn 1 0 0\nvn -1 0 0\nvn 0 1 0\nvn 0 -1 0\n"
                         "f 1//1 2//1 3//1\nf 1//1 3//1 4//1\nf 6//2 5//2 8//2\nf 6//2 8//2 7//2\n"
                         "f 2//3 6//3 7//3\nf 2//3 7//3 3//3\nf 5//4 1//4 4//4\nf 5//4 4//4 8//4\n"
                         "f 4//5 3//5 7//5\nf 4//5 7//5 8//5\nf 5//6 6//6 2//6\nf 5//6 2//6 1//6\n";

const char* const kPage = "<?xml version='1.0'?>\n<html xmlns='http://www.w3.org/1999/xhtml'>\n<body>\n"
                          "<embed id='view' type='application/kivo-3D' src='scene.xml' width='160' height='120'/>\n"
                          "<script>//<![CDATA[\n"
                          "window.onload = function () {\n"
                          "  document.getElementById('view').BindToViewpoint('VP');\n"
                          "  console.log('start page shown');\n"
                          "};\n"
                          "//]]></script>\n</body>\n</html>\n";

/// An application folder as a user makes one for the launcher: the ini
/// with the host's Options, the content, the start-page preference, and a
/// home and runtime folder of the test's own.
class Application
{
public:
    Application(const std::string& name, const std::string& options) : _folder("app_" + name)
    {
        for (const char* sub : {"content", "defaults/preferences", "chrome", "home", "run"})
            fs::create_directories(_folder.path() / sub);
        fs::permissions(_folder.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
        _folder.write("application.ini", "[App]\nName=Test\nContent=.\nOptions=" + options + "\n");
        _folder.write("content/box.obj", kBox);
        _folder.write("content/box.mtl", "newmtl white\nKa 0.5 0.5 0.5\nKd 0.9 0.9 0.9\n");
        _folder.write("content/scene.xml", "<group3d DEF='top'>\n  <inline DEF='box' url='box.obj'/>\n"
                                           "  <viewpoint DEF='VP' position='0 0 10'/>\n</group3d>\n");
        _folder.write("content/page.xhtml", kPage);
        _folder.write("defaults/preferences/prefs.js",
                      "// the start page\n"
                      "pref(\"toolkit.defaultChromeURI\", \"chrome://vos3d/content/page.xhtml\");\n");
    }
    fs::path path() const { return _folder.path(); }
    std::string write(const std::string& name, const std::string& text) const { return _folder.write(name, text); }

    /// A run in the application folder, as the launcher (the default) or
    /// kivohost itself, without DISPLAY.
    HostOptions options(const std::string& tag, bool launcher = true) const
    {
        HostOptions options;
        options.tag = tag;
        options.inFolder = true;
        if (launcher)
            options.program = KIVO_TEST_BINARY_DIR "/bin/launcher";
        options.environment = {"HOME=" + (path() / "home").string(), "XDG_RUNTIME_DIR=" + (path() / "run").string(),
                               "KIVO_IPC_PREFIX=kivohost_app_" + std::to_string(::getpid())};
        return options;
    }

private:
    Folder _folder;
};

TEST(ApplicationStart, TheLauncherStartsTheStartPageAndItDraws)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    Application app("launched", "--snapshot start.png --frames 20 -console");
    HostRun run = runHost({}, app.path(), app.options("launcher"));
    // The launcher answers with the host's exit status.
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("start page shown"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.out.find("kivohost: wrote start.png"), std::string::npos) << run.out << run.err;
    EXPECT_NE(run.err.find("kivohost: 0 X errors"), std::string::npos) << run.err;
    EXPECT_GT(pointsUnlikeTheFirst((app.path() / "start.png").string()), 100) << "the start page drew one colour only";
}

TEST(ApplicationStart, ASecondLauncherEndsAtOnceWhileTheFirstRuns)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    Application app("single", "--headless-record frames --record-every 5 --timeout 120");
    HostOptions first = app.options("first");
    first.ownGroup = true;
    pid_t pid = startHost({}, app.path(), first);
    ASSERT_GT(pid, 0);
    const fs::path out = app.path() / "first.out";
    for (int i = 0; i < 9000 && readAll(out).find("frames/frame-0001.png") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string firstOut = readAll(out);

    HostOptions second = app.options("second");
    second.limit = std::chrono::seconds(30);
    HostRun run = runHost({}, app.path(), second);

    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ASSERT_NE(firstOut.find("kivohost: wrote frames/frame-0001.png"), std::string::npos)
        << firstOut << readAll(app.path() / "first.err");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("launcher: another start of the launcher is running"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("start page shown"), std::string::npos) << run.out;
    EXPECT_GE(pointsUnlikeTheFirst((app.path() / "frames/frame-0001.png").string()), 0);
}

struct StartCase
{
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::vector<std::string> outLines; ///< in this order in standard output
    std::string errText;               ///< in standard error; APP for the folder
    std::vector<std::string> files;    ///< written below the folder
};
KIVO_NAMED_CASE(StartCase)

const StartCase kStartCases[] = {
    // The run ends at frame 40; the pictures of frames 10 and 20 (or the
    // first turns after them) are in by then, whatever the machine's pace.
    {"HeadlessFramesEndTheRunAndRecordEveryTenFrames",
     {"application.ini", "--headless-frames", "40", "--record", "rec", "--record-every", "10"},
     0,
     {"start page shown", "kivohost: wrote rec/frame-0001.png", "kivohost: wrote rec/frame-0002.png"},
     "kivohost: 0 X errors",
     {"rec/frame-0001.png", "rec/frame-0002.png"}},
    {"OptionsBeforeTheFileAndTheRuntimesConsole",
     {"-console", "--headless-frames", "5", "--headless-record", "deep/hrec", "--record-every", "5", "application.ini"},
     0,
     {"start page shown", "kivohost: wrote deep/hrec/frame-0001.png"},
     "kivohost: 0 X errors",
     {"deep/hrec/frame-0001.png"}},
    {"AnIniWithoutApp", {"other.ini"}, 1, {}, "kivohost: APP/other.ini: no [App] section: not an application", {}},
    {"ARecordFolderThatIsAFile",
     {"application.ini", "--record", "application.ini"},
     1,
     {},
     "kivohost: cannot record into application.ini: ",
     {}},
};

class StartTest : public testing::TestWithParam<StartCase>
{
};

TEST_P(StartTest, RunsAsTheApplication)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    const StartCase& c = GetParam();
    Application app(c.name, "");
    app.write("chrome/chrome.manifest", "content vos3d ../content/\n");
    app.write("other.ini", "[Gecko]\nMinVersion=1.8\n");
    HostRun run = runHost(c.arguments, app.path(), app.options("host", false));
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    std::size_t at = 0;
    for (const auto& line : c.outLines)
    {
        std::size_t found = run.out.find(line, at);
        EXPECT_NE(found, std::string::npos) << "missing \"" << line << "\" in order in:\n" << run.out << run.err;
        if (found != std::string::npos)
            at = found + line.size();
    }
    std::string errText = c.errText;
    if (std::size_t folder = errText.find("APP"); folder != std::string::npos)
        errText.replace(folder, 3, app.path().string());
    EXPECT_NE(run.err.find(errText), std::string::npos) << run.err;
    for (const auto& file : c.files)
        EXPECT_GE(pointsUnlikeTheFirst((app.path() / file).string()), 0) << file;
}

INSTANTIATE_TEST_SUITE_P(Applications, StartTest, testing::ValuesIn(kStartCases), kivoCaseName);

// With a display the user sees the window: the headless options do not
// end the run or write pictures. The page ends itself once its view has
// drawn well past the frames that would have ended a headless run.
/// Whether a top-level window of the server has the runtime's window class
/// and a title: what a second start of the launcher looks for.
bool hasApplicationWindow(const std::string& displayName)
{
    Display* display = XOpenDisplay(displayName.c_str());
    if (display == nullptr)
        return false;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    bool found = false;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
    {
        for (unsigned int i = 0; i < count && !found; ++i)
        {
            XClassHint hint{};
            if (!XGetClassHint(display, children[i], &hint))
                continue;
            char* name = nullptr;
            found = hint.res_class != nullptr && std::string(hint.res_class) == "MozillaUIWindowClass" &&
                    XFetchName(display, children[i], &name) && name != nullptr && name[0] != '\0';
            if (name)
                XFree(name);
            if (hint.res_name)
                XFree(hint.res_name);
            if (hint.res_class)
                XFree(hint.res_class);
        }
        if (children)
            XFree(children);
    }
    XCloseDisplay(display);
    return found;
}

TEST(ApplicationStart, ASecondStartFindsTheRunningWindowByItsClass)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    TestXServer server;
    ASSERT_FALSE(server.display().empty()) << "no Xvfb";
    Application app("windowclass", "--timeout 120");
    HostOptions options = app.options("host");
    options.display = server.display();
    options.ownGroup = true;
    const pid_t pid = startHost({}, app.path(), options);
    ASSERT_GT(pid, 0);
    bool found = false;
    for (int i = 0; i < 3000 && !found; ++i)
    {
        found = hasApplicationWindow(server.display());
        if (!found)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(found) << readAll(app.path() / "host.err");
}

TEST(ApplicationStart, WithADisplayTheHeadlessOptionsAreLeftAlone)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    TestXServer server;
    ASSERT_FALSE(server.display().empty()) << "no Xvfb";
    Application app("display", "");
    app.write("chrome/chrome.manifest", "content vos3d ../content/\n");
    app.write("content/page.xhtml",
              "<?xml version='1.0'?>\n<html xmlns='http://www.w3.org/1999/xhtml'>\n<body>\n"
              "<embed id='view' type='application/kivo-3D' src='scene.xml' width='160' height='120'/>\n"
              "<script>//<![CDATA[\n"
              "window.onload = function () {\n"
              "  var frame = document.getElementById('view').GetViewport().GetField('currentFrame');\n"
              "  var wait = setInterval(function () {\n"
              "    if (+frame.GetValue() < 30) return;\n"
              "    clearInterval(wait);\n"
              "    console.log('past frame 30');\n"
              "    kivohost.quit(0);\n"
              "  }, 20);\n"
              "};\n"
              "//]]></script>\n</body>\n</html>\n");
    HostOptions options = app.options("host", false);
    options.display = server.display();
    HostRun run = runHost({"application.ini", "--headless-frames", "5", "--headless-record", "hrec", "--record-every",
                           "5", "--timeout", "60"},
                          app.path(), options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("past frame 30"), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.out.find("kivohost: wrote"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(app.path() / "hrec"));
}

/// A child of parent running the program called name; 0 when none is.
pid_t childNamed(pid_t parent, const std::string& name)
{
    for (const auto& entry : fs::directory_iterator("/proc"))
    {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != name)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == parent && state != 'Z')
            return static_cast<pid_t>(std::stol(pid));
    }
    return 0;
}

/// The launcher with its host and the host's private Xvfb running, the
/// start page shown; whatever is left at the end is killed.
class LauncherEnd : public testing::Test
{
protected:
    void SetUp() override
    {
        if (kSkip)
            GTEST_SKIP() << "not under ThreadSanitizer";
        app = std::make_unique<Application>(testing::UnitTest::GetInstance()->current_test_info()->name(),
                                            "--timeout 120");
        HostOptions options = app->options("launcher");
        options.ownGroup = true;
        launcher = startHost({}, app->path(), options);
        ASSERT_GT(launcher, 0);
        for (int i = 0; i < 9000 && (server == 0 || !shown()); ++i)
        {
            if (host == 0)
                host = childNamed(launcher, "kivohost");
            if (host != 0 && server == 0)
                server = childNamed(host, "Xvfb");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(host, 0);
        ASSERT_GT(server, 0);
        ASSERT_TRUE(shown()) << readAll(app->path() / "launcher.err");
    }
    void TearDown() override
    {
        if (launcher > 0)
        {
            ::kill(-launcher, SIGKILL);
            ::waitpid(launcher, nullptr, 0);
        }
    }
    bool shown() const { return readAll(app->path() / "launcher.out").find("start page shown") != std::string::npos; }
    /// The launcher's wait status, once it has ended.
    int waitForLauncher()
    {
        int status = 0;
        while (::waitpid(launcher, &status, 0) < 0 && errno == EINTR)
        {
        }
        return status;
    }

    std::unique_ptr<Application> app;
    pid_t launcher = 0, host = 0, server = 0;
};

// Ended by a signal it passes on (a session manager, `timeout`), the
// launcher returns only once its host and the host's X server have ended.
TEST_F(LauncherEnd, ByASignalItReturnsWithNothingItStartedLeft)
{
    ASSERT_EQ(::kill(launcher, SIGTERM), 0);
    const int status = waitForLauncher();
    const bool hostLeft = processRuns(host), serverLeft = processRuns(server);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
    EXPECT_FALSE(hostLeft);
    EXPECT_FALSE(serverLeft) << "the host's Xvfb outlived the launcher";
}

// Killed outright (SIGKILL, the OOM killer), the launcher passes nothing
// on: its host, and the host's X server, end with it all the same.
TEST_F(LauncherEnd, KilledOutrightNothingItStartedStays)
{
    ASSERT_EQ(::kill(launcher, SIGKILL), 0);
    const int status = waitForLauncher();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    bool left = true;
    for (int i = 0; i < 1000 && (left = processRuns(host) || processRuns(server)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(left) << "still running 10 s later:" << (processRuns(host) ? " kivohost" : "")
                       << (processRuns(server) ? " Xvfb" : "");
}

} // namespace
} // namespace test
} // namespace kivo
