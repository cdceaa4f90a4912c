// The render lock on the platform's named mutex, the one object that the
// helper plug-in, this engine and other processes of the user share.
#include "DockingServices.h"

#include <kivo/platform/NamedMutex>

namespace kivo
{
namespace oxv
{
namespace
{

class NamedRenderLock final : public RenderLock
{
public:
    explicit NamedRenderLock(std::unique_ptr<platform::NamedMutex> mutex) : _mutex(std::move(mutex)) {}

    Result lock(int timeoutMs) override { return _mutex->lock(timeoutMs < 0 ? -1 : timeoutMs); }

    bool unlock() override { return _mutex->unlock(); }

private:
    std::unique_ptr<platform::NamedMutex> _mutex;
};

} // namespace

std::unique_ptr<RenderLock> openNamedRenderLock(const std::string& name, std::string& error)
{
    std::unique_ptr<platform::NamedMutex> mutex = platform::NamedMutex::open(name);
    if (!mutex)
    {
        error = "the named mutex could not be opened (the platform layer logs why)";
        return nullptr;
    }
    return std::unique_ptr<RenderLock>(new NamedRenderLock(std::move(mutex)));
}

} // namespace oxv
} // namespace kivo
