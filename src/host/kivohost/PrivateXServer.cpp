// The private X server of runs without a display, and what it lets
// kivohost do while it starts.
#include "PrivateXServer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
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

/// The private server's process id for the ending-signal handler: 0 when
/// none runs, kStopping while one thread stops it.
constexpr pid_t kStopping = -1;
std::atomic<pid_t> gServer{0};
/// Set once an ending signal is handled: the process is about to end by it.
std::atomic<bool> gEnding{false};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in a signal handler");

/// The signals that end kivohost on request: a launcher passing one on, a
/// session manager, `timeout`, Ctrl-C.
const int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

void pauseBriefly()
{
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
}

/// Asks the server to end and waits for it; one that takes longer than
/// 5 s is killed. Only calls that are safe in a signal handler.
void stopServer(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i)
    {
        const pid_t ended = waitpid(pid, nullptr, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR))
            return;
        pauseBriefly();
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
    {
    }
}

/// Stops the server unless none runs; one that another thread is stopping
/// is waited for (6 s at most: that stop takes no longer than 5 s).
void stopRunningServer()
{
    pid_t pid = gServer.load();
    while (pid > 0 && !gServer.compare_exchange_weak(pid, kStopping))
    {
    }
    if (pid > 0)
    {
        stopServer(pid);
        gServer.store(0);
        return;
    }
    for (int i = 0; i < 600 && gServer.load() == kStopping; ++i)
        pauseBriefly();
}

/// Ends the process as the signal would have, but only once its X server
/// has ended: otherwise the server outlives its host, and whoever waited
/// for the host (the launcher, `timeout`, a test) returns before all it
/// started is gone.
extern "C" void endWithTheServer(int signal)
{
    const int saved = errno;
    gEnding.store(true);
    stopRunningServer();
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    sigaction(signal, &byDefault, nullptr);
    // Blocked while this handler runs: it ends the process as it returns.
    raise(signal);
    errno = saved;
}

/// From here on the ending signals stop the server first, except those
/// ignored when kivohost started (nohup's SIGHUP), which stay ignored.
void stopTheServerOnEndingSignals()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = endWithTheServer;
    sigemptyset(&action.sa_mask);
    for (const int signal : kEndingSignals)
        sigaddset(&action.sa_mask, signal);
    for (const int signal : kEndingSignals)
    {
        struct sigaction current;
        if (sigaction(signal, nullptr, &current) != 0 ||
            ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN))
            continue;
        sigaction(signal, &action, nullptr);
    }
}

sigset_t endingSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kEndingSignals)
        sigaddset(&set, signal);
    return set;
}

} // namespace

bool endingBySignal()
{
    return gEnding.load();
}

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
    // Blocked until the server's pid is published, so that no ending signal
    // finds a server that it cannot stop.
    const sigset_t ending = endingSignalSet();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    stopTheServerOnEndingSignals();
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
    if (pid > 0)
        gServer.store(pid);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0)
    {
        close(fds[0]);
        return false;
    }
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
    // A signal handled on this thread meanwhile would wait for this very
    // stop; on another thread it waits until the stop is done.
    const sigset_t ending = endingSignalSet();
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    stopRunningServer();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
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
