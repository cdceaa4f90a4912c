// The render lock and the screen-grab event against other processes and
// the docking engine: one named lock, one named event, under this run's
// own prefix.
#include "DockingTestSupport.h"
#include "RenderLockHolder.h"
#include "HelperInstance.h"
#include "HelperTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <kivo/platform/NamedEvent>
#include <kivo/platform/NamedMutex>

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Drives the helper's renderLock and checkScreenGrab through the plug-in host and compares their
// answers with what a second process, or the docking engine on another thread, finds. The fixture
// sets the name prefix before the helper is loaded and removes the names after the host is gone.
// Lock tests ask a newly started holder process for the lock's state, while event tests fork a
// child that opens the event itself. Where two threads take part, flags under a mutex fix the
// order of steps. The table at the end checks the wait limits without waiting.
extern char** environ;

namespace kivo
{
namespace test
{
namespace
{

// Matches a whole message, so prefix, wording and final full stop all count, unlike a search for a
// fragment.
bool logged(const LogCapture& capture, const std::string& message)
{
    for (const std::string& line : capture.messages())
        if (line == message)
            return true;
    return false;
}

// Asks from outside this process: the first line of a new "try" holder is "busy" while the lock is
// taken and "held" when the holder could get it.
std::string probe()
{
    HolderProcess once("try");
    return once.readLine();
}

class HelperNamedObjects : public testing::Test
{
protected:
    HelperNamedObjects() : page("sync")
    {
        // The prefix goes into the environment, so it has to be set before the helper is loaded
        // and before a child process copies the environment.
        useOwnIpcPrefix("sync");
        hostPtr.reset(new HelperHost((page.path() / "storage").string()));
        hostPtr->addInstance(page.path().string());
        // Borrowed: the host keeps the reference and releases it in its destructor. It is null
        // when the page's window has no such object, so the tests assert it before use.
        helper = hostPtr->windowHelper();
    }
    ~HelperNamedObjects() override
    {
        // The host goes first, so the names are removed when the helper no longer runs.
        hostPtr.reset();
        platform::NamedMutex::remove(oxv::renderLockName);
        platform::NamedEvent::remove("vos3d_screengrab_event");
    }

    bool renderLock(bool take) { return HelperHost::call(helper, "renderLock", {boolArg(take)}); }

    /// checkScreenGrab's number, -1 when it answered false.
    int checkScreenGrab(std::vector<NPVariant> args)
    {
        NPVariant result = voidArg();
        if (!HelperHost::call(helper, "checkScreenGrab", std::move(args), &result))
            return -1;
        // -2 marks an answer that is not an integer, which keeps it apart from the -1 of a failed
        // call.
        return result.type == NPVariantType_Int32 ? result.value.intValue : -2;
    }

    TempFolder page;
    std::unique_ptr<HelperHost> hostPtr;
    NPObject* helper = nullptr;
};

TEST_F(HelperNamedObjects, AnotherProcessIsKeptOutWhileTheHelperHoldsTheLock)
{
    ASSERT_NE(helper, nullptr);
    ASSERT_TRUE(renderLock(true));
    EXPECT_EQ(probe(), "busy");
    ASSERT_TRUE(renderLock(false));
    EXPECT_EQ(probe(), "held");
}

TEST_F(HelperNamedObjects, TheHelperWaitsUntilTheOtherProcessGivesTheLockBack)
{
    ASSERT_NE(helper, nullptr);
    HolderProcess holder("wait");
    // Reading "held" first makes sure the other process owns the lock before the thread below asks
    // for it.
    ASSERT_EQ(holder.readLine(), "held");
    // The lock is the taking thread's: take and give back on one thread.
    std::mutex m;
    std::condition_variable changed;
    bool taken = false, giveBack = false;
    bool answer = false;
    std::thread page(
        [&]
        {
            // Taken before m is locked, so a blocked call does not hold up the main thread. The
            // write to answer precedes taken under m, which makes the later read of answer safe to
            // order after it.
            answer = renderLock(true);
            std::unique_lock<std::mutex> hold(m);
            taken = true;
            changed.notify_all();
            changed.wait(hold, [&] { return giveBack; });
            renderLock(false);
        });
    holder.send("release");
    EXPECT_EQ(holder.readLine(), "released");
    {
        std::unique_lock<std::mutex> hold(m);
        changed.wait(hold, [&] { return taken; });
    }
    EXPECT_TRUE(answer);
    EXPECT_EQ(probe(), "busy") << "the helper holds it now";
    {
        std::lock_guard<std::mutex> hold(m);
        giveBack = true;
    }
    changed.notify_all();
    page.join();
    EXPECT_EQ(probe(), "held");
}

TEST_F(HelperNamedObjects, AHolderThatDiesGivesTheLockBack)
{
    ASSERT_NE(helper, nullptr);
    HolderProcess holder("wait");
    ASSERT_EQ(holder.readLine(), "held");
    holder.send("die");
    // The holder has to be gone before the helper asks, so that the lock is found abandoned and
    // not merely busy.
    holder.wait();
    ASSERT_TRUE(renderLock(true)) << "an abandoned lock is taken and held";
    EXPECT_EQ(probe(), "busy");
    ASSERT_TRUE(renderLock(false));
    EXPECT_EQ(probe(), "held") << "and given back";
}

TEST_F(HelperNamedObjects, TheEnginesRlockAndTheHelperExcludeEachOther)
{
    ASSERT_NE(helper, nullptr);
    kivo::database::inits();
    oxv::DockingServices services;
    services.clock = std::make_shared<FakeTickClock>();
    services.keys = std::make_shared<TestKeyState>();
    std::string error;
    services.renderLock = oxv::openNamedRenderLock(oxv::renderLockName, error);
    ASSERT_NE(services.renderLock, nullptr) << error;
    // Keeps the engine's failed attempt short, as the helper holds the lock throughout it.
    services.renderLockTimeoutMs = 200;
    boost::intrusive_ptr<OXVEngine> engine = new OXVEngine(services);
    auto command = [&](const std::string& text)
    {
        boost::intrusive_ptr<Field> field = engine->getField(INPUT, "command");
        static_cast<SFString*>(field.get())->setValue(text);
    };

    LogCapture capture;
    ASSERT_TRUE(renderLock(true));
    // The engine runs on another thread: on one thread the lock is shared.
    std::thread([&] { command("rlock"); }).join();
    EXPECT_FALSE(engine->renderLockHeld());
    EXPECT_TRUE(capture.contains("\"rlock\" gave up")) << capture.text();
    ASSERT_TRUE(renderLock(false));

    std::mutex m;
    std::condition_variable changed;
    bool held = false, release = false;
    std::thread other(
        [&]
        {
            // The field still holds "rlock" from the first attempt; the empty text in between
            // makes the second "rlock" a change of value.
            command("");
            command("rlock");
            std::unique_lock<std::mutex> hold(m);
            held = engine->renderLockHeld();
            changed.notify_all();
            // Waiting here keeps the thread alive, so "runlock" comes from the same thread that
            // took the lock.
            changed.wait(hold, [&] { return release; });
            command("runlock");
        });
    {
        std::unique_lock<std::mutex> hold(m);
        changed.wait(hold, [&] { return held; });
    }
    // An endless wait ends after the longest wait, as the engine's does.
    EXPECT_FALSE(renderLock(true));
    EXPECT_TRUE(logged(capture, "ERROR: npvoshlp : renderLock gave up: the render lock \"vos3d_rendering_locker\" "
                                "stayed held elsewhere for 10000 ms."))
        << capture.text();
    {
        std::lock_guard<std::mutex> hold(m);
        release = true;
    }
    changed.notify_all();
    // The engine's "runlock" runs on this thread, so its effect can be checked after the join.
    other.join();
    EXPECT_FALSE(engine->renderLockHeld());
    EXPECT_TRUE(renderLock(true));
    EXPECT_TRUE(renderLock(false));
}

/// Runs body in a child process; its exit status.
template <typename Body> int inChild(Body body)
{
    // The child leaves through _exit, so it runs neither the fixture's destructor nor exit
    // handlers, and the names stay in place for the parent.
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = -1;
    ::waitpid(pid, &status, 0);
    // A child that returns 1 gives 1; one killed by a signal gives -1, which no expectation below
    // accepts.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(HelperNamedObjects, TheScreenGrabEventIsSharedWithOtherProcesses)
{
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(checkScreenGrab({intArg(0)}), 0);
    EXPECT_EQ(inChild(
                  []
                  {
                      auto event = platform::NamedEvent::open("vos3d_screengrab_event");
                      return event && event->set() ? 0 : 1;
                  }),
              0);
    EXPECT_EQ(checkScreenGrab({intArg(0)}), 1) << "set by the other process";
    // The call before passed no second argument and left the event set, so even an endless wait
    // returns at once.
    EXPECT_EQ(checkScreenGrab({intArg(-1)}), 1);
    // The second argument is the state to leave behind: the answer is still 1, and the event is
    // reset afterwards.
    EXPECT_EQ(checkScreenGrab({intArg(0), boolArg(false)}), 1);
    auto signalledElsewhere = []
    {
        auto event = platform::NamedEvent::open("vos3d_screengrab_event");
        // Failure to open has its own code, 2, so it cannot pass for either state of the event.
        return !event ? 2 : event->wait(0) ? 1 : 0;
    };
    EXPECT_EQ(inChild(signalledElsewhere), 0) << "reset for the other process too";
    EXPECT_EQ(checkScreenGrab({intArg(0)}), 0);
    // The answer tells the state before the change: 0 here, although the event is set afterwards,
    // as the child then sees.
    EXPECT_EQ(checkScreenGrab({intArg(0), boolArg(true)}), 0);
    EXPECT_EQ(inChild(signalledElsewhere), 1);
}

TEST_F(HelperNamedObjects, AnEndlessScreenGrabWaitGivesUpWithAnError)
{
    ASSERT_NE(helper, nullptr);
    LogCapture capture;
    EXPECT_EQ(checkScreenGrab({intArg(-5)}), -1) << "any negative wait is the endless one";
    EXPECT_TRUE(logged(capture, "ERROR: npvoshlp : checkScreenGrab gave up: the event \"vos3d_screengrab_event\" "
                                "was not signalled for 10000 ms."))
        << capture.text();
    // The script's exception carries the reason without the log's prefix and full stop. The record
    // is emptied when the host is made, so exactly one entry is expected.
    EXPECT_EQ(ExceptionRecord::messages(),
              std::vector<std::string>{"gave up: the event \"vos3d_screengrab_event\" was not signalled for 10000 ms"});
}

/// How long checkScreenGrab waits for what script asks, and whether it then
/// gives up: no wait is longer than the endless one.
struct WaitCase
{
    const char* name;
    // Milliseconds as script passes them; a negative number asks for an endless wait.
    int asked;
    int waited;
    // True when running out of time is an error; false when it is the plain answer 0.
    bool givesUp;
};
KIVO_NAMED_CASE(WaitCase)

class HelperScreenGrabWait : public testing::TestWithParam<WaitCase>
{
};

TEST_P(HelperScreenGrabWait, IsNeverLongerThanTheLongestWait)
{
    const WaitCase& c = GetParam();
    const helper::HelperInstance::ScreenGrabWait wait = helper::HelperInstance::screenGrabWait(c.asked);
    EXPECT_EQ(wait.milliseconds, c.waited);
    EXPECT_EQ(wait.givesUp, c.givesUp);
}

// The limit itself is an ordinary wait: 10000 stays 10000 and does not give up, while 10001 is cut
// to 10000 and does. The smallest int is written as a subtraction because 2147483648 does not fit
// an int.
const WaitCase kWaits[] = {
    {"JustATest", 0, 0, false},
    {"AShortWait", 250, 250, false},
    {"TheLongestWait", 10000, 10000, false},
    {"JustAboveTheLongestWait", 10001, 10000, true},
    {"TheLargestNumber", 2147483647, 10000, true},
    {"Endless", -1, 10000, true},
    {"AnyNegative", -2147483647 - 1, 10000, true},
};

INSTANTIATE_TEST_SUITE_P(Waits, HelperScreenGrabWait, testing::ValuesIn(kWaits), kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
