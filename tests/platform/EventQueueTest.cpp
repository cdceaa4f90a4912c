/*
 * Tests the queue that carries closures to the thread that owns it, and the services a host
 * installs for the whole process. Closures go in through Dispatch and run when the owner calls
 * ProcessPending, while the queue's descriptor and WaitForEvents tell that something is waiting.
 * The last test joins the parts: several threads post through the installed queue, and an observer
 * on the installed service records what arrives. Tests that install services clear them again
 * before their local queue and service go away.
 */
#include <kivo/platform/EventQueue>
#include <kivo/platform/ObserverService>
#include <kivo/platform/Services>

#include "PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <map>
#include <thread>

using namespace kivo::platform;
using kivo::test::RecordingObserver;
using kivo::test::ReportCapture;

namespace
{

// A zero timeout makes poll answer at once. The POLLIN test is needed because poll also counts a
// descriptor that has just an error or hang-up to report.
bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(EventQueueTest, PostingFromTheOwnerThreadStillRunsLater)
{
    EventQueue queue;
    EXPECT_TRUE(queue.IsOnCurrentThread());
    int ran = 0;
    queue.Dispatch([&] { ++ran; });
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(queue.ProcessPending(), 1u);
    EXPECT_EQ(ran, 1);
}

TEST(EventQueueTest, DescriptorIsReadableExactlyWhileSomethingIsQueued)
{
    EventQueue queue;
    ASSERT_GE(queue.fd(), 0);
    EXPECT_FALSE(readable(queue.fd()));
    // Two closures are posted but processed in a single call, so that one call must leave the
    // descriptor unreadable however many posts there were.
    queue.Dispatch([] {});
    queue.Dispatch([] {});
    EXPECT_TRUE(readable(queue.fd()));
    queue.ProcessPending();
    EXPECT_FALSE(readable(queue.fd()));
}

TEST(EventQueueTest, ClosuresPostedWhileRunningWaitForTheNextTurn)
{
    EventQueue queue;
    std::vector<int> seen;
    // ProcessPending runs what was queued when it began: the first call runs 1 and 2 and leaves 3,
    // which was posted meanwhile, for the second. A closure that posts itself again therefore
    // cannot keep one call going for ever.
    queue.Dispatch(
        [&]
        {
            seen.push_back(1);
            queue.Dispatch([&] { seen.push_back(3); });
        });
    queue.Dispatch([&] { seen.push_back(2); });
    EXPECT_EQ(queue.ProcessPending(), 2u);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(queue.Pending(), 1u);
    EXPECT_EQ(queue.ProcessPending(), 1u);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(EventQueueTest, ThrowingClosureIsReportedAndTheNextRuns)
{
    ReportCapture reports;
    EventQueue queue;
    bool next = false;
    queue.Dispatch([] { throw std::runtime_error("bad"); });
    queue.Dispatch([&] { next = true; });
    // The closure that threw counts as processed too.
    EXPECT_EQ(queue.ProcessPending(), 2u);
    EXPECT_TRUE(next);
    EXPECT_EQ(reports.taken(), (std::vector<std::string>{"EventQueue::ProcessPending : queued call threw: bad"}));
}

TEST(EventQueueTest, WaitForEventsTimesOutOnAnEmptyQueue)
{
    EventQueue queue;
    EXPECT_FALSE(queue.WaitForEvents(0));
    queue.Dispatch([] {});
    EXPECT_TRUE(queue.WaitForEvents(0));
}

TEST(EventQueueTest, ServicesAreWhatTheHostInstalled)
{
    // Holds just when no earlier test in the process left its services installed.
    EXPECT_EQ(GetObserverService(), nullptr);
    EXPECT_EQ(GetUIThreadTarget(), nullptr);
    EventQueue queue;
    auto service = ObserverService::create();
    SetServices(service.get(), &queue);
    EXPECT_EQ(GetObserverService(), service.get());
    EXPECT_EQ(GetUIThreadTarget(), &queue);
    // The queue is a local, so its address must not stay installed after this test returns.
    SetServices(nullptr, nullptr);
    EXPECT_EQ(GetObserverService(), nullptr);
}

// Several threads post notifications through the UI queue; the observer
// runs only on the UI thread, only when it pumps, and sees each thread's
// notifications in the order that thread posted them.
TEST(EventQueueConcurrencyTest, NotificationsFromManyThreadsArriveInOrderOnTheUIThread)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    EventQueue queue;
    auto service = ObserverService::create();
    SetServices(service.get(), &queue);
    const std::thread::id ui = std::this_thread::get_id();
    std::map<int, std::vector<int>> received;
    bool offThread = false;
    ComPtr<RecordingObserver> observer(new RecordingObserver("o"));
    observer->onObserve = [&]
    {
        if (std::this_thread::get_id() != ui)
            offThread = true;
        // Relies on RecordingObserver having stored the call before it runs onObserve.
        const auto& call = observer->calls.back();
        received[call.data[0] - 1].push_back(static_cast<int>(call.data[1]) - 1);
    };
    service->AddObserver(observer.get(), "N.f", true);

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back(
            [t]
            {
                for (int i = 0; i < kEach; ++i)
                {
                    EventTarget* target = GetUIThreadTarget();
                    // Captures by value, because the closure runs later on the UI thread, when the
                    // posting loop has moved on.
                    target->Dispatch(
                        [t, i]
                        {
                            // The data is a zero-terminated string, so both numbers are shifted up
                            // by one to keep 0 out of it: thread 0 posting item 0 sends {1, 1, 0}.
                            // The observer takes the one off again.
                            char16_t data[3] = {char16_t(t + 1), char16_t(i + 1), 0};
                            GetObserverService()->NotifyObservers(nullptr, "N.f", data);
                        });
                }
            });
    std::size_t delivered = 0;
    // Pumps while the posters are still at work, until 4 * 2000 = 8000 closures have run.
    while (delivered < std::size_t(kThreads * kEach))
    {
        queue.WaitForEvents(1000);
        delivered += queue.ProcessPending();
    }
    for (auto& poster : posters)
        poster.join();
    // Comes after the joins, since the posters fetch the target from the installed services and
    // use it.
    SetServices(nullptr, nullptr);

    EXPECT_FALSE(offThread);
    ASSERT_EQ(received.size(), std::size_t(kThreads));
    for (auto& [thread, values] : received)
    {
        ASSERT_EQ(values.size(), std::size_t(kEach)) << thread;
        // Item i at index i shows both that nothing was lost and that the thread's order was kept.
        for (int i = 0; i < kEach; ++i)
            ASSERT_EQ(values[i], i) << thread;
    }
}

} // namespace
