// The event loop of kivohost.
#include "EventLoop.h"

#include "PageScript.h"
#include "PageViews.h"
#include "PageWindow.h"
#include "PluginServices.h"
#include "Snapshot.h"
#include "Watchdog.h"

#include <kivo/platform/EventQueue>

#include <X11/Xlib.h>

#include <iostream>
#include <poll.h>

namespace kivo
{
namespace host
{

using Clock = std::chrono::steady_clock;

EventLoop::EventLoop(const Settings& settings, const Parts& parts) : _settings(settings), _parts(parts) {}

void EventLoop::quit(int status)
{
    _status = status;
    _quit = true;
    // The end begins now, not when the loop next turns: script that goes on
    // after quit and never returns would hold the loop for ever, so the
    // watchdog's grace counts from here and ends the run with this status.
    _parts.watchdog.quitting(status);
}

int EventLoop::run(PageScript& script)
{
    PageHostCore& core = _parts.core;
    const auto started = Clock::now();
    bool streamsEnded = false;
    bool loaded = false;
    while (!_quit)
    {
        core.pump();
        if (!streamsEnded && !core.streamsPending())
        {
            streamsEnded = true;
            _parts.trace.mark("streams ended");
        }
        if (!loaded && !core.streamsPending())
        {
            // Loaded: the streams have ended and every view has drawn, so
            // that what onload does to a camera is not undone by the view's
            // first placement of it.
            bool drawn = _parts.views.allDrawn();
            if (drawn || Clock::now() - started > std::chrono::seconds(10))
            {
                if (drawn)
                    _parts.trace.drawn();
                loaded = true;
                // A scene shown on its own, or one to be pictured, that
                // could not be read leaves nothing to show: no picture of
                // nothing, and a failed run.
                if (_parts.views.sceneFailed() && (_settings.sceneOnItsOwn || _settings.snapshot))
                {
                    _status = 1;
                    break;
                }
                Watchdog::InScript running(_parts.watchdog);
                script.fireLoad();
            }
        }
        handleXEvents();
        {
            // Observers' callbacks are page script too.
            Watchdog::InScript running(_parts.watchdog);
            _parts.ui.ProcessPending();
            script.runTimers();
        }

        // Asked before the turn's recording: the frame only grows, so a
        // picture due by the frame that ends the run is still written.
        const bool ending = loaded && enoughFrames();
        bool pictured = false;
        if (!_parts.snapshot.step(loaded, &pictured))
            _status = 1;
        if (pictured || ending)
            _quit = true;
        if (_parts.watchdog.timedOut())
        {
            std::cerr << "kivohost: " << _settings.file << ": timed out after " << _settings.timeout << " s"
                      << std::endl;
            _status = 1;
            break;
        }
        if (_quit)
            break;

        int wait = core.streamsPending() || _parts.snapshot.pending() ? 0 : 20;
        int timer = script.msToNextTimer();
        if (timer >= 0 && timer < wait)
            wait = timer;
        Display* display = _parts.page.display();
        pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {_parts.ui.fd(), POLLIN, 0}};
        poll(fds, _parts.ui.fd() >= 0 ? 2 : 1, wait);
    }
    // Whatever ended the run, no page script runs after it.
    script.end();
    if (_parts.views.sceneFailed() && _status == 0)
        _status = 1;
    return _status;
}

void EventLoop::handleXEvents()
{
    Display* display = _parts.page.display();
    while (XPending(display))
    {
        XEvent event;
        XNextEvent(display, &event);
        if (_parts.page.isCloseRequest(event))
            _quit = true;
        else if (event.type == ButtonPress || event.type == ButtonRelease)
            pluginServices::filterButton(display, event.xbutton);
        else
            _parts.views.handleEvent(display, _parts.page.window(), event);
    }
}

/// With --headless-frames on a private server: the first view has drawn
/// that many frames, or it is loaded and will never draw.
bool EventLoop::enoughFrames()
{
    if (_settings.endAfterFrames <= 0)
        return false;
    auto& views = _parts.views.views();
    if (views.empty())
        return true;
    View& first = views.front();
    int frame = _parts.views.currentFrame(first);
    if (frame < 0)
        return !first.instance || !first.instance->alive() || !first.viewer || first.srcFailed ||
               first.embed.src.empty();
    return frame >= _settings.endAfterFrames;
}

} // namespace host
} // namespace kivo
