#ifndef KIVO_HOST_KIVOHOST_WATCHDOG_H
#define KIVO_HOST_KIVOHOST_WATCHDOG_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace kivo
{
namespace host
{

/// Keeps what the host promises whatever a page does: page script cannot
/// be stopped while it runs (Debian's Duktape has no interrupt hook) and a
/// reader thread of a plug-in cannot be stopped at all, so a thread of its
/// own ends the process when the main thread cannot:
/// - at the time limit while a script has not returned: status 1;
/// - when the orderly end, once begun, has not finished within a grace
///   period: the status already decided;
/// - a script that has not returned for a while is reported once.
/// The private X server ends with the process, as it does however the
/// process ends.
class Watchdog
{
public:
    struct Settings
    {
        std::string page;       ///< named in every message
        double timeout = 0;     ///< seconds from the start; 0: none
        double grace = 5;       ///< seconds the orderly end may take
        double slowScript = 10; ///< seconds after which a script is reported
    };

    /// Starts watching at once. The watchdog is never destroyed: it must
    /// outlast the end of main and the exit handlers, which it watches too.
    static Watchdog& start(const Settings& settings);

    /// True once the time limit has passed: the main loop ends the page.
    bool timedOut() const { return _timedOut.load(); }

    /// The orderly end has begun and will end with `status`.
    void quitting(int status);

    /// Marks the main thread as in page script for its life; nests.
    class InScript
    {
    public:
        explicit InScript(Watchdog& watchdog);
        ~InScript();
        InScript(const InScript&) = delete;
        InScript& operator=(const InScript&) = delete;

    private:
        Watchdog& _watchdog;
        std::int64_t _outer;
    };

private:
    explicit Watchdog(const Settings& settings);
    void run();
    [[noreturn]] void endNow(const std::string& why, int status);
    static std::int64_t now();

    const Settings _settings;
    const std::int64_t _start;
    std::atomic<bool> _timedOut{false};
    /// When the main thread entered script (0: not in script) and how many
    /// entries there were, so that each stuck entry is reported once.
    std::atomic<std::int64_t> _scriptSince{0};
    std::atomic<std::uint64_t> _entries{0};
    std::atomic<std::int64_t> _quitSince{0};
    std::atomic<int> _status{0};
};

} // namespace host
} // namespace kivo

#endif
