// A page with more views than the X server has connections for: the views
// that get no window are reported by name and stay empty, the others draw,
// and the page and its script run on to a clean end. The server is one of
// this test's own, started with a low client limit.
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kivo
{
namespace test
{
namespace
{

namespace fs = std::filesystem;

#if defined(__SANITIZE_THREAD__)
constexpr bool kSkip = true; // Mesa is not run under ThreadSanitizer
#else
constexpr bool kSkip = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KIVO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_TEST_ASAN 1
#endif
#endif

/// Under AddressSanitizer: the runtime and Mesa's software driver, loaded
/// first in kivohost so that what the driver keeps is named for the
/// suppressions.
std::string sanitizerPreload()
{
#if defined(KIVO_TEST_ASAN)
    std::ifstream maps("/proc/self/maps");
    std::string line, runtime;
    while (std::getline(maps, line))
    {
        std::size_t at = line.find('/');
        if (at != std::string::npos && line.find("libasan.so") != std::string::npos)
        {
            runtime = line.substr(at);
            break;
        }
    }
    for (const char* driver :
         {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib/aarch64-linux-gnu/dri/swrast_dri.so"})
        if (fs::exists(driver))
            return runtime.empty() ? std::string(driver) : runtime + ":" + driver;
#endif
    return std::string();
}

std::string readAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(&text[0]);
    out.push_back(nullptr);
    return out;
}

/// An Xvfb of the test's own that takes at most maxClients clients.
class SmallServer
{
public:
    explicit SmallServer(int maxClients)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        std::vector<std::string> args = {
            "Xvfb",    "-displayfd", std::to_string(fds[1]), "-maxclients", std::to_string(maxClients),
            "-screen", "0",          "640x480x24",           "-nolisten",   "tcp"};
        std::vector<char*> argv = pointers(args);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        bool started = posix_spawnp(&_pid, "Xvfb", &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string number;
        char c;
        while (started && read(fds[0], &c, 1) == 1 && c != '\n')
            number.push_back(c);
        close(fds[0]);
        if (!number.empty())
            _display = ":" + number;
    }
    ~SmallServer()
    {
        if (_pid > 0)
        {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }
    SmallServer(const SmallServer&) = delete;
    SmallServer& operator=(const SmallServer&) = delete;
    /// Empty when the server did not start.
    const std::string& display() const { return _display; }

private:
    pid_t _pid = -1;
    std::string _display;
};

struct HostRun
{
    int status = -1;
    std::string out;
    std::string err;
};

/// Runs kivohost on the page against the display; killed after 90 s.
HostRun runHost(const std::string& page, const std::string& display, const fs::path& folder)
{
    HostRun run;
    fs::path out = folder / "run.out", err = folder / "run.err";
    std::vector<std::string> args = {KIVO_TEST_KIVOHOST, page, "--timeout", "60"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0 &&
            std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env.push_back(*e);
    env.push_back("DISPLAY=" + display);
    if (std::string preload = sanitizerPreload(); !preload.empty())
        env.push_back("LD_PRELOAD=" + preload);
    env.push_back("LSAN_OPTIONS=suppressions=" KIVO_TEST_SOURCE_DIR
                  "/support/display3d/lsan.supp:print_suppressions=0");
    std::vector<char*> argv = pointers(args), envp = pointers(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return run;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, WNOHANG) != pid)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            run.err = "killed: no end within 90 s\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.out = readAll(out);
    run.err += readAll(err);
    return run;
}

/// count embeds of one small scene, each of the size given. Once every view is found, the script
/// waits until the number of views that drew has held for five seconds
/// (the views that can draw have drawn by then), says how many drew, and
/// quits.
std::string pageOf(int count, const std::string& size)
{
    std::ostringstream page;
    page << "<?xml version='1.0'?>\n<html xmlns='http://www.w3.org/1999/xhtml'>\n<body>\n";
    for (int i = 0; i < count; ++i)
        page << "<embed id='v" << i << "' type='application/kivo-3D' src='scene.xml' " << size << "/>\n";
    page << "<script>//<![CDATA[\n"
            "window.onload = function () {\n"
            "  var frames = [], found = 0;\n"
            "  for (var i = 0; i < "
         << count
         << "; i++) {\n"
            "    var view = document.getElementById('v' + i);\n"
            "    try { view.GetNode('leaf'); found++; } catch (e) {}\n"
            "    frames.push(view.GetViewport().GetField('currentFrame'));\n"
            "  }\n"
            "  console.log('found ' + found);\n"
            "  var last = -1, held = 0;\n"
            "  var check = setInterval(function () {\n"
            "    var drawn = 0;\n"
            "    for (var i = 0; i < frames.length; i++) if (+frames[i].GetValue() >= 1) drawn++;\n"
            "    if (drawn != last) { last = drawn; held = 0; return; }\n"
            "    if (drawn == 0 || ++held < 50) return;\n"
            "    clearInterval(check);\n"
            "    console.log('views drawn ' + drawn);\n"
            "    kivohost.quit(0);\n"
            "  }, 100);\n"
            "};\n"
            "//]]></script>\n</body>\n</html>\n";
    return page.str();
}

struct EmbedsCase
{
    const char* name;
    /// The width and height attributes of every embed.
    std::string size;
};
KIVO_NAMED_CASE(EmbedsCase)

class ManyEmbedsTest : public testing::TestWithParam<EmbedsCase>
{
};

TEST_P(ManyEmbedsTest, ViewsBeyondTheServersClientLimitStayEmptyAndThePageRuns)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    const EmbedsCase& c = GetParam();
    // 64 clients: about 30 views get their two connections each.
    SmallServer server(64);
    ASSERT_FALSE(server.display().empty()) << "no Xvfb could be started";
    const int kViews = 40;
    fs::path folder =
        fs::temp_directory_path() / ("kivohost_many_" + std::string(c.name) + "_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "scene.xml")
        << "<group3d DEF='top'><group3d DEF='leaf'/><viewpoint DEF='VP' position='0 0 10'/></group3d>\n";
    std::ofstream(folder / "page.xhtml") << pageOf(kViews, c.size);

    HostRun run = runHost((folder / "page.xhtml").string(), server.display(), folder);
    fs::remove_all(folder);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("kivohost: 0 X errors"), std::string::npos) << run.err;
    // Every embed's scene loaded and answers script, drawn or not.
    EXPECT_NE(run.out.find("found 40\n"), std::string::npos) << run.out;
    std::smatch drawnLine;
    ASSERT_TRUE(std::regex_search(run.out, drawnLine, std::regex("views drawn ([0-9]+)\n"))) << run.out;
    int drawn = std::stoi(drawnLine[1]);
    EXPECT_GT(drawn, 0);
    EXPECT_LT(drawn, kViews);
    // Each view without a window is named once in the log (on standard
    // error); together with those drawn they are all the views.
    std::regex empty("ERROR: .* the view of embed \"v[0-9]+\" stays empty: the X server takes no more connections\\.");
    auto lines = std::distance(std::sregex_iterator(run.err.begin(), run.err.end(), empty), std::sregex_iterator());
    EXPECT_GE(lines, 1) << run.err;
    EXPECT_EQ(lines + drawn, kViews) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Embeds, ManyEmbedsTest,
                         testing::Values(EmbedsCase{"SmallViews", "width='40' height='30'"},
                                         // Wider than any GL frame buffer: shown cut, through the same gate.
                                         EmbedsCase{"ViewsWiderThanAFrameBuffer", "width='20000' height='2'"}),
                         kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
