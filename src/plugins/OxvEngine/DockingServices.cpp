/*
 * Connects the docking engine to the real clock, keyboard state and named render lock, which
 * defaults() bundles. A lock that cannot be opened is logged and left null, while the clock and
 * keys are still supplied.
 */
#include "DockingServices.h"

#include <kivo/basic/Log>
#include <kivo/platform/KeyState>

#include <ctime>

namespace kivo
{
namespace oxv
{

const char* const renderLockName = "vos3d_rendering_locker";

bool ProcessKeyState::isKeyDown(int virtualKey)
{
    return kivo::platform::keys::isKeyDown(virtualKey);
}

std::uint32_t MonotonicTickClock::tickMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t ms =
        static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    // The cut wraps after about 49.7 days; unsigned subtraction still gives the elapsed time, as
    // from 4294967290 to 5 is 11 ms.
    return static_cast<std::uint32_t>(ms);
}

DockingServices DockingServices::defaults()
{
    DockingServices services;
    services.clock = std::make_shared<MonotonicTickClock>();
    services.keys = std::make_shared<ProcessKeyState>();
    std::string error;
    services.renderLock = openNamedRenderLock(renderLockName, error);
    if (!services.renderLock)
        kivoLog::log(ERROR) << "kivo::OXVEngine::OXVEngine : Could not open the render lock \"" << renderLockName
                            << "\": " << error << endl;
    return services;
}

} // namespace oxv
} // namespace kivo
