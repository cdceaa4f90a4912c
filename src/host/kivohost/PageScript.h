// Page script: JavaScript on Duktape, with the embeds as
// document.getElementById(id) (the plug-in's scriptable methods), timers,
// console.log and the host's own kivohost object (snapshot, quit, and the
// input and picture calls that tests and demos use).
#ifndef KIVO_HOST_PAGESCRIPT_H
#define KIVO_HOST_PAGESCRIPT_H

#include "ScriptBinding.h"

#include <kivo/platform/npapi.h>
#include <kivo/platform/nsISupports>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct duk_hthread;

namespace kivo
{
namespace host
{

class PageScript
{
public:
    typedef std::chrono::steady_clock Clock;

    struct Callbacks
    {
        /// The scriptable peer of the embed with that id, or null.
        std::function<platform::ComPtr<platform::nsISupports>(const std::string& id)> peer;
        std::function<void(const std::string& path)> snapshot;
        std::function<void(int code)> quit;
        /// Input as a user gives it (the X server's test extension): a
        /// click at x, y of an embed's view, a key press by its key name.
        std::function<bool(const std::string& id, int x, int y, int button)> click;
        std::function<bool(const std::string& key)> key;
        /// The page window's pixel at x, y as "r g b" (empty outside it).
        std::function<std::string(int x, int y)> pixel;
        /// Puts a window over part of the page (cover) or takes it away.
        std::function<bool(bool on, int x, int y, int width, int height)> cover;
        /// Where script errors go ("file:line: message"); standard error
        /// when unset.
        std::function<void(const std::string& line)> report;
        /// The host's table for npruntime objects; without it none is bound.
        const NPNetscapeFuncs* npruntime = nullptr;
        /// The page's window object (borrowed) and the names of the
        /// properties it holds, which become script's window.<name>.
        std::function<NPObject*()> windowObject;
        std::function<std::vector<std::string>()> windowNames;
        /// The npruntime object of the embed with that id (one reference for
        /// the caller), for an embed without a scriptable peer; or null.
        std::function<NPObject*(const std::string& id)> npObject;
        /// An npruntime object's default call (the table has none); an
        /// object whose class has none is not callable.
        std::function<bool(NPObject*, const NPVariant* args, uint32_t count, NPVariant* result)> invokeDefault;
        /// Takes the reason the plug-in gave for refusing the call just
        /// made (the table's setexception); empty when it gave none.
        std::function<std::string()> takeException;
        /// The page's file, named by errors that have no place of their own
        /// (a value thrown in onload, a timer or an observer).
        std::string page;
    };

    explicit PageScript(Callbacks callbacks);
    ~PageScript();

    PageScript(const PageScript&) = delete;
    PageScript& operator=(const PageScript&) = delete;

    /// Runs a script; an error is reported as "file:line: message" and the
    /// page goes on. Line numbers count from firstLine.
    bool run(const std::string& code, const std::string& fileName, unsigned long firstLine);
    /// Makes object (taking over one reference) the global name, as a
    /// wrapper of interface.
    void putGlobal(const char* name, void* object, const ScriptInterface& interface);
    /// Calls window.onload when the page script set it.
    void fireLoad();
    /// Ends the page (kivohost.quit, or the end of the run): no timer,
    /// observer or onload runs any more, the pending ones are dropped, and
    /// calls into plug-ins are refused.
    void end();
    bool ended() const { return _ended; }
    /// Runs the timers that are due; answers the time of the next one.
    void runTimers();
    /// Milliseconds to the next timer (-1: none).
    int msToNextTimer() const;
    /// Errors reported so far, and the last one as reported.
    int errorCount() const { return _errors; }
    const std::string& lastError() const { return _lastError; }

    // ----- used by the bindings
    static PageScript* of(duk_hthread* ctx);
    ScriptBindings& bindings() { return _bindings; }
    /// Cleared when the page script ends: what outlives it (a field's
    /// observer) checks it before calling in.
    const std::shared_ptr<PageScript*>& alive() const { return _alive; }
    /// Reports the value thrown (on the stack top) with the file and line
    /// it carries; one that carries none is placed in `file`, with
    /// `during` ("onload") in front of its message when given.
    void reportError(duk_hthread* ctx, const std::string& file, const char* during = nullptr);
    int addTimer(int delayMs, bool repeat);
    void removeTimer(int id);
    const Callbacks& callbacks() const { return _callbacks; }
    /// Calls the function stored under key in the stash object table.
    void callStored(const char* table, int key, const std::string& arg1, const std::string& arg2);
    int nextKey() { return ++_lastKey; }

private:
    /// Reports what onload, a timer or an observer (handler) threw.
    void reportHandlerError(const char* handler);

    struct Timer
    {
        Clock::time_point due;
        int intervalMs;
        bool repeat;
    };
    ScriptBindings _bindings;
    std::shared_ptr<PageScript*> _alive;
    duk_hthread* _ctx;
    Callbacks _callbacks;
    std::map<int, Timer> _timers;
    int _lastKey = 0;
    int _errors = 0;
    bool _ended = false;
    std::string _lastError;
};

} // namespace host
} // namespace kivo

#endif
