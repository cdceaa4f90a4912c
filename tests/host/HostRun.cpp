/*
 * Runs kivohost or another program as a child process for the host tests and gives back what it
 * printed and how it ended. startHost builds the arguments and environment, sends both output
 * streams to files named by the tag, and spawns; runHost waits on top of that, kills at the limit
 * and reads the files back. A test that calls startHost itself has to reap the child. Folder and
 * TestXServer hold a scratch folder and an X server for as long as the object lives.
 */
#include "HostRun.h"

#include <osg/Image>
#include <osgDB/ReadFile>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kivo
{
namespace test
{

namespace fs = std::filesystem;

namespace
{

#if defined(__SANITIZE_ADDRESS__)
#define KIVO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_TEST_ASAN 1
#endif
#endif

/// Under AddressSanitizer: the runtime and Mesa's software driver, loaded
/// first in kivohost so that the driver stays loaded until exit and what it
/// keeps is named for the suppressions (as with-display does).
std::string sanitizerPreload()
{
#if defined(KIVO_TEST_ASAN)
    // A mapping's line ends with the path of the mapped file, so the text from the first slash on
    // is the full path of the runtime this process itself has loaded.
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
    // The first driver that exists is taken. With neither present the result is empty even if a
    // runtime was found, and startHost then sets no LD_PRELOAD.
    for (const char* driver :
         {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib/aarch64-linux-gnu/dri/swrast_dri.so"})
        if (fs::exists(driver))
            // GCC's runtime is a shared library that has to come first;
            // clang's is linked into the program.
            return runtime.empty() ? std::string(driver) : runtime + ":" + driver;
#endif
    return std::string();
}

} // namespace

std::string readAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    // The pointers lead into the strings of texts, so the vector must outlive the spawn call and
    // stay unchanged until then.
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(&text[0]);
    out.push_back(nullptr);
    return out;
}

Folder::Folder(const std::string& name)
    : _path(fs::temp_directory_path() / ("kivohost_" + name + "_" + std::to_string(::getpid())))
{
    // Clears what an earlier process with the same id may have left. Two folders of one name
    // within a process share the path, so names must differ while both live.
    fs::remove_all(_path);
    fs::create_directories(_path);
}

Folder::~Folder()
{
    // With an error code the removal reports failure instead of throwing, which in a destructor
    // would end the test program.
    std::error_code ignored;
    fs::remove_all(_path, ignored);
}

std::string Folder::write(const std::string& name, const std::string& text) const
{
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the path is handed on. Subfolders in the name must exist already.
    std::ofstream(_path / name, std::ios::binary) << text;
    return (_path / name).string();
}

TestXServer::TestXServer(int maxClients)
{
    int fds[2];
    if (pipe(fds) != 0)
        return;
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1])};
    if (maxClients > 0)
        args.insert(args.end(), {"-maxclients", std::to_string(maxClients)});
    // -noreset: a server resets whenever its last client leaves, and a
    // client connecting during the reset is refused.
    args.insert(args.end(), {"-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"});
    std::vector<char*> argv = pointers(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child keeps only the write end, whose number it was given after -displayfd.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    bool started = posix_spawnp(&_pid, "Xvfb", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before reading: a server that ends without a
    // word then gives end of file, where the loop would otherwise wait forever.
    close(fds[1]);
    std::string number;
    char c;
    // The server writes its display number and a newline once it is ready, so this also waits for
    // the start: "99" becomes ":99".
    while (started && read(fds[0], &c, 1) == 1 && c != '\n')
        number.push_back(c);
    close(fds[0]);
    if (!number.empty())
        _display = ":" + number;
}

TestXServer::~TestXServer()
{
    // An id of -1 must not reach kill, where it means every process the user may signal.
    if (_pid > 0)
    {
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
    }
}

int pointsUnlikeTheFirst(const std::string& png)
{
    osg::ref_ptr<osg::Image> image = osgDB::readImageFile(png);
    if (!image.valid() || image->s() < 1 || image->t() < 1)
        return -1;
    const osg::Vec4 first = image->getColor(0, 0);
    int others = 0;
    // A 160 by 120 picture gives 40 * 30 = 1200 points. The tolerance lets through a difference of
    // 5/255 in one channel (0.0196) but counts 6/255 (0.0235).
    for (int y = 0; y < image->t(); y += 4)
        for (int x = 0; x < image->s(); x += 4)
            if ((image->getColor(x, y) - first).length() > 0.02f)
                ++others;
    return others;
}

pid_t startHost(const std::vector<std::string>& arguments, const fs::path& folder, const HostOptions& options)
{
    std::vector<std::string> args = {options.program.empty() ? std::string(KIVO_TEST_KIVOHOST) : options.program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // The display, the preload and the leak suppressions are the run's own,
    // whatever the test was started with.
    std::vector<std::string> env;
    auto replaced = [&options](const char* variable)
    {
        for (const std::string& own : options.environment)
        {
            std::size_t name = own.find('=');
            name = name == std::string::npos ? own.size() : name;
            // For "HOME=/x" the compared name is 4 long: "HOME=/root" matches, while "HOMEDIR=/y"
            // fails because a D follows instead of the equals sign.
            if (std::strncmp(variable, own.c_str(), name) == 0 && variable[name] == '=')
                return true;
        }
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "LSAN_OPTIONS=", 13) != 0 &&
            std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && !replaced(*e))
            env.push_back(*e);
    if (!options.display.empty())
        env.push_back("DISPLAY=" + options.display);
    if (std::string preload = sanitizerPreload(); !preload.empty())
        env.push_back("LD_PRELOAD=" + preload);
    env.push_back("LSAN_OPTIONS=suppressions=" KIVO_TEST_SOURCE_DIR
                  "/support/display3d/lsan.supp:print_suppressions=0");
    for (const std::string& own : options.environment)
        if (own.find('=') != std::string::npos)
            env.push_back(own);
    std::vector<char*> argv = pointers(args), envp = pointers(env);
    fs::path out = folder / (options.tag + ".out"), err = folder / (options.tag + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added, so the output files are opened before the folder
    // changes and a relative folder still resolves from the test's own.
    if (options.inFolder)
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.ownGroup)
    {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 stands for the child's own process id, which is what makes kill(-pid, ...) reach
        // the group.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

HostRun runHost(const std::vector<std::string>& arguments, const fs::path& folder, const HostOptions& options)
{
    HostRun run;
    pid_t pid = startHost(arguments, folder, options);
    if (pid < 0)
        return run;
    auto deadline = std::chrono::steady_clock::now() + options.limit;
    int wstatus = 0;
    while (waitpid(pid, &wstatus, WNOHANG) != pid)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            // Only the child itself is killed here, not its group. The wait after it reaps the
            // child and fills wstatus, so the status becomes 128 + 9 = 137.
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            run.err = "killed: no end within " + std::to_string(options.limit.count()) + " s\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.out = readAll(folder / (options.tag + ".out"));
    // Appended, so that the message about the time limit stays in front of the program's own
    // errors.
    run.err += readAll(folder / (options.tag + ".err"));
    return run;
}

HostRun runHost(const std::vector<std::string>& arguments, const fs::path& folder, const std::string& tag)
{
    HostOptions options;
    options.tag = tag;
    return runHost(arguments, folder, options);
}

} // namespace test
} // namespace kivo
