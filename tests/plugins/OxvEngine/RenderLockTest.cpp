// The render lock verbs on the real named lock, against a second process
// that takes the same name.
#include "DockingTestSupport.h"
#include "RenderLockHolder.h"
#include "LogCapture.h"

#include <kivo/platform/NamedMutex>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace kivo
{
namespace test
{
namespace
{

class RenderLockConcurrency : public testing::Test
{
protected:
    void SetUp() override
    {
        kivo::database::inits();
        // A name of this run only, which the holder inherits.
        ::setenv("KIVO_IPC_PREFIX", ("kivotest" + std::to_string(::getpid()) + "_").c_str(), 1);
    }
    // Tests in one run share the same prefix and so the same lock name. Removing it after each
    // test keeps a lock left held by a killed holder from reaching the next one.
    void TearDown() override { platform::NamedMutex::remove(oxv::renderLockName); }

    // Each call opens the named lock anew, so two engines made here meet only through the name, as
    // separate programs would. Clock and keys are fakes; the lock and its 200 ms wait are real.
    boost::intrusive_ptr<OXVEngine> makeEngine()
    {
        oxv::DockingServices services;
        services.clock = std::make_shared<FakeTickClock>();
        services.keys = std::make_shared<TestKeyState>();
        std::string error;
        services.renderLock = oxv::openNamedRenderLock(oxv::renderLockName, error);
        EXPECT_NE(services.renderLock, nullptr) << error;
        services.renderLockTimeoutMs = 200;
        return new OXVEngine(services);
    }

    static void command(OXVEngine* engine, const std::string& text)
    {
        boost::intrusive_ptr<Field> field = engine->getField(INPUT, "command");
        static_cast<SFString*>(field.get())->setValue(text);
    }
};

// The probe lives in its own block so that it is gone before the waiter starts. It does not matter
// whether the waiter is already blocked when "runlock" comes: it reports "held" in either case,
// and only after the release.
TEST_F(RenderLockConcurrency, SecondProcessIsKeptOutUntilRunlock)
{
    auto engine = makeEngine();
    command(engine.get(), "rlock");
    ASSERT_TRUE(engine->renderLockHeld());
    {
        HolderProcess probe("try");
        ASSERT_TRUE(probe.started());
        EXPECT_EQ(probe.readLine(), "busy");
    }
    HolderProcess waiter("wait");
    command(engine.get(), "runlock");
    EXPECT_FALSE(engine->renderLockHeld());
    EXPECT_EQ(waiter.readLine(), "held") << "the waiting process gets the lock once released";
}

TEST_F(RenderLockConcurrency, RlockGivesUpOnAHolderAndTakesItWhenFree)
{
    auto engine = makeEngine();
    HolderProcess holder("wait");
    ASSERT_EQ(holder.readLine(), "held");
    LogCapture capture;
    command(engine.get(), "rlock");
    EXPECT_FALSE(engine->renderLockHeld());
    EXPECT_TRUE(capture.contains("\"rlock\" gave up: the render lock \"vos3d_rendering_locker\" stayed held elsewhere "
                                 "for 200 ms."));
    // Reading "released" before going on makes sure that the lock is free when the engine tries
    // again.
    holder.send("release");
    ASSERT_EQ(holder.readLine(), "released");
    // The field still holds "rlock" from the failed attempt. Writing an empty text first makes the
    // next "rlock" a change of value.
    command(engine.get(), "");
    command(engine.get(), "rlock");
    EXPECT_TRUE(engine->renderLockHeld());
    command(engine.get(), "runlock");
}

TEST_F(RenderLockConcurrency, HolderThatDiesFreesTheLock)
{
    auto engine = makeEngine();
    HolderProcess holder("wait");
    ASSERT_EQ(holder.readLine(), "held");
    holder.send("die");
    // Waiting for the process to end makes sure it is dead before the engine asks for the lock. It
    // also forgets the process id, so the holder's destructor does not signal a process that is
    // already reaped.
    holder.wait();
    command(engine.get(), "rlock");
    EXPECT_TRUE(engine->renderLockHeld());
    command(engine.get(), "runlock");
}

// Holds add up per thread: two "rlock" make two holds, the first "runlock" leaves one, and another
// process gets in only after the second.
TEST_F(RenderLockConcurrency, TwoEnginesOnOneThreadShareTheHold)
{
    auto first = makeEngine();
    auto second = makeEngine();
    command(first.get(), "rlock");
    command(second.get(), "rlock");
    EXPECT_TRUE(first->renderLockHeld());
    EXPECT_TRUE(second->renderLockHeld()) << "recursive for the owning thread";
    command(first.get(), "runlock");
    {
        HolderProcess probe("try");
        EXPECT_EQ(probe.readLine(), "busy") << "the second hold still counts";
    }
    command(second.get(), "runlock");
    HolderProcess probe("try");
    EXPECT_EQ(probe.readLine(), "held");
}

TEST_F(RenderLockConcurrency, OtherThreadCannotRelease)
{
    auto engine = makeEngine();
    command(engine.get(), "rlock");
    LogCapture capture;
    // The lock belongs to the thread that took it, so a release from here must fail and leave the
    // engine's held state as it was. The join comes before the checks, so they read a settled
    // state.
    std::thread other([&] { command(engine.get(), "runlock"); });
    other.join();
    EXPECT_TRUE(engine->renderLockHeld());
    EXPECT_TRUE(capture.contains("\"runlock\" failed"));
    {
        HolderProcess probe("try");
        EXPECT_EQ(probe.readLine(), "busy");
    }
    // The refused "runlock" is still the field's value, so it is cleared before the owning thread
    // sends the same verb again.
    command(engine.get(), "");
    command(engine.get(), "runlock");
    EXPECT_FALSE(engine->renderLockHeld());
}

// The second engine is built on the main thread but asks from the worker. What counts is the
// thread that asks, not the one that opened the lock, so it waits out its 200 ms and gives up.
TEST_F(RenderLockConcurrency, OtherThreadOfTheProcessWaits)
{
    auto engine = makeEngine();
    command(engine.get(), "rlock");
    auto other = makeEngine();
    LogCapture capture;
    std::thread worker([&] { command(other.get(), "rlock"); });
    worker.join();
    EXPECT_FALSE(other->renderLockHeld()) << "only the owning thread re-enters";
    EXPECT_TRUE(capture.contains("\"rlock\" gave up"));
    command(engine.get(), "runlock");
}

} // namespace
} // namespace test
} // namespace kivo
