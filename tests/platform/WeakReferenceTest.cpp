/*
 * Checks that a weak reference leads back to its object while that object lives and to null
 * afterwards. The single-threaded tests cover identity, reference counts and refusals. They hold
 * objects either in a ComPtr or by a manual AddRef, since a new object starts with a count of
 * zero. The last test lets one thread revive objects while another releases them.
 */
#include "PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kivo::platform;
using kivo::test::RecordingObserver;
using kivo::test::StrongOnlyObserver;

namespace
{

TEST(WeakReferenceTest, QueryForWeakSupportAnswersTheWeakBaseNotThePrimary)
{
    ComPtr<RecordingObserver> object(new RecordingObserver());
    void* answer = nullptr;
    ASSERT_EQ(object->QueryInterface(nsISupportsWeakReference::kIID, &answer), NS_OK);
    EXPECT_EQ(answer, static_cast<nsISupportsWeakReference*>(object.get()));
    // The weak-support base lies at a different address from the nsIObserver base, so returning
    // the wrong base pointer would be noticed here.
    EXPECT_NE(answer, static_cast<void*>(static_cast<nsIObserver*>(object.get())));
    // Balances the reference added by QueryInterface.
    static_cast<nsISupportsWeakReference*>(answer)->Release();
}

TEST(WeakReferenceTest, RevivesWhileAliveAndAnswersNullAfterTheLastRelease)
{
    auto* object = new RecordingObserver();
    // Makes the test the owner, bringing the count from 0 to 1; the Release that returns 0 below
    // is its counterpart.
    object->AddRef();
    nsresult status = NS_ERROR_FAILURE;
    ComPtr<nsIWeakReference> weak = getWeakReference(static_cast<nsIObserver*>(object), &status);
    ASSERT_EQ(status, NS_OK);
    ASSERT_TRUE(weak);
    {
        // The inner scope ends the revived reference, so that the later Release really is the
        // last.
        ComPtr<nsIObserver> revived = queryReferent<nsIObserver>(weak.get());
        EXPECT_EQ(revived.get(), static_cast<nsIObserver*>(object));
        EXPECT_EQ(object->AddRef(), 3u); // the caller's, the revived one, this one
        object->Release();
    }
    int before = RecordingObserver::alive;
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(RecordingObserver::alive, before - 1);
    void* sentinel = &status;
    // A dead referent is reported as NS_ERROR_NULL_POINTER, and the result is cleared rather than
    // left at its former value.
    EXPECT_EQ(weak->QueryReferent(nsIObserver::kIID, &sentinel), NS_ERROR_NULL_POINTER);
    EXPECT_EQ(sentinel, nullptr);
}

TEST(WeakReferenceTest, OneProxyServesEveryRequest)
{
    ComPtr<RecordingObserver> object(new RecordingObserver());
    ComPtr<nsIWeakReference> a = getWeakReference(static_cast<nsIObserver*>(object.get()));
    ComPtr<nsIWeakReference> b = getWeakReference(static_cast<nsIObserver*>(object.get()));
    // Compares the proxies themselves: both requests must give the same weak reference object.
    EXPECT_EQ(a, b);
}

TEST(WeakReferenceTest, RefusesObjectsWithoutWeakSupportAndNull)
{
    ComPtr<StrongOnlyObserver> object(new StrongOnlyObserver());
    // Starts as success so that the failure code must have been written by the call.
    nsresult status = NS_OK;
    EXPECT_FALSE(getWeakReference(object.get(), &status));
    EXPECT_EQ(status, NS_ERROR_NO_INTERFACE);
    EXPECT_FALSE(getWeakReference(nullptr, &status));
    EXPECT_EQ(status, NS_ERROR_NULL_POINTER);
}

TEST(WeakReferenceTest, NullOutParametersAreRefused)
{
    ComPtr<RecordingObserver> object(new RecordingObserver());
    EXPECT_EQ(object->GetWeakReference(nullptr), NS_ERROR_NULL_POINTER);
    ComPtr<nsIWeakReference> weak = getWeakReference(static_cast<nsIObserver*>(object.get()));
    EXPECT_EQ(weak->QueryReferent(nsIObserver::kIID, nullptr), NS_ERROR_NULL_POINTER);
    EXPECT_EQ(weak->QueryInterface(nsIWeakReference::kIID, nullptr), NS_ERROR_NULL_POINTER);
}

TEST(WeakReferenceTest, WrongInterfaceIsRefusedWhileAlive)
{
    ComPtr<RecordingObserver> object(new RecordingObserver());
    ComPtr<nsIWeakReference> weak = getWeakReference(static_cast<nsIObserver*>(object.get()));
    void* answer = &object;
    // The object is alive but has no such interface, so the answer differs from that for a dead
    // object: NS_ERROR_NO_INTERFACE.
    EXPECT_EQ(weak->QueryReferent(nsIObserverService::kIID, &answer), NS_ERROR_NO_INTERFACE);
    EXPECT_EQ(answer, nullptr);
    // The ComPtr holds one reference and this call adds the second; a reference leaked by the
    // refusal would make it 3.
    EXPECT_EQ(object->AddRef(), 2u); // no reference left behind by the refusal
    object->Release();
}

// One thread keeps reviving the weak references of objects that another
// thread is releasing: a revived object must always be whole (the
// sanitizers see a use after free otherwise) and a dead one must stay dead.
TEST(WeakReferenceConcurrencyTest, RevivalRacesTheLastRelease)
{
    constexpr int kRounds = 3000;
    // Sized in advance so that no element moves while the other thread reads one.
    std::vector<ComPtr<nsIWeakReference>> weaks(kRounds);
    std::atomic<int> published{-1};
    std::atomic<bool> done{false};
    std::atomic<long> revived{0};

    std::thread reviver(
        [&]
        {
            while (!done.load())
            {
                // Pairs with the release store below: whoever sees index i also sees the finished
                // weaks[i]. The writer goes on to higher slots and does not change a published
                // one.
                int i = published.load(std::memory_order_acquire);
                if (i < 0)
                    continue;
                // May briefly be the last reference, in which case the object is destroyed on this
                // thread when `observer` goes out of scope.
                ComPtr<nsIObserver> observer = queryReferent<nsIObserver>(weaks[i].get());
                if (observer)
                {
                    static_cast<RecordingObserver*>(observer.get())->touched++;
                    ++revived;
                }
            }
        });
    for (int i = 0; i < kRounds; ++i)
    {
        auto* object = new RecordingObserver();
        object->AddRef();
        weaks[i] = getWeakReference(static_cast<nsIObserver*>(object));
        published.store(i, std::memory_order_release);
        // Keeps the object alive a little after publication, giving the other thread a chance to
        // revive it around the release.
        for (int spin = 0; spin < 50; ++spin)
            object->touched++;
        object->Release();
    }
    done = true;
    // From here no thread holds a revived reference, so all weak references must answer null.
    reviver.join();
    for (auto& weak : weaks)
        EXPECT_FALSE(queryReferent<nsIObserver>(weak.get()));
    // Compares with zero, not with an earlier reading, so observers left over from earlier tests
    // in the same process would also fail it.
    EXPECT_EQ(RecordingObserver::alive, 0);
}

} // namespace
