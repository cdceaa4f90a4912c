/*
 * Exercises event delivery through callback threads against the global database monitor, then
 * changes to paths and containers made by several threads. In the delivery tests a Listener is
 * bound to a thread object and a callback is registered on a group; addChild and removeChild on
 * that group then queue events for the worker. Callbacks report through file-wide globals, so a
 * test that checks them resets or samples them first. Holding Database::lock() keeps deliveries
 * back, and a test that needs them waits on an atomic counter after unlocking.
 */
#include "NodeTestSupport.h"

#include <kivo/database/core/Lockable>
#include <kivo/database/nodes/Manager>

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

using namespace kivo::database;
using namespace kivo::test;

namespace
{

// Gives the tests a manager they can create with new, since the type system has no create function
// for Manager. It reports Manager's own Type, not one of its own.
class TestManager : public Manager
{
public:
    Type* getType() const override { return Manager::getClassType(); }
};

// Written by the delivering thread and read by the test thread: events only under lock, while
// count and monitorHeld are atomic so that waitFor can poll without it.
struct HeardByManager
{
    std::mutex lock;
    std::vector<std::pair<int, std::string>> events; // kind, child name
    std::atomic<int> count{0};
    // A delivery can only lower this, so one event handled with the monitor free is enough to fail
    // the test.
    std::atomic<bool> monitorHeld{true};
};

HeardByManager gHeard;

void onChild(Listener*, CallbackEvent* event, void*)
{
    auto* change = dynamic_cast<NodeContainerCallbackEvent*>(event);
    // Events of other kinds are neither recorded nor counted.
    if (!change)
        return;
    // Deliveries run inside the global database monitor.
    std::atomic<bool> taken{false};
    // The try is made from a separate thread, because the question is whether a thread other than
    // the delivering one can take the monitor.
    std::thread probe(
        [&]
        {
            taken = Database::tryLockFor(std::chrono::milliseconds(0));
            if (taken)
                Database::unlock();
        });
    // The probe writes to a local by reference, so it must end before taken is read or goes out of
    // scope.
    probe.join();
    if (taken)
        gHeard.monitorHeld = false;
    std::lock_guard<std::mutex> guard(gHeard.lock);
    gHeard.events.emplace_back(change->getNCCBType(), change->getNode()->getName());
    // Raised after the event is stored and with the lock held, so whoever sees a count of 3 and
    // then takes the lock finds three events.
    ++gHeard.count;
}

// Polls at most 1000 times with 2 ms sleeps, so it gives up after roughly two seconds or more. A
// count already reached returns at once.
bool waitFor(const std::atomic<int>& count, int wanted)
{
    for (int i = 0; i < 1000 && count < wanted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return count >= wanted;
}

TEST(ManagerConcurrency, ManagerIsRegisteredUnderGroupWithoutACreateFunction)
{
    initNodes();
    Manager::init();
    Type* type = Manager::getClassType();
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type->getName(), "Manager");
    EXPECT_EQ(type->getParentType(), Group::getClassType());
    // Opened before the failing creation so that its message is captured.
    LogCapture capture;
    EXPECT_EQ(Type::createInstanceOfClass("Manager"), nullptr);
    EXPECT_TRUE(capture.contains("Instance creator function for: Manager type hasn't been set"));
    boost::intrusive_ptr<TestManager> manager(new TestManager);
    EXPECT_EQ(manager->getType(), type);
    EXPECT_TRUE(manager->addChild(makeNode("any")));
    EXPECT_NE(manager->queryInterface(NodeContainer::getInterfaceType()), nullptr);
}

TEST(ManagerConcurrency, ContainerEventsQueuedOnAManagerAreDeliveredInOrderUnderTheMonitor)
{
    initNodes();
    Manager::init();
    {
        std::lock_guard<std::mutex> guard(gHeard.lock);
        gHeard.events.clear();
    }
    gHeard.count = 0;
    gHeard.monitorHeld = true;
    boost::intrusive_ptr<TestManager> manager(new TestManager);
    GroupPtr group = makeGroup("g");
    // The second argument is the callback thread that delivers, here the manager itself.
    Listener listener(manager.get(), manager.get());
    listener.registerCbInput(listener.registerCallback(&onChild), group.get(), nullptr);
    NodePtr a = makeNode("a");
    NodePtr b = makeNode("b");
    Database::lock(); // the events pile up until the monitor is free
    group->addChild(a);
    group->addChild(b);
    group->removeChild(a);
    Database::unlock();
    // Must follow the unlock: the worker cannot deliver while this thread holds the monitor.
    ASSERT_TRUE(waitFor(gHeard.count, 3));
    std::lock_guard<std::mutex> guard(gHeard.lock);
    // Kind 0 stands for an added child and 1 for a removed one, in the order of the three calls
    // above.
    EXPECT_EQ(gHeard.events, (std::vector<std::pair<int, std::string>>{{0, "a"}, {0, "b"}, {1, "a"}}));
    EXPECT_TRUE(gHeard.monitorHeld);
}

TEST(ManagerConcurrency, DestroyingAManagerWithPendingEventsEndsCleanly)
{
    initNodes();
    Manager::init();
    // The counter keeps its value from earlier tests, so the check compares against this sample
    // and not against zero.
    const int heardBefore = gHeard.count;
    for (int round = 0; round < 20; ++round)
    {
        boost::intrusive_ptr<TestManager> manager(new TestManager);
        // Kept behind a pointer so that it can be destroyed after the manager's reference is
        // dropped.
        auto listener = std::make_unique<Listener>(manager.get(), manager.get());
        GroupPtr group = makeGroup("g");
        listener->registerCbInput(listener->registerCallback(&onChild), group.get(), nullptr);
        NodePtr child = makeNode("c");
        // The destroyer holds the monitor the worker waits for.
        Database::lock();
        group->addChild(child);
        group->removeChild(child);
        // Dropped while the monitor is still held, so neither queued event can have reached
        // onChild yet.
        manager.reset();
        Database::unlock();
        listener.reset();
    }
    // The worker never got the monitor: every event went with its manager.
    EXPECT_EQ(gHeard.count, heardBefore);
}

std::atomic<int> gReleased{0};

// Drops the last reference to the manager that delivers this very event.
void releaseManager(Listener*, CallbackEvent*, void* data)
{
    // The callback owns the heap-allocated holder. It may run just once for each holder, as a
    // second run would delete it twice.
    auto* holder = static_cast<boost::intrusive_ptr<TestManager>*>(data);
    delete holder;
    ++gReleased;
}

TEST(ManagerConcurrency, ManagerReleasedByItsOwnDeliveryEndsCleanly)
{
    initNodes();
    Manager::init();
    for (int round = 0; round < 10; ++round)
    {
        gReleased = 0;
        auto* holder = new boost::intrusive_ptr<TestManager>(new TestManager);
        GroupPtr group = makeGroup("g");
        NodePtr child = makeNode("c");
        {
            Listener listener(holder->get(), holder->get());
            listener.registerCbInput(listener.registerCallback(&releaseManager), group.get(), holder);
            Database::lock();
            // One event only, because each delivery deletes the holder. From the unlock on, this
            // thread must not touch holder.
            group->addChild(child);
            Database::unlock();
            ASSERT_TRUE(waitFor(gReleased, 1));
            listener.unregisterCbInput(listener.getCallback(&releaseManager), group.get());
        }
        // The worker that freed its own thread object must not touch it again.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::atomic<int> gDelivered{0};

void onAnyEvent(Listener*, CallbackEvent*, void*)
{
    ++gDelivered;
}

TEST(ManagerConcurrencyDeathTest, ProcessEndsWhileTheDefaultThreadDelivers)
{
    // This style runs the test binary afresh for the child process, so the child does not inherit
    // the state of threads started by earlier tests.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            initNodes();
            GroupPtr group = makeGroup("g");
            Listener listener(nullptr, CallbackThread::getDefaultCallbackThread());
            listener.registerCbInput(listener.registerCallback(&onAnyEvent), group.get(), nullptr);
            NodePtr child = makeNode("c");
            for (int i = 0; i < 200; ++i)
                group->addChild(child);
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(PathConcurrency, PathIsCutByARemovalInAnotherThread)
{
    initNodes();
    GroupPtr root = makeGroup("root");
    GroupPtr g = makeGroup("g");
    NodePtr n = makeNode("n");
    root->addChild(g);
    g->addChild(n);
    std::unique_ptr<Path> path(root->findPath("g/n"));
    ASSERT_EQ(names(path.get()), "g/n");
    std::thread remover(
        [&]
        {
            Database::lock();
            g->removeChild(n);
            Database::unlock();
        });
    // The join fixes the order, so the check below does not depend on timing.
    remover.join();
    Database::lock();
    // The path object is the one found earlier: removing n has shortened it from g/n to g.
    EXPECT_EQ(names(path.get()), "g");
    Database::unlock();
}

TEST(NodeContainerConcurrency, ChildrenChangeWhileOthersWalkAndLookUp)
{
    initNodes();
    GroupPtr group = makeGroup("g");
    constexpr int kNodes = 200;
    std::vector<NodePtr> nodes;
    for (int i = 0; i < kNodes; ++i)
        nodes.push_back(makeNode("n" + std::to_string(i)));
    std::atomic<bool> done{false};
    std::atomic<int> walks{0};
    // One changer takes 0, 2, 4 and so on, the other 1, 3, 5, so they never handle the same node
    // and the group ends empty however they interleave.
    auto changer = [&](int first)
    {
        for (int round = 0; round < 20; ++round)
        {
            for (int i = first; i < kNodes; i += 2)
                group->addChild(nodes[static_cast<std::size_t>(i)]);
            for (int i = first; i < kNodes; i += 2)
                group->removeChild(nodes[static_cast<std::size_t>(i)]);
        }
    };
    std::thread reader(
        [&]
        {
            while (!done)
            {
                {
                    NodeListConstIterator walk = group->buildChildrenConstIterator();
                    int seen = 0;
                    for (walk = group->getChildren().begin(); walk != group->getChildren().end(); ++walk)
                        seen += (*walk)->getName().empty() ? 0 : 1;
                    (void)seen;
                }
                // Results are dropped: whether n7 or a fourth child exists at this moment depends
                // on the changers.
                group->find("n7");
                group->getChild(3);
                group->getChild(std::string("n9"));
                ++walks;
            }
        });
    std::thread even(changer, 0);
    std::thread odd(changer, 1);
    even.join();
    odd.join();
    // On a loaded machine the changers may finish before the reader is first
    // scheduled; the checks below need at least one walk.
    while (walks == 0)
        std::this_thread::yield();
    done = true;
    reader.join();
    EXPECT_EQ(group->getNumChildren(), 0u);
    EXPECT_GT(walks, 0);
    // Only the vector's reference may remain; one lost or left over in the 20 rounds shows up
    // here.
    for (const NodePtr& node : nodes)
        EXPECT_EQ(node->useCount(), 1);
}

} // namespace
