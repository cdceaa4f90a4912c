/*
 * Tests mutexes and events that processes share by name. The fixture puts a prefix of its own into
 * the environment, where the names are built from, and forks children that open the same object
 * and report through their exit status. The mutex tests cover counted locking, ownership by
 * thread, timeouts and takeover from an owner that ended; the event tests cover manual and
 * automatic reset, also across processes. Others make sure that bad names and unsuitable existing
 * objects are refused with a report. The prefix must be set before the first open and stay until
 * the objects are removed.
 */
#include <kivo/platform/NamedMutex>

#include "NamedCase.h"
#include "PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kivo::platform;
using kivo::test::ReportCapture;

namespace
{

/// Gives each test its own prefix, so runs in parallel (and this run's
/// leftovers) never meet, and removes what the test made.
class NamedObjectTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Copied into a string because a later setenv may invalidate the pointer getenv gave. An
        // unset variable is kept as an empty one.
        _oldPrefix = std::getenv("KIVO_IPC_PREFIX") ? std::getenv("KIVO_IPC_PREFIX") : "";
        // The process id keeps runs apart and the test's name keeps tests within a run apart.
        prefix = "kivotest-" + std::to_string(::getpid()) + "-" +
                 testing::UnitTest::GetInstance()->current_test_info()->name() + "-";
        // Characters other than letters, digits and dashes become underscores, as the prefix goes
        // into an object name. The cast is needed because isalnum is undefined for negative char
        // values.
        for (char& c : prefix)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                c = '_';
        ::setenv("KIVO_IPC_PREFIX", prefix.c_str(), 1);
    }
    void TearDown() override
    {
        // Removal has to come before the old prefix is put back, or the names would lead to other
        // objects.
        NamedMutex::remove("m");
        NamedEvent::remove("e");
        ::setenv("KIVO_IPC_PREFIX", _oldPrefix.c_str(), 1);
    }

    /// Runs the body in a child process and answers its exit status (or
    /// -1 when it died otherwise). The body returns the exit status.
    static int inChild(const std::function<int()>& body)
    {
        // The child leaves through _exit, so it runs no exit handlers and does not go on with the
        // test program. Failed checks inside it would not reach the parent, which is why the body
        // answers with a code.
        pid_t child = ::fork();
        if (child == 0)
            ::_exit(body());
        int status = 0;
        // The order matters: waitpid is reached just when fork succeeded, and the status is
        // examined after waitpid has filled it in.
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    std::string prefix;

private:
    std::string _oldPrefix;
};

// Kept apart from the 0 and 1 other bodies return and from the -1 of inChild, and small enough for
// the 8 bits of an exit status.
constexpr int kAcquired = 10, kAbandoned = 11, kTimedOut = 12, kFailed = 13, kNoObject = 14;

int exitCodeOf(NamedMutex::Result r)
{
    switch (r)
    {
    case NamedMutex::Acquired:
        return kAcquired;
    case NamedMutex::AcquiredAbandoned:
        return kAbandoned;
    case NamedMutex::TimedOut:
        return kTimedOut;
    default:
        return kFailed;
    }
}

using NamedMutexTest = NamedObjectTest;

TEST_F(NamedMutexTest, OwnerMayLockAgainAndMustUnlockAsOften)
{
    auto m = NamedMutex::open("m");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->lock(), NamedMutex::Acquired);
    // The owner's repeated locks succeed at once whatever the timeout and raise the count, here to
    // three.
    EXPECT_EQ(m->lock(0), NamedMutex::Acquired);
    EXPECT_EQ(m->lock(100), NamedMutex::Acquired);
    EXPECT_TRUE(m->unlock());
    EXPECT_TRUE(m->unlock());
    // Still held once: another process cannot take it yet.
    EXPECT_EQ(inChild([] { return exitCodeOf(NamedMutex::open("m")->lock(0)); }), kTimedOut);
    EXPECT_TRUE(m->unlock());
    // Cleared first, so the EPERM below is known to come from this fourth, surplus unlock.
    errno = 0;
    EXPECT_FALSE(m->unlock());
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(inChild([] { return exitCodeOf(NamedMutex::open("m")->lock(0)); }), kAcquired);
}

TEST_F(NamedMutexTest, ReleaseByAnotherThreadOrProcessFails)
{
    auto m = NamedMutex::open("m");
    ASSERT_EQ(m->lock(), NamedMutex::Acquired);
    int threadErrno = 0;
    bool threadUnlocked = true;
    std::thread other(
        [&]
        {
            threadUnlocked = m->unlock();
            // errno belongs to the thread, so it has to be copied before the thread ends.
            threadErrno = errno;
        });
    other.join();
    EXPECT_FALSE(threadUnlocked);
    EXPECT_EQ(threadErrno, EPERM);
    EXPECT_EQ(inChild(
                  []
                  {
                      // Opening a handle of its own does not make the child an owner; the parent's
                      // thread still holds the lock.
                      auto mine = NamedMutex::open("m");
                      return !mine->unlock() && errno == EPERM ? 0 : 1;
                  }),
              0);
    EXPECT_TRUE(m->unlock());
}

TEST_F(NamedMutexTest, ProcessesExcludeEachOtherWithTimeouts)
{
    auto m = NamedMutex::open("m");
    ASSERT_EQ(m->lock(), NamedMutex::Acquired);
    EXPECT_EQ(inChild([] { return exitCodeOf(NamedMutex::open("m")->lock(0)); }), kTimedOut);
    EXPECT_EQ(inChild([] { return exitCodeOf(NamedMutex::open("m")->lock(50)); }), kTimedOut);
    // The child waits without limit and gets it once the parent lets go.
    int pipeFds[2];
    // The pipe lets the child say that it has opened the mutex and is about to lock it. The read
    // below blocks until then, and the short sleep gives the child time to start waiting.
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    if (child == 0)
    {
        auto mine = NamedMutex::open("m");
        char go = 'g';
        ssize_t w = ::write(pipeFds[1], &go, 1);
        (void)w;
        ::_exit(exitCodeOf(mine->lock(-1)));
    }
    char go;
    ASSERT_EQ(::read(pipeFds[0], &go, 1), 1);
    ::usleep(20000);
    EXPECT_TRUE(m->unlock());
    int status = 0;
    // The child must be gone before the parent locks again; its exit while holding the mutex is
    // what turns the next result into AcquiredAbandoned.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The child ended while holding it: the parent learns so.
    EXPECT_EQ(WEXITSTATUS(status), kAcquired);
    EXPECT_EQ(m->lock(1000), NamedMutex::AcquiredAbandoned);
    EXPECT_TRUE(m->unlock());
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST_F(NamedMutexTest, OwnerProcessThatDiesReleasesItAsAbandoned)
{
    EXPECT_EQ(inChild(
                  []
                  {
                      auto m = NamedMutex::open("m");
                      m->lock();
                      m->lock(); // held twice, released by nobody
                      return 0;
                  }),
              0);
    auto m = NamedMutex::open("m");
    EXPECT_EQ(m->lock(1000), NamedMutex::AcquiredAbandoned);
    // One unlock is enough although the dead owner had locked twice: the new owner starts with a
    // count of its own, and the child below can take the mutex.
    EXPECT_TRUE(m->unlock());
    // Taken over cleanly: the next taker sees a normal mutex again.
    EXPECT_EQ(inChild([] { return exitCodeOf(NamedMutex::open("m")->lock(1000)); }), kAcquired);
    EXPECT_EQ(m->lock(0), NamedMutex::AcquiredAbandoned); // that child died holding it too
    EXPECT_TRUE(m->unlock());
    // Abandonment is reported to the one who takes over, and after a proper unlock the result is
    // plain Acquired again.
    EXPECT_EQ(m->lock(0), NamedMutex::Acquired);
    EXPECT_TRUE(m->unlock());
}

TEST_F(NamedMutexTest, OwnerThreadThatEndsReleasesItAsAbandoned)
{
    auto m = NamedMutex::open("m");
    std::thread owner([&] { EXPECT_EQ(m->lock(), NamedMutex::Acquired); });
    // The join makes sure the owning thread has ended; the process itself lives on, so the end of
    // a thread is enough to abandon the mutex.
    owner.join();
    EXPECT_EQ(m->lock(1000), NamedMutex::AcquiredAbandoned);
    EXPECT_TRUE(m->unlock());
}

TEST_F(NamedMutexTest, PrefixSeparatesRuns)
{
    auto m = NamedMutex::open("m");
    ASSERT_EQ(m->lock(), NamedMutex::Acquired);
    EXPECT_EQ(inChild(
                  [this]
                  {
                      ::setenv("KIVO_IPC_PREFIX", (prefix + "other-").c_str(), 1);
                      auto other = NamedMutex::open("m");
                      // Under the longer prefix the same base name is another object, so it is
                      // free although the parent holds its own "m". kNoObject tells a failed open
                      // from a failed lock.
                      int code = other ? exitCodeOf(other->lock(0)) : kNoObject;
                      // TearDown removes "m" under the parent's prefix, so the child has to remove
                      // the one it made. Its setenv changed just its own copy of the environment.
                      NamedMutex::remove("m");
                      return code;
                  }),
              kAcquired);
    EXPECT_EQ(m->name(), "/" + prefix + "m." + std::to_string(::geteuid()));
    EXPECT_TRUE(m->unlock());
}

struct NameCase
{
    const char* name;
    // The name as a caller would pass it to open, before prefix and user id are added.
    std::string base;
    std::string prefix;
};
KIVO_NAMED_CASE(NameCase)

class NamedObjectNameTest : public testing::TestWithParam<NameCase>
{
};

TEST_P(NamedObjectNameTest, UnsafeNamesAreRefused)
{
    ReportCapture reports;
    std::string old = std::getenv("KIVO_IPC_PREFIX") ? std::getenv("KIVO_IPC_PREFIX") : "";
    ::setenv("KIVO_IPC_PREFIX", GetParam().prefix.c_str(), 1);
    // A refused name comes back empty and without a report, as the two reports counted below are
    // those of the two opens.
    EXPECT_EQ(ipcName(GetParam().base), "");
    EXPECT_FALSE(NamedMutex::open(GetParam().base));
    EXPECT_FALSE(NamedEvent::open(GetParam().base));
    ::setenv("KIVO_IPC_PREFIX", old.c_str(), 1);
    // Stands after the environment is restored, because a failing ASSERT leaves the test at once.
    ASSERT_EQ(reports.taken().size(), 2u);
    EXPECT_EQ(reports.taken()[0], "NamedMutex::open : invalid name \"" + GetParam().base + "\"");
}

// In the last row the base name is good and the prefix alone spoils the result, so the prefix is
// checked as well.
INSTANTIATE_TEST_SUITE_P(Table, NamedObjectNameTest,
                         testing::Values(NameCase{"Empty", "", ""}, NameCase{"Slash", "a/b", ""},
                                         NameCase{"Parent", "../x", ""}, NameCase{"Blank", "a b", ""},
                                         NameCase{"TooLong", std::string(260, 'x'), ""},
                                         NameCase{"PrefixWithSlash", "m", "a/"}),
                         kivoCaseName);

TEST_F(NamedMutexTest, ObjectOpenToOtherUsersIsRefused)
{
    ReportCapture reports;
    std::string full = ipcName("m");
    int fd = ::shm_open(full.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The mode is set with fchmod because the umask could take bits away from a mode given to
    // shm_open.
    ASSERT_EQ(::fchmod(fd, 0666), 0);
    ::close(fd);
    EXPECT_FALSE(NamedMutex::open("m"));
    EXPECT_EQ(reports.taken(), (std::vector<std::string>{"NamedMutex::open : " + full +
                                                         " belongs to another user or is open to others; refused"}));
}

TEST_F(NamedMutexTest, AnEventsNameIsNotAMutex)
{
    ReportCapture reports;
    // The event takes the mutex's usual name, so open finds an existing object of the wrong kind
    // and has to refuse it.
    auto e = NamedEvent::open("m");
    ASSERT_TRUE(e);
    EXPECT_FALSE(NamedMutex::open("m"));
    EXPECT_EQ(reports.taken().size(), 1u);
}

TEST_F(NamedMutexTest, CreatorThatDiedBeforeInitialisingLeavesAUsableObject)
{
    // What a creator leaves when it dies between creating and initialising.
    std::string full = ipcName("m");
    int fd = ::shm_open(full.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate fills the object with zeros, so open meets an object that exists and has a size
    // but was not set up, and must finish the job itself.
    ASSERT_EQ(::ftruncate(fd, 4096), 0);
    ::close(fd);
    auto m = NamedMutex::open("m");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->lock(0), NamedMutex::Acquired);
    EXPECT_TRUE(m->unlock());
}

using NamedEventTest = NamedObjectTest;

TEST_F(NamedEventTest, ManualResetStaysSignalledUntilReset)
{
    // The second argument asks for manual reset and the third gives the initial state, here not
    // signalled. Waiting does not use up the signal, so both waits after set() succeed until
    // reset() is called.
    auto e = NamedEvent::open("e", true, false);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->isManualReset());
    EXPECT_FALSE(e->wait(0));
    EXPECT_FALSE(e->wait(30));
    EXPECT_TRUE(e->set());
    EXPECT_TRUE(e->wait(0));
    EXPECT_TRUE(e->wait(-1));
    EXPECT_TRUE(e->reset());
    EXPECT_FALSE(e->wait(0));
}

TEST_F(NamedEventTest, AutoResetReleasesOneWaiter)
{
    // Starts signalled: the first wait uses the signal up and the second finds none.
    auto e = NamedEvent::open("e", false, true);
    EXPECT_FALSE(e->isManualReset());
    EXPECT_TRUE(e->wait(0));
    EXPECT_FALSE(e->wait(0));
    e->set();
    EXPECT_EQ(inChild([] { return NamedEvent::open("e")->wait(1000) ? 0 : 1; }), 0);
    EXPECT_FALSE(e->wait(0)); // the child consumed it
}

TEST_F(NamedEventTest, ExistingEventKeepsItsKindAndState)
{
    auto first = NamedEvent::open("e", true, true);
    // Asks for the opposite kind and state, but the event exists already, so both arguments go
    // without effect.
    auto second = NamedEvent::open("e", false, false);
    EXPECT_TRUE(second->isManualReset());
    EXPECT_TRUE(second->wait(0));
}

TEST_F(NamedEventTest, SetInOneProcessWakesAWaiterInAnother)
{
    auto e = NamedEvent::open("e", true, false);
    // The outcome does not hang on the sleep below: should the child begin waiting after set(),
    // the event is still signalled, as it resets by hand. The child answers 1 if five seconds pass
    // without a signal.
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(NamedEvent::open("e")->wait(5000) ? 0 : 1);
    ::usleep(20000);
    EXPECT_TRUE(e->set());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(e->wait(0)); // manual reset: still signalled
}

TEST_F(NamedEventTest, WaiterInAnotherProcessTimesOut)
{
    auto e = NamedEvent::open("e", true, false);
    // The 1 means that wait returned false; a child that died in some other way would give -1.
    EXPECT_EQ(inChild([] { return NamedEvent::open("e")->wait(50) ? 0 : 1; }), 1);
}

} // namespace
