/*
 * Supplies observers and a report collector for the platform tests. One observer can be referenced
 * weakly and one cannot, so tests can reach both ways of holding an observer. Both count their
 * live objects in a static counter, which lets a test see a destruction without touching the dead
 * object. The collector swaps itself in as the report handler while it lives and gathers lines in
 * a buffer shared by its instances.
 */
#ifndef KIVO_TESTS_PLATFORM_SUPPORT_H
#define KIVO_TESTS_PLATFORM_SUPPORT_H

#include <kivo/platform/Report>
#include <kivo/platform/WeakReference>
#include <kivo/platform/nsIObserver>

#include "WeakObserver.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kivo
{
namespace test
{

using namespace kivo::platform;

/// An observer that can give weak references, records what it receives and
/// counts how many of its kind live.
class RecordingObserver final : public WeakObserver
{
public:
    static std::atomic<int> alive;

    explicit RecordingObserver(std::string label = {}, std::function<void()> onObserve = {})
        : label(std::move(label)), onObserve(std::move(onObserve))
    {
        ++alive;
    }

    nsresult Observe(nsISupports* subject, const char* topic, const char16_t* data) override
    {
        {
            // The lock ends before the callback runs. std::mutex is not recursive, so a callback
            // that calls callCount() or causes another notification of this object would otherwise
            // lock it twice.
            std::lock_guard<std::mutex> hold(mutex);
            calls.push_back(
                Call{subject, topic ? topic : "", data ? std::u16string(data) : std::u16string(), data == nullptr});
        }
        if (onObserve)
            onObserve();
        return NS_OK;
    }

    std::size_t callCount()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return calls.size();
    }

    struct Call
    {
        // Stored without taking a reference, so compare it but do not follow it unless the subject
        // is known to live.
        nsISupports* subject;
        std::string topic;
        std::u16string data;
        // Separates null data from an empty string, since `data` is empty for both.
        bool dataNull;
    };

    std::string label;
    std::function<void()> onObserve;
    std::mutex mutex;
    std::vector<Call> calls;
    /// A value the concurrency tests touch through revived references, so
    /// that a revived dead object shows under the sanitizers.
    std::atomic<int> touched{0};

private:
    // Private, so tests cannot put the object on the stack or delete it; it ends through its
    // reference count.
    ~RecordingObserver() { --alive; }
};

/// An observer without weak-reference support.
class StrongOnlyObserver final : public nsIObserver
{
public:
    static std::atomic<int> alive;
    StrongOnlyObserver() { ++alive; }

    nsresult QueryInterface(const nsID& iid, void** result) override
    {
        if (!result)
            return NS_ERROR_NULL_POINTER;
        // The weak-support interface is not among those answered, which makes a request for a weak
        // reference fail.
        if (iid.Equals(nsIObserver::kIID) || iid.Equals(nsISupports::kIID))
        {
            *result = static_cast<nsIObserver*>(this);
            AddRef();
            return NS_OK;
        }
        *result = nullptr;
        return NS_ERROR_NO_INTERFACE;
    }
    uint32_t AddRef() override { return _count.addRef(); }
    uint32_t Release() override
    {
        // Kept in a local because the object, count included, no longer exists after `delete
        // this`.
        uint32_t now = _count.release();
        if (now == 0)
        {
            _count.stabilize();
            delete this;
        }
        return now;
    }
    nsresult Observe(nsISupports*, const char*, const char16_t*) override
    {
        ++calls;
        return NS_OK;
    }
    std::atomic<int> calls{0};

private:
    ~StrongOnlyObserver() { --alive; }
    AtomicRefCount _count;
};

/// Collects what the platform reports for the life of the object.
class ReportCapture
{
public:
    ReportCapture() { _old = SetReportHandler(&ReportCapture::record); }
    ~ReportCapture()
    {
        // The former handler returns before the buffer is emptied, so this collector adds nothing
        // after the clear and the next one starts empty.
        SetReportHandler(_old);
        std::lock_guard<std::mutex> hold(mutex());
        lines().clear();
    }
    // Returns a copy made under the lock and leaves the buffer as it is, so a second call gives
    // the earlier lines again.
    static std::vector<std::string> taken()
    {
        std::lock_guard<std::mutex> hold(mutex());
        return lines();
    }

private:
    // Static, so it has no instance to write to and reaches the buffer through the static
    // accessors. A line reads as place, " : ", text.
    static void record(const char* where, const std::string& text)
    {
        std::lock_guard<std::mutex> hold(mutex());
        lines().push_back(std::string(where) + " : " + text);
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    ReportHandler _old;
};

} // namespace test
} // namespace kivo

#endif
