// The render lock verbs on the real named lock, against a second process
// that takes the same name.
#include "DockingTestSupport.h"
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

/// render_lock_holder, run with a pipe on each side.
class HolderProcess
{
public:
    explicit HolderProcess(const std::string& mode)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string program = std::string(KIVO_TEST_BINARY_DIR) + "/bin/render_lock_holder";
        std::string name = oxv::renderLockName;
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(name.c_str()),
                        const_cast<char*>(mode.c_str()), nullptr};
        if (posix_spawn(&_pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
            _pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        _toChild = in[1];
        _fromChild = out[0];
    }
    ~HolderProcess()
    {
        if (_toChild >= 0)
            ::close(_toChild);
        if (_pid > 0)
        {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        if (_fromChild >= 0)
            ::close(_fromChild);
    }

    bool started() const { return _pid > 0; }

    /// The next line the holder writes; empty when it ends or says nothing
    /// for a long time (a hang, reported as a failure, not a timing).
    std::string readLine()
    {
        std::string line;
        char c;
        for (;;)
        {
            pollfd ready{_fromChild, POLLIN, 0};
            if (::poll(&ready, 1, 20000) != 1 || ::read(_fromChild, &c, 1) != 1)
                return std::string();
            if (c == '\n')
                return line;
            line += c;
        }
    }

    void send(const std::string& line)
    {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(_toChild, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    int wait()
    {
        int status = 0;
        ::waitpid(_pid, &status, 0);
        _pid = -1;
        return status;
    }

private:
    pid_t _pid = -1;
    int _toChild = -1;
    int _fromChild = -1;
};

class RenderLockConcurrency : public testing::Test
{
protected:
    void SetUp() override
    {
        kivo::database::inits();
        // A name of this run only, which the holder inherits.
        ::setenv("KIVO_IPC_PREFIX", ("kivotest" + std::to_string(::getpid()) + "_").c_str(), 1);
    }
    void TearDown() override { platform::NamedMutex::remove(oxv::renderLockName); }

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
    holder.send("release");
    ASSERT_EQ(holder.readLine(), "released");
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
    holder.wait();
    command(engine.get(), "rlock");
    EXPECT_TRUE(engine->renderLockHeld());
    command(engine.get(), "runlock");
}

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
    std::thread other([&] { command(engine.get(), "runlock"); });
    other.join();
    EXPECT_TRUE(engine->renderLockHeld());
    EXPECT_TRUE(capture.contains("\"runlock\" failed"));
    {
        HolderProcess probe("try");
        EXPECT_EQ(probe.readLine(), "busy");
    }
    command(engine.get(), "");
    command(engine.get(), "runlock");
    EXPECT_FALSE(engine->renderLockHeld());
}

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
