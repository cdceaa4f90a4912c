#ifndef KIVO_HOST_KIVOHOST_HOSTDISPLAY_H
#define KIVO_HOST_KIVOHOST_HOSTDISPLAY_H

#include "PrivateXServer.h"
#include "StartupTrace.h"

#include <X11/Xlib.h>

#include <functional>
#include <string>
#include <thread>

namespace kivo
{
namespace host
{

/// The X display the page is shown on: the one DISPLAY names or, without
/// one, a private Xvfb that starts while the plug-ins and the GL driver
/// load (the run is then headless).
class HostDisplay
{
public:
    explicit HostDisplay(const StartupTrace& trace);
    ~HostDisplay();
    HostDisplay(const HostDisplay&) = delete;
    HostDisplay& operator=(const HostDisplay&) = delete;

    /// Whether there is no DISPLAY, so that the run has a server of its own.
    bool headless() const { return _headless; }

    /// Starts the private server of a headless run; false, with why, when
    /// it cannot be started.
    bool start(std::string* why);

    /// Waits for the private server, doing `busy` meanwhile (true while
    /// more is left), and opens the display; null, with why, when neither
    /// works. X errors are counted from here on.
    Display* open(const std::function<bool()>& busy, std::string* why);

private:
    const StartupTrace& _trace;
    bool _headless;
    PrivateXServer _server;
    std::thread _driverPreload;
};

} // namespace host
} // namespace kivo

#endif
