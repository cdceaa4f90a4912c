/*
 * Checks how a change in a source reaches the function a listener registered, and what happens
 * when either end detaches or is destroyed. A test attaches a listener's callback to a source,
 * calls change(), and looks at what the registered function noted down. Without a delivery thread
 * the function has run by the time change() returns, and the notes go to gCalls, which the fixture
 * clears. With a CallbackThread they go to atomic counters that each test resets as it needs.
 * Those tests hold the database lock to keep events queued and release it before waiting for
 * delivery.
 */
#include <kivo/database/core/Callback>
#include <kivo/database/core/CallbackThread>
#include <kivo/database/core/Lockable>
#include <kivo/database/core/Type>

#include "LogCapture.h"

#include <gtest/gtest.h>

#include "NamedCase.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace kivo::database;
using kivo::test::LogCapture;

namespace
{

// A source that raises plain events, as fields and containers do.
class TestSource : public CallbackSource
{
public:
    void change()
    {
        // An event names the callback it is meant for, so raise gets a function that builds one
        // for a given callback instead of a finished event.
        raise([this](Callback* callback)
              { return boost::intrusive_ptr<CallbackEvent>(new CallbackEvent(callback, this)); });
    }
};

// One delivery as the registered function saw it. The pointers are kept only to be compared or
// looked up while their objects live.
struct Call
{
    Listener* listener;
    CallbackSource* source;
    void* data;
};

std::vector<Call> gCalls;

void record(Listener* listener, CallbackEvent* event, void* data)
{
    gCalls.push_back({listener, event->getCallbackSource(), data});
}

// Does the same as record but has another address. Callbacks are told apart by their function, so
// registering record again would give back the existing callback.
void other(Listener* listener, CallbackEvent* event, void* data)
{
    record(listener, event, data);
}

class CallbackTest : public testing::Test
{
protected:
    void SetUp() override { gCalls.clear(); }

    /// The listener's recording callback, with the source as its input.
    static Callback* recordChangesOf(Listener& listener, TestSource& source)
    {
        Callback* callback = listener.registerCallback(&record);
        listener.registerCbInput(callback, &source, nullptr);
        return callback;
    }
};

TEST_F(CallbackTest, RegisteringTwiceGivesTheSameCallbackAndANotice)
{
    Listener listener;
    // The capture starts before the first registration, so the single expected message also proves
    // that the first one is silent.
    LogCapture capture;
    Callback* first = listener.registerCallback(&record);
    Callback* second = listener.registerCallback(&record);
    EXPECT_EQ(first, second);
    EXPECT_EQ(listener.getCallbackNr(), 1);
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"NOTICE: kivo::database::Listener::registerCallback : Callback already exists"});
}

TEST_F(CallbackTest, NewestCallbackComesFirst)
{
    Listener listener;
    Callback* f1 = listener.registerCallback(&record);
    Callback* f2 = listener.registerCallback(&other);
    // Indexes count from the newest callback, so f1 moves from 0 to 1 when f2 is registered.
    // Lookup by function does not depend on the position, and an index past the end gives null.
    EXPECT_EQ(listener.getCallback(0), f2);
    EXPECT_EQ(listener.getCallback(1), f1);
    EXPECT_EQ(listener.getCallback(&record), f1);
    EXPECT_EQ(listener.getCallback(2), nullptr);
}

struct ArgumentCase
{
    const char* name;
    bool withCallback;
    bool withSource;
    // Chooses the call under test: registerCbInput if true, unregisterCbInput if false.
    bool registering;
    // What the call must log, in order. An empty list also means that the call must return true.
    std::vector<std::string> messages;
};
KIVO_NAMED_CASE(ArgumentCase)

class CallbackArguments : public testing::TestWithParam<ArgumentCase>
{
};

TEST_P(CallbackArguments, AreCheckedSourceFirst)
{
    const ArgumentCase& c = GetParam();
    Listener listener;
    TestSource source;
    // Made before the capture begins, so only messages of the call under test are compared.
    Callback* callback = c.withCallback ? listener.registerCallback(&record) : nullptr;
    LogCapture capture;
    int data = 0;
    bool result = c.registering ? listener.registerCbInput(callback, c.withSource ? &source : nullptr, &data)
                                : listener.unregisterCbInput(callback, c.withSource ? &source : nullptr);
    EXPECT_EQ(result, c.messages.empty());
    EXPECT_EQ(capture.messages(), c.messages);
}

// The rows with both arguments null expect only the message about the source, which shows that it
// is checked first and ends the call. The last row shows that detaching a source that was never
// attached succeeds silently.
INSTANTIATE_TEST_SUITE_P(
    Inputs, CallbackArguments,
    testing::Values(
        ArgumentCase{"registerBothNull",
                     false,
                     false,
                     true,
                     {"ERROR: kivo::database::Listener::registerCbInput : Invalid callbackSource"}},
        ArgumentCase{"registerNullCallback",
                     false,
                     true,
                     true,
                     {"ERROR: kivo::database::Listener::registerCbInput : Invalid callback (maybe not registered)"}},
        ArgumentCase{"registerFine", true, true, true, {}},
        ArgumentCase{"unregisterBothNull",
                     false,
                     false,
                     false,
                     {"ERROR: kivo::database::Listener::unregisterCbInput : Invalid callbackSource"}},
        ArgumentCase{"unregisterNullCallback",
                     false,
                     true,
                     false,
                     {"ERROR: kivo::database::Listener::unregisterCbInput : Invalid callback (maybe not registered)"}},
        ArgumentCase{"unregisterNotAttached", true, true, false, {}}),
    [](const testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

TEST_F(CallbackTest, NullArgumentsOfTheLowLevelCalls)
{
    LogCapture capture;
    TestSource source;
    Callback callback;
    EXPECT_FALSE(source.addCallback(nullptr));
    EXPECT_FALSE(source.removeCallback(nullptr));
    EXPECT_FALSE(callback.addCallbackSource(nullptr));
    EXPECT_FALSE(callback.removeCallbackSource(nullptr));
    Listener listener;
    EXPECT_FALSE(listener.registerCallback(nullptr));
    EXPECT_FALSE(listener.unregisterCallback(nullptr));
    // All six calls fail, but only three of them log. The two calls on the callback and
    // unregisterCallback refuse null without a message.
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                      "ERROR: kivo::database::CallbackSource::addCallback : Invalid callback",
                                      "ERROR: kivo::database::CallbackSource::removeCallback : Callback is NULL, "
                                      "aborting",
                                      "ERROR: kivo::database::Listener::registerCallback : Invalid function pointer"}));
}

TEST_F(CallbackTest, CallbacksAreCalledInAddressOrderWithTheirData)
{
    TestSource source;
    std::vector<std::unique_ptr<Listener>> listeners;
    int data[5];
    for (int i = 0; i < 5; ++i)
    {
        listeners.push_back(std::make_unique<Listener>());
        // Each listener gets the address of its own element, so a delivery can be traced to its
        // registration. The values are never read, which is why the array stays uninitialized.
        listeners.back()->registerCbInput(listeners.back()->registerCallback(&record), &source, &data[i]);
    }
    source.change();
    ASSERT_EQ(gCalls.size(), 5u);
    std::vector<Callback*> order;
    for (const Call& call : gCalls)
    {
        // The event does not record its callback in gCalls, so it is looked up through the
        // listener by the source it is attached to.
        order.push_back(call.listener->getCallback(&source));
        EXPECT_EQ(call.source, &source);
    }
    // std::less gives a total order even for pointers to unrelated objects, which the built-in <
    // does not promise.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), std::less<Callback*>()));
    for (const Call& call : gCalls)
    {
        std::size_t i = 0;
        // Deliveries follow callback addresses, not creation order, so the listener's index has to
        // be searched for. The loop has no bound and relies on each recorded listener being in the
        // vector.
        while (listeners[i].get() != call.listener)
            ++i;
        EXPECT_EQ(call.data, &data[i]);
    }
}

TEST_F(CallbackTest, AttachedTwiceIsCalledOnceAndStaysManagedAfterOneDetach)
{
    TestSource source;
    Listener listener;
    Callback* callback = recordChangesOf(listener, source);
    // The second attachment adds nothing on the source's side, hence one call per change, but the
    // callback counts it.
    listener.registerCbInput(callback, &source, nullptr);
    source.change();
    EXPECT_EQ(gCalls.size(), 1u);
    listener.unregisterCbInput(callback, &source);
    // The two ends differ after one detach: the source has dropped the callback and delivers
    // nothing, while the callback still lists the source once.
    EXPECT_TRUE(callback->isManaged(&source));
    EXPECT_FALSE(source.hasCallbacks());
    source.change();
    EXPECT_EQ(gCalls.size(), 1u);
}

TEST_F(CallbackTest, UnregisteredCallbackKeepsWorking)
{
    TestSource source;
    Listener listener;
    Callback* callback = recordChangesOf(listener, source);
    // Unregistering only takes the callback off the listener's list. It stays attached to its
    // source, so the later change still arrives, and a second attempt fails because the list no
    // longer holds it.
    EXPECT_TRUE(listener.unregisterCallback(callback));
    EXPECT_FALSE(listener.unregisterCallback(callback));
    EXPECT_EQ(listener.getCallbackNr(), 0);
    source.change();
    EXPECT_EQ(gCalls.size(), 1u);
}

// The listener that made a callback frees it, listed or not: once the
// listener goes, no source holds it.
TEST_F(CallbackTest, ListenerFreesItsCallbacksListedOrNot)
{
    TestSource kept, dropped;
    {
        Listener listener;
        recordChangesOf(listener, kept);
        Callback* unlisted = recordChangesOf(listener, dropped);
        ASSERT_TRUE(listener.unregisterCallback(unlisted));
        EXPECT_TRUE(kept.hasCallbacks());
        EXPECT_TRUE(dropped.hasCallbacks());
    }
    EXPECT_FALSE(kept.hasCallbacks());
    EXPECT_FALSE(dropped.hasCallbacks());
    kept.change();
    dropped.change();
    EXPECT_TRUE(gCalls.empty());
}

TEST_F(CallbackTest, SuspendedCallbacksAndListenersDropEvents)
{
    TestSource source;
    Listener listener;
    Callback* callback = recordChangesOf(listener, source);
    callback->suspend(true);
    source.change();
    callback->suspend(false);
    listener.suspend(true);
    source.change();
    listener.suspend(false);
    // Checked after both are resumed: events raised during a suspension are lost, not held back
    // for later.
    EXPECT_TRUE(gCalls.empty());
    source.change();
    EXPECT_EQ(gCalls.size(), 1u);
}

TEST_F(CallbackTest, UserPointerFollowsTheLatestRegistration)
{
    TestSource source;
    Listener listener;
    Callback* callback = listener.registerCallback(&record);
    // Attaches the source without going through the listener, so no user pointer is stored and the
    // first event carries null.
    callback->addCallbackSource(&source);
    source.change();
    int a = 0, b = 0;
    listener.registerCbInput(callback, &source, &a);
    // The pointer to a comes and goes between two events. Seeing &a in the second call would mean
    // that detaching left the old pointer behind.
    listener.unregisterCbInput(callback, &source);
    listener.registerCbInput(callback, &source, &b);
    source.change();
    ASSERT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(gCalls[0].data, nullptr);
    EXPECT_EQ(gCalls[1].data, &b);
}

TEST_F(CallbackTest, EventsReportTheRootType)
{
    Object::init();
    // The smart pointer takes over the new instance and frees it at the end of the test.
    boost::intrusive_ptr<Object> made(CallbackEvent::createInstance());
    auto* event = dynamic_cast<CallbackEvent*>(made.get());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->getCallback(), nullptr);
    EXPECT_EQ(event->getCallbackSource(), nullptr);
    // The event reports the type of Object rather than one of its own, although its class can be
    // found by name in the type registry.
    EXPECT_EQ(event->getType(), Object::getClassType());
    EXPECT_NE(Type::checkTypeOfClass("CallbackEvent"), nullptr);
}

// ----------------------------------------------- lifetimes of both ends

TEST_F(CallbackTest, ListenerDestroyedFirstLeavesItsSources)
{
    TestSource source;
    {
        Listener listener;
        listener.registerCbInput(listener.registerCallback(&record), &source, nullptr);
        EXPECT_TRUE(source.hasCallbacks());
    }
    EXPECT_FALSE(source.hasCallbacks());
    source.change(); // under ASan: no call into the freed listener
    EXPECT_TRUE(gCalls.empty());
}

TEST_F(CallbackTest, SourceDestroyedFirstIsForgottenByItsCallbacks)
{
    Listener listener;
    Callback* callback = listener.registerCallback(&record);
    int data = 0;
    {
        TestSource source;
        listener.registerCbInput(callback, &source, &data);
        EXPECT_TRUE(callback->isManaged(&source));
    }
    // The listener's own end goes later without touching the freed source.
    TestSource next;
    // The new source may get the stack address of the one just destroyed. A user pointer still
    // kept for that address would then turn up here instead of null.
    listener.registerCbInput(callback, &next, nullptr);
    next.change();
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].data, nullptr);
}

// One callback on several sources keeps one user pointer per source, through
// re-registrations and sources that go, whichever source came first.
struct SourceDataCase
{
    const char* name;
    // Runs after three sources were attached with data[0] to data[2]; data[3] is left over for a
    // registration that must be told from those.
    std::function<void(Listener&, Callback*, std::vector<std::unique_ptr<TestSource>>&, int*)> steps;
    std::vector<int> expected; // per source still there: index into data, or -1 for none
};
KIVO_NAMED_CASE(SourceDataCase)

const SourceDataCase kSourceDataRows[] = {
    {"EachSourceItsOwn", [](Listener&, Callback*, std::vector<std::unique_ptr<TestSource>>&, int*) {}, {0, 1, 2}},
    {"FirstSourceReRegistered",
     [](Listener& listener, Callback* callback, std::vector<std::unique_ptr<TestSource>>& sources, int* data)
     { listener.registerCbInput(callback, sources[0].get(), &data[3]); },
     {3, 1, 2}},
    {"LaterSourceReRegistered",
     [](Listener& listener, Callback* callback, std::vector<std::unique_ptr<TestSource>>& sources, int* data)
     { listener.registerCbInput(callback, sources[2].get(), &data[3]); },
     {0, 1, 3}},
    {"FirstSourceGoneAndANewOneCome",
     [](Listener& listener, Callback* callback, std::vector<std::unique_ptr<TestSource>>& sources, int* data)
     {
         // The new source is built before reset destroys the old one, so the two never share an
         // address. Destroying the old one detaches it from the callback.
         sources[0].reset(new TestSource);
         listener.registerCbInput(callback, sources[0].get(), &data[3]);
     },
     {3, 1, 2}},
    {"LastSourceGoneAndANewOneCome",
     [](Listener& listener, Callback* callback, std::vector<std::unique_ptr<TestSource>>& sources, int* data)
     {
         sources[2].reset(new TestSource);
         listener.registerCbInput(callback, sources[2].get(), &data[3]);
         // Moves the middle source to data[2], whose former source is gone. Source 0 keeps data[0]
         // and source 2 has data[3], which gives {0, 2, 3}.
         listener.registerCbInput(callback, sources[1].get(), &data[2]);
     },
     {0, 2, 3}},
    {"FirstSourceGoneAndANewOneWithoutData",
     [](Listener&, Callback* callback, std::vector<std::unique_ptr<TestSource>>& sources, int*)
     {
         sources[0].reset(new TestSource);
         // Attaching directly stores no user pointer, so the -1 row value stands for null. A
         // pointer inherited from the destroyed source would show as data[0].
         callback->addCallbackSource(sources[0].get());
     },
     {-1, 1, 2}},
};

class CallbackSourceData : public CallbackTest, public testing::WithParamInterface<SourceDataCase>
{
};

TEST_P(CallbackSourceData, EachSourceDeliversItsOwnUserPointer)
{
    const SourceDataCase& row = GetParam();
    Listener listener;
    Callback* callback = listener.registerCallback(&record);
    int data[4];
    std::vector<std::unique_ptr<TestSource>> sources;
    for (int i = 0; i < 3; ++i)
    {
        sources.emplace_back(new TestSource);
        listener.registerCbInput(callback, sources.back().get(), &data[i]);
    }
    // The step may replace elements of sources but keeps their number, so expected has one entry
    // for each.
    row.steps(listener, callback, sources, data);
    for (std::size_t i = 0; i < sources.size(); ++i)
    {
        gCalls.clear();
        sources[i]->change();
        // Exactly one call must arrive before gCalls[0] is read; it also shows that the step
        // neither lost nor doubled the attachment.
        ASSERT_EQ(gCalls.size(), 1u) << i;
        EXPECT_EQ(gCalls[0].data, row.expected[i] < 0 ? nullptr : &data[row.expected[i]]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CallbackSourceData, testing::ValuesIn(kSourceDataRows), kivoCaseName);

// A listener that detaches itself, and one that frees another listener,
// while the source is walking its callbacks.
struct Detacher : Listener
{
    TestSource* source = nullptr;
    std::unique_ptr<Listener> victim;
    int calls = 0;
    static void detachSelf(Listener* l, CallbackEvent*, void*)
    {
        // The cast holds because detachSelf is registered only on Detacher objects.
        auto* self = static_cast<Detacher*>(l);
        ++self->calls;
        // The callback being run is removed from the source that is still walking its list, so the
        // walk must survive losing its current entry.
        self->unregisterCbInput(self->getCallback(self->source), self->source);
        // Destroys another listener and its callback in the middle of the walk. That callback may
        // lie before or behind the current one in address order, so the victim may or may not have
        // been called already.
        self->victim.reset();
    }
};

TEST_F(CallbackTest, CallbacksMayDetachAndFreeListenersDuringTheWalk)
{
    TestSource source;
    std::vector<std::unique_ptr<Detacher>> detachers;
    // Four pairs put eight callbacks on the source.
    for (int i = 0; i < 4; ++i)
    {
        auto d = std::make_unique<Detacher>();
        d->source = &source;
        d->registerCbInput(d->registerCallback(&Detacher::detachSelf), &source, nullptr);
        d->victim = std::make_unique<Listener>();
        d->victim->registerCbInput(d->victim->registerCallback(&record), &source, nullptr);
        detachers.push_back(std::move(d));
    }
    source.change();
    int calls = 0;
    for (auto& d : detachers)
        calls += d->calls;
    // Only the detachers' calls are counted, once each. How many victims were reached first
    // depends on addresses, so gCalls is not checked.
    EXPECT_EQ(calls, 4);
    EXPECT_FALSE(source.hasCallbacks());
    source.change();
}

// ---------------------------------------------------- delivery thread

std::atomic<int> gThreadCalls{0};
// Written by the delivery thread and read by the test's thread, hence atomic like the counters
// beside it.
std::atomic<bool> gOrderOk{true};
std::atomic<int> gLastSeen{-1};

void threadRecord(Listener*, CallbackEvent*, void* data)
{
    int value = static_cast<int>(reinterpret_cast<std::intptr_t>(data));
    // The data pointer carries a number, not an address. Numbers must rise strictly, so after 7
    // another 7 or a 6 clears the flag; -1 marks events whose order does not matter.
    if (value != -1 && value <= gLastSeen)
        gOrderOk = false;
    gLastSeen = value;
    ++gThreadCalls;
}

TEST(CallbackThreadConcurrency, QueuedEventsAreDeliveredInOrderAndSurviveTheRaiser)
{
    // These tests do not use the fixture, so counters left by an earlier test must be reset here.
    gThreadCalls = 0;
    gOrderOk = true;
    gLastSeen = -1;
    CallbackThread thread;
    // Declared after the thread and so destroyed before it; the listener never outlives the thread
    // it was given.
    Listener listener(nullptr, &thread);
    std::vector<std::unique_ptr<TestSource>> sources;
    Callback* callback = listener.registerCallback(&threadRecord);
    constexpr int kEvents = 50;
    for (int i = 0; i < kEvents; ++i)
    {
        sources.push_back(std::make_unique<TestSource>());
        // One callback serves all sources, and the user pointer kept for each source tells the
        // events apart: source i delivers i.
        listener.registerCbInput(callback, sources.back().get(), reinterpret_cast<void*>(std::intptr_t(i)));
    }
    Database::lock(); // hold the worker off so events pile up
    for (int i = 0; i < kEvents; ++i)
        sources[static_cast<std::size_t>(i)]->change();
    Database::unlock();
    // Waits at most 500 * 5 ms = 2.5 s and leaves as soon as the last event has arrived, so a lost
    // event fails the test instead of hanging it.
    for (int wait = 0; wait < 500 && gThreadCalls < kEvents; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(gThreadCalls, kEvents);
    EXPECT_TRUE(gOrderOk);
}

TEST(CallbackThreadConcurrency, DestroyingAThreadWithQueuedEventsEndsCleanly)
{
    // Repeated because the point the worker has reached when it is destroyed varies from run to
    // run.
    for (int round = 0; round < 20; ++round)
    {
        auto thread = std::make_unique<CallbackThread>();
        Listener listener(nullptr, thread.get());
        TestSource source;
        listener.registerCbInput(listener.registerCallback(&threadRecord), &source, reinterpret_cast<void*>(-1));
        Database::lock();
        source.change();
        source.change();
        // The lock is still held here. If destruction waited for a worker that itself waits for
        // this lock, the test would hang.
        thread.reset();
        Database::unlock();
    }
    // Asking twice for the default thread must give the same object.
    EXPECT_EQ(CallbackThread::getDefaultCallbackThread(), CallbackThread::getDefaultCallbackThread());
}

TEST(CallbackThreadConcurrency, ListenerDestroyedWithQueuedEventsIsNeverCalled)
{
    gThreadCalls = 0;
    CallbackThread thread;
    TestSource source;
    Database::lock(); // the worker waits, the events stay queued
    {
        // The listener dies at the end of this block with two events still queued. The lock is
        // released only afterwards, so the worker cannot have delivered them earlier.
        Listener listener(nullptr, &thread);
        listener.registerCbInput(listener.registerCallback(&threadRecord), &source, reinterpret_cast<void*>(-1));
        source.change();
        source.change();
    }
    Database::unlock();
    TestSource other;
    // Uses the same thread, so its event queues behind the two of the dead listener. Once it has
    // arrived, those have been passed over; had they been delivered, the count would be 3.
    Listener witness(nullptr, &thread);
    witness.registerCbInput(witness.registerCallback(&threadRecord), &other, reinterpret_cast<void*>(-1));
    other.change();
    for (int wait = 0; wait < 500 && gThreadCalls < 1; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(gThreadCalls, 1) << "only the living listener's event was delivered";
}

TEST(CallbackThreadConcurrency, ListenerOutlivingItsThreadDropsItsEvents)
{
    TestSource source;
    auto thread = std::make_unique<CallbackThread>();
    Listener listener(nullptr, thread.get());
    listener.registerCbInput(listener.registerCallback(&threadRecord), &source, reinterpret_cast<void*>(-1));
    // The thread goes first, against the usual order, so the listener has to learn that its thread
    // is gone before the next event.
    thread.reset();
    gThreadCalls = 0;
    source.change(); // under ASan: the freed thread is not touched
    // No wait is needed: with the thread gone, a delivery could only have happened inside change()
    // itself.
    EXPECT_EQ(gThreadCalls, 0);
}

} // namespace
