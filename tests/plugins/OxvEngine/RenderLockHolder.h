// The docking engine's render lock taken in another process, for the tests
// of the engine and of the helper plug-in that share it.
#ifndef KIVO_TESTS_OXVENGINE_RENDERLOCKHOLDER_H
#define KIVO_TESTS_OXVENGINE_RENDERLOCKHOLDER_H

#include "DockingTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivo
{
namespace test
{

/// render_lock_holder (which opens the lock as the engine does), run with a
/// pipe on each side.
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
        const std::string program = KIVO_TEST_RENDER_LOCK_HOLDER;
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

} // namespace test
} // namespace kivo

#endif
