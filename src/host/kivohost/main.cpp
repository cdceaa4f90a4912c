// kivohost: shows pages with embedded scenes, or one scene file, through the
// plug-in modules beside it, and runs the page's script.
#include "PageScript.h"
#include "SnapshotFile.h"
#include "Watchdog.h"

#include <kivo/basic/Log>
#include <kivo/display/mozilla/viewer/nsIKIVOPlugin>
#include <kivo/display/mozilla/xpcom/nsIKIVOField>
#include <kivo/display/mozilla/xpcom/nsIKIVONode>
#include <kivo/host/HostCore>
#include <kivo/host/PageReader>
#include <kivo/platform/EventQueue>
#include <kivo/platform/ObserverService>
#include <kivo/platform/RegularFile>
#include <kivo/platform/Services>
#include <kivo/platform/Utf>

#include <osg/Image>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

using namespace kivo;
using Clock = std::chrono::steady_clock;

/// A page or a script is read whole before it runs: 16 MB is far above any
/// page written by hand or generated for a scene, and bounds what a name
/// (a device, a huge file) can cost.
constexpr std::size_t kPageLimit = 16u << 20;

const char* const kUsage = "usage: kivohost [options] FILE\n"
                           "\n"
                           "Shows FILE: an XHTML page (.xhtml, .html) whose <embed> elements are shown\n"
                           "by the plug-ins and whose <script> elements run as JavaScript, or a scene\n"
                           "file (.xml, .scr), shown as a page with one embed.\n"
                           "\n"
                           "options:\n"
                           "  --snapshot FILE.png  write what the page shows once its scenes have loaded\n"
                           "                       and drawn --frames frames (or when the script calls\n"
                           "                       kivohost.snapshot()), then quit\n"
                           "  --frames N           frames to draw after loading before the snapshot (10)\n"
                           "  --fps N              frames a second at most (default: the display's refresh,\n"
                           "                       60 where unknown; 0 draws as fast as it can)\n"
                           "  --size WxH           size of the view of a scene file (640x480)\n"
                           "  --chunk N            most bytes per stream write (1024)\n"
                           "  --plugin-dir DIR     where the plug-in modules np*.so are (default: ../lib\n"
                           "                       beside the program)\n"
                           "  --timeout SECONDS    quit with status 1 after this long, whatever script\n"
                           "                       does (default: none; 60 with --snapshot)\n"
                           "  --help               this text\n"
                           "\n"
                           "Page script reaches an embed as document.getElementById(id), with the\n"
                           "viewer's methods GetNode, GetEngine, GetAvatar, GetViewport, LoadURL,\n"
                           "SelectManipulator, BindToViewpoint, SetViewpointToCurrentPosition,\n"
                           "ForceCursorVisibility, Pause and GetCurrentPosition; nodes and engines have\n"
                           "GetName, SetName, GetField (nodes also GetChild, AddChild, RemoveChild),\n"
                           "fields GetValue, SetValue, Touch and AddObserver(function (value, name)).\n"
                           "A failed call throws an Error whose 'result' is the status code. There are\n"
                           "also console.log, setTimeout, setInterval, clearTimeout, clearInterval,\n"
                           "window.onload (after the first streams ended), kivohost.snapshot([file])\n"
                           "and kivohost.quit([status]); for tests and demos, input as a user gives it:\n"
                           "kivohost.click(id, x, y[, button]) clicks at x, y of an embed's view,\n"
                           "kivohost.key(name) presses and releases a key (X key names: \"h\", \"Escape\"),\n"
                           "kivohost.pixel(x, y) answers the page's colour there as \"r g b\", and\n"
                           "kivohost.cover(x, y, w, h) / kivohost.uncover() put a window over the page.\n"
                           "A click gives the keyboard to the view clicked. kivohost.snapshot(file)\n"
                           "writes a new file in the page's folder (or that of --snapshot) only.\n"
                           "\n"
                           "The helper plug-in's object is window.vos3dhelper (renderLock, checkScreenGrab,\n"
                           "writeFile, readFile, getCursor, setCursor, enableRightClick, showView,\n"
                           "setPagerPriority); its files are in storage/ beside the page or in\n"
                           "$KIVO_HELPER_STORAGE. A call it refuses throws an Error.\n"
                           "\n"
                           "Files are read only when they are regular files: a page or a script of\n"
                           "at most 16 MB, a scene of at most 256 MB. A scene that cannot be read ends\n"
                           "the run with status 1 (and no picture). Without DISPLAY a private Xvfb is\n"
                           "started; it ends with kivohost. At exit the number of X errors is printed\n"
                           "on standard error.\n";

std::atomic<int> xErrors{0};

/// Windows of other clients (the plug-ins' GL windows) that the host watches:
/// one may go away at any time, and an error about it is no fault.
std::mutex foreignMutex;
std::set<unsigned long> foreignWindows;

int countXError(Display* display, XErrorEvent* event)
{
    {
        std::lock_guard<std::mutex> hold(foreignMutex);
        if (foreignWindows.count(event->resourceid))
            return 0;
    }
    char text[256] = {0};
    XGetErrorText(display, event->error_code, text, sizeof(text) - 1);
    std::cerr << "kivohost: X error: " << text << " (request " << int(event->request_code) << ")" << std::endl;
    ++xErrors;
    return 0;
}

struct Options
{
    std::string file;
    std::string snapshot;
    int frames = 10;
    unsigned int width = 640;
    unsigned int height = 480;
    std::size_t chunk = 1024;
    std::string pluginDir;
    double timeout = 0;
};

bool parseNumber(const char* text, double low, double high, double* value)
{
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end || !(v >= low && v <= high))
        return false;
    *value = v;
    return true;
}

/// One option: its name, whether a value follows, and what it does with
/// the value; set answers why the value is refused, or "" when taken.
struct OptionRule
{
    const char* name;
    bool takesValue;
    std::function<std::string(const char* value, Options* options)> set;
};

/// A whole number from low to high, or the reason it is not.
std::function<std::string(const char*, Options*)> wholeNumber(double low, double high,
                                                              std::function<void(Options*, double)> store)
{
    return [=](const char* value, Options* options) -> std::string
    {
        double number = 0;
        if (!parseNumber(value, low, high, &number) || number != static_cast<double>(static_cast<long long>(number)))
        {
            std::ostringstream why;
            why << "\"" << value << "\" is not a whole number from " << low << " to " << static_cast<long long>(high);
            return why.str();
        }
        store(options, number);
        return std::string();
    };
}

const std::vector<OptionRule>& optionRules()
{
    static const std::vector<OptionRule> rules = {
        {"--snapshot", true,
         [](const char* value, Options* options) -> std::string
         {
             if (!*value)
                 return "the file name is empty";
             options->snapshot = value;
             return std::string();
         }},
        {"--frames", true,
         wholeNumber(1, 100000, [](Options* options, double n) { options->frames = static_cast<int>(n); })},
        {"--fps", true,
         // The viewer's frame loops read it from the environment.
         wholeNumber(0, 1000, [](Options*, double n) { setenv("KIVO_FPS", std::to_string(int(n)).c_str(), 1); })},
        {"--chunk", true,
         wholeNumber(1, 1 << 24, [](Options* options, double n) { options->chunk = static_cast<std::size_t>(n); })},
        {"--timeout", true,
         [](const char* value, Options* options) -> std::string
         {
             double number = 0;
             if (!parseNumber(value, 0, 1e6, &number))
                 return "\"" + std::string(value) + "\" is not a number of seconds from 0 to 1000000";
             options->timeout = number;
             return std::string();
         }},
        {"--plugin-dir", true,
         [](const char* value, Options* options) -> std::string
         {
             options->pluginDir = value;
             return std::string();
         }},
        {"--size", true,
         [](const char* value, Options* options) -> std::string
         {
             unsigned int w = 0, h = 0;
             char extra = 0;
             if (std::sscanf(value, "%ux%u%c", &w, &h, &extra) != 2 || w < 1 || h < 1 || w > 4096 || h > 4096)
                 return "\"" + std::string(value) + "\" is not WIDTHxHEIGHT, each from 1 to 4096";
             options->width = w;
             options->height = h;
             return std::string();
         }},
    };
    return rules;
}

/// -1: go on; 0: done (--help); 2: a usage error, said in `error`.
int parseOptions(int argc, char** argv, Options* options, std::string* error)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::cout << kUsage;
            return 0;
        }
        if (arg.size() > 1 && arg[0] == '-')
        {
            const OptionRule* rule = nullptr;
            for (const OptionRule& r : optionRules())
                if (arg == r.name)
                    rule = &r;
            if (!rule)
            {
                *error = "unknown option " + arg;
                return 2;
            }
            const char* value = "";
            if (rule->takesValue)
            {
                if (i + 1 >= argc)
                {
                    *error = arg + " needs a value";
                    return 2;
                }
                value = argv[++i];
            }
            std::string why = rule->set(value, options);
            if (!why.empty())
            {
                *error = arg + ": " + why;
                return 2;
            }
        }
        else if (options->file.empty())
            options->file = arg;
        else
        {
            *error = "one FILE only, not both " + options->file + " and " + arg;
            return 2;
        }
    }
    if (options->file.empty())
    {
        *error = "no FILE to show";
        return 2;
    }
    return -1;
}

std::string folderOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[4096];
    if (!getcwd(cwd, sizeof(cwd)))
        return path;
    return std::string(cwd) + "/" + path;
}

bool endsWith(const std::string& text, const char* suffix)
{
    std::size_t n = std::strlen(suffix);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i])
            return false;
    return true;
}

/// A private X server for runs without a display; stopped at exit.
class PrivateXServer
{
public:
    bool start() { return spawn() && waitReady(); }

    /// Starts the server; waitReady() then waits until it answers. The
    /// server ends with this process however it ends (SIGKILL included):
    /// the kernel signals it when its parent goes. That signal follows the
    /// thread that forked, so this is called on the main thread.
    bool spawn()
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

    /// busy: work to do while the server starts (one step per call; true
    /// while more is left, so the wait does not sleep).
    bool waitReady(const std::function<bool()>& busy = nullptr)
    {
        if (_readyFd < 0)
            return false;
        int fd = _readyFd;
        _readyFd = -1;
        std::string number;
        pollfd p{fd, POLLIN, 0};
        auto deadline = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < deadline)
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
    ~PrivateXServer()
    {
        if (_readyFd >= 0)
            close(_readyFd);
        if (_pid > 0)
        {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }

private:
    /// The program's path as execvp would find it through PATH.
    static std::string findProgram(const char* name)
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

    pid_t _pid = 0;
    int _readyFd = -1;
};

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

/// Start-up marks on standard error when KIVO_STARTUP_TRACE is set: where
/// the time to the first frame goes.
class StartupTrace
{
public:
    explicit StartupTrace(Clock::time_point start) : _start(start), _on(std::getenv("KIVO_STARTUP_TRACE") != nullptr) {}
    void mark(const char* what) const
    {
        if (_on)
            std::cerr << "kivohost: start-up: " << what << " at "
                      << std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - _start).count() / 1000.0
                      << " ms" << std::endl;
    }

private:
    Clock::time_point _start;
    bool _on;
};

// ----- the X11 services the host gives plug-ins (KxHostServices)

struct MouseFilter
{
    int id;
    NPP instance;
    int (*callback)(void* data, int button, int down, int xRoot, int yRoot);
    void* data;
};

struct HostX11
{
    Display* display = nullptr;
    Window top = 0;
    std::vector<MouseFilter> filters;
    int lastFilter = 0;
};

HostX11 hostX11;

void* servicesDisplay(NPP)
{
    return hostX11.display;
}

unsigned long servicesTopLevel(NPP)
{
    return hostX11.top;
}

/// Button presses in the page window are held (a synchronous grab) while
/// filters are installed, shown to every filter, then either dropped or
/// replayed to the window under the pointer as if never held.
int servicesInstallMouseFilter(NPP instance, int (*callback)(void*, int, int, int, int), void* data)
{
    if (!callback || !hostX11.display || !hostX11.top)
        return 0;
    if (hostX11.filters.empty())
    {
        XGrabButton(hostX11.display, AnyButton, AnyModifier, hostX11.top, True, ButtonPressMask | ButtonReleaseMask,
                    GrabModeSync, GrabModeAsync, None, None);
        XFlush(hostX11.display);
    }
    int id = ++hostX11.lastFilter;
    hostX11.filters.push_back(MouseFilter{id, instance, callback, data});
    return id;
}

void dropFilters(bool (*match)(const MouseFilter&, const void*), const void* key)
{
    bool had = !hostX11.filters.empty();
    for (auto it = hostX11.filters.begin(); it != hostX11.filters.end();)
        it = match(*it, key) ? hostX11.filters.erase(it) : it + 1;
    if (had && hostX11.filters.empty() && hostX11.display)
    {
        XUngrabButton(hostX11.display, AnyButton, AnyModifier, hostX11.top);
        XFlush(hostX11.display);
    }
}

void servicesRemoveMouseFilter(NPP, int filter)
{
    dropFilters([](const MouseFilter& f, const void* key) { return f.id == *static_cast<const int*>(key); }, &filter);
}

/// An instance that ends takes its filters with it.
void dropFiltersOf(NPP instance)
{
    dropFilters([](const MouseFilter& f, const void* key)
                { return f.instance == static_cast<NPP>(const_cast<void*>(key)); },
                instance);
}

KxHostServices hostServices = {sizeof(KxHostServices), servicesDisplay, servicesTopLevel, servicesInstallMouseFilter,
                               servicesRemoveMouseFilter};

/// A button event that the grab held: every filter sees it; a press that
/// none swallows goes on to the window under the pointer.
void filterButton(Display* display, const XButtonEvent& event)
{
    bool down = event.type == ButtonPress;
    bool swallow = false;
    std::vector<MouseFilter> filters = hostX11.filters; // a filter may remove itself
    for (const MouseFilter& f : filters)
        if (f.callback(f.data, static_cast<int>(event.button), down ? 1 : 0, event.x_root, event.y_root))
            swallow = true;
    if (down)
    {
        // Without filters any more the grab is gone already; a replay is then harmless.
        XAllowEvents(display, swallow ? AsyncPointer : ReplayPointer, event.time);
        XFlush(display);
    }
}

struct View
{
    host::Page::Embed embed;
    host::Instance* instance = nullptr;
    Window window = 0;
    /// The plug-in's own window inside ours, once it is there.
    Window child = 0;
    int x = 0;
    platform::ComPtr<xpcom::nsIKIVOField> frameField;
    platform::ComPtr<xpcom::nsIKIVOField> loadingField;
    /// False once the instance is known to be no viewer (another plug-in):
    /// it draws no frames to wait for.
    bool viewer = true;
    /// The stream of its src is on its way; it could not be read.
    bool srcPending = false;
    bool srcFailed = false;
};

/// The host core of this program, told how each stream ended.
class PageHostCore : public host::HostCore
{
public:
    std::function<void(host::Instance*, NPReason)> onStreamEnded;

protected:
    void streamEnded(host::Instance* instance, const std::string&, NPReason reason) override
    {
        if (onStreamEnded)
            onStreamEnded(instance, reason);
    }
};

/// The frame count of a view's viewport, -1 before it has one.
int currentFrame(host::HostCore& core, View& view)
{
    if (!view.instance || !view.instance->alive())
        return -1;
    if (!view.frameField)
    {
        auto peer = platform::queryInterface<viewer::nsIKIVOPlugin>(core.scriptablePeer(view.instance).get());
        if (!peer)
            view.viewer = false;
        platform::ComPtr<xpcom::nsIKIVONode> viewport;
        if (!peer || peer->GetViewport(viewport.put()) != platform::NS_OK || !viewport)
            return -1;
        viewport->GetField(u"currentFrame", view.frameField.put());
        if (!view.frameField)
            return -1;
    }
    std::u16string value;
    view.frameField->GetValue(&value);
    return std::atoi(platform::Utf16ToUtf8(value).c_str());
}

/// Whether a view's viewport still loads models (its field "loading").
bool modelsLoading(host::HostCore& core, View& view)
{
    if (currentFrame(core, view) < 0)
        return false;
    if (!view.loadingField)
    {
        auto peer = platform::queryInterface<viewer::nsIKIVOPlugin>(core.scriptablePeer(view.instance).get());
        platform::ComPtr<xpcom::nsIKIVONode> viewport;
        if (!peer || peer->GetViewport(viewport.put()) != platform::NS_OK || !viewport)
            return false;
        viewport->GetField(u"loading", view.loadingField.put());
        if (!view.loadingField)
            return false;
    }
    std::u16string value;
    view.loadingField->GetValue(&value);
    return value == u"true";
}

bool writeSnapshot(Display* display, Window window, unsigned int width, unsigned int height, const std::string& path,
                   bool replace, std::string* why)
{
    XSync(display, False);
    XImage* image = XGetImage(display, window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image)
    {
        *why = "the window's picture could not be taken";
        return false;
    }
    osg::ref_ptr<osg::Image> picture = new osg::Image;
    picture->allocateImage(static_cast<int>(width), static_cast<int>(height), 1, GL_RGB, GL_UNSIGNED_BYTE);
    auto shift = [](unsigned long mask)
    {
        int s = 0;
        while (mask && !(mask & 1))
        {
            mask >>= 1;
            ++s;
        }
        return s;
    };
    int rs = shift(image->red_mask), gs = shift(image->green_mask), bs = shift(image->blue_mask);
    for (unsigned int y = 0; y < height; ++y)
    {
        // osg::Image rows run from the bottom.
        unsigned char* row = picture->data(0, static_cast<int>(height - 1 - y));
        for (unsigned int x = 0; x < width; ++x)
        {
            unsigned long pixel = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
            row[3 * x] = static_cast<unsigned char>((pixel & image->red_mask) >> rs);
            row[3 * x + 1] = static_cast<unsigned char>((pixel & image->green_mask) >> gs);
            row[3 * x + 2] = static_cast<unsigned char>((pixel & image->blue_mask) >> bs);
        }
    }
    XDestroyImage(image);
    return host::writePicture(*picture, path, replace, why);
}

} // namespace

int main(int argc, char** argv)
{
    const auto programStart = Clock::now();
    Options options;
    std::string usageError;
    int parsed = parseOptions(argc, argv, &options, &usageError);
    if (parsed == 2)
    {
        std::cerr << "kivohost: " << usageError << "\nkivohost: see kivohost --help for the options" << std::endl;
        return 2;
    }
    if (parsed == 0)
        return 0;
    if (!options.snapshot.empty() && options.timeout == 0)
        options.timeout = 60;

    host::Watchdog::Settings watch;
    watch.page = options.file;
    watch.timeout = options.timeout;
    host::Watchdog& watchdog = host::Watchdog::start(watch);

    // The scenes' messages (a parse error and its line) are diagnostics:
    // standard output is what the page's script prints. The log writes its
    // banner to standard output as it is made, so that goes to stderr too.
    {
        std::streambuf* out = std::cout.rdbuf(std::cerr.rdbuf());
        kivoLog::stream().setConsole(&std::cerr);
        std::cout.rdbuf(out);
    }

    // The picture is written where the user said, which is found out
    // before anything loads: not after the wait for the scene.
    std::string snapshotFolder;
    if (!options.snapshot.empty())
    {
        std::string why;
        if (!host::canWritePicture(absolute(options.snapshot), &why))
        {
            std::cerr << "kivohost: cannot write the snapshot " << options.snapshot << ": " << why << std::endl;
            return 1;
        }
        snapshotFolder = folderOf(absolute(options.snapshot));
    }

    // The page and its folder.
    std::string file = absolute(options.file);
    std::string pageDir = folderOf(file);
    if (snapshotFolder.empty())
        snapshotFolder = pageDir;
    host::Page page;
    bool isPage =
        endsWith(file, ".xhtml") || endsWith(file, ".html") || endsWith(file, ".htm") || endsWith(file, ".xht");
    if (isPage)
    {
        std::string text;
        platform::FileRead read = platform::readRegularFile(file, kPageLimit, &text);
        std::string error;
        if (!read || !host::readPage(text.data(), text.size(), &page, &error))
        {
            std::cerr << "kivohost: cannot read the page " << file << ": " << (read ? error : read.reason) << std::endl;
            return 1;
        }
    }
    else
    {
        host::Page::Embed embed;
        embed.id = "view";
        embed.src = file;
        embed.width = options.width;
        embed.height = options.height;
        embed.attributes = {{"id", "view"}, {"src", file}};
        page.embeds.push_back(embed);
    }

    // A private server starts while the plug-ins and the GL driver load.
    XInitThreads();
    StartupTrace trace(programStart);
    PrivateXServer privateServer;
    std::thread driverPreload;
    const char* displayVariable = std::getenv("DISPLAY");
    bool ownServer = !displayVariable || !*displayVariable;
    if (ownServer)
    {
        if (!privateServer.spawn())
        {
            std::cerr << "kivohost: no DISPLAY, and no private Xvfb could be started" << std::endl;
            return 1;
        }
        // Only for a private server: with a display already there, loading
        // the driver beside the plug-ins measured slower (the loads share
        // one lock), and which driver it takes is not known in advance.
        driverPreload = std::thread(preloadSoftwareGL);
    }

    auto corePtr = std::make_unique<PageHostCore>();
    corePtr->setChunkSize(options.chunk);
    {
        std::string pluginDir = options.pluginDir;
        if (pluginDir.empty())
        {
            char self[4096] = {0};
            ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
            std::string exeDir = n > 0 ? folderOf(std::string(self, static_cast<std::size_t>(n))) : ".";
            pluginDir = exeDir + "/../lib";
        }
        if (corePtr->loadPluginDir(pluginDir) == 0)
            std::cerr << "kivohost: no plug-in found in " << pluginDir << std::endl;
    }

    trace.mark("plug-ins loaded");
    platform::EventQueue ui;
    platform::ComPtr<platform::ObserverService> observers = platform::ObserverService::create();
    platform::SetServices(observers.get(), &ui);

    // The embeds side by side; their instances are made (and, with a private
    // server, their scenes streamed in while the server starts) below.
    std::vector<View> views;
    unsigned int pageWidth = 0, pageHeight = 1;
    for (auto& embed : page.embeds)
    {
        View view;
        view.embed = embed;
        view.x = static_cast<int>(pageWidth);
        pageWidth += embed.width;
        pageHeight = std::max(pageHeight, embed.height);
        views.push_back(view);
    }
    pageWidth = std::max(pageWidth, 1u);
    PageHostCore& core = *corePtr;
    // A view whose scene could not be read draws nothing to wait for, and
    // the run has failed: the reason was said when its stream ended.
    bool sceneFailed = false;
    auto noScene = [&](View& view)
    {
        view.srcFailed = true;
        sceneFailed = true;
        if (isPage)
            std::cerr << "kivohost: embed \"" << view.embed.id << "\": nothing loaded from " << view.embed.src
                      << std::endl;
        else
            std::cerr << "kivohost: " << options.file << ": nothing loaded" << std::endl;
    };
    core.onStreamEnded = [&](host::Instance* instance, NPReason reason)
    {
        for (auto& view : views)
            if (view.instance == instance && view.srcPending)
            {
                // A view's first stream is its src: it was queued first.
                view.srcPending = false;
                if (reason != NPRES_DONE)
                    noScene(view);
                return;
            }
    };
    core.setHostServices(&hostServices);
    auto makeInstances = [&]
    {
        for (auto& view : views)
        {
            std::string type = view.embed.type;
            if (type.empty())
            {
                std::size_t dot = view.embed.src.rfind('.');
                type = core.typeForExtension(dot == std::string::npos ? "" : view.embed.src.substr(dot + 1));
                if (type.empty())
                    type = "application/kivo-3D";
            }
            std::string error;
            view.instance = core.createInstance(type, view.embed.attributes, pageDir, &error);
            if (!view.instance)
            {
                std::cerr << "kivohost: embed \"" << view.embed.id << "\": " << error << std::endl;
                continue;
            }
            if (view.embed.src.empty())
                continue;
            if (core.requestURL(view.instance, view.embed.src, &error))
                view.srcPending = true;
            else
            {
                std::cerr << "kivohost: embed \"" << view.embed.id << "\": " << error << std::endl;
                noScene(view);
            }
        }
    };
    // Instances end before the services they may use.
    auto endEarly = [&](const char* why)
    {
        watchdog.quitting(1);
        for (auto& view : views)
            if (view.instance)
                core.destroyInstance(view.instance);
        ui.ProcessPending();
        corePtr.reset();
        platform::SetServices(nullptr, nullptr);
        std::cerr << why << std::endl;
        return 1;
    };
    if (ownServer)
    {
        // Nothing of a scene's loading needs the display: it goes on while
        // the server starts, and the views find their scenes there.
        makeInstances();
        trace.mark("instances made");
    }

    bool serverReady = !ownServer || privateServer.waitReady(
                                         [&]
                                         {
                                             core.pump();
                                             return core.streamsPending();
                                         });
    if (driverPreload.joinable() && !serverReady)
        driverPreload.join();
    if (!serverReady)
        return endEarly("kivohost: no DISPLAY, and no private Xvfb could be started");
    if (ownServer)
        trace.mark("private X server ready");
    XSetErrorHandler(countXError);
    Display* display = XOpenDisplay(nullptr);
    if (driverPreload.joinable())
        driverPreload.join();
    trace.mark("display open");
    if (!display)
        return endEarly(
            (std::string("kivohost: cannot open the display ") + (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""))
                .c_str());
    std::string displayName = DisplayString(display);

    int status = 0;
    {
        core.setDisplay(display);

        // The page window.
        int screen = DefaultScreen(display);
        Window top = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, pageWidth, pageHeight, 0,
                                         BlackPixel(display, screen), WhitePixel(display, screen));
        XStoreName(display, top, page.title.empty() ? "kivohost" : page.title.c_str());
        Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(display, top, &deleteWindow, 1);
        // Expose of the page itself is for windowless plug-ins.
        XSelectInput(display, top, StructureNotifyMask | ExposureMask);
        hostX11.display = display;
        hostX11.top = top;
        for (auto& view : views)
        {
            view.window = XCreateSimpleWindow(display, top, view.x, 0, view.embed.width, view.embed.height, 0,
                                              BlackPixel(display, screen), BlackPixel(display, screen));
            // Expose goes to the plug-in; the window the plug-in puts inside
            // is announced by SubstructureNotify.
            XSelectInput(display, view.window, ExposureMask | SubstructureNotifyMask);
            XMapWindow(display, view.window);
        }
        XMapWindow(display, top);
        XSync(display, False);
        {
            // The page has the keyboard until a view is clicked, as in a browser.
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, top, &attributes) && attributes.map_state == IsViewable)
                XSetInputFocus(display, top, RevertToParent, CurrentTime);
        }
        Window coverWindow = 0;

        // With a display there already, each instance gets its window
        // before its stream starts, so that its GL start overlaps the loading.
        if (!ownServer)
            makeInstances();
        for (auto& view : views)
        {
            if (view.instance && view.instance->windowless())
            {
                // It paints its place on the page window: its own would hide it.
                XUnmapWindow(display, view.window);
                core.setWindowless(view.instance, view.x, 0, view.embed.width, view.embed.height, displayName.c_str(),
                                   top);
            }
            else if (view.instance)
                core.setWindow(view.instance, view.window, view.embed.width, view.embed.height, displayName.c_str(),
                               top);
        }

        trace.mark("page shown");
        bool quit = false;
        bool streamsEnded = false;
        std::string snapshotNow;
        /// Whether the picture may replace a file: only at the user's own
        /// --snapshot path, never at a name the page's script gave.
        bool snapshotReplaces = false;
        host::PageScript::Callbacks callbacks;
        callbacks.peer = [&](const std::string& id) -> platform::ComPtr<platform::nsISupports>
        {
            for (auto& view : views)
                if (view.embed.id == id && view.instance)
                    return core.scriptablePeer(view.instance);
            return nullptr;
        };
        callbacks.snapshot = [&](const std::string& path)
        {
            if (path.empty() && !options.snapshot.empty())
            {
                snapshotNow = options.snapshot;
                snapshotReplaces = true;
                return;
            }
            std::string where, why;
            if (!host::snapshotPathInFolder(snapshotFolder, path.empty() ? "kivohost.png" : path, &where, &why))
            {
                // Reported, and the page goes on: it decides how it ends.
                std::cerr << "kivohost: kivohost.snapshot(\"" << path << "\") refused: " << why << std::endl;
                return;
            }
            snapshotNow = where;
            snapshotReplaces = false;
        };
        callbacks.quit = [&](int code)
        {
            status = code;
            quit = true;
        };
        int xtestEvent = 0, xtestError = 0, xtestMajor = 0, xtestMinor = 0;
        bool xtest = XTestQueryExtension(display, &xtestEvent, &xtestError, &xtestMajor, &xtestMinor);
        callbacks.click = [&](const std::string& id, int x, int y, int button)
        {
            if (!xtest || button < 1 || button > 5)
                return false;
            for (auto& view : views)
            {
                if (view.embed.id != id || x < 0 || y < 0 || x >= static_cast<int>(view.embed.width) ||
                    y >= static_cast<int>(view.embed.height))
                    continue;
                int rootX = 0, rootY = 0;
                Window child = 0;
                if (!XTranslateCoordinates(display, view.window, RootWindow(display, screen), x, y, &rootX, &rootY,
                                           &child))
                    return false;
                XTestFakeMotionEvent(display, screen, rootX, rootY, CurrentTime);
                XTestFakeButtonEvent(display, static_cast<unsigned int>(button), True, CurrentTime);
                XTestFakeButtonEvent(display, static_cast<unsigned int>(button), False, CurrentTime);
                XFlush(display);
                return true;
            }
            return false;
        };
        callbacks.key = [&](const std::string& name)
        {
            KeySym symbol = XStringToKeysym(name.c_str());
            KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
            if (!xtest || code == 0)
                return false;
            XTestFakeKeyEvent(display, code, True, CurrentTime);
            XTestFakeKeyEvent(display, code, False, CurrentTime);
            XFlush(display);
            return true;
        };
        callbacks.pixel = [&](int x, int y) -> std::string
        {
            if (x < 0 || y < 0 || x >= static_cast<int>(pageWidth) || y >= static_cast<int>(pageHeight))
                return std::string();
            XSync(display, False);
            XImage* image = XGetImage(display, top, x, y, 1, 1, AllPlanes, ZPixmap);
            if (!image)
                return std::string();
            unsigned long value = XGetPixel(image, 0, 0);
            auto channel = [value](unsigned long mask)
            {
                unsigned long v = value & mask;
                while (mask && !(mask & 1))
                {
                    mask >>= 1;
                    v >>= 1;
                }
                return static_cast<unsigned int>(v);
            };
            std::string text = std::to_string(channel(image->red_mask)) + " " +
                               std::to_string(channel(image->green_mask)) + " " +
                               std::to_string(channel(image->blue_mask));
            XDestroyImage(image);
            return text;
        };
        callbacks.cover = [&](bool on, int x, int y, int width, int height)
        {
            if (coverWindow)
            {
                XDestroyWindow(display, coverWindow);
                coverWindow = 0;
            }
            if (on)
            {
                if (width < 1 || height < 1 || width > 4096 || height > 4096)
                    return false;
                int rootX = 0, rootY = 0;
                Window child = 0;
                XTranslateCoordinates(display, top, RootWindow(display, screen), x, y, &rootX, &rootY, &child);
                XSetWindowAttributes attributes;
                attributes.override_redirect = True;
                attributes.background_pixel = WhitePixel(display, screen);
                coverWindow =
                    XCreateWindow(display, RootWindow(display, screen), rootX, rootY, static_cast<unsigned int>(width),
                                  static_cast<unsigned int>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWBackPixel, &attributes);
                XMapRaised(display, coverWindow);
            }
            XSync(display, False);
            return true;
        };
        callbacks.npruntime = host::HostCore::hostFunctions();
        callbacks.windowObject = [&] { return core.windowObject(); };
        callbacks.windowNames = [&] { return core.windowPropertyNames(); };
        callbacks.npObject = [&](const std::string& id) -> NPObject*
        {
            for (auto& view : views)
                if (view.embed.id == id && view.instance)
                    return core.scriptableObject(view.instance);
            return nullptr;
        };
        auto script = std::make_unique<host::PageScript>(callbacks);
        for (auto& s : page.scripts)
        {
            if (!s.src.empty())
            {
                std::string path, text;
                platform::FileRead read;
                read.reason = "only local files are read";
                if (host::HostCore::resolveURL(s.src, pageDir, nullptr, &path))
                    read = platform::readRegularFile(path, kPageLimit, &text);
                if (!read)
                    std::cerr << "kivohost: cannot read the script " << s.src << ": " << read.reason << std::endl;
                else
                {
                    host::Watchdog::InScript running(watchdog);
                    script->run(text, path, 1);
                }
            }
            else
            {
                host::Watchdog::InScript running(watchdog);
                script->run(s.text, file, s.line);
            }
        }

        auto started = Clock::now();
        bool loaded = false;
        std::vector<int> baseline(views.size(), -1);
        while (!quit)
        {
            core.pump();
            if (!streamsEnded && !core.streamsPending())
            {
                streamsEnded = true;
                trace.mark("streams ended");
            }
            if (!loaded && !core.streamsPending())
            {
                // Loaded: the streams have ended and every view has drawn, so
                // that what onload does to a camera is not undone by the
                // view's first placement of it.
                // A view with no scene (none named, or one that could not be
                // read) will never draw.
                bool drawn = true;
                for (auto& view : views)
                    if (view.instance && view.instance->alive() && !view.embed.src.empty() && !view.srcFailed &&
                        currentFrame(core, view) < 1 && view.viewer)
                        drawn = false;
                if (drawn || Clock::now() - started > std::chrono::seconds(10))
                {
                    if (drawn)
                        std::cerr << "kivohost: drawn after "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - programStart)
                                         .count()
                                  << " ms" << std::endl;
                    loaded = true;
                    // A scene shown on its own, or one to be pictured, that
                    // could not be read leaves nothing to show: no picture
                    // of nothing, and a failed run.
                    if (sceneFailed && (!isPage || !options.snapshot.empty()))
                    {
                        status = 1;
                        break;
                    }
                    host::Watchdog::InScript running(watchdog);
                    script->fireLoad();
                }
            }
            while (XPending(display))
            {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow)
                    quit = true;
                else if (event.type == ButtonPress || event.type == ButtonRelease)
                    filterButton(display, event.xbutton);
                else if (event.type == ReparentNotify || event.type == CreateNotify)
                {
                    Window parent = event.type == ReparentNotify ? event.xreparent.parent : event.xcreatewindow.parent;
                    Window child = event.type == ReparentNotify ? event.xreparent.window : event.xcreatewindow.window;
                    for (auto& view : views)
                        if (view.window == parent && view.child != child)
                        {
                            // The plug-in's window is another client's: watch
                            // it for Expose only, and never count its going.
                            {
                                std::lock_guard<std::mutex> hold(foreignMutex);
                                foreignWindows.insert(child);
                            }
                            view.child = child;
                            XSelectInput(display, child, ExposureMask);
                        }
                }
                else if (event.type == Expose && event.xexpose.count == 0)
                {
                    for (auto& view : views)
                        if (view.instance &&
                            (event.xexpose.window == view.window || event.xexpose.window == view.child ||
                             (event.xexpose.window == top && view.instance->windowless())))
                            core.handleEvent(view.instance, &event);
                }
            }
            {
                // Observers' callbacks are page script too.
                host::Watchdog::InScript running(watchdog);
                ui.ProcessPending();
                script->runTimers();
            }

            if (!snapshotNow.empty())
            {
                std::string why;
                if (writeSnapshot(display, top, pageWidth, pageHeight, snapshotNow, snapshotReplaces, &why))
                    std::cout << "kivohost: wrote " << snapshotNow << std::endl;
                else
                {
                    std::cerr << "kivohost: cannot write " << snapshotNow << ": " << why << std::endl;
                    status = 1;
                }
                snapshotNow.clear();
                if (!options.snapshot.empty())
                    quit = true;
            }
            else if (loaded && !options.snapshot.empty())
            {
                // Frames drawn since loading ended, in every view that draws.
                bool ready = true;
                for (std::size_t i = 0; i < views.size(); ++i)
                {
                    int frame = currentFrame(core, views[i]);
                    if (frame < 0)
                        continue;
                    // Frames count once the models the scene inlines are in.
                    if (modelsLoading(core, views[i]))
                    {
                        baseline[i] = -1;
                        ready = false;
                        continue;
                    }
                    if (baseline[i] < 0)
                        baseline[i] = frame;
                    if (frame < baseline[i] + options.frames)
                        ready = false;
                }
                if (ready)
                {
                    snapshotNow = options.snapshot;
                    snapshotReplaces = true;
                }
            }
            if (watchdog.timedOut())
            {
                std::cerr << "kivohost: " << options.file << ": timed out after " << options.timeout << " s"
                          << std::endl;
                status = 1;
                break;
            }
            if (quit)
                break;

            int wait = core.streamsPending() || !snapshotNow.empty() ? 0 : 20;
            int timer = script->msToNextTimer();
            if (timer >= 0 && timer < wait)
                wait = timer;
            pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {ui.fd(), POLLIN, 0}};
            poll(fds, ui.fd() >= 0 ? 2 : 1, wait);
        }

        if (sceneFailed && status == 0)
            status = 1;
        // However long the end takes, it may not take for ever: a reader
        // thread that does not stop would hold it.
        watchdog.quitting(status);
        // Instances end before their windows, so no frame draws into a
        // window that is gone.
        for (auto& view : views)
        {
            view.frameField.reset();
            view.loadingField.reset();
            if (view.instance)
            {
                dropFiltersOf(view.instance->npp());
                core.destroyInstance(view.instance);
            }
        }
        if (coverWindow)
            XDestroyWindow(display, coverWindow);
        ui.ProcessPending();
        script.reset();
        for (auto& view : views)
            XDestroyWindow(display, view.window);
        XDestroyWindow(display, top);
        XSync(display, False);
        hostX11 = HostX11();
    }
    corePtr.reset();
    platform::SetServices(nullptr, nullptr);
    observers.reset();
    XCloseDisplay(display);
    std::cerr << "kivohost: " << xErrors.load() << " X errors" << std::endl;
    watchdog.quitting(status);
    return status;
}
