#include "Watchdog.h"

#include <cstdio>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace kivo
{
namespace host
{

namespace
{

std::string seconds(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

} // namespace

Watchdog& Watchdog::start(const Settings& settings)
{
    // Never freed: its thread may have to act during the exit handlers.
    Watchdog* watchdog = new Watchdog(settings);
    std::thread([watchdog] { watchdog->run(); }).detach();
    return *watchdog;
}

Watchdog::Watchdog(const Settings& settings) : _settings(settings), _start(now()) {}

std::int64_t Watchdog::now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
               .count() +
           1; // never 0, which means "not set"
}

void Watchdog::quitting(int status)
{
    std::int64_t none = 0;
    _status.store(status);
    _quitSince.compare_exchange_strong(none, now());
}

Watchdog::InScript::InScript(Watchdog& watchdog) : _watchdog(watchdog), _outer(watchdog._scriptSince.load())
{
    if (_outer == 0)
    {
        _watchdog._entries.fetch_add(1);
        _watchdog._scriptSince.store(now());
    }
}

Watchdog::InScript::~InScript()
{
    if (_outer == 0)
        _watchdog._scriptSince.store(0);
}

void Watchdog::endNow(const std::string& why, int status)
{
    const std::string line = "kivohost: " + _settings.page + ": " + why + "\n";
    // What the page printed is kept, unless the main thread holds the
    // stream (then waiting for it could be for ever).
    if (ftrylockfile(stdout) == 0)
    {
        fflush_unlocked(stdout);
        funlockfile(stdout);
    }
    if (::write(STDERR_FILENO, line.data(), line.size()) < 0)
    {
    }
    ::_exit(status);
}

void Watchdog::run()
{
    const auto ms = [](double s) { return static_cast<std::int64_t>(s * 1000); };
    std::uint64_t reported = 0;
    for (;;)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::int64_t t = now();
        const std::int64_t since = _scriptSince.load();
        const std::int64_t quit = _quitSince.load();
        if (quit != 0 && t - quit > ms(_settings.grace))
        {
            if (since != 0 && _timedOut.load())
                endNow("timed out after " + seconds(_settings.timeout) + " s, in a script that has not returned",
                       _status.load());
            endNow("the end took longer than " + seconds(_settings.grace) +
                       " s (a script or a reader thread did not stop); ended now",
                   _status.load());
        }
        if (_settings.timeout > 0 && quit == 0 && !_timedOut.load() && t - _start > ms(_settings.timeout))
        {
            // A script that runs cannot be stopped and keeps the main loop
            // from ever seeing the limit; otherwise the loop ends the page.
            if (since != 0)
                endNow("timed out after " + seconds(_settings.timeout) + " s, in a script that has not returned", 1);
            _timedOut.store(true);
            quitting(1);
        }
        const std::uint64_t entry = _entries.load();
        if (since != 0 && entry != reported && t - since > ms(_settings.slowScript))
        {
            reported = entry;
            const std::string line = "kivohost: " + _settings.page + ": a script has not returned for " +
                                     seconds(_settings.slowScript) + " s\n";
            if (::write(STDERR_FILENO, line.data(), line.size()) < 0)
            {
            }
        }
    }
}

} // namespace host
} // namespace kivo
