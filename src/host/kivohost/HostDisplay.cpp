// The display of kivohost: the user's, or a private one.
#include "HostDisplay.h"

#include "PluginServices.h"

#include <cstdlib>

namespace kivo
{
namespace host
{

namespace
{

const char* const kNoServer = "kivohost: no DISPLAY, and no private Xvfb could be started";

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
