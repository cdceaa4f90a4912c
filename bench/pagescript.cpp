// What a call from page script into the host costs: a host method through
// its table (the `this` record, the argument checks), a wrapper made for a
// returned object, a refused call, set against a plain script function
// doing as little. Each figure is per call, the script's loop included.
#include "PageScript.h"

#include <kivo/display/mozilla/viewer/nsIKIVOPlugin>
#include <kivo/platform/nsError>

#include <benchmark/benchmark.h>

#include <string>

namespace
{

using namespace kivo;
using platform::nsresult;

/// Counts references and is never freed (it lives as long as the program).
template <class Interface> class Static : public Interface
{
public:
    // Answers to its own interface and to nsISupports. Success hands the caller a reference it
    // must release; refusal sets the result to null.
    nsresult QueryInterface(const platform::nsID& iid, void** result) override
    {
        if (iid != Interface::kIID && iid != platform::nsISupports::kIID)
        {
            *result = nullptr;
            return platform::NS_NOINTERFACE;
        }
        *result = static_cast<Interface*>(this);
        AddRef();
        return platform::NS_OK;
    }
    uint32_t AddRef() override { return ++_count; }
    uint32_t Release() override { return --_count; }

private:
    // Starts at one for the object itself, so balanced AddRef and Release calls never bring it to
    // zero. Release deletes nothing in any case, which suits the objects with static storage
    // below.
    uint32_t _count = 1;
};

class Node final : public Static<xpcom::nsIKIVONode>
{
public:
    nsresult GetName(std::u16string* name) override
    {
        // Built once, so a call costs only the copy of one character, and the figure stays close
        // to that of the call itself.
        static const std::u16string kName(u"a");
        *name = kName;
        return platform::NS_OK;
    }
    nsresult SetName(std::u16string_view) override { return platform::NS_OK; }
    nsresult AddChild(xpcom::nsIKIVONode*) override { return platform::NS_OK; }
    nsresult RemoveChild(xpcom::nsIKIVONode*) override { return platform::NS_OK; }
    nsresult GetChild(std::u16string_view, xpcom::nsIKIVONode**) override { return platform::NS_ERROR_FAILURE; }
    nsresult GetField(std::u16string_view, xpcom::nsIKIVOField**) override { return platform::NS_ERROR_FAILURE; }
    nsresult ToString(std::u16string*) override { return platform::NS_OK; }
};

Node gNode;

class Plugin final : public Static<viewer::nsIKIVOPlugin>
{
public:
    nsresult GetNode(const char*, xpcom::nsIKIVONode** node) override
    {
        // The out parameter carries a reference that the caller releases. The same node is handed
        // out each time, so no native object is created within the measurement.
        gNode.AddRef();
        *node = &gNode;
        return platform::NS_OK;
    }
    nsresult GetEngine(const char*, xpcom::nsIKIVOEngine**) override { return platform::NS_ERROR_FAILURE; }
    nsresult GetAvatar(xpcom::nsIKIVONode**) override { return platform::NS_ERROR_FAILURE; }
    nsresult GetViewport(xpcom::nsIKIVONode**) override { return platform::NS_ERROR_FAILURE; }
    nsresult LoadURL(const char*) override { return platform::NS_OK; }
    nsresult SelectManipulator(int16_t) override { return platform::NS_OK; }
    nsresult BindToViewpoint(const char*) override { return platform::NS_OK; }
    nsresult SetViewpointToCurrentPosition(const char*) override { return platform::NS_OK; }
    nsresult ForceCursorVisibility(bool) override { return platform::NS_OK; }
    nsresult Pause(bool) override { return platform::NS_OK; }
    nsresult GetCurrentPosition(std::u16string*) override { return platform::NS_OK; }
};

Plugin gPlugin;

// Calls made by the script loop in one run, so the cost of entering the script from C++ is spread
// over 1,000 calls.
constexpr int kCallsPerRun = 1000;

// Runs one script expression in a loop against the stub plug-in. The loop goes to the engine as
// source text on each pass, so whatever run() does with the text is part of the figure.
void ScriptCall(benchmark::State& state, const char* call)
{
    host::PageScript::Callbacks callbacks;
    // The name asked for is ignored: any lookup yields gPlugin.
    callbacks.peer = [](const std::string&)
    { return platform::ComPtr<platform::nsISupports>(static_cast<viewer::nsIKIVOPlugin*>(&gPlugin)); };
    host::PageScript script(callbacks);
    // These globals are set up once and used by the later runs, so the HostMethod case doesn't
    // include the GetNode call that produced n.
    script.run("var view = document.getElementById('view'), n = view.GetNode('a');"
               "function plain() { return 'a'; }",
               "bench", 1);
    std::string loop = "for (var i = 0; i < " + std::to_string(kCallsPerRun) + "; i++) { " + call + "; }";
    for (auto _ : state)
        script.run(loop, "bench", 1);
    // Checked once after the loop, so it also catches an error in the set-up script, such as a
    // failed GetNode.
    if (script.errorCount())
        state.SkipWithError(script.lastError().c_str());
    // One item is one call: 50 iterations count as 50,000 items.
    state.SetItemsProcessed(state.iterations() * kCallsPerRun);
}

// The baseline: the same loop and a call that returns the same text, without leaving the script.
BENCHMARK_CAPTURE(ScriptCall, PlainFunction, "plain()");
BENCHMARK_CAPTURE(ScriptCall, HostMethod, "n.GetName()");
BENCHMARK_CAPTURE(ScriptCall, HostMethodWithText, "view.LoadURL('a')");
BENCHMARK_CAPTURE(ScriptCall, NewWrapper, "view.GetNode('a')");
// Calls a node's method with the plug-in as its this. The catch keeps the loop going after the
// refusal.
BENCHMARK_CAPTURE(ScriptCall, RefusedThis, "try { n.GetName.call(view); } catch (e) {}");
// The cost of throwing and catching alone, to be set against RefusedThis.
BENCHMARK_CAPTURE(ScriptCall, PlainThrow, "try { throw new TypeError('x'); } catch (e) {}");

} // namespace
