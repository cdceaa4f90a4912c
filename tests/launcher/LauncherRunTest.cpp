// The real launcher program, installed with a stand-in host beside it, run
// in a scratch application folder with a scratch home and runtime folder.
#include "NamedCase.h"

#include <functional>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

/// What the stand-in host recorded: its arguments and its environment.
struct HostRecord
{
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
};

HostRecord readRecord(const fs::path& path)
{
    HostRecord record;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
    {
        if (line.rfind("arg ", 0) == 0)
            record.arguments.push_back(line.substr(4));
        else if (line.rfind("env ", 0) == 0)
        {
            const std::size_t equals = line.find('=');
            record.environment[line.substr(4, equals - 4)] = line.substr(equals + 1);
        }
    }
    return record;
}

class LauncherRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kivo-launcher-XXXXXX").string();
        ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
        root = pattern;
        install = root / "bin";
        app = root / "app äö dir";
        home = root / "home";
        runtime = root / "run";
        for (const fs::path& p : {install, app, app / "chrome", home, runtime})
            fs::create_directories(p);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        fs::copy_file(KIVO_TEST_BINARY_DIR "/bin/launcher", install / "launcher");
        fs::copy_file(KIVO_TEST_BINARY_DIR "/bin/launcher_stand_in_host", install / "kivohost");
        for (const char* name : {"launcher", "kivohost"})
            fs::permissions(install / name, fs::perms::owner_all, fs::perm_options::add);

        environment = {"HOME=" + home.string(),          "XDG_RUNTIME_DIR=" + runtime.string(), "PATH=/usr/bin:/bin",
                       "LD_LIBRARY_PATH=/inherited/lib", "OSG_FILE_PATH=/inherited/models",     "KEEP_ME=kept"};
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    /// Starts the launcher in the application folder; its standard input is
    /// a pipe whose write end `hold` keeps open until closed.
    pid_t start(int* hold = nullptr)
    {
        int pipeEnds[2] = {-1, -1};
        if (hold != nullptr && ::pipe2(pipeEnds, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        std::vector<std::string> env = environment;
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            if (hold != nullptr)
                ::dup2(pipeEnds[0], STDIN_FILENO);
            const int err = ::open(errorFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (err >= 0)
                ::dup2(err, STDERR_FILENO);
            if (::chdir(app.c_str()) != 0)
                ::_exit(99);
            std::vector<char*> envp;
            for (std::string& e : env)
                envp.push_back(&e[0]);
            envp.push_back(nullptr);
            const std::string program = (install / "launcher").string();
            char* argv[] = {const_cast<char*>("launcher"), nullptr};
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(98);
        }
        if (hold != nullptr)
        {
            ::close(pipeEnds[0]);
            *hold = pipeEnds[1];
        }
        return pid;
    }

    /// The launcher's exit code; -1 when it did not end in time.
    static int finish(pid_t pid)
    {
        for (int i = 0; i < 3000; ++i)
        {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }

    int runLauncher() { return finish(start()); }

    fs::path trustFile() const { return home / ".macromedia/Flash_Player/#Security/FlashPlayerTrust/vos3dlumo.cfg"; }
    fs::path manifest() const { return app / "chrome/chrome.manifest"; }
    fs::path recordFile() const { return app / "host-record.txt"; }
    /// The launcher's standard error, of every run of the test.
    fs::path errorFile() const { return root / "launcher.err"; }

    fs::path root, install, app, home, runtime;
    std::vector<std::string> environment;
};

TEST_F(LauncherRun, StartsTheHostWithTheConfiguredEnvironment)
{
    writeText(app / "application.ini", "[App]\nVendor=Acme\nName=Station\nOptions=-console \"two words\"\n"
                                       "DLLs=/a;/b\nContent=/opt/content dir\n[OSG]\nLibraries=/l1;/l2\nModels=/m\n");
    ASSERT_EQ(runLauncher(), 0);

    const HostRecord record = readRecord(recordFile());
    EXPECT_EQ(record.arguments,
              (std::vector<std::string>{(install / "kivohost").string(), "application.ini", "-console", "two words"}));
    auto env = record.environment;
    EXPECT_EQ(env["LD_LIBRARY_PATH"], "/a:/b");
    EXPECT_EQ(env["OSG_LIBRARY_PATH"], "/l1:/l2");
    EXPECT_EQ(env["OSG_FILE_PATH"], "/m");
    EXPECT_EQ(env["OSG_NOTIFY_LEVEL"], "FATAL");
    EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
    EXPECT_EQ(env["KEEP_ME"], "kept");

    EXPECT_EQ(readText(trustFile()),
              "/opt/content dir\n" + app.string() + "\n" + home.string() + "/.local/share/Acme/Station\n");
    EXPECT_EQ(readText(manifest()), "content vos3d file:///opt/content%20dir/content/\n");
    EXPECT_EQ(fs::status(home / ".macromedia").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(LauncherRun, CrlfFileWithoutPathsGetsTheDefaults)
{
    writeText(app / "application.ini", "[App]\r\nVendor=Acme \r\nName=Station\t\r\nContent=\r\n");
    environment.push_back("XDG_DATA_HOME=" + (root / "data").string());
    ASSERT_EQ(runLauncher(), 0);

    const std::string cwd = app.string();
    auto env = readRecord(recordFile()).environment;
    EXPECT_EQ(env["LD_LIBRARY_PATH"], cwd + "/libs:" + cwd + "/libs/expat:" + cwd + "/libs/openal:" + cwd +
                                          "/libs/openalpp:" + cwd + "/libs/osg:" + cwd +
                                          "/libs/vorbis:" + KIVO_TEST_LAUNCHER_LIBDIR);
    EXPECT_EQ(env["OSG_LIBRARY_PATH"], cwd + "/libs/osg");
    EXPECT_EQ(env["OSG_FILE_PATH"], cwd + "/models:" + cwd + "/models/hud:" + cwd + "/chrome");
    // An empty Content writes the trust file but no chrome registration.
    EXPECT_EQ(readText(trustFile()), "\n" + cwd + "\n" + (root / "data").string() + "/Acme/Station\n");
    EXPECT_FALSE(fs::exists(manifest()));
}

TEST_F(LauncherRun, MissingFileGivesEmptyValuesAndNoDefaults)
{
    ASSERT_EQ(runLauncher(), 0);
    const HostRecord record = readRecord(recordFile());
    EXPECT_EQ(record.arguments.size(), 2u);
    auto env = record.environment;
    ASSERT_EQ(env.count("LD_LIBRARY_PATH"), 1u);
    EXPECT_EQ(env["LD_LIBRARY_PATH"], "");
    EXPECT_EQ(env["OSG_LIBRARY_PATH"], "");
    EXPECT_EQ(env["OSG_FILE_PATH"], "");
    EXPECT_EQ(readText(trustFile()), "\n" + app.string() + "\n" + home.string() + "/.local/share//\n");
    EXPECT_FALSE(fs::exists(manifest()));
}

TEST_F(LauncherRun, MissingChromeFolderIsNotCreated)
{
    fs::remove(app / "chrome");
    writeText(app / "application.ini", "[App]\nContent=/c\n");
    ASSERT_EQ(runLauncher(), 0);
    EXPECT_FALSE(fs::exists(app / "chrome"));
    EXPECT_TRUE(fs::exists(recordFile()));
}

TEST_F(LauncherRun, MissingHostStillExitsWithZero)
{
    fs::remove(install / "kivohost");
    writeText(app / "application.ini", "[App]\nContent=/c\n");
    ASSERT_EQ(runLauncher(), 0);
    EXPECT_TRUE(fs::exists(trustFile()));
    EXPECT_FALSE(fs::exists(recordFile()));
}

TEST_F(LauncherRun, AHostInTheWorkingDirectoryIsNeverRun)
{
    fs::remove(install / "kivohost");
    fs::create_directories(app / "xulrunner");
    fs::copy_file(KIVO_TEST_BINARY_DIR "/bin/launcher_stand_in_host", app / "xulrunner/xulrunner");
    fs::copy_file(KIVO_TEST_BINARY_DIR "/bin/launcher_stand_in_host", app / "kivohost");
    ASSERT_EQ(runLauncher(), 0);
    EXPECT_FALSE(fs::exists(recordFile()));
}

TEST_F(LauncherRun, WithoutHomeNoTrustFolderIsMade)
{
    environment.erase(environment.begin());
    ASSERT_EQ(runLauncher(), 0);
    EXPECT_TRUE(fs::exists(recordFile()));
    EXPECT_FALSE(fs::exists(app / ".macromedia"));
    EXPECT_FALSE(fs::exists(fs::path("/.macromedia/Flash_Player")));
}

TEST_F(LauncherRun, ASecondStartLeavesEverythingAlone)
{
    writeText(app / "application.ini", "[App]\nContent=/c\n");
    writeText(app / "host-waits", "");
    int hold = -1;
    const pid_t first = start(&hold);
    for (int i = 0; i < 3000 && !fs::exists(recordFile()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(recordFile()));
    const auto trustTime = fs::last_write_time(trustFile());
    const auto manifestTime = fs::last_write_time(manifest());
    fs::remove(recordFile());
    writeText(app / "application.ini", "[App]\nContent=/other\n");

    EXPECT_EQ(runLauncher(), 0);
    EXPECT_FALSE(fs::exists(recordFile()));
    EXPECT_NE(readText(errorFile()).find("launcher: another start of the launcher is running; its window is shown"),
              std::string::npos)
        << readText(errorFile());
    EXPECT_EQ(fs::last_write_time(trustFile()), trustTime);
    EXPECT_EQ(fs::last_write_time(manifest()), manifestTime);
    EXPECT_EQ(readText(manifest()), "content vos3d file:///c/content/\n");

    ::close(hold);
    EXPECT_EQ(finish(first), 0);
    // Once the first has ended, the next start runs.
    fs::remove(app / "host-waits");
    EXPECT_EQ(runLauncher(), 0);
    EXPECT_TRUE(fs::exists(recordFile()));
}

// A working folder whose name holds a line break would write a line of its
// own choosing into the trust file (a trusted "/", say): nothing is written.
TEST_F(LauncherRun, AControlCharacterInAValueWritesNeitherFile)
{
    app = root / "x\n" / "evil";
    fs::create_directories(app / "chrome");
    writeText(app / "application.ini", "[App]\nVendor=Acme\nName=Station\nContent=/c\n");
    ASSERT_EQ(runLauncher(), 0);
    EXPECT_FALSE(fs::exists(trustFile()));
    EXPECT_FALSE(fs::exists(manifest()));
    EXPECT_TRUE(fs::exists(recordFile()));
    EXPECT_NE(readText(errorFile())
                  .find("launcher: the working directory holds a control character (a line break, "
                        "a tab...): neither the trust file nor chrome/chrome.manifest is written"),
              std::string::npos)
        << readText(errorFile());
}

TEST_F(LauncherRun, AControlCharacterFromTheFileWritesNeitherFile)
{
    writeText(app / "application.ini", "[App]\nVendor=Ac\tme\nName=Station\nContent=/c\n");
    ASSERT_EQ(runLauncher(), 0);
    EXPECT_FALSE(fs::exists(trustFile()));
    EXPECT_FALSE(fs::exists(manifest()));
    EXPECT_NE(readText(errorFile()).find("launcher: Vendor in application.ini holds a control character"),
              std::string::npos)
        << readText(errorFile());
}

struct UnreadableIni
{
    const char* name;
    std::function<void(const fs::path& ini)> make;
    const char* reason;
};
KIVO_NAMED_CASE(UnreadableIni)

class LauncherUnreadableIni : public LauncherRun, public ::testing::WithParamInterface<UnreadableIni>
{
};

// Whatever application.ini names, the launcher neither waits for ever (which
// would keep its single-instance lock, so every later start would end at
// once) nor reads without bound: it says why and goes on without settings.
TEST_P(LauncherUnreadableIni, IsRefusedWithItsReason)
{
    const UnreadableIni& c = GetParam();
    c.make(app / "application.ini");
    ASSERT_EQ(runLauncher(), 0);
    EXPECT_TRUE(fs::exists(recordFile()));
    EXPECT_EQ(readRecord(recordFile()).environment["LD_LIBRARY_PATH"], "");
    EXPECT_NE(readText(errorFile()).find("launcher: cannot read " + app.string() + "/application.ini: " + c.reason),
              std::string::npos)
        << readText(errorFile());
    // The lock went with the first run: a second one starts the host again.
    fs::remove(recordFile());
    ASSERT_EQ(runLauncher(), 0);
    EXPECT_TRUE(fs::exists(recordFile()));
}

const UnreadableIni kUnreadableInis[] = {
    {"AFifo", [](const fs::path& ini) { ASSERT_EQ(::mkfifo(ini.c_str(), 0600), 0); }, "not a regular file"},
    {"ALinkToDevZero", [](const fs::path& ini) { fs::create_symlink("/dev/zero", ini); }, "not a regular file"},
    {"ALinkToDevUrandom", [](const fs::path& ini) { fs::create_symlink("/dev/urandom", ini); }, "not a regular file"},
    {"AFolder", [](const fs::path& ini) { fs::create_directory(ini); }, "Is a directory"},
    {"ASparseFileOverTheLimit",
     [](const fs::path& ini)
     {
         writeText(ini, "[App]\nName=x\n");
         fs::resize_file(ini, (4u << 20) + 1);
     },
     "larger than 4 MB"},
};

INSTANTIATE_TEST_SUITE_P(Inis, LauncherUnreadableIni, ::testing::ValuesIn(kUnreadableInis), kivoCaseName);

} // namespace
