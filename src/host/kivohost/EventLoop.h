#ifndef KIVO_HOST_KIVOHOST_EVENTLOOP_H
#define KIVO_HOST_KIVOHOST_EVENTLOOP_H

#include "StartupTrace.h"

#include <chrono>
#include <string>

namespace kivo
{
namespace platform
{
class EventQueue;
}
namespace host
{

class PageHostCore;
class PageScript;
class PageViews;
class PageWindow;
class Snapshot;
class Watchdog;

/// The host's one thread of work once the page is shown: streams, X
/// events, the page's load event, observers and timers of page script, the
/// pictures, and the ends of a run.
class EventLoop
{
public:
    struct Settings
    {
        std::string file;           ///< named in messages
        double timeout = 0;         ///< said when the watchdog's limit passes
        bool sceneOnItsOwn = false; ///< a scene file, not a page
        bool snapshot = false;      ///< --snapshot was given
        int endAfterFrames = 0;     ///< frames of the first view that end the run; 0: none
    };
    struct Parts
    {
        PageHostCore& core;
        PageViews& views;
        PageWindow& page;
        Snapshot& snapshot;
        platform::EventQueue& ui;
        Watchdog& watchdog;
        const StartupTrace& trace;
    };

    EventLoop(const Settings& settings, const Parts& parts);

    /// Ends the run with status at the next turn (kivohost.quit); the
    /// watchdog counts the end's grace from this call.
    void quit(int status);

    /// Runs until the page ends; answers the exit status.
    int run(PageScript& script);

private:
    bool waitForLoad(PageScript& script);
    void handleXEvents();
    bool enoughFrames();

    Settings _settings;
    Parts _parts;
    bool _quit = false;
    int _status = 0;
};

} // namespace host
} // namespace kivo

#endif
