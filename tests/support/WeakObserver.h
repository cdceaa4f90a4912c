#ifndef KIVO_TESTS_SUPPORT_WEAKOBSERVER_H
#define KIVO_TESTS_SUPPORT_WEAKOBSERVER_H

#include <kivo/platform/WeakReference>
#include <kivo/platform/nsIObserver>

namespace kivo
{
namespace test
{

/// The interface plumbing of a test observer that can give weak
/// references: it answers for nsIObserver, nsISupports and
/// nsISupportsWeakReference, and deletes itself on its last release.
/// Subclasses give Observe and a private destructor.
class WeakObserver : public platform::nsIObserver, public platform::SupportsWeakReference
{
public:
    platform::nsresult QueryInterface(const platform::nsID& iid, void** result) override
    {
        return platform::queryWeakReferencing<platform::nsIObserver>(this, iid, result);
    }
    uint32_t AddRef() override { return addRefCount(); }
    uint32_t Release() override
    {
        const uint32_t now = releaseCount();
        if (now == 0)
            delete this;
        return now;
    }

protected:
    virtual ~WeakObserver() = default;
};

} // namespace test
} // namespace kivo

#endif
