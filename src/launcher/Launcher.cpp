#include "Launcher.h"

#include <kivo/basic/ListEntries>
#include <kivo/basic/WholeFile>
#include <kivo/platform/RegularFile>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef KIVO_LAUNCHER_LIBDIR
#define KIVO_LAUNCHER_LIBDIR "/usr/local/lib"
#endif
#ifndef KIVO_LAUNCHER_HOST
#define KIVO_LAUNCHER_HOST "kivohost"
#endif

namespace kivo::launcher
{

namespace
{

const char* const lockName = "vos3d_launcher_mutex";

/// An application.ini is a page of settings: a few MB is far more than one
/// holds, and bounds what a wrong name (a device, a huge file) can cost.
constexpr std::size_t kIniLimit = 4u << 20;

std::string environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

void report(const std::string& text)
{
    const std::string line = "launcher: " + text + "\n";
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0)
        return;
}

std::string systemError()
{
    return std::strerror(errno);
}

/// Printable in a file URL as it is; everything else is percent-encoded,
/// so blanks, '#', '%' and non-ASCII bytes of a path survive the URL.
bool urlSafe(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

std::string percentEncoded(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : path)
    {
        const auto c = static_cast<unsigned char>(ch);
        if (urlSafe(c))
            out.push_back(ch);
        else
        {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

bool startsWithName(const std::string& entry, const char* name)
{
    const std::size_t n = std::strlen(name);
    return entry.size() > n && entry.compare(0, n, name) == 0 && entry[n] == '=';
}

/// A prefix from KIVO_IPC_PREFIX, used only when it cannot leave the
/// runtime directory.
std::string ipcPrefix()
{
    const std::string prefix = environmentValue("KIVO_IPC_PREFIX");
    for (const char c : prefix)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.'))
            return std::string();
    return prefix == "." || prefix == ".." ? std::string() : prefix;
}

/// The signals that end a launcher on request: a session manager, a
/// terminal or `timeout` sends one and expects everything started to end.
const int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

volatile std::sig_atomic_t gEndingSignal = 0;
/// The running host, while it runs; the handler passes what it catches on.
volatile std::sig_atomic_t gHostPid = 0;

extern "C" void passOnEndingSignal(int signal)
{
    const int saved = errno;
    gEndingSignal = signal;
    if (gHostPid > 0)
        ::kill(static_cast<pid_t>(gHostPid), signal);
    errno = saved;
}

bool passesOn(int signal)
{
    struct sigaction current;
    return ::sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == passOnEndingSignal;
}

sigset_t endingSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kEndingSignals)
        sigaddset(&set, signal);
    return set;
}

/// The host started as posix_spawn would start it (the ending signals the
/// launcher passes on at their defaults, the signal mask `mask`), and with a
/// parent-death signal besides, which posix_spawn cannot set. Its pid, and
/// in *execResult a descriptor that reads exec's errno when the host could
/// not be run and nothing once it runs; -1, with errno, when no process
/// could be made. Called with the ending signals blocked.
pid_t forkHost(const std::string& program, char* const* argv, char* const* envp, const sigset_t& mask, int* execResult)
{
    bool toDefault[std::size(kEndingSignals)];
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
        toDefault[i] = passesOn(kEndingSignals[i]);
    // A launcher killed outright (SIGKILL, the OOM killer) passes nothing
    // on: the kernel then sends the host this signal. SIGTERM lets the host
    // end tidily, stopping its X server; a host that is to ignore SIGTERM,
    // as the launcher was started to, gets SIGKILL instead.
    struct sigaction terminate;
    const bool termIgnored = ::sigaction(SIGTERM, nullptr, &terminate) == 0 && (terminate.sa_flags & SA_SIGINFO) == 0 &&
                             terminate.sa_handler == SIG_IGN;
    const int deathSignal = termIgnored ? SIGKILL : SIGTERM;
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0)
        return -1;
    const pid_t launcher = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        // Only system calls from here to exec.
        ::close(result[0]);
        struct sigaction byDefault;
        std::memset(&byDefault, 0, sizeof byDefault);
        byDefault.sa_handler = SIG_DFL;
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
            if (toDefault[i])
                ::sigaction(kEndingSignals[i], &byDefault, nullptr);
        // Checked after it is set: a launcher that went before would never
        // send it.
        if (::prctl(PR_SET_PDEATHSIG, deathSignal) != 0 || ::getppid() != launcher)
            ::_exit(1);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        ::execve(program.c_str(), argv, envp);
        const int error = errno;
        while (::write(result[1], &error, sizeof error) < 0 && errno == EINTR)
        {
        }
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(result[1]);
    if (pid < 0)
    {
        ::close(result[0]);
        errno = forkError;
        return -1;
    }
    *execResult = result[0];
    return pid;
}

bool isPrivateDirectory(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & 077) == 0;
}

} // namespace

bool IniFile::load(const std::string& path, std::string* why)
{
    std::string text;
    const platform::FileRead read = platform::readRegularFile(path, kIniLimit, &text);
    if (!read)
    {
        if (why != nullptr)
            *why = read.reason;
        return false;
    }
    parse(text);
    return true;
}

void IniFile::parse(const std::string& text)
{
    _lines.clear();
    std::size_t start = 0;
    // An editor's byte-order mark would otherwise hide the first header.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        start = 3;
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::size_t first = start;
        while (first < end && (text[first] == ' ' || text[first] == '\t'))
            ++first;
        std::size_t last = end;
        // '\r' too: a file written on Windows must read the same here.
        while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t' || text[last - 1] == '\r'))
            --last;
        _lines.emplace_back(text, first, last - first);
        start = end + 1;
    }
}

std::optional<std::string> IniFile::lookup(const std::string& section, const std::string& key) const
{
    const std::string header = "[" + section + "]";
    bool inSection = false;
    for (const std::string& line : _lines)
    {
        if (!inSection)
        {
            inSection = line == header;
            continue;
        }
        if (!line.empty() && line[0] == '[')
            return std::nullopt;
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos && line.compare(0, equals, key) == 0 && equals == key.size())
            return line.substr(equals + 1);
    }
    return std::nullopt;
}

std::string pathList(const std::string& value)
{
    // Empty entries go: the dynamic loader reads one as the working
    // directory, which would load libraries from wherever the user stands.
    std::string out;
    kivo::basic::forEachListEntry(value,
                                  ";:", [&out](const std::string& entry) { out += (out.empty() ? "" : ":") + entry; });
    return out;
}

Configuration readConfiguration(const std::string& cwd, const std::string& fixedLibraryDirectory)
{
    Configuration c;
    IniFile ini;
    c.fileOpened = ini.load(cwd + "/application.ini", &c.readError);
    if (!c.fileOpened)
        return c;
    c.vendor = ini.lookup("App", "Vendor").value_or(std::string());
    c.name = ini.lookup("App", "Name").value_or(std::string());
    c.options = ini.lookup("App", "Options").value_or(std::string());
    if (const auto dlls = ini.lookup("App", "DLLs"))
        c.dlls = pathList(*dlls);
    else
    {
        for (const char* sub : {"/libs", "/libs/expat", "/libs/openal", "/libs/openalpp", "/libs/osg", "/libs/vorbis"})
            c.dlls += cwd + sub + ":";
        c.dlls += fixedLibraryDirectory;
    }
    c.content = ini.lookup("App", "Content").value_or(std::string());
    if (const auto libraries = ini.lookup("OSG", "Libraries"))
        c.libraries = pathList(*libraries);
    else
        c.libraries = cwd + "/libs/osg";
    if (const auto models = ini.lookup("OSG", "Models"))
        c.models = pathList(*models);
    else
        c.models = cwd + "/models:" + cwd + "/models/hud:" + cwd + "/chrome";
    return c;
}

std::vector<std::string> splitOptions(const std::string& options)
{
    std::vector<std::string> out;
    std::string part;
    bool inPart = false;
    bool quoted = false;
    for (const char c : options)
    {
        if (c == '"')
        {
            quoted = !quoted;
            inPart = true;
        }
        else if (!quoted && (c == ' ' || c == '\t'))
        {
            if (inPart)
                out.push_back(part);
            part.clear();
            inPart = false;
        }
        else
        {
            part.push_back(c);
            inPart = true;
        }
    }
    if (inPart)
        out.push_back(part);
    return out;
}

std::vector<std::string> hostEnvironment(const char* const* inherited, const Configuration& configuration)
{
    static const char* const replaced[] = {"LD_LIBRARY_PATH", "OSG_LIBRARY_PATH", "OSG_FILE_PATH", "OSG_NOTIFY_LEVEL"};
    std::vector<std::string> out;
    for (; inherited != nullptr && *inherited != nullptr; ++inherited)
    {
        const std::string entry(*inherited);
        bool keep = true;
        for (const char* name : replaced)
            keep = keep && !startsWithName(entry, name);
        if (keep)
            out.push_back(entry);
    }
    // The DLL list becomes the library search path, not PATH: replacing
    // PATH would leave the host unable to run any helper program.
    out.push_back("LD_LIBRARY_PATH=" + configuration.dlls);
    out.push_back("OSG_LIBRARY_PATH=" + configuration.libraries);
    out.push_back("OSG_FILE_PATH=" + configuration.models);
    out.push_back("OSG_NOTIFY_LEVEL=FATAL");
    return out;
}

std::string trustFileText(const Configuration& c, const std::string& cwd, const std::string& dataHome)
{
    return c.content + "\n" + cwd + "\n" + dataHome + "/" + c.vendor + "/" + c.name + "\n";
}

std::string chromeManifestText(const Configuration& c, const std::string& cwd)
{
    std::string content = c.content;
    if (content.empty() || content[0] != '/')
        content = cwd + "/" + content;
    while (content.size() > 1 && content.back() == '/')
        content.pop_back();
    return "content vos3d file://" + percentEncoded(content) + "/content/\n";
}

std::string controlCharacterIn(const Configuration& c, const std::string& cwd, const std::string& dataHome)
{
    const std::pair<const char*, const std::string*> values[] = {{"the working directory", &cwd},
                                                                 {"the data folder (XDG_DATA_HOME or HOME)", &dataHome},
                                                                 {"Content in application.ini", &c.content},
                                                                 {"Vendor in application.ini", &c.vendor},
                                                                 {"Name in application.ini", &c.name}};
    for (const auto& value : values)
        for (const char ch : *value.second)
        {
            const auto byte = static_cast<unsigned char>(ch);
            if (byte < 0x20 || byte == 0x7f)
                return value.first;
        }
    return std::string();
}

bool writeFileWhole(const std::string& path, const std::string& text, std::string& why)
{
    return kivo::basic::writeFileWhole(path, text, 0644, why);
}

namespace
{

/// Whether the regular file at `path` holds exactly `text`; false when it
/// cannot be read.
bool holdsExactly(const std::string& path, const std::string& text)
{
    std::string bytes;
    return platform::readRegularFile(path, text.size(), &bytes) && bytes == text;
}

} // namespace

bool writeChromeManifest(const std::string& cwd, const std::string& text, std::string& why)
{
    const std::string folder = cwd + "/chrome";
    const std::string path = folder + "/chrome.manifest";
    auto failed = [&why, &path](const std::string& what)
    {
        why = "cannot write " + path + ": " + what + ": " + systemError();
        return false;
    };
    // A link, for chrome/ or the manifest, would put the file wherever it
    // points: it is refused, not followed.
    struct stat info;
    if (::lstat(folder.c_str(), &info) != 0)
    {
        if (errno != ENOENT)
            return failed("cannot look at " + folder);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return failed("cannot create " + folder);
    }
    else if (S_ISLNK(info.st_mode))
    {
        why = folder + " is a symbolic link: chrome/chrome.manifest is not written";
        return false;
    }
    // Opened without following a link, so one put there since is refused
    // too; every name below is taken in this folder.
    const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0)
        return failed("cannot open " + folder);
    bool ok = true;
    if (::fstatat(directory, "chrome.manifest", &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
    {
        why = path + " is a symbolic link: it is not written";
        ok = false;
    }
    // An application installed where its user cannot write (by root, under
    // /opt) holds the right manifest already: it is left as it is.
    else if (holdsExactly(path, text))
    {
        ::close(directory);
        return true;
    }
    // Written whole under a name of its own, then renamed over the manifest:
    // the host never reads half a file, and a failure leaves the old one.
    const std::string temporary = "chrome.manifest.tmp-" + std::to_string(::getpid());
    int file = -1;
    if (ok)
    {
        // One left by an earlier run that ended half-way (a link is removed,
        // never followed).
        ::unlinkat(directory, temporary.c_str(), 0);
        file = ::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        ok = file >= 0 || failed("cannot create a file in " + folder);
    }
    const char* p = text.data();
    std::size_t left = text.size();
    while (ok && left > 0)
    {
        const ssize_t n = ::write(file, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            if (n == 0)
                errno = EIO;
            ok = failed("cannot write");
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (file >= 0 && ::close(file) != 0 && ok)
        ok = failed("cannot write");
    if (ok && ::renameat(directory, temporary.c_str(), directory, "chrome.manifest") != 0)
        ok = failed("cannot replace the file");
    if (!ok && file >= 0)
        ::unlinkat(directory, temporary.c_str(), 0);
    ::close(directory);
    return ok;
}

bool makeDirectories(const std::string& base, const std::vector<std::string>& levels, std::string& path)
{
    path = base;
    for (const std::string& level : levels)
    {
        path += "/" + level;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return false;
    // errno is what the caller reports: the mkdir above left EEXIST.
    if (!S_ISDIR(info.st_mode))
    {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

std::string workingDirectory()
{
    std::string buffer(256, '\0');
    for (;;)
    {
        if (::getcwd(&buffer[0], buffer.size()) != nullptr)
        {
            buffer.resize(std::strlen(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE)
            return std::string();
        buffer.resize(buffer.size() * 2);
    }
}

std::string programDirectory()
{
    std::string buffer(256, '\0');
    for (;;)
    {
        const ssize_t n = ::readlink("/proc/self/exe", &buffer[0], buffer.size());
        if (n < 0)
            return std::string();
        if (static_cast<std::size_t>(n) < buffer.size())
        {
            buffer.resize(static_cast<std::size_t>(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    const std::size_t slash = buffer.rfind('/');
    return slash == std::string::npos ? std::string() : buffer.substr(0, slash == 0 ? 1 : slash);
}

std::string runtimeDirectory()
{
    const std::string xdg = environmentValue("XDG_RUNTIME_DIR");
    if (!xdg.empty() && xdg[0] == '/' && isPrivateDirectory(xdg))
        return xdg;
    const std::string fallback = "/tmp/kivo-" + std::to_string(::getuid());
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST)
        return std::string();
    // Someone else's directory, or a link to one, would let them hold or
    // break the lock.
    return isPrivateDirectory(fallback) ? fallback : std::string();
}

SingleInstance::SingleInstance()
{
    const std::string directory = runtimeDirectory();
    if (directory.empty())
        return;
    const std::string path = directory + "/" + ipcPrefix() + lockName + ".lock";
    _fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (_fd < 0)
        return;
    int result;
    do
        result = ::flock(_fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        _state = State::Acquired;
    else if (errno == EWOULDBLOCK)
        _state = State::HeldElsewhere;
}

SingleInstance::~SingleInstance()
{
    if (_fd >= 0)
        ::close(_fd);
}

void catchEndingSignals()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = passOnEndingSignal;
    action.sa_mask = endingSignalSet();
    // No SA_RESTART: the wait for the host returns and is simply resumed.
    sigset_t caught;
    sigemptyset(&caught);
    for (const int signal : kEndingSignals)
    {
        struct sigaction current;
        // One ignored when the launcher was started (nohup's SIGHUP) stays
        // ignored, for the host too.
        if (::sigaction(signal, nullptr, &current) != 0 ||
            ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN))
            continue;
        if (::sigaction(signal, &action, nullptr) == 0)
            sigaddset(&caught, signal);
    }
    // A signal blocked and pending since before the start is taken now.
    ::sigprocmask(SIG_UNBLOCK, &caught, nullptr);
}

int endingSignal()
{
    return gEndingSignal;
}

int runAndWait(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment)
{
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // Blocked from here until the host's pid is known, so none is lost
    // between the start and the handler's knowing whom to pass it to.
    const sigset_t ending = endingSignalSet();
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    if (gEndingSignal != 0)
    {
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        return 128 + gEndingSignal;
    }
    int execResult = -1;
    const pid_t pid = forkHost(program, argv.data(), envp.data(), before, &execResult);
    const int forkError = errno;
    if (pid > 0)
        gHostPid = pid;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0)
    {
        report("cannot start " + program + ": " + std::strerror(forkError));
        return 126;
    }
    int error = 0;
    ssize_t got;
    do
        got = ::read(execResult, &error, sizeof error);
    while (got < 0 && errno == EINTR);
    ::close(execResult);
    if (got == static_cast<ssize_t>(sizeof error))
    {
        ::sigprocmask(SIG_BLOCK, &ending, nullptr);
        gHostPid = 0;
        ::sigprocmask(SIG_SETMASK, &before, nullptr);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        {
        }
        report("cannot start " + program + ": " + std::strerror(error));
        // A shell's answers for a command it cannot find or cannot run.
        return error == ENOENT ? 127 : 126;
    }
    // Waited for without reaping first: while the host is a zombie its pid
    // cannot be reused, so a late signal never reaches another process.
    siginfo_t info;
    int waited;
    do
        waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    while (waited != 0 && errno == EINTR);
    ::sigprocmask(SIG_BLOCK, &ending, nullptr);
    gHostPid = 0;
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    int status = 0;
    pid_t ended;
    do
        ended = ::waitpid(pid, &status, 0);
    while (ended < 0 && errno == EINTR);
    if (ended < 0)
    {
        report("cannot wait for " + program + ": " + systemError());
        return 1;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int launch()
{
    SingleInstance instance;
    if (instance.state() == SingleInstance::State::HeldElsewhere)
    {
        // Said, so that a start that seems to do nothing has its reason.
        report("another start of the launcher is running; its window is shown");
        maximiseHostWindow();
        return 0;
    }
    catchEndingSignals();
    if (const int signal = endingSignal())
        return 128 + signal;

    const std::string cwd = workingDirectory();
    if (cwd.empty())
    {
        report("cannot read the working directory: " + systemError());
        return 1;
    }
    const Configuration configuration = readConfiguration(cwd, KIVO_LAUNCHER_LIBDIR);
    // Without it this is no application folder: a trust file would trust a
    // folder the host then fails in.
    if (configuration.readError == std::strerror(ENOENT))
    {
        report("cannot read " + cwd + "/application.ini: " + configuration.readError);
        return 1;
    }
    if (!configuration.fileOpened)
        report("cannot read " + cwd + "/application.ini: " + configuration.readError);

    // Without a home there is no trust directory; never fall back to '/'.
    const std::string home = environmentValue("HOME");
    const bool haveHome = !home.empty() && home[0] == '/';
    std::string dataHome = environmentValue("XDG_DATA_HOME");
    if (dataHome.empty() || dataHome[0] != '/')
        dataHome = home + "/.local/share";
    // A host started without what it was to be given would fail in ways of
    // its own or run on what an earlier start left: it is not started.
    // Each value is one line of the trust file: a line break in one would
    // add a line of its own choosing, such as a trusted "/".
    const std::string unsafe = controlCharacterIn(configuration, cwd, haveHome ? dataHome : std::string());
    if (!unsafe.empty())
    {
        report(unsafe + " holds a control character (a line break, a tab...): neither the trust file nor "
                        "chrome/chrome.manifest is written");
        return 1;
    }
    // The trust file is for a Flash player in the pages; the host never
    // reads it, so a home that cannot hold it (none, not writable, Debian's
    // nobody) is said and the host starts all the same.
    if (haveHome)
    {
        const char* const without = " (the host starts without the trust file)";
        std::string directory;
        std::string why;
        if (!makeDirectories(home, {".macromedia", "Flash_Player", "#Security", "FlashPlayerTrust"}, directory))
        {
            const std::string reason = systemError();
            report("cannot create " + directory + ": " + reason + without);
        }
        else if (!writeFileWhole(directory + "/vos3dlumo.cfg", trustFileText(configuration, cwd, dataHome), why))
            report("cannot write " + directory + "/vos3dlumo.cfg: " + why + without);
    }
    if (!configuration.content.empty())
    {
        std::string why;
        if (!writeChromeManifest(cwd, chromeManifestText(configuration, cwd), why))
        {
            report(why);
            return 1;
        }
    }

    // The host is the one installed beside the launcher: a program found
    // through the working directory would be whatever that directory holds.
    const std::string host = programDirectory() + "/" + KIVO_LAUNCHER_HOST;
    std::vector<std::string> arguments{host, "application.ini"};
    for (std::string& option : splitOptions(configuration.options))
        arguments.push_back(std::move(option));
    return runAndWait(host, arguments, hostEnvironment(environ, configuration));
}

} // namespace kivo::launcher
