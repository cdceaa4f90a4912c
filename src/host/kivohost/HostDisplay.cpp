// The display of kivohost: the user's, or a private one.
#include "HostDisplay.h"

#include "PluginServices.h"

#include <cstdlib>
#include <unistd.h>

namespace kivo
{
namespace host
{

namespace
{

const char* const kNoServer = "kivohost: no DISPLAY, and no private Xvfb could be started";

XIOErrorHandler gPreviousIOHandler = nullptr;

/// A connection lost because kivohost stops its private server on its way
/// to ending by a signal: the thread waits for that end, rather than exit
/// with status 1 first (Xlib's default) and be reported as a failed run.
int onLostConnection(Display* display)
{
    if (endingBySignal())
        for (;;)
            pause();
    return gPreviousIOHandler ? gPreviousIOHandler(display) : 0;
}

} // namespace

HostDisplay::HostDisplay(const StartupTrace& trace) : _trace(trace)
{
    const char* display = std::getenv("DISPLAY");
    _headless = !display || !*display;
}

HostDisplay::~HostDisplay()
{
    if (_driverPreload.joinable())
        _driverPreload.join();
}

bool HostDisplay::start(std::string* why)
{
    if (!_headless)
        return true;
    if (!_server.spawn())
    {
        *why = kNoServer;
        return false;
    }
    // Only for a private server: with a display already there, loading the
    // driver beside the plug-ins measured slower (the loads share one
    // lock), and which driver it takes is not known in advance.
    _driverPreload = std::thread(preloadSoftwareGL);
    return true;
}

Display* HostDisplay::open(const std::function<bool()>& busy, std::string* why)
{
    if (_headless)
    {
        if (!_server.waitReady(busy))
        {
            *why = kNoServer;
            return nullptr;
        }
        _trace.mark("private X server ready");
        gPreviousIOHandler = XSetIOErrorHandler(onLostConnection);
    }
    xErrors::install();
    Display* display = XOpenDisplay(nullptr);
    if (_driverPreload.joinable())
        _driverPreload.join();
    _trace.mark("display open");
    if (!display)
        *why =
            std::string("kivohost: cannot open the display ") + (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    return display;
}

} // namespace host
} // namespace kivo
