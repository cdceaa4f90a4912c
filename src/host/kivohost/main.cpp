// kivohost: shows pages with embedded scenes, or one scene file, through the
// plug-in modules beside it, and runs the page's script. This file wires the
// parts: the command line, the X server, the plug-ins' host core, the page
// window and its views, page script, the pictures and the event loop.
#include "CommandLine.h"
#include "EventLoop.h"
#include "OsgPluginPath.h"
#include "PageScript.h"
#include "PageSource.h"
#include "PageViews.h"
#include "PageWindow.h"
#include "PluginServices.h"
#include "HostDisplay.h"
#include "ScriptedInput.h"
#include "Snapshot.h"
#include "SnapshotFile.h"
#include "StartPage.h"
#include "StartupTrace.h"
#include "Watchdog.h"

#include <kivo/basic/Log>
#include <kivo/host/HostCore>
#include <kivo/platform/EventQueue>
#include <kivo/platform/ObserverService>
#include <kivo/platform/Services>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>

namespace
{

using namespace kivo;

/// The plug-in modules: those of --plugin-dir, else ../lib beside the program.
void loadPlugins(host::HostCore& core, const std::string& given)
{
    std::string pluginDir = given;
    if (pluginDir.empty())
    {
        char self[4096] = {0};
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        std::string exeDir = n > 0 ? host::folderOf(std::string(self, static_cast<std::size_t>(n))) : ".";
        pluginDir = exeDir + "/../lib";
    }
    if (core.loadPluginDir(pluginDir) == 0)
        std::cerr << "kivohost: no plug-in found in " << pluginDir << std::endl;
}

/// The folder --record (or, on a private server, --headless-record) names,
/// made when missing and found writable before anything loads; "" when
/// nothing is recorded, false when it cannot be.
bool recordFolder(const host::Options& options, bool headless, std::string* folder)
{
    *folder = headless && !options.headlessRecord.empty() ? options.headlessRecord : options.record;
    if (folder->empty())
        return true;
    std::error_code made;
    std::filesystem::create_directories(*folder, made);
    std::string why = made ? made.message() : std::string();
    if (made || !host::canWritePicture(host::absolute(*folder + "/frame-0001.png"), &why))
    {
        std::cerr << "kivohost: cannot record into " << *folder << ": " << why << std::endl;
        return false;
    }
    return true;
}

/// What page script reaches of the host.
host::PageScript::Callbacks scriptCallbacks(host::HostCore& core, host::PageViews& views, host::Snapshot& snapshot,
                                            host::EventLoop& loop, host::ScriptedInput& input, const std::string& page)
{
    host::PageScript::Callbacks callbacks;
    callbacks.peer = [&views](const std::string& id) { return views.peer(id); };
    callbacks.snapshot = [&snapshot](const std::string& path) { snapshot.request(path); };
    callbacks.quit = [&loop](int code) { loop.quit(code); };
    callbacks.click = [&input](const std::string& id, int x, int y, int button)
    { return input.click(id, x, y, button); };
    callbacks.key = [&input](const std::string& name) { return input.key(name); };
    callbacks.pixel = [&input](int x, int y) { return input.pixel(x, y); };
    callbacks.cover = [&input](bool on, int x, int y, int width, int height)
    { return input.cover(on, x, y, width, height); };
    callbacks.npruntime = host::HostCore::hostFunctions();
    callbacks.windowObject = [&core] { return core.windowObject(); };
    callbacks.windowNames = [&core] { return core.windowPropertyNames(); };
    callbacks.npObject = [&views](const std::string& id) { return views.npObject(id); };
    callbacks.invokeDefault = host::HostCore::invokeDefault;
    callbacks.takeException = host::HostCore::takeException;
    callbacks.page = page;
    return callbacks;
}

} // namespace

int main(int argc, char** argv)
{
    const auto programStart = std::chrono::steady_clock::now();
    host::Options options;
    std::string usageError;
    host::ParseResult parsed = host::parseOptions(argc, argv, &options, &usageError);
    if (parsed == host::ParseResult::Error)
    {
        std::cerr << "kivohost: " << usageError << "\nkivohost: see kivohost --help for the options" << std::endl;
        return 2;
    }
    if (parsed == host::ParseResult::Help)
        return 0;
    if (!options.snapshot.empty() && options.timeout == 0)
        options.timeout = 60;
    // Before any plug-in reads a model: the scenes' encrypted models and star
    // catalogues need the project's own osgDB readers.
    host::useOwnOsgPlugins();
    // An application starts at the page its preferences name, and runs
    // from there as a page given by name.
    if (host::isApplicationFile(options.file))
    {
        std::string page, error;
        if (!host::findStartPage(host::absolute(options.file), &page, &error))
        {
            std::cerr << "kivohost: " << error << std::endl;
            return 1;
        }
        options.file = page;
    }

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
        if (!host::canWritePicture(host::absolute(options.snapshot), &why))
        {
            std::cerr << "kivohost: cannot write the snapshot " << options.snapshot << ": " << why << std::endl;
            return 1;
        }
        snapshotFolder = host::folderOf(host::absolute(options.snapshot));
    }

    // Without DISPLAY the run is headless, on a server of its own.
    XInitThreads();
    host::StartupTrace trace(programStart);
    host::HostDisplay hostDisplay(trace);
    const bool ownServer = hostDisplay.headless();
    std::string record;
    if (!recordFolder(options, ownServer, &record))
        return 1;

    // The page and its folder.
    std::string file = host::absolute(options.file);
    std::string pageDir = host::folderOf(file);
    if (snapshotFolder.empty())
        snapshotFolder = pageDir;
    host::Page page;
    const bool isPage = host::isPageFile(file);
    {
        std::string error;
        if (!host::readPageSource(file, options.width, options.height, &page, &error))
        {
            std::cerr << "kivohost: " << error << std::endl;
            return 1;
        }
    }

    // On a server of its own nothing is seen: a run without an end of its
    // own would seem to hang.
    if (ownServer && options.snapshot.empty() && options.headlessFrames == 0 && options.timeout == 0)
        std::cerr << host::kNothingShown << std::endl;

    // A private server starts while the plug-ins and the GL driver load.
    {
        std::string why;
        if (!hostDisplay.start(&why))
        {
            std::cerr << why << std::endl;
            return 1;
        }
    }

    auto corePtr = std::make_unique<host::PageHostCore>();
    host::PageHostCore& core = *corePtr;
    core.setChunkSize(options.chunk);
    loadPlugins(core, options.pluginDir);
    trace.mark("plug-ins loaded");
    platform::EventQueue ui;
    platform::ComPtr<platform::ObserverService> observers = platform::ObserverService::create();
    platform::SetServices(observers.get(), &ui);

    // The embeds side by side; their instances are made (and, with a private
    // server, their scenes streamed in while the server starts) below.
    host::PageViews views(core, page, pageDir, isPage ? std::string() : options.file);
    core.setHostServices(host::pluginServices::table());
    // Instances end before the services they may use.
    auto endEarly = [&](const std::string& why)
    {
        watchdog.quitting(1);
        views.destroyInstances();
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
        views.makeInstances();
        trace.mark("instances made");
    }

    std::string displayError;
    Display* display = hostDisplay.open(
        [&]
        {
            core.pump();
            return core.streamsPending();
        },
        &displayError);
    if (!display)
        return endEarly(displayError);

    int status = 0;
    {
        core.setDisplay(display);
        host::PageWindow window(display, views.width(), views.height(), page.title);
        views.createWindows(display, window.window());
        window.show();
        // With a display there already, each instance gets its window
        // before its stream starts, so that its GL start overlaps the loading.
        if (!ownServer)
            views.makeInstances();
        views.giveWindows(display, window.window());
        trace.mark("page shown");

        host::Snapshot::Settings pictures;
        pictures.path = options.snapshot;
        pictures.frames = options.frames;
        pictures.folder = snapshotFolder;
        pictures.record = record;
        pictures.recordEvery = options.recordEvery;
        host::Snapshot snapshot(pictures, window, views);
        host::EventLoop::Settings looping;
        looping.file = options.file;
        looping.timeout = options.timeout;
        looping.sceneOnItsOwn = !isPage;
        looping.snapshot = !options.snapshot.empty();
        looping.endAfterFrames = ownServer ? options.headlessFrames : 0;
        host::EventLoop loop(looping, {core, views, window, snapshot, ui, watchdog, trace});
        auto input = std::make_unique<host::ScriptedInput>(window, views);
        auto script = std::make_unique<host::PageScript>(scriptCallbacks(core, views, snapshot, loop, *input, file));
        host::runPageScripts(page, file, *script, watchdog);

        status = loop.run(*script);
        // However long the end takes, it may not take for ever: a reader
        // thread that does not stop would hold it.
        watchdog.quitting(status);
        views.destroyInstances();
        input.reset();
        ui.ProcessPending();
        script.reset();
        views.destroyWindows(display);
    }
    corePtr.reset();
    platform::SetServices(nullptr, nullptr);
    observers.reset();
    XCloseDisplay(display);
    std::cerr << "kivohost: " << host::xErrors::count() << " X errors" << std::endl;
    watchdog.quitting(status);
    return status;
}
