#include <kivo/platform/WeakReference>

namespace kivo
{
namespace platform
{

/// The object a weak reference points at, shared by every weak reference
/// handed out for it, and cut from it when its last strong reference goes.
class WeakProxy final : public nsIWeakReference
{
public:
    explicit WeakProxy(SupportsWeakReference* target) : _target(target) {}

    nsresult QueryInterface(const nsID& iid, void** result) override
    {
        if (!result)
            return NS_ERROR_NULL_POINTER;
        if (iid.Equals(nsIWeakReference::kIID) || iid.Equals(nsISupports::kIID))
        {
            AddRef();
            *result = static_cast<nsIWeakReference*>(this);
            return NS_OK;
        }
        *result = nullptr;
        return NS_ERROR_NO_INTERFACE;
    }
    uint32_t AddRef() override { return _refCount.addRef(); }
    uint32_t Release() override
    {
        uint32_t now = _refCount.release();
        if (now == 0)
        {
            _refCount.stabilize();
            delete this;
        }
        return now;
    }

    nsresult QueryReferent(const nsID& iid, void** result) override
    {
        if (!result)
            return NS_ERROR_NULL_POINTER;
        *result = nullptr;
        SupportsWeakReference* alive = nullptr;
        {
            // The target cannot be deleted while this lock is held: its
            // last release clears the target under the same lock first.
            std::lock_guard<std::mutex> hold(_mutex);
            if (_target && _target->_refCount.tryAddRef())
                alive = _target;
        }
        if (!alive)
            return NS_ERROR_NULL_POINTER;
        // Outside the lock: dropping the temporary reference may be the last
        // one, and the release then takes the lock to clear the target.
        nsresult rv = alive->QueryInterface(iid, result);
        alive->Release();
        return rv;
    }

    void clear()
    {
        std::lock_guard<std::mutex> hold(_mutex);
        _target = nullptr;
    }

private:
    ~WeakProxy() = default;

    AtomicRefCount _refCount;
    std::mutex _mutex;
    SupportsWeakReference* _target;
};

SupportsWeakReference::~SupportsWeakReference()
{
    ClearWeakReferences();
}

nsresult SupportsWeakReference::GetWeakReference(nsIWeakReference** result)
{
    if (!result)
        return NS_ERROR_NULL_POINTER;
    std::lock_guard<std::mutex> hold(_proxyMutex);
    if (!_proxy)
    {
        _proxy = new WeakProxy(this);
        _proxy->AddRef(); // the object's own reference to its proxy
    }
    _proxy->AddRef();
    *result = _proxy;
    return NS_OK;
}

uint32_t SupportsWeakReference::releaseCount()
{
    uint32_t now = _refCount.release();
    if (now == 0)
    {
        // Cut the weak references while the count still reads 0, so none
        // of them can revive the object; only then park the count.
        ClearWeakReferences();
        _refCount.stabilize();
    }
    return now;
}

void SupportsWeakReference::ClearWeakReferences()
{
    WeakProxy* proxy;
    {
        std::lock_guard<std::mutex> hold(_proxyMutex);
        proxy = _proxy;
        _proxy = nullptr;
    }
    if (proxy)
    {
        proxy->clear();
        proxy->Release();
    }
}

nsIWeakReference* GetWeakReference(nsISupports* object, nsresult* status)
{
    nsresult rv = NS_ERROR_NULL_POINTER;
    nsIWeakReference* weak = nullptr;
    if (object)
    {
        ComPtr<nsISupportsWeakReference> source = queryInterface<nsISupportsWeakReference>(object);
        rv = source ? source->GetWeakReference(&weak) : NS_ERROR_NO_INTERFACE;
    }
    if (status)
        *status = rv;
    return weak;
}

} // namespace platform
} // namespace kivo
