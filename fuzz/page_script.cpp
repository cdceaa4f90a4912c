// Runs page script made from the input against the viewer plug-in's real
// scriptable peer, through page script's bindings: methods called on
// foreign objects, with arguments of every kind and count, objects made
// from wrappers, prototype games, collected wrappers, AddChild and
// RemoveChild graphs and LoadURL names. Each input gets a fresh instance
// with a small scene and a fresh script heap, so that a failure reproduces
// from its input alone.
//
// The helper plug-in's window.vos3dhelper is one of the variables, and its
// methods are among those called, as is the object itself. Getters, proxies
// and throwing values sit where the host reads script: window.onload, the
// fields of a thrown error, arguments, timers; and kivohost.quit ends the
// page part way.
//
// The input is read as statements (no loops, no recursion, at most
// kMaxStatements of them), so that no input can run for ever: the script
// engine has no execution limit of its own.
#include "PageScript.h"

#include "FuzzInput.h"
#include "HelperIsolation.h"

#include <kivo/host/HostCore>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace
{

using namespace kivo;

constexpr int kVariables = 6;
constexpr int kMaxStatements = 48;
constexpr std::size_t kMaxLiteral = 24;

const char* const kNames[] = {"top",      "left",        "leaf",         "VP",   "position",
                              "children", "translation", "currentFrame", "name", "",
                              "more.xml", "scene.xml",   "/dev/zero",    "../x", "file:///etc/passwd",
                              "plain",    "inner"};

const char* const kMethods[] = {"GetNode", "GetEngine", "GetAvatar", "GetViewport", "LoadURL", "SelectManipulator",
                                "Pause", "GetName", "SetName", "AddChild", "RemoveChild", "GetChild", "GetField",
                                "ToString", "Touch", "SetValue", "GetValue", "AddObserver", "EnableNotification",
                                "BindToViewpoint", "SetViewpointToCurrentPosition", "ForceCursorVisibility",
                                "GetCurrentPosition",
                                // The helper's, but checkScreenGrab: it waits
                                // up to 10 s for an event no one sets.
                                "showView", "enableRightClick", "setPagerPriority", "writeFile", "readFile",
                                "getCursor", "setCursor", "renderLock"};

struct Input : fuzz::FuzzInput
{
    template <std::size_t N> const char* pick(const char* const (&list)[N]) { return list[byte() % N]; }
    std::string variable() { return "v" + std::to_string(byte() % kVariables); }

    /// A string literal: a name of the scene, or bytes of the input.
    std::string literal()
    {
        uint8_t choice = byte();
        if (choice < 200)
            return quoted(kNames[choice % std::size(kNames)]);
        std::string text;
        for (std::size_t length = byte() % (kMaxLiteral + 1); length && !empty(); --length)
            text.push_back(static_cast<char>(byte()));
        return quoted(text);
    }

    static std::string quoted(const std::string& text)
    {
        std::string out = "'";
        char escape[8];
        for (unsigned char c : text)
        {
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        }
        return out + "'";
    }

    /// An argument of any kind.
    std::string argument()
    {
        switch (byte() % 10)
        {
        case 0:
        case 1:
        case 2:
            return variable();
        case 3:
        case 4:
            return literal();
        case 5:
            return std::to_string(static_cast<int>(byte()) - 64);
        case 6:
            return byte() & 1 ? "true" : "false";
        case 7:
            return byte() & 1 ? "null" : "undefined";
        case 8:
            return "{}";
        default:
            return "function () {}";
        }
    }

    std::string arguments()
    {
        std::string out;
        for (int count = byte() % 4; count > 0; --count)
            out += (out.empty() ? "" : ", ") + argument();
        return out;
    }

    /// One statement; its parts are read from the input in the order they
    /// are written here (operands of + have no order of their own).
    std::string statement()
    {
        std::string a = variable();
        uint8_t kind = byte() % 26;
        std::string b, c, text;
        switch (kind)
        {
        case 0:
            return a + " = view;";
        case 1:
            text = literal();
            return a + " = view.GetNode(" + text + ");";
        case 2:
            text = literal();
            return a + " = view.GetEngine(" + text + ");";
        case 3:
            b = variable();
            text = literal();
            return a + " = " + b + ".GetField(" + text + ");";
        case 4:
            b = variable();
            text = literal();
            return a + " = " + b + ".GetChild(" + text + ");";
        case 5:
            b = variable();
            return a + ".AddChild(" + b + ");";
        case 6:
            b = variable();
            return a + ".RemoveChild(" + b + ");";
        case 7:
            text = literal();
            return "view.LoadURL(" + text + ");";
        case 8:
            b = variable();
            c = pick(kMethods);
            text = arguments();
            return a + " = " + b + "." + c + "(" + text + ");";
        case 9:
        {
            // A method taken from one object, called on another.
            b = variable();
            c = pick(kMethods);
            std::string self = variable();
            text = arguments();
            return a + " = " + b + "." + c + ".call(" + self + (text.empty() ? "" : ", ") + text + ");";
        }
        case 10:
        {
            b = variable();
            c = pick(kMethods);
            std::string self = variable();
            text = arguments();
            return a + " = Reflect.apply(" + b + "." + c + ", " + self + ", [" + text + "]);";
        }
        case 11:
            b = variable();
            return a + " = Object.create(" + b + ");";
        case 12:
            text = argument();
            return "Object.setPrototypeOf(" + a + ", " + text + ");";
        case 13:
            return a + " = null; Duktape.gc();";
        case 14:
            b = variable();
            return "Duktape.fin(" + a + ")(" + b + ");";
        case 15:
            b = variable();
            return a + " = new Proxy(" + b + ", {});";
        case 16:
            text = argument();
            return a + " = " + text + ";";
        case 17:
            b = variable();
            return a + ".AddObserver(function (value, name) { " + b + " = value + name; });";
        case 18:
            c = pick(kMethods);
            text = arguments();
            return "setTimeout(function () { " + a + "." + c + "(" + text + "); }, 0);";
        case 19:
            text = argument();
            return a + ".SetValue(" + text + ");";
        case 20:
            return hostRead();
        case 21:
            // What a timer throws is read by the host when it reports it.
            return "setTimeout(function () { throw " + thrown() + "; }, 0);";
        case 22:
            // The object called itself: its default method.
            b = variable();
            text = arguments();
            return a + " = " + b + "(" + text + ");";
        case 23:
        {
            // A name with a NUL inside, or a symbol for a name or an argument.
            b = variable();
            c = pick(kMethods);
            switch (byte() % 3)
            {
            case 0:
                return a + " = " + b + "['" + c + "\\u0000x'];";
            case 1:
                return a + " = " + b + "[Symbol('" + c + "')];";
            default:
                return a + " = " + b + "." + c + "(Symbol('s'));";
            }
        }
        case 24:
        {
            // Arguments whose reading runs script: getters, proxies, toString.
            b = variable();
            c = pick(kMethods);
            std::string value = hostile();
            text = arguments();
            return a + " = " + b + "." + c + "(" + value + (text.empty() ? "" : ", ") + text + ");";
        }
        default:
            return "kivohost.quit(0);";
        }
    }

    /// A value whose reading throws or runs script.
    std::string thrown()
    {
        switch (byte() % 4)
        {
        case 0:
            return "new Proxy(new Error('p'), {get: function () { throw 1; }})";
        case 1:
            return "{toString: function () { throw new Error('t'); }}";
        case 2:
            return "new Error('e')";
        default:
            return std::to_string(static_cast<int>(byte()));
        }
    }

    std::string hostile()
    {
        switch (byte() % 4)
        {
        case 0:
            return "new Proxy({}, {get: function () { throw 3; }})";
        case 1:
            return "{toString: function () { throw 2; }, valueOf: function () { throw 2; }}";
        case 2:
            return "Object.defineProperty({}, 'length', {get: function () { throw 4; }})";
        default:
            return "new Proxy(function () {}, {apply: function () { throw 5; }})";
        }
    }

    /// A getter or proxy on what the host reads of script.
    std::string hostRead()
    {
        static const char* const kErrorFields[] = {"fileName", "lineNumber", "message", "name", "toString"};
        switch (byte() % 5)
        {
        case 0:
            return "Object.defineProperty(window, 'onload', {configurable: true, get: function () { throw " + thrown() +
                   "; }});";
        case 1:
            return std::string("Object.defineProperty(Error.prototype, '") + pick(kErrorFields) +
                   "', {configurable: true, get: function () { throw " + thrown() + "; }});";
        case 2:
            return "window.onload = " + hostile() + ";";
        case 3:
            return "document.getElementById(" + hostile() + ");";
        default:
            return "setTimeout(" + hostile() + ", 0);";
        }
    }
};

struct Fixture
{
    host::HostCore core;
    std::filesystem::path storage;

    Fixture()
    {
        storage = fuzz::isolateHelper("page");
        std::string error;
        if (!core.loadPlugin(KIVO_FUZZ_NPKIVO, &error) || !core.loadPlugin(KIVO_FUZZ_NPVOSHLP, &error))
            std::abort();
    }
};

} // namespace

// Each input makes and frees a whole scene: with AddressSanitizer's default
// quarantine of 256 MB the process pages through freed memory and runs at a
// quarter of the speed (10 inputs a second against 40). A use after free
// shows within one input, well inside 16 MB.
extern "C" const char* __asan_default_options()
{
    return "quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture* fixture = new Fixture;
    host::HostCore& core = fixture->core;
    std::string error;
    host::Instance* instance = core.createInstance("application/kivo-3D", {{"id", "view"}}, "/nonexistent", &error);
    if (!instance)
        std::abort();
    // The helper publishes window.vos3dhelper.
    host::Instance* helper =
        core.createInstance("application/mozilla-vos3d-helper-plugin", {{"id", "helper"}}, "/nonexistent", &error);
    if (!helper)
        std::abort();
    // Display groups beside database groups: both refuse a group placed
    // below itself, so any graph AddChild makes stays free of rings.
    core.queueStream(instance, "memory:scene",
                     "<group3d DEF='top'><group3d DEF='left'><group3d DEF='leaf'/></group3d>"
                     "<group DEF='plain'><group DEF='inner'/></group>"
                     "<viewpoint DEF='VP' position='0 0 10'/></group3d>");
    core.pumpAll();

    Input in{{data, size}};
    std::string code = "var view = document.getElementById('view')";
    for (int i = 0; i < kVariables; ++i)
        code += ", v" + std::to_string(i) + (i == kVariables - 1 ? " = window.vos3dhelper" : " = view");
    code += ";\n";
    for (int steps = 0; steps < kMaxStatements && !in.empty(); ++steps)
        code += "try { " + in.statement() + " } catch (e) {}\n";

    // KIVO_FUZZ_PRINT=1 shows the script an input makes (to read a reproducer).
    static const bool print = std::getenv("KIVO_FUZZ_PRINT") != nullptr;
    if (print)
        std::fprintf(stderr, "%s", code.c_str());
    {
        host::PageScript::Callbacks callbacks;
        callbacks.peer = [&](const std::string& id) -> platform::ComPtr<platform::nsISupports>
        { return id == "view" ? core.scriptablePeer(instance) : nullptr; };
        callbacks.npruntime = host::HostCore::hostFunctions();
        callbacks.windowObject = [&] { return core.windowObject(); };
        callbacks.windowNames = [&] { return core.windowPropertyNames(); };
        callbacks.npObject = [&](const std::string& id) -> NPObject*
        { return id == "helper" ? core.scriptableObject(helper) : nullptr; };
        callbacks.invokeDefault = host::HostCore::invokeDefault;
        callbacks.takeException = host::HostCore::takeException;
        callbacks.page = "fuzz.xhtml";
        callbacks.report = [](const std::string& line)
        {
            if (print)
                std::fprintf(stderr, "%s\n", line.c_str());
        };
        host::PageScript script(callbacks);
        script.run(code, "fuzz.xhtml", 1);
        script.fireLoad();
        script.runTimers();
    }
    core.dropStreams();
    core.destroyInstance(instance);
    core.destroyInstance(helper);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(fixture->storage, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    return 0;
}
