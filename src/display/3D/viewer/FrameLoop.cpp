/*
 * Runs the steps a viewer hands in, on the thread that calls run: begin, then frame after frame,
 * then last and end. The global database lock is held for one step at a time and is free while the
 * loop waits for the next frame. Other threads steer and watch the loop through flags that share
 * _flagMutex and one condition variable, _flagChanged. Operations queued with runBetweenFrames
 * have a mutex of their own and wait for applyPendingOperations.
 */
#include <kivo/basic/Log>
#include <kivo/database/core/Database>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/viewer/FrameLoop>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

namespace
{

/// The process's steady clock; frames keep the viewer's own stamp.
class SteadyFrameClock : public FrameClock
{
public:
    double now() override
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    bool stampsFrames() const override { return false; }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, double deadline,
                   const std::function<bool()>& stop) override
    {
        // kNever means no deadline at all, so it is kept away from the conversion to clock ticks
        // below; only stop can end this wait.
        if (deadline == kNever)
        {
            changed.wait(lock, stop);
            return;
        }
        // The deadline counts seconds on the same scale as now(): 12.5 becomes the time point 12.5
        // seconds after the steady clock's epoch.
        const std::chrono::steady_clock::time_point until(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(deadline)));
        changed.wait_until(lock, until, stop);
    }
};

} // namespace

std::shared_ptr<FrameClock> FrameClock::steady()
{
    static const std::shared_ptr<FrameClock> clock = std::make_shared<SteadyFrameClock>();
    return clock;
}

FrameLoop::FrameLoop() : _clock(FrameClock::steady())
{
    // kivohost's --fps reaches the viewports of its plug-ins this way.
    if (const char* text = std::getenv("KIVO_FPS"))
    {
        double rate = 0.0;
        const char* end = text + std::strlen(text);
        auto read = std::from_chars(text, end, rate);
        // The whole text must be the number: "60" is taken, while "60fps" is refused because
        // reading stops before the end. "nan" fails the range test, since every comparison with it
        // is false.
        if (read.ec == std::errc() && read.ptr == end && rate >= 0.0 && rate <= 1000.0)
            _frameRate = rate;
        else
            kivoLog::log(WARNING) << "kivo::display::viz3D::Viewport3D : KIVO_FPS \"" << text
                                  << "\" is no number of frames a second from 0 to 1000; frames keep the "
                                     "display's pace."
                                  << endl;
    }
}

void FrameLoop::setFrameRate(double perSecond)
{
    _frameRate = perSecond;
    _flagChanged.notify_all();
}

void FrameLoop::setFrameClock(std::shared_ptr<FrameClock> clock)
{
    // A null clock brings the steady one back, so the loop can use _clock without a test.
    _clock = clock ? std::move(clock) : FrameClock::steady();
}

// Returns 0 when the loop ends because it was told to, and 1 when a step failed. _doneFlag is not
// reset here: if it is already set, begin, last and end still run but no frame is drawn, until
// setDone(false) clears it.
int FrameLoop::run(const Steps& steps)
{
    {
        std::lock_guard<std::mutex> guard(_flagMutex);
        _loopEnded = false;
    }
    bool failed = false;
    try
    {
        DatabaseLock hold;
        steps.begin();
    }
    catch (...)
    {
        endLoop("initView failed");
        failed = true;
    }
    while (!failed && !_doneFlag.load())
    {
        if (_paused.load())
        {
            // Paused: asleep until resumed, ended or asked to draw again.
            {
                std::unique_lock<std::mutex> lock(_flagMutex);
                _clock->waitUntil(lock, _flagChanged, FrameClock::kNever,
                                  [this] { return !_paused.load() || _doneFlag.load() || _redrawAsked.load(); });
            }
            // The flags are read again because any of three things may have ended the wait. The
            // exchange takes the request, so several requests made during one sleep give one
            // redraw; without a context the request is used up and nothing is drawn.
            if (_paused.load() && !_doneFlag.load() && _redrawAsked.exchange(false) && steps.drawing() &&
                !guarded(steps.redraw))
            {
                failed = true;
                break;
            }
            continue;
        }
        // Taken before the frame, so the time spent drawing counts towards the interval. At 50
        // frames a second a frame of 15 ms leaves 5 ms to wait, and one of 25 ms leaves none.
        const double started = _clock->now();
        if (!guarded(steps.frame))
        {
            failed = true;
            break;
        }
        waitForNextFrame(steps, started);
    }
    if (!failed)
    {
        try
        {
            // The last sync notifies listeners of currentFrame and
            // currentTime, which other threads read under the lock.
            DatabaseLock hold;
            steps.last();
        }
        catch (...)
        {
            endLoop("the last sync failed");
            failed = true;
        }
    }
    // Reached after a failure too, so that what begin set up can be taken down on either way out.
    // No database lock is held here.
    steps.end();
    {
        // Set only after end has returned; threads in waitForFrame that wait for a frame that will
        // not come are released by it.
        std::lock_guard<std::mutex> guard(_flagMutex);
        _loopEnded = true;
    }
    _flagChanged.notify_all();
    return failed ? 1 : 0;
}

// Runs one step under the database lock and turns anything thrown into a recorded failure and
// false. The lock is a local of the try block, so it is already released when a handler calls
// endLoop.
bool FrameLoop::guarded(const std::function<void()>& step)
{
    try
    {
        DatabaseLock hold;
        step();
        return true;
    }
    catch (const char* text)
    {
        endLoop(text ? text : "");
    }
    catch (const std::exception& error)
    {
        endLoop(error.what());
    }
    catch (...)
    {
        endLoop("unknown exception");
    }
    return false;
}

void FrameLoop::requestRedraw()
{
    {
        // The flag is atomic, yet it is set under the mutex: otherwise the change and its
        // notification could fall between a waiter's test of the flag and its going to sleep, and
        // be missed.
        std::lock_guard<std::mutex> guard(_flagMutex);
        _redrawAsked = true;
    }
    _flagChanged.notify_all();
}

// Seconds from one frame's start to the next. A rate of 0 means no waiting, and a negative one
// follows the display, whose rate is asked for until a value of 0 or more is stored. If the
// display reports 0, 60 is used, which gives about 0.0167.
double FrameLoop::frameInterval(const Steps& steps)
{
    double rate = _frameRate.load();
    if (rate == 0.0)
        return 0.0;
    if (rate < 0.0)
    {
        if (_refreshRate < 0.0)
            _refreshRate = steps.refreshRate();
        rate = _refreshRate > 0.0 ? _refreshRate : 60.0;
    }
    return 1.0 / rate;
}

void FrameLoop::waitForNextFrame(const Steps& steps, double frameStarted)
{
    double interval = frameInterval(steps);
    // Nothing is drawn without a context: do not burn a core counting frames.
    if (!steps.drawing())
        interval = std::max(interval, 0.01);
    if (interval > 0.0)
    {
        // Being done or paused cuts the wait short, so neither has to sit out a long interval.
        std::unique_lock<std::mutex> lock(_flagMutex);
        _clock->waitUntil(lock, _flagChanged, frameStarted + interval,
                          [this] { return _doneFlag.load() || _paused.load(); });
    }
    // Called even when the interval is 0: with no wait between frames, other threads have the
    // least chance to get the lock.
    letWaitersIn();
}

void FrameLoop::letWaitersIn()
{
    // The global lock is not fair: a thread woken when the frame let go of
    // it may find it taken again by the next frame, and a page's script
    // would wait behind frame after frame. A few turns let it enter first;
    // the next frame then sleeps on the lock until the script lets go.
    for (int turn = 0; turn < 64 && Database::lockAwaited() && !_doneFlag.load(); ++turn)
        std::this_thread::yield();
}

void FrameLoop::endLoop(const std::string& reason)
{
    kivoLog::log(ERROR) << "kivo::display::viz3D::Viewport3D::run : the frame loop ends: " << reason << endl;
    {
        std::lock_guard<std::mutex> guard(_flagMutex);
        // The reason and the done flag change under one lock, so a thread that takes the mutex
        // sees both or neither.
        _failure = reason;
        _doneFlag = true;
    }
    _flagChanged.notify_all();
}

void FrameLoop::pause(bool paused)
{
    {
        std::lock_guard<std::mutex> guard(_flagMutex);
        _paused = paused;
    }
    _flagChanged.notify_all();
}

void FrameLoop::setDone(bool done)
{
    {
        std::lock_guard<std::mutex> guard(_flagMutex);
        _doneFlag = done;
    }
    _flagChanged.notify_all();
}

void FrameLoop::noteFrame(int frame)
{
    {
        std::lock_guard<std::mutex> guard(_flagMutex);
        _lastFrameSeen = frame;
    }
    _flagChanged.notify_all();
}

int FrameLoop::lastFrameSeen() const
{
    std::lock_guard<std::mutex> guard(_flagMutex);
    return _lastFrameSeen;
}

// True only if the frame was reached. Waiting for frame 10 when the loop ends at 7 wakes up at
// once but gives false, as does a timeout.
bool FrameLoop::waitForFrame(int frame, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(_flagMutex);
    return _flagChanged.wait_for(lock, timeout, [this, frame] { return _lastFrameSeen >= frame || _loopEnded; }) &&
           _lastFrameSeen >= frame;
}

std::string FrameLoop::getFailure() const
{
    std::lock_guard<std::mutex> guard(_flagMutex);
    return _failure;
}

void FrameLoop::runBetweenFrames(std::function<void()> operation)
{
    std::lock_guard<std::mutex> guard(_pendingMutex);
    _pending.push_back(std::move(operation));
}

void FrameLoop::applyPendingOperations()
{
    std::vector<std::function<void()>> pending;
    {
        std::lock_guard<std::mutex> guard(_pendingMutex);
        // The queue is emptied by a swap and run without the mutex, so an operation may itself
        // call runBetweenFrames; what it adds waits for the next call.
        pending.swap(_pending);
    }
    for (auto& operation : pending)
        operation();
}

} // namespace viz3D
} // namespace display
} // namespace kivo
