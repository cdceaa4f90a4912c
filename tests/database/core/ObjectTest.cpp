/*
 * Checks the reference count, type tree and locking of database objects. Counted adds to
 * gDestroyed in its destructor, so a test zeroes that counter, drops its references and compares
 * the total. The threaded locking tests use shared atomic flags to show whether a thread got into
 * a monitor, or left it, in the right order.
 */
#include <kivo/database/core/Lockable>
#include <kivo/database/core/Object>
#include <kivo/database/core/Type>

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace kivo::database;
using kivo::test::LogCapture;

namespace
{

// Atomic because the last release, and so the destructor, may run on either of two threads.
std::atomic<int> gDestroyed{0};

class Counted : public Object
{
public:
    Counted() { type = Object::getClassType(); }
    ~Counted() override { ++gDestroyed; }
    void clearType() { type = nullptr; }
};

TEST(Object, CountStartsAtZeroAndLastReleaseDeletesOnce)
{
    Object::init();
    gDestroyed = 0;
    Counted* raw = new Counted;
    EXPECT_EQ(raw->useCount(), 0);
    {
        boost::intrusive_ptr<Counted> one(raw);
        EXPECT_EQ(raw->useCount(), 1);
        boost::intrusive_ptr<Counted> two = one;
        EXPECT_EQ(raw->useCount(), 2);
    }
    // Leaving the block takes the count from 2 to 1 to 0, and only the step to 0 deletes.
    EXPECT_EQ(gDestroyed, 1);
}

TEST(Object, IsInstanceOfFollowsTheTypeTree)
{
    Object::init();
    // Static, so each type is created once per process even if the test is repeated.
    static Type* parent = new Type(Object::getClassType(), "ObjectTestParent");
    static Type* child = new Type(parent, "ObjectTestChild");
    static Type* sibling = new Type(parent, "ObjectTestSibling");
    Counted object;
    EXPECT_TRUE(object.isInstanceOf(Object::getClassType()));
    // An object is an instance of its type's ancestors, not of its descendants: this one carries
    // Object's own type, and parent lies below that.
    EXPECT_FALSE(object.isInstanceOf(parent));
    EXPECT_TRUE(child->isSubClassOf(parent));
    EXPECT_TRUE(child->isSubClassOf(child));
    EXPECT_FALSE(child->isSubClassOf(sibling));
    EXPECT_FALSE(child->isSubClassOf(nullptr));
}

TEST(Object, IsInstanceOfWithoutTypeIsFatal)
{
    LogCapture capture;
    Counted object;
    object.clearType();
    EXPECT_THROW(object.isInstanceOf(Object::getClassType()), const char*);
    ASSERT_EQ(capture.messages().size(), 1u);
    EXPECT_EQ(capture.messages()[0].substr(0, 32), "FATAL: File src/database/Object ");
    EXPECT_TRUE(capture.contains(") kivo::database::Object::isInstanceOf : instance type is NULL ]"));
}

TEST(ScopedLock, NullLocksNothing)
{
    // Unlocking what was never locked would throw from the monitor.
    EXPECT_NO_THROW({ KIVOScopedLock guard(static_cast<Lockable*>(nullptr)); });
}

TEST(ObjectConcurrency, TwoThreadsReleasingTheLastTwoReferencesDeleteOnce)
{
    Object::init();
    gDestroyed = 0;
    constexpr int kRounds = 2000;
    for (int round = 0; round < kRounds; ++round)
    {
        boost::intrusive_ptr<Counted> a(new Counted);
        boost::intrusive_ptr<Counted> b = a;
        // Both threads spin on this flag so that their releases fall close together.
        std::atomic<bool> go{false};
        std::thread t1(
            [&]
            {
                while (!go)
                {
                }
                a.reset();
            });
        std::thread t2(
            [&]
            {
                while (!go)
                {
                }
                b.reset();
            });
        go = true;
        t1.join();
        t2.join();
    }
    EXPECT_EQ(gDestroyed, kRounds);
}

TEST(DatabaseConcurrency, ReentrantMonitorExcludesOtherThreadsUntilFullyLeft)
{
    Database::lock();
    Database::lock();
    std::atomic<bool> entered{false};
    std::thread other(
        [&]
        {
            Database::lock();
            entered = true;
            Database::unlock();
        });
    // The depth goes from 2 to 1, so the other thread must still wait; the sleep gives it time to
    // get in wrongly.
    Database::unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered);
    Database::unlock();
    other.join();
    EXPECT_TRUE(entered);
}

class Guarded : public Lockable
{
};

TEST(LockableConcurrency, DestructionWaitsForTheHolder)
{
    auto* object = new Guarded;
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    std::thread holder(
        [&]
        {
            object->lock();
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            released = true;
            object->Lockable::unlock(); // no virtual call: the object is being destroyed
        });
    // Without this wait the delete could run before the holder has entered the monitor.
    while (!held)
        std::this_thread::yield();
    // The destructor blocks until the holder leaves; released is set before that unlock, so it
    // must be true once delete returns.
    delete object;
    EXPECT_TRUE(released);
    holder.join();
}

} // namespace
