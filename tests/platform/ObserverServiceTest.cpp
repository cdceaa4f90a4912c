/*
 * Checks in which order an observer service delivers notifications and how long it keeps the
 * observers registered with it. The fixture gives a test a new service and an `order` vector;
 * observers made by its `observer` helper append their label there when notified, so both the
 * sequence and a skipped observer show in one comparison. Lifetime is read from
 * RecordingObserver's counter of live objects, taken after registration and compared once a
 * reference should be gone. A new observer starts with no references, so a raw pointer given to a
 * strong registration belongs to the service alone.
 */
#include <kivo/platform/ObserverService>

#include "NamedCase.h"
#include "PlatformTestSupport.h"

#include <gtest/gtest.h>

using namespace kivo::platform;
using kivo::test::RecordingObserver;
using kivo::test::ReportCapture;
using kivo::test::StrongOnlyObserver;

namespace
{

class ObserverServiceTest : public testing::Test
{
protected:
    ComPtr<ObserverService> service = ObserverService::create();
    std::vector<std::string> order;

    // The callback captures the fixture by pointer and `label` and `extra` by copy, so temporaries
    // may be passed in, but the observer must not be notified once the fixture is gone.
    ComPtr<RecordingObserver> observer(const std::string& label, std::function<void()> extra = {})
    {
        return ComPtr<RecordingObserver>(new RecordingObserver(label,
                                                               [this, label, extra]
                                                               {
                                                                   // The label goes in before `extra` runs, so an
                                                                   // observer whose `extra` throws still appears in
                                                                   // `order`.
                                                                   order.push_back(label);
                                                                   if (extra)
                                                                       extra();
                                                               }));
    }
};

TEST_F(ObserverServiceTest, DeliversInRegistrationOrderWithSubjectTopicAndData)
{
    auto a = observer("a"), b = observer("b"), c = observer("c");
    ASSERT_EQ(service->AddObserver(a.get(), "N.f", false), NS_OK);
    // The weak registration sits between two strong ones to show that both kinds share one
    // sequence.
    ASSERT_EQ(service->AddObserver(b.get(), "N.f", true), NS_OK);
    ASSERT_EQ(service->AddObserver(c.get(), "N.f", false), NS_OK);
    // The second topic must not add a call: "c" appears once in `order` although it is registered
    // twice.
    ASSERT_EQ(service->AddObserver(c.get(), "other", false), NS_OK);
    ASSERT_EQ(service->NotifyObservers(service.get(), "N.f", u"text"), NS_OK);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(a->calls.size(), 1u);
    EXPECT_EQ(a->calls[0].subject, service.get());
    EXPECT_EQ(a->calls[0].topic, "N.f");
    EXPECT_EQ(a->calls[0].data, u"text");
    // Null data is passed on as null, not as an empty string. The recorded text is empty in both
    // cases, so only `dataNull` tells them apart.
    service->NotifyObservers(nullptr, "N.f", nullptr);
    EXPECT_TRUE(b->calls.back().dataNull);
}

TEST_F(ObserverServiceTest, TwoRegistrationsMeanTwoCalls)
{
    auto a = observer("a");
    service->AddObserver(a.get(), "t", false);
    service->AddObserver(a.get(), "t", false);
    service->NotifyObservers(nullptr, "t", nullptr);
    EXPECT_EQ(a->callCount(), 2u);
    // One removal takes away one of the two registrations, so the next notification adds a single
    // call: 2 + 1 = 3.
    EXPECT_EQ(service->RemoveObserver(a.get(), "t"), NS_OK);
    service->NotifyObservers(nullptr, "t", nullptr);
    EXPECT_EQ(a->callCount(), 3u);
}

TEST_F(ObserverServiceTest, RemovalDuringDeliveryStopsTheLaterObserver)
{
    // Declared before `a` because the callback of `a` refers to this variable; it is filled in
    // before the first notification.
    ComPtr<RecordingObserver> b;
    auto a = observer("a", [&] { service->RemoveObserver(b.get(), "t"); });
    b = observer("b");
    service->AddObserver(a.get(), "t", false);
    service->AddObserver(b.get(), "t", false);
    service->NotifyObservers(nullptr, "t", nullptr);
    EXPECT_EQ(order, (std::vector<std::string>{"a"}));
}

// The callback drops the only reference to the object whose method is running. The counter is read
// after NotifyObservers returns, when the object must be gone.
TEST_F(ObserverServiceTest, ObserverMayRemoveItselfAndDieDuringDelivery)
{
    auto* a = new RecordingObserver("a");
    a->onObserve = [this, a] { service->RemoveObserver(a, "t"); };
    service->AddObserver(a, "t", false); // the service holds the only reference
    // Read after construction and registration, so a drop of one can only be this observer.
    int before = RecordingObserver::alive;
    service->NotifyObservers(nullptr, "t", nullptr);
    EXPECT_EQ(RecordingObserver::alive, before - 1);
    EXPECT_EQ(service->CountObservers("t"), 0u);
}

TEST_F(ObserverServiceTest, AdditionDuringDeliveryWaitsForTheNextNotification)
{
    auto late = observer("late");
    auto a = observer("a", [&] { service->AddObserver(late.get(), "t", false); });
    service->AddObserver(a.get(), "t", false);
    service->NotifyObservers(nullptr, "t", nullptr);
    EXPECT_EQ(order, (std::vector<std::string>{"a"}));
    // Without this removal `a` would run again in the second round and register `late` a second
    // time, giving "a", "a", "late".
    service->RemoveObserver(a.get(), "t");
    service->NotifyObservers(nullptr, "t", nullptr);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "late"}));
}

TEST_F(ObserverServiceTest, WeakObserverThatGoesAwayIsSkippedAndForgotten)
{
    auto a = observer("a");
    service->AddObserver(a.get(), "t", true);
    int before = RecordingObserver::alive;
    // Drops the only strong reference, which destroys the observer while its registration still
    // stands.
    a.reset();
    EXPECT_EQ(RecordingObserver::alive, before - 1); // the service did not keep it
    // A vanished weak observer is no error for the notifier, and its entry no longer counts
    // afterwards.
    EXPECT_EQ(service->NotifyObservers(nullptr, "t", nullptr), NS_OK);
    EXPECT_EQ(service->CountObservers("t"), 0u);
}

TEST_F(ObserverServiceTest, StrongRegistrationKeepsTheObserverUntilRemoved)
{
    auto* a = new RecordingObserver("a");
    service->AddObserver(a, "t", false);
    int before = RecordingObserver::alive;
    service->NotifyObservers(nullptr, "t", nullptr);
    EXPECT_EQ(RecordingObserver::alive, before);
    // The removal releases the last reference, so `a` dangles from here on and only the counter
    // may be looked at.
    EXPECT_EQ(service->RemoveObserver(a, "t"), NS_OK);
    EXPECT_EQ(RecordingObserver::alive, before - 1);
}

// StrongOnlyObserver refuses the weak-support interface in its QueryInterface. The service then
// keeps a strong reference despite the weak flag, and that reference is what keeps `plain` valid
// until the removal.
TEST_F(ObserverServiceTest, OwnsWeakWithoutWeakSupportHoldsStrongly)
{
    auto* plain = new StrongOnlyObserver();
    ASSERT_EQ(service->AddObserver(plain, "t", true), NS_OK);
    service->NotifyObservers(nullptr, "t", nullptr);
    EXPECT_EQ(plain->calls, 1);
    EXPECT_EQ(service->RemoveObserver(plain, "t"), NS_OK);
}

// The exception stays inside the service: the notification still succeeds, `b` is called after
// `a`, and the failure reaches the report handler with the topic and the exception's text.
TEST_F(ObserverServiceTest, ThrowingObserverIsReportedAndTheRestStillCalled)
{
    ReportCapture reports;
    auto a = observer("a", [] { throw std::runtime_error("boom"); });
    auto b = observer("b");
    service->AddObserver(a.get(), "t", false);
    service->AddObserver(b.get(), "t", false);
    EXPECT_EQ(service->NotifyObservers(nullptr, "t", nullptr), NS_OK);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(reports.taken(),
              (std::vector<std::string>{"ObserverService::NotifyObservers : observer of \"t\" threw: boom"}));
}

struct BadArgumentCase
{
    const char* name;
    bool nullObserver;
    bool nullTopic;
};
KIVO_NAMED_CASE(BadArgumentCase)

class ObserverServiceArgumentTest : public testing::TestWithParam<BadArgumentCase>
{
};

TEST_P(ObserverServiceArgumentTest, NullArgumentsAreRefused)
{
    auto service = ObserverService::create();
    ComPtr<RecordingObserver> a(new RecordingObserver());
    nsIObserver* observer = GetParam().nullObserver ? nullptr : a.get();
    const char* topic = GetParam().nullTopic ? nullptr : "t";
    // The topic is valid when only the observer is null and the other way round, so either null
    // alone is enough for a refusal.
    EXPECT_EQ(service->AddObserver(observer, topic, false), NS_ERROR_INVALID_ARG);
    EXPECT_EQ(service->RemoveObserver(observer, topic), NS_ERROR_INVALID_ARG);
    // Counted under a valid topic to show that the refused call left no registration behind.
    EXPECT_EQ(service->CountObservers("t"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ObserverServiceArgumentTest,
                         testing::Values(BadArgumentCase{"NullObserver", true, false},
                                         BadArgumentCase{"NullTopic", false, true},
                                         BadArgumentCase{"Both", true, true}),
                         kivoCaseName);

TEST_F(ObserverServiceTest, RemovingWhatIsNotRegisteredFails)
{
    auto a = observer("a");
    // Well-formed arguments with no matching registration give NS_ERROR_FAILURE, unlike null
    // arguments, which give NS_ERROR_INVALID_ARG.
    EXPECT_EQ(service->RemoveObserver(a.get(), "t"), NS_ERROR_FAILURE);
    EXPECT_EQ(service->NotifyObservers(nullptr, nullptr, nullptr), NS_ERROR_INVALID_ARG);
}

TEST_F(ObserverServiceTest, AnswersItsInterfacesOnly)
{
    void* answer = nullptr;
    EXPECT_EQ(service->QueryInterface(nsIObserverService::kIID, &answer), NS_OK);
    EXPECT_EQ(answer, static_cast<nsIObserverService*>(service.get()));
    // Gives back the reference that the successful QueryInterface added; the fixture's own keeps
    // the service alive.
    service->Release();
    // Any non-null value will do: it shows that a refused query overwrites the result with null.
    answer = &answer;
    EXPECT_EQ(service->QueryInterface(nsIObserver::kIID, &answer), NS_ERROR_NO_INTERFACE);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(service->QueryInterface(nsISupports::kIID, nullptr), NS_ERROR_NULL_POINTER);
}

} // namespace
