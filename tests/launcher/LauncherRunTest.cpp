// The real launcher program, installed with a stand-in host beside it, run
// in a scratch application folder with a scratch home and runtime folder.
#include "NamedCase.h"
#include "ProcessRuns.h"

#include <functional>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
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
    pid_t pid = 0;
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
        if (line.rfind("pid ", 0) == 0)
            record.pid = static_cast<pid_t>(std::stol(line.substr(4)));
        else if (line.rfind("arg ", 0) == 0)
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
        // A file could hold no line of the launcher's under the size limit.
        int errorEnds[2] = {-1, -1};
        if (fileSizeLimit && ::pipe2(errorEnds, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipe");
        std::vector<std::string> env = environment;
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            if (hold != nullptr)
                ::dup2(pipeEnds[0], STDIN_FILENO);
            const int err = fileSizeLimit
                                ? errorEnds[1]
                                : ::open(errorFile().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (err >= 0)
                ::dup2(err, STDERR_FILENO);
            if (fileSizeLimit)
            {
                // No byte can be written to any file, by root too: a write
                // fails with EFBIG instead of ending the process.
                ::signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit;
                ::getrlimit(RLIMIT_FSIZE, &limit);
                limit.rlim_cur = 0;
                if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
                    ::_exit(97);
            }
            // As a session or a terminal starts it, whatever the test runner ignores.
            for (const int signal : {SIGTERM, SIGINT, SIGHUP})
                ::signal(signal, SIG_DFL);
            if (pendingSignal != 0)
            {
                // Sent before the launcher runs: it is pending when it starts.
                sigset_t blocked;
                sigemptyset(&blocked);
                sigaddset(&blocked, pendingSignal);
                ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
                ::raise(pendingSignal);
            }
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
        if (fileSizeLimit)
        {
            ::close(errorEnds[1]);
            errorRead = errorEnds[0];
        }
        return pid;
    }

    /// Starts the launcher with a host that waits until its input, held
    /// open through `hold`, closes; the host's pid in *host once it runs.
    pid_t startWithWaitingHost(int* hold, pid_t* host)
    {
        writeText(app / "application.ini", "[App]\nContent=/c\n");
        writeText(app / "host-waits", "");
        const pid_t launcher = start(hold);
        for (int i = 0; i < 3000 && !fs::exists(recordFile()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        *host = readRecord(recordFile()).pid;
        return launcher;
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

    int runLauncher()
    {
        const int code = finish(start());
        if (errorRead >= 0)
        {
            // The launcher and its host have ended: the pipe reads to its end.
            std::string text;
            char buffer[4096];
            for (ssize_t n; (n = ::read(errorRead, buffer, sizeof buffer)) > 0;)
                text.append(buffer, static_cast<std::size_t>(n));
            ::close(errorRead);
            errorRead = -1;
            std::ofstream(errorFile(), std::ios::binary | std::ios::app) << text;
        }
        return code;
    }

    fs::path trustFile() const { return home / ".macromedia/Flash_Player/#Security/FlashPlayerTrust/vos3dlumo.cfg"; }
    fs::path manifest() const { return app / "chrome/chrome.manifest"; }
    fs::path recordFile() const { return app / "host-record.txt"; }
    /// The launcher's standard error, of every run of the test.
    fs::path errorFile() const { return root / "launcher.err"; }

    fs::path root, install, app, home, runtime;
    std::vector<std::string> environment;
    /// The launcher runs unable to write a byte to any file.
    bool fileSizeLimit = false;
    /// A signal the launcher has pending, blocked, when it starts.
    int pendingSignal = 0;
    int errorRead = -1;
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

// A folder without application.ini is no application: a trust file would
// trust it and the host would fail there.
TEST_F(LauncherRun, WithoutTheFileNothingIsWrittenNorStarted)
{
    for (const bool danglingLink : {false, true})
    {
        SCOPED_TRACE(danglingLink ? "a link to nothing" : "no file");
        if (danglingLink)
            fs::create_symlink(root / "nowhere.ini", app / "application.ini");
        EXPECT_EQ(runLauncher(), 1);
        EXPECT_FALSE(fs::exists(recordFile()));
        EXPECT_FALSE(fs::exists(home / ".macromedia"));
        EXPECT_FALSE(fs::exists(manifest()));
        EXPECT_EQ(readText(errorFile()),
                  "launcher: cannot read " + app.string() + "/application.ini: No such file or directory\n");
        fs::remove(errorFile());
    }
}

TEST_F(LauncherRun, AHostInTheWorkingDirectoryIsNeverRun)
{
    writeText(app / "application.ini", "[App]\n");
    fs::remove(install / "kivohost");
    fs::create_directories(app / "xulrunner");
    fs::copy_file(KIVO_TEST_BINARY_DIR "/bin/launcher_stand_in_host", app / "xulrunner/xulrunner");
    fs::copy_file(KIVO_TEST_BINARY_DIR "/bin/launcher_stand_in_host", app / "kivohost");
    ASSERT_EQ(runLauncher(), 127);
    EXPECT_FALSE(fs::exists(recordFile()));
}

TEST_F(LauncherRun, WithoutHomeNoTrustFolderIsMade)
{
    writeText(app / "application.ini", "[App]\n");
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
// own choosing into the trust file (a trusted "/", say): nothing is written,
// and no host started without them.
TEST_F(LauncherRun, AControlCharacterInAValueWritesNeitherFile)
{
    app = root / "x\n" / "evil";
    fs::create_directories(app / "chrome");
    writeText(app / "application.ini", "[App]\nVendor=Acme\nName=Station\nContent=/c\n");
    ASSERT_EQ(runLauncher(), 1);
    EXPECT_FALSE(fs::exists(trustFile()));
    EXPECT_FALSE(fs::exists(manifest()));
    EXPECT_FALSE(fs::exists(recordFile()));
    EXPECT_NE(readText(errorFile())
                  .find("launcher: the working directory holds a control character (a line break, "
                        "a tab...): neither the trust file nor chrome/chrome.manifest is written"),
              std::string::npos)
        << readText(errorFile());
}

TEST_F(LauncherRun, AControlCharacterFromTheFileWritesNeitherFile)
{
    writeText(app / "application.ini", "[App]\nVendor=Ac\tme\nName=Station\nContent=/c\n");
    ASSERT_EQ(runLauncher(), 1);
    EXPECT_FALSE(fs::exists(trustFile()));
    EXPECT_FALSE(fs::exists(manifest()));
    EXPECT_FALSE(fs::exists(recordFile()));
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

/// Replaces "{app}", "{home}" and "{install}" in `text` with those folders.
std::string withFolders(std::string text, const fs::path& app, const fs::path& home, const fs::path& install)
{
    const std::pair<std::string, fs::path> folders[] = {{"{app}", app}, {"{home}", home}, {"{install}", install}};
    for (const auto& [name, folder] : folders)
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at))
            text.replace(at, name.size(), folder.string());
    return text;
}

/// The launcher's standard error as lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

struct ExitCase
{
    const char* name;
    /// Sets the run up: the scratch folders are made, the ini names a Content.
    std::function<void(const fs::path& app, const fs::path& home, const fs::path& install)> make;
    int exitCode;
    bool hostRuns;
    /// What the launcher says, one line each ({app}, {home}, {install}: those folders).
    std::vector<std::string> errors;
};
KIVO_NAMED_CASE(ExitCase)

class LauncherExit : public LauncherRun, public ::testing::WithParamInterface<ExitCase>
{
};

// The launcher answers as the host did, and never 0 when it could not
// prepare or start the host: a script that runs it sees a failed start.
TEST_P(LauncherExit, AnswersWithTheHostsOrItsOwnStatus)
{
    const ExitCase& c = GetParam();
    writeText(app / "application.ini", "[App]\nVendor=Acme\nName=Station\nContent=/c\n");
    c.make(app, home, install);
    EXPECT_EQ(runLauncher(), c.exitCode);
    EXPECT_EQ(fs::exists(recordFile()), c.hostRuns);
    std::vector<std::string> expected;
    for (const std::string& error : c.errors)
        expected.push_back(withFolders(error, app, home, install));
    EXPECT_EQ(lines(readText(errorFile())), expected);
}

const ExitCase kExitCases[] = {
    {"TheHostEndsWell", [](const fs::path&, const fs::path&, const fs::path&) {}, 0, true, {}},
    {"TheHostFails",
     [](const fs::path& app, const fs::path&, const fs::path&) { writeText(app / "host-exit", "1"); },
     1,
     true,
     {}},
    {"TheHostExitsWithSeven",
     [](const fs::path& app, const fs::path&, const fs::path&) { writeText(app / "host-exit", "7"); },
     7,
     true,
     {}},
    {"TheHostIsTerminated",
     [](const fs::path& app, const fs::path&, const fs::path&) { writeText(app / "host-exit", "signal 15"); },
     128 + SIGTERM,
     true,
     {}},
    {"TheHostIsKilled",
     [](const fs::path& app, const fs::path&, const fs::path&) { writeText(app / "host-exit", "signal 9"); },
     128 + SIGKILL,
     true,
     {}},
    {"NoHostIsInstalled",
     [](const fs::path&, const fs::path&, const fs::path& install) { fs::remove(install / "kivohost"); },
     127,
     false,
     {"launcher: cannot start {install}/kivohost: No such file or directory"}},
    {"TheHostCannotBeRun",
     [](const fs::path&, const fs::path&, const fs::path& install)
     { fs::permissions(install / "kivohost", fs::perms::owner_read | fs::perms::owner_write); },
     126,
     false,
     {"launcher: cannot start {install}/kivohost: Permission denied"}},
    {"TheTrustFolderCannotBeMade",
     [](const fs::path&, const fs::path& home, const fs::path&) { writeText(home / ".macromedia", ""); },
     0,
     true,
     {"launcher: cannot create {home}/.macromedia/Flash_Player: Not a directory (the host starts without the "
      "trust file)"}},
    {"TheManifestIsRefused",
     [](const fs::path& app, const fs::path&, const fs::path&)
     {
         fs::remove(app / "chrome");
         fs::create_directory_symlink(app / "elsewhere", app / "chrome");
     },
     1,
     false,
     {"launcher: {app}/chrome is a symbolic link: chrome/chrome.manifest is not written"}},
};

INSTANTIATE_TEST_SUITE_P(Starts, LauncherExit, ::testing::ValuesIn(kExitCases), kivoCaseName);

struct ChromeCase
{
    const char* name;
    /// Sets up chrome/ in the application folder (an empty folder before)
    /// and what lies in `outside`, an empty folder beside it.
    std::function<void(const fs::path& app, const fs::path& outside)> make;
    /// Whether the manifest is written; when not, what the launcher says
    /// ({app}: the application folder).
    bool written;
    std::string error;
    /// What is left outside the application folder, file by file.
    std::map<std::string, std::string> outsideAfter;
};
KIVO_NAMED_CASE(ChromeCase)

class LauncherChrome : public LauncherRun, public ::testing::WithParamInterface<ChromeCase>
{
};

// chrome/chrome.manifest is written in the application folder, made when
// missing, and never through a link to somewhere else.
TEST_P(LauncherChrome, TheManifestIsWrittenOnlyInTheApplicationFolder)
{
    const ChromeCase& c = GetParam();
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    writeText(app / "application.ini", "[App]\nContent=/c\n");
    c.make(app, outside);
    const int code = runLauncher();

    std::map<std::string, std::string> outsideAfter;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(outside))
        if (entry.is_regular_file())
            outsideAfter[fs::relative(entry.path(), outside).string()] = readText(entry.path());
    EXPECT_EQ(outsideAfter, c.outsideAfter);
    if (c.written)
    {
        EXPECT_EQ(code, 0);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(app / "chrome")));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(manifest())));
        EXPECT_EQ(readText(manifest()), "content vos3d file:///c/content/\n");
        EXPECT_EQ(readText(errorFile()), "");
        // Nothing but the manifest is left there (no temporary file).
        EXPECT_EQ(std::distance(fs::directory_iterator(app / "chrome"), fs::directory_iterator()), 1);
    }
    else
    {
        EXPECT_EQ(code, 1);
        EXPECT_FALSE(fs::exists(recordFile()));
        EXPECT_EQ(readText(errorFile()), withFolders(c.error, app, home, install) + "\n");
    }
}

const ChromeCase kChromeCases[] = {
    {"AMissingFolderIsMade", [](const fs::path& app, const fs::path&) { fs::remove(app / "chrome"); }, true, "", {}},
    {"AnOldManifestIsReplaced",
     [](const fs::path& app, const fs::path&) { writeText(app / "chrome/chrome.manifest", "content old\n"); },
     true,
     "",
     {}},
    {"AFolderLinkIsRefused",
     [](const fs::path& app, const fs::path& outside)
     {
         fs::remove(app / "chrome");
         fs::create_directory_symlink(outside, app / "chrome");
     },
     false,
     "launcher: {app}/chrome is a symbolic link: chrome/chrome.manifest is not written",
     {}},
    {"ADanglingFolderLinkIsRefused",
     [](const fs::path& app, const fs::path& outside)
     {
         fs::remove(app / "chrome");
         fs::create_directory_symlink(outside / "made", app / "chrome");
     },
     false,
     "launcher: {app}/chrome is a symbolic link: chrome/chrome.manifest is not written",
     {}},
    {"AManifestLinkIsRefused",
     [](const fs::path& app, const fs::path& outside)
     {
         writeText(outside / "kept.txt", "kept\n");
         fs::create_symlink(outside / "kept.txt", app / "chrome/chrome.manifest");
     },
     false,
     "launcher: {app}/chrome/chrome.manifest is a symbolic link: it is not written",
     {{"kept.txt", "kept\n"}}},
    {"AFileNamedChromeIsNoFolder",
     [](const fs::path& app, const fs::path&)
     {
         fs::remove(app / "chrome");
         writeText(app / "chrome", "");
     },
     false,
     "launcher: cannot write {app}/chrome/chrome.manifest: cannot open {app}/chrome: Not a directory",
     {}},
};

INSTANTIATE_TEST_SUITE_P(Places, LauncherChrome, ::testing::ValuesIn(kChromeCases), kivoCaseName);

struct TrustFileCase
{
    const char* name;
    /// Spoils the scratch home for the trust file.
    std::function<void(const fs::path& home)> make;
    /// What the launcher says ({home}: the scratch home).
    std::string error;
    bool asRoot;
};
KIVO_NAMED_CASE(TrustFileCase)

class LauncherTrustFile : public LauncherRun, public ::testing::WithParamInterface<TrustFileCase>
{
};

// The host never reads the trust file (a Flash player in a page would): a
// home that cannot hold it is said in one line and the host starts.
TEST_P(LauncherTrustFile, ThatCannotBeWrittenIsSaidAndTheHostStarts)
{
    const TrustFileCase& c = GetParam();
    if (!c.asRoot && ::geteuid() == 0)
        GTEST_SKIP() << "root writes where permissions forbid it";
    writeText(app / "application.ini", "[App]\nVendor=Acme\nName=Station\nContent=/c\n");
    writeText(app / "host-exit", "7");
    c.make(home);
    const int code = runLauncher();
    std::error_code gone;
    fs::permissions(home, fs::perms::owner_all, fs::perm_options::add, gone);
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(fs::exists(recordFile()));
    EXPECT_EQ(readText(manifest()), "content vos3d file:///c/content/\n");
    EXPECT_EQ(lines(readText(errorFile())), std::vector<std::string>{withFolders(c.error, app, home, install) +
                                                                     " (the host starts without the trust file)"});
    const fs::path folder = trustFile().parent_path();
    if (fs::is_directory(folder))
    {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        {
            EXPECT_EQ(entry.path().filename(), "vos3dlumo.cfg") << "left behind";
        }
    }
}

const TrustFileCase kTrustFileCases[] = {
    {"AHomeThatDoesNotExist", [](const fs::path& home) { fs::remove_all(home); },
     "launcher: cannot create {home}/.macromedia: No such file or directory", true},
    {"AHomeTheUserCannotWrite",
     [](const fs::path& home) { fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec); },
     "launcher: cannot create {home}/.macromedia: Permission denied", false},
    {"AMacromediaThatIsAFile", [](const fs::path& home) { writeText(home / ".macromedia", ""); },
     "launcher: cannot create {home}/.macromedia/Flash_Player: Not a directory", true},
    {"ATrustFolderThatIsAFile",
     [](const fs::path& home)
     {
         fs::create_directories(home / ".macromedia/Flash_Player/#Security");
         writeText(home / ".macromedia/Flash_Player/#Security/FlashPlayerTrust", "");
     },
     "launcher: cannot create {home}/.macromedia/Flash_Player/#Security/FlashPlayerTrust: Not a directory", true},
    {"ATrustFileThatIsAFolder",
     [](const fs::path& home)
     { fs::create_directories(home / ".macromedia/Flash_Player/#Security/FlashPlayerTrust/vos3dlumo.cfg"); },
     "launcher: cannot write {home}/.macromedia/Flash_Player/#Security/FlashPlayerTrust/vos3dlumo.cfg: cannot "
     "replace the file: Is a directory",
     true},
};

INSTANTIATE_TEST_SUITE_P(Homes, LauncherTrustFile, ::testing::ValuesIn(kTrustFileCases), kivoCaseName);

struct UnwritableChromeCase
{
    const char* name;
    /// The manifest before the start; none when empty.
    std::string before;
    bool hostRuns;
};
KIVO_NAMED_CASE(UnwritableChromeCase)

class LauncherUnwritableChrome : public LauncherRun, public ::testing::WithParamInterface<UnwritableChromeCase>
{
};

// An application installed where its user cannot write (root's, under
// /opt) starts when its manifest holds what the launcher would write; one
// that differs, which the host would read wrong, is refused. The launcher
// runs unable to write any file, which holds for root as for any user.
TEST_P(LauncherUnwritableChrome, StartsOnlyWhenTheManifestIsRightAlready)
{
    const UnwritableChromeCase& c = GetParam();
    writeText(app / "application.ini", "[App]\nContent=/c\n");
    writeText(app / "host-exit", "7");
    ino_t inode = 0;
    if (!c.before.empty())
    {
        writeText(manifest(), c.before);
        struct stat info;
        ASSERT_EQ(::stat(manifest().c_str(), &info), 0);
        inode = info.st_ino;
    }
    fileSizeLimit = true;
    EXPECT_EQ(runLauncher(), c.hostRuns ? 7 : 1);
    EXPECT_EQ(fs::exists(recordFile()), c.hostRuns);
    std::vector<std::string> expected{
        withFolders("launcher: cannot write "
                    "{home}/.macromedia/Flash_Player/#Security/FlashPlayerTrust/vos3dlumo.cfg: cannot write: File "
                    "too large (the host starts without the trust file)",
                    app, home, install)};
    if (!c.hostRuns)
        expected.push_back(withFolders(
            "launcher: cannot write {app}/chrome/chrome.manifest: cannot write: File too large", app, home, install));
    EXPECT_EQ(lines(readText(errorFile())), expected);
    // Left as it was: the same file, no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(app / "chrome"), fs::directory_iterator()),
              c.before.empty() ? 0 : 1);
    if (!c.before.empty())
    {
        EXPECT_EQ(readText(manifest()), c.before);
        struct stat info;
        ASSERT_EQ(::stat(manifest().c_str(), &info), 0);
        EXPECT_EQ(info.st_ino, inode);
    }
}

const UnwritableChromeCase kUnwritableChromeCases[] = {
    {"TheRightManifest", "content vos3d file:///c/content/\n", true},
    {"AnOldManifest", "content old\n", false},
    {"TheRightLineAndMore", "content vos3d file:///c/content/\ncontent more\n", false},
    {"TheRightLineWithoutItsLineEnd", "content vos3d file:///c/content/", false},
    {"NoManifest", "", false},
};

INSTANTIATE_TEST_SUITE_P(Manifests, LauncherUnwritableChrome, ::testing::ValuesIn(kUnwritableChromeCases),
                         kivoCaseName);

struct EndingSignalCase
{
    const char* name;
    int signal;
};
KIVO_NAMED_CASE(EndingSignalCase)

class LauncherEndingSignal : public LauncherRun, public ::testing::WithParamInterface<EndingSignalCase>
{
};

// A session manager or `timeout` that ends the launcher expects all it
// started to end: the host gets the signal, and the launcher answers as
// the host ended.
TEST_P(LauncherEndingSignal, ReachesTheHost)
{
    const int signal = GetParam().signal;
    int hold = -1;
    pid_t host = 0;
    const pid_t launcher = startWithWaitingHost(&hold, &host);
    ASSERT_GT(host, 0);
    ASSERT_EQ(::kill(launcher, signal), 0);
    const int code = finish(launcher);
    // The launcher reaps its host before it ends: a pid still there is a
    // host left running.
    const bool hostLeft = ::kill(host, 0) == 0;
    ::close(hold);
    EXPECT_EQ(code, 128 + signal);
    EXPECT_FALSE(hostLeft);
    EXPECT_EQ(readText(errorFile()), "");
}

// One that comes before the host is started starts none.
TEST_P(LauncherEndingSignal, BeforeTheHostStartsNone)
{
    pendingSignal = GetParam().signal;
    writeText(app / "application.ini", "[App]\nContent=/c\n");
    EXPECT_EQ(runLauncher(), 128 + pendingSignal);
    EXPECT_FALSE(fs::exists(recordFile()));
    EXPECT_FALSE(fs::exists(home / ".macromedia"));
}

// A launcher killed outright (SIGKILL, the OOM killer) passes nothing on:
// the host ends with it all the same, though its input stays open.
TEST_F(LauncherRun, KilledOutrightItsHostEndsToo)
{
    int hold = -1;
    pid_t host = 0;
    const pid_t launcher = startWithWaitingHost(&hold, &host);
    ASSERT_GT(host, 0);
    ASSERT_EQ(::kill(launcher, SIGKILL), 0);
    EXPECT_EQ(finish(launcher), -2);
    bool gone = false;
    for (int i = 0; i < 1000 && !(gone = !kivo::test::processRuns(host)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!gone)
        ::kill(host, SIGKILL);
    ::close(hold);
    EXPECT_TRUE(gone) << "the host outlived its launcher by 10 s";
}

const EndingSignalCase kEndingSignalCases[] = {
    {"Terminate", SIGTERM},
    {"Interrupt", SIGINT},
    {"HangUp", SIGHUP},
};

INSTANTIATE_TEST_SUITE_P(Signals, LauncherEndingSignal, ::testing::ValuesIn(kEndingSignalCases), kivoCaseName);

} // namespace
