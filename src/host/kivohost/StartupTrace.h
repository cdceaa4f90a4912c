#ifndef KIVO_HOST_KIVOHOST_STARTUPTRACE_H
#define KIVO_HOST_KIVOHOST_STARTUPTRACE_H

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace kivo
{
namespace host
{

/// Start-up marks on standard error when KIVO_STARTUP_TRACE is set: where
/// the time to the first frame goes.
class StartupTrace
{
public:
    explicit StartupTrace(std::chrono::steady_clock::time_point start)
        : _start(start), _on(std::getenv("KIVO_STARTUP_TRACE") != nullptr)
    {
    }
    void mark(const char* what) const
    {
        if (_on)
            std::cerr << "kivohost: start-up: " << what << " at "
                      << std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                               _start)
                                 .count() /
                             1000.0
                      << " ms" << std::endl;
    }

    /// Said on every run: when the views had all drawn.
    void drawn() const
    {
        std::cerr
            << "kivohost: drawn after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _start).count()
            << " ms" << std::endl;
    }

private:
    std::chrono::steady_clock::time_point _start;
    bool _on;
};

} // namespace host
} // namespace kivo

#endif
