// The private X server of runs without a display, and what it lets
// kivohost do while it starts.
#include "PrivateXServer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kivo
{
namespace host
{

namespace
{

/// The program's path as execvp would find it through PATH.
std::string findProgram(const char* name)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
    {
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

} // namespace

bool PrivateXServer::spawn()
{
    std::string program = findProgram("Xvfb");
    if (program.empty())
        return false;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // Everything the child needs is made here: after fork it may only
    // make calls that are safe in a forked child of a threaded process.
    std::string fd = "3";
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // The server gets the environment without preloads meant for this program.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env.push_back(*e);
    env.push_back(nullptr);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
    {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have gone before the line above took effect.
        if (getppid() != parent)
            _exit(127);
        // The write end becomes descriptor 3, open across exec.
        if (fds[1] == 3 ? fcntl(3, F_SETFD, 0) != 0 : dup2(fds[1], 3) < 0)
            _exit(127);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 2);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program.c_str(), argv.data(), env.data());
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0)
    {
        close(fds[0]);
        return false;
    }
    _pid = pid;
    _readyFd = fds[0];
    return true;
}

bool PrivateXServer::waitReady(const std::function<bool()>& busy)
{
    if (_readyFd < 0)
        return false;
    int fd = _readyFd;
    _readyFd = -1;
    std::string number;
    pollfd p{fd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline)
    {
        bool more = busy && busy();
        if (poll(&p, 1, more ? 0 : 100) <= 0)
            continue;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n <= 0 || c == '\n')
            break;
        number += c;
    }
    close(fd);
    if (number.empty())
        return false;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
}

PrivateXServer::~PrivateXServer()
{
    if (_readyFd >= 0)
        close(_readyFd);
    if (_pid > 0)
    {
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
    }
}

/// A private server has no GPU: every view will load Mesa's software driver
/// on its render thread, and loading that library costs a few hundred
/// milliseconds. Loading it while the server starts takes that off the
/// first frame; the GL library later finds it loaded. Best effort only.
void preloadSoftwareGL()
{
    std::vector<std::string> folders;
    if (const char* path = std::getenv("LIBGL_DRIVERS_PATH"))
    {
        std::stringstream list(path);
        std::string folder;
        while (std::getline(list, folder, ':'))
            if (!folder.empty() && folder[0] == '/')
                folders.push_back(folder);
    }
    for (const char* folder :
         {"/usr/lib/x86_64-linux-gnu/dri", "/usr/lib/aarch64-linux-gnu/dri", "/usr/lib64/dri", "/usr/lib/dri"})
        folders.push_back(folder);
    for (const std::string& folder : folders)
    {
        std::string driver = folder + "/swrast_dri.so";
        if (access(driver.c_str(), R_OK) == 0)
        {
            // Kept loaded for the life of the process, as the GL library keeps it.
            dlopen(driver.c_str(), RTLD_NOW | RTLD_GLOBAL);
            return;
        }
    }
}

} // namespace host
} // namespace kivo
