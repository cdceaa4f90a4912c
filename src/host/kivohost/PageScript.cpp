#include "PageScript.h"

#include <kivo/display/mozilla/viewer/nsIKIVOPlugin>
#include <kivo/display/mozilla/xpcom/nsIKIVOEngine>
#include <kivo/display/mozilla/xpcom/nsIKIVOField>
#include <kivo/display/mozilla/xpcom/nsIKIVONode>
#include <kivo/platform/Utf>
#include <kivo/platform/nsError>

#include <duktape.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <vector>

namespace kivo
{
namespace host
{

using platform::ComPtr;
using platform::nsresult;
using viewer::nsIKIVOPlugin;
using xpcom::nsIKIVOEngine;
using xpcom::nsIKIVOField;
using xpcom::nsIKIVONode;

namespace
{

const char* const kPointer = DUK_HIDDEN_SYMBOL("p");
const char* const kHost = DUK_HIDDEN_SYMBOL("host");

enum Kind
{
    PLUGIN,
    NODE,
    ENGINE,
    FIELD
};

const char* const kPrototypes[] = {DUK_HIDDEN_SYMBOL("pluginProto"), DUK_HIDDEN_SYMBOL("nodeProto"),
                                   DUK_HIDDEN_SYMBOL("engineProto"), DUK_HIDDEN_SYMBOL("fieldProto")};

/// Throws a script error for a failed call: the method and the code's name,
/// with the code itself as the error's "result".
[[noreturn]] void fail(duk_context* ctx, const char* method, nsresult rv)
{
    duk_push_error_object(ctx, DUK_ERR_ERROR, "%s: %s", method, platform::nsresultName(rv));
    duk_push_number(ctx, static_cast<double>(rv));
    duk_put_prop_string(ctx, -2, "result");
    (void)duk_throw(ctx);
    for (;;)
    {
    }
}

duk_ret_t finalize(duk_context* ctx)
{
    duk_get_prop_string(ctx, 0, kPointer);
    auto* object = static_cast<platform::nsISupports*>(duk_get_pointer(ctx, -1));
    if (object)
    {
        object->Release();
        duk_pop(ctx);
        duk_push_pointer(ctx, nullptr);
        duk_put_prop_string(ctx, 0, kPointer);
    }
    return 0;
}

/// Pushes a script object for an interface pointer (taking over one
/// reference), or null.
void pushWrapped(duk_context* ctx, platform::nsISupports* object, Kind kind)
{
    if (!object)
    {
        duk_push_null(ctx);
        return;
    }
    duk_push_object(ctx);
    duk_push_pointer(ctx, object);
    duk_put_prop_string(ctx, -2, kPointer);
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, kPrototypes[kind]);
    duk_set_prototype(ctx, -3);
    duk_pop(ctx);
    duk_push_c_function(ctx, finalize, 1);
    duk_set_finalizer(ctx, -2);
}

template <class T> T* self(duk_context* ctx)
{
    duk_push_this(ctx);
    duk_get_prop_string(ctx, -1, kPointer);
    auto* object = static_cast<T*>(duk_get_pointer(ctx, -1));
    duk_pop_2(ctx);
    if (!object)
        (void)duk_type_error(ctx, "not a live object of the page");
    return object;
}

template <class T> T* argument(duk_context* ctx, duk_idx_t index)
{
    if (!duk_is_object(ctx, index))
        return nullptr;
    duk_get_prop_string(ctx, index, kPointer);
    auto* object = static_cast<T*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
    return object;
}

std::u16string u16(duk_context* ctx, duk_idx_t index)
{
    return platform::Utf8ToUtf16(duk_safe_to_string(ctx, index));
}

void pushU16(duk_context* ctx, const std::u16string& text)
{
    std::string utf8 = platform::Utf16ToUtf8(text);
    duk_push_lstring(ctx, utf8.data(), utf8.size());
}

// ----- the embed (nsIKIVOPlugin), by magic number

duk_ret_t pluginMethod(duk_context* ctx)
{
    nsIKIVOPlugin* plugin = self<nsIKIVOPlugin>(ctx);
    int method = duk_get_current_magic(ctx);
    nsresult rv = platform::NS_OK;
    switch (method)
    {
    case 0:
    {
        nsIKIVONode* node = nullptr;
        if ((rv = plugin->GetNode(duk_safe_to_string(ctx, 0), &node)) != platform::NS_OK)
            fail(ctx, "GetNode", rv);
        pushWrapped(ctx, node, NODE);
        return 1;
    }
    case 1:
    {
        nsIKIVOEngine* engine = nullptr;
        if ((rv = plugin->GetEngine(duk_safe_to_string(ctx, 0), &engine)) != platform::NS_OK)
            fail(ctx, "GetEngine", rv);
        pushWrapped(ctx, engine, ENGINE);
        return 1;
    }
    case 2:
    {
        nsIKIVONode* node = nullptr;
        if ((rv = plugin->GetAvatar(&node)) != platform::NS_OK)
            fail(ctx, "GetAvatar", rv);
        pushWrapped(ctx, node, NODE);
        return 1;
    }
    case 3:
    {
        nsIKIVONode* node = nullptr;
        if ((rv = plugin->GetViewport(&node)) != platform::NS_OK)
            fail(ctx, "GetViewport", rv);
        pushWrapped(ctx, node, NODE);
        return 1;
    }
    case 4:
        if ((rv = plugin->LoadURL(duk_safe_to_string(ctx, 0))) != platform::NS_OK)
            fail(ctx, "LoadURL", rv);
        return 0;
    case 5:
    {
        double number = duk_to_number(ctx, 0);
        // Numbers outside 16 bits are no manipulator number.
        int16_t value = number >= -32768 && number <= 32767 ? static_cast<int16_t>(number) : int16_t(0);
        if ((rv = plugin->SelectManipulator(value)) != platform::NS_OK)
            fail(ctx, "SelectManipulator", rv);
        return 0;
    }
    case 6:
        if ((rv = plugin->BindToViewpoint(duk_safe_to_string(ctx, 0))) != platform::NS_OK)
            fail(ctx, "BindToViewpoint", rv);
        return 0;
    case 7:
        if ((rv = plugin->SetViewpointToCurrentPosition(duk_safe_to_string(ctx, 0))) != platform::NS_OK)
            fail(ctx, "SetViewpointToCurrentPosition", rv);
        return 0;
    case 8:
        if ((rv = plugin->ForceCursorVisibility(duk_to_boolean(ctx, 0))) != platform::NS_OK)
            fail(ctx, "ForceCursorVisibility", rv);
        return 0;
    case 9:
        if ((rv = plugin->Pause(duk_to_boolean(ctx, 0))) != platform::NS_OK)
            fail(ctx, "Pause", rv);
        return 0;
    case 10:
    {
        std::u16string text;
        if ((rv = plugin->GetCurrentPosition(&text)) != platform::NS_OK)
            fail(ctx, "GetCurrentPosition", rv);
        pushU16(ctx, text);
        return 1;
    }
    default:
        return 0;
    }
}

const char* const kPluginMethods[] = {"GetNode",
                                      "GetEngine",
                                      "GetAvatar",
                                      "GetViewport",
                                      "LoadURL",
                                      "SelectManipulator",
                                      "BindToViewpoint",
                                      "SetViewpointToCurrentPosition",
                                      "ForceCursorVisibility",
                                      "Pause",
                                      "GetCurrentPosition"};

// ----- nodes and engines

duk_ret_t nodeMethod(duk_context* ctx)
{
    nsIKIVONode* node = self<nsIKIVONode>(ctx);
    nsresult rv = platform::NS_OK;
    switch (duk_get_current_magic(ctx))
    {
    case 0:
    {
        std::u16string name;
        if ((rv = node->GetName(&name)) != platform::NS_OK)
            fail(ctx, "GetName", rv);
        pushU16(ctx, name);
        return 1;
    }
    case 1:
        if ((rv = node->SetName(u16(ctx, 0))) != platform::NS_OK)
            fail(ctx, "SetName", rv);
        return 0;
    case 2:
    case 3:
    {
        bool add = duk_get_current_magic(ctx) == 2;
        nsIKIVONode* child = argument<nsIKIVONode>(ctx, 0);
        rv = add ? node->AddChild(child) : node->RemoveChild(child);
        if (rv != platform::NS_OK)
            fail(ctx, add ? "AddChild" : "RemoveChild", rv);
        return 0;
    }
    case 4:
    {
        nsIKIVONode* child = nullptr;
        if ((rv = node->GetChild(u16(ctx, 0), &child)) != platform::NS_OK)
            fail(ctx, "GetChild", rv);
        pushWrapped(ctx, child, NODE);
        return 1;
    }
    case 5:
    {
        nsIKIVOField* field = nullptr;
        if ((rv = node->GetField(u16(ctx, 0), &field)) != platform::NS_OK)
            fail(ctx, "GetField", rv);
        pushWrapped(ctx, field, FIELD);
        return 1;
    }
    case 6:
    {
        std::u16string text;
        if ((rv = node->ToString(&text)) != platform::NS_OK)
            fail(ctx, "ToString", rv);
        pushU16(ctx, text);
        return 1;
    }
    default:
        return 0;
    }
}

const char* const kNodeMethods[] = {"GetName",  "SetName",  "AddChild", "RemoveChild",
                                    "GetChild", "GetField", "ToString"};

duk_ret_t engineMethod(duk_context* ctx)
{
    nsIKIVOEngine* engine = self<nsIKIVOEngine>(ctx);
    nsresult rv = platform::NS_OK;
    switch (duk_get_current_magic(ctx))
    {
    case 0:
    {
        std::u16string name;
        if ((rv = engine->GetName(&name)) != platform::NS_OK)
            fail(ctx, "GetName", rv);
        pushU16(ctx, name);
        return 1;
    }
    case 1:
        if ((rv = engine->SetName(u16(ctx, 0))) != platform::NS_OK)
            fail(ctx, "SetName", rv);
        return 0;
    case 2:
    {
        nsIKIVOField* field = nullptr;
        if ((rv = engine->GetField(u16(ctx, 0), &field)) != platform::NS_OK)
            fail(ctx, "GetField", rv);
        pushWrapped(ctx, field, FIELD);
        return 1;
    }
    case 3:
    {
        std::u16string text;
        if ((rv = engine->ToString(&text)) != platform::NS_OK)
            fail(ctx, "ToString", rv);
        pushU16(ctx, text);
        return 1;
    }
    default:
        return 0;
    }
}

const char* const kEngineMethods[] = {"GetName", "SetName", "GetField", "ToString"};

// ----- fields and their observers

/// Calls a script function when a field changes; notifications arrive on
/// the UI thread, where the script runs.
class ScriptObserver final : public platform::nsIObserver
{
public:
    ScriptObserver(PageScript* script, int key) : _script(script), _key(key) {}

    nsresult QueryInterface(const platform::nsID& iid, void** result) override
    {
        if (!result)
            return platform::NS_ERROR_NULL_POINTER;
        if (iid == platform::nsIObserver::kIID || iid == platform::nsISupports::kIID)
        {
            *result = static_cast<platform::nsIObserver*>(this);
            AddRef();
            return platform::NS_OK;
        }
        *result = nullptr;
        return platform::NS_NOINTERFACE;
    }
    uint32_t AddRef() override { return _count.addRef(); }
    uint32_t Release() override
    {
        uint32_t count = _count.release();
        if (count == 0)
        {
            _count.stabilize();
            delete this;
        }
        return count;
    }
    nsresult Observe(platform::nsISupports* subject, const char*, const char16_t*) override
    {
        ComPtr<nsIKIVOField> field = platform::queryInterface<nsIKIVOField>(subject);
        std::u16string value, name;
        if (field)
        {
            field->GetValue(&value);
            field->GetName(&name);
        }
        _script->callStored(DUK_HIDDEN_SYMBOL("observers"), _key, platform::Utf16ToUtf8(value),
                            platform::Utf16ToUtf8(name));
        return platform::NS_OK;
    }

private:
    ~ScriptObserver() = default;
    platform::AtomicRefCount _count;
    PageScript* _script;
    int _key;
};

duk_ret_t fieldMethod(duk_context* ctx)
{
    nsIKIVOField* field = self<nsIKIVOField>(ctx);
    nsresult rv = platform::NS_OK;
    switch (duk_get_current_magic(ctx))
    {
    case 0:
    {
        std::u16string name;
        if ((rv = field->GetName(&name)) != platform::NS_OK)
            fail(ctx, "GetName", rv);
        pushU16(ctx, name);
        return 1;
    }
    case 1:
        if ((rv = field->SetName(u16(ctx, 0))) != platform::NS_OK)
            fail(ctx, "SetName", rv);
        return 0;
    case 2:
        if ((rv = field->Touch()) != platform::NS_OK)
            fail(ctx, "Touch", rv);
        return 0;
    case 3:
        if ((rv = field->SetValue(u16(ctx, 0))) != platform::NS_OK)
            fail(ctx, "SetValue", rv);
        return 0;
    case 4:
    {
        std::u16string value;
        if ((rv = field->GetValue(&value)) != platform::NS_OK)
            fail(ctx, "GetValue", rv);
        pushU16(ctx, value);
        return 1;
    }
    case 5:
    {
        std::u16string text;
        if ((rv = field->ToString(&text)) != platform::NS_OK)
            fail(ctx, "ToString", rv);
        pushU16(ctx, text);
        return 1;
    }
    case 6:
    {
        // AddObserver(function): the function gets (value, field name).
        if (!duk_is_function(ctx, 0))
            return duk_type_error(ctx, "AddObserver: a function is needed");
        PageScript* script = PageScript::of(ctx);
        int key = script->nextKey();
        duk_push_global_stash(ctx);
        duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("observers"));
        duk_dup(ctx, 0);
        duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(key));
        duk_pop_2(ctx);
        ComPtr<platform::nsIObserver> observer(new ScriptObserver(script, key));
        if ((rv = field->AddObserver(observer.get(), false)) != platform::NS_OK)
            fail(ctx, "AddObserver", rv);
        field->EnableNotification(true);
        return 0;
    }
    case 7:
        if ((rv = field->EnableNotification(duk_to_boolean(ctx, 0))) != platform::NS_OK)
            fail(ctx, "EnableNotification", rv);
        return 0;
    default:
        return 0;
    }
}

const char* const kFieldMethods[] = {"GetName",  "SetName",  "Touch",       "SetValue",
                                     "GetValue", "ToString", "AddObserver", "EnableNotification"};

void makePrototype(duk_context* ctx, Kind kind, duk_c_function function, const char* const* names, int count)
{
    duk_push_global_stash(ctx);
    duk_push_object(ctx);
    for (int i = 0; i < count; ++i)
    {
        duk_push_c_function(ctx, function, DUK_VARARGS);
        duk_set_magic(ctx, -1, i);
        duk_put_prop_string(ctx, -2, names[i]);
    }
    duk_put_prop_string(ctx, -2, kPrototypes[kind]);
    duk_pop(ctx);
}

// ----- the page's globals

duk_ret_t consoleLog(duk_context* ctx)
{
    duk_idx_t count = duk_get_top(ctx);
    std::string line;
    for (duk_idx_t i = 0; i < count; ++i)
    {
        if (i)
            line += ' ';
        line += duk_safe_to_string(ctx, i);
    }
    std::cout << line << std::endl;
    return 0;
}

duk_ret_t getElementById(duk_context* ctx)
{
    PageScript* script = PageScript::of(ctx);
    std::string id = duk_safe_to_string(ctx, 0);
    ComPtr<platform::nsISupports> peer = script->callbacks().peer ? script->callbacks().peer(id) : nullptr;
    ComPtr<nsIKIVOPlugin> plugin = platform::queryInterface<nsIKIVOPlugin>(peer.get());
    pushWrapped(ctx, plugin.forget(), PLUGIN);
    return 1;
}

duk_ret_t setTimer(duk_context* ctx)
{
    if (!duk_is_function(ctx, 0))
        return duk_type_error(ctx, "a function is needed");
    bool repeat = duk_get_current_magic(ctx) == 1;
    double delay = duk_is_number(ctx, 1) ? duk_get_number(ctx, 1) : 0.0;
    int ms = delay > 0 && delay < 1e9 ? static_cast<int>(delay) : 0;
    PageScript* script = PageScript::of(ctx);
    int id = script->addTimer(ms, repeat);
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("timers"));
    duk_dup(ctx, 0);
    duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(id));
    duk_pop_2(ctx);
    duk_push_int(ctx, id);
    return 1;
}

duk_ret_t clearTimer(duk_context* ctx)
{
    if (duk_is_number(ctx, 0))
        PageScript::of(ctx)->removeTimer(duk_get_int(ctx, 0));
    return 0;
}

duk_ret_t snapshot(duk_context* ctx)
{
    PageScript* script = PageScript::of(ctx);
    if (script->callbacks().snapshot)
        script->callbacks().snapshot(duk_is_string(ctx, 0) ? duk_get_string(ctx, 0) : "");
    return 0;
}

duk_ret_t quit(duk_context* ctx)
{
    PageScript* script = PageScript::of(ctx);
    if (script->callbacks().quit)
        script->callbacks().quit(duk_is_number(ctx, 0) ? duk_get_int(ctx, 0) : 0);
    return 0;
}

duk_ret_t click(duk_context* ctx)
{
    PageScript* script = PageScript::of(ctx);
    bool done = false;
    if (script->callbacks().click && duk_is_string(ctx, 0) && duk_is_number(ctx, 1) && duk_is_number(ctx, 2))
        done = script->callbacks().click(duk_get_string(ctx, 0), duk_get_int(ctx, 1), duk_get_int(ctx, 2),
                                         duk_is_number(ctx, 3) ? duk_get_int(ctx, 3) : 1);
    duk_push_boolean(ctx, done);
    return 1;
}

duk_ret_t key(duk_context* ctx)
{
    PageScript* script = PageScript::of(ctx);
    bool done = false;
    if (script->callbacks().key && duk_is_string(ctx, 0))
        done = script->callbacks().key(duk_get_string(ctx, 0));
    duk_push_boolean(ctx, done);
    return 1;
}

duk_ret_t pixel(duk_context* ctx)
{
    PageScript* script = PageScript::of(ctx);
    std::string value;
    if (script->callbacks().pixel && duk_is_number(ctx, 0) && duk_is_number(ctx, 1))
        value = script->callbacks().pixel(duk_get_int(ctx, 0), duk_get_int(ctx, 1));
    duk_push_string(ctx, value.c_str());
    return 1;
}

/// cover(x, y, width, height) puts a window over the page; uncover() takes it away.
duk_ret_t cover(duk_context* ctx)
{
    PageScript* script = PageScript::of(ctx);
    bool on = duk_get_current_magic(ctx) == 1;
    bool done = false;
    if (script->callbacks().cover)
    {
        if (!on)
            done = script->callbacks().cover(false, 0, 0, 0, 0);
        else if (duk_is_number(ctx, 0) && duk_is_number(ctx, 1) && duk_is_number(ctx, 2) && duk_is_number(ctx, 3))
            done = script->callbacks().cover(true, duk_get_int(ctx, 0), duk_get_int(ctx, 1), duk_get_int(ctx, 2),
                                             duk_get_int(ctx, 3));
    }
    duk_push_boolean(ctx, done);
    return 1;
}

void putFunction(duk_context* ctx, const char* name, duk_c_function function, int magic = 0)
{
    duk_push_c_function(ctx, function, DUK_VARARGS);
    duk_set_magic(ctx, -1, magic);
    duk_put_prop_string(ctx, -2, name);
}

void fatalHandler(void*, const char* message)
{
    std::fprintf(stderr, "kivohost: script engine failure: %s\n", message ? message : "");
    std::abort();
}

} // namespace

PageScript::PageScript(Callbacks callbacks) : _callbacks(std::move(callbacks))
{
    _ctx = duk_create_heap(nullptr, nullptr, nullptr, nullptr, fatalHandler);
    duk_context* ctx = _ctx;
    duk_push_global_stash(ctx);
    duk_push_pointer(ctx, this);
    duk_put_prop_string(ctx, -2, kHost);
    duk_push_object(ctx);
    duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("timers"));
    duk_push_object(ctx);
    duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("observers"));
    duk_pop(ctx);
    makePrototype(ctx, PLUGIN, pluginMethod, kPluginMethods, 11);
    makePrototype(ctx, NODE, nodeMethod, kNodeMethods, 7);
    makePrototype(ctx, ENGINE, engineMethod, kEngineMethods, 4);
    makePrototype(ctx, FIELD, fieldMethod, kFieldMethods, 8);

    duk_push_global_object(ctx);
    duk_dup(ctx, -1);
    duk_put_prop_string(ctx, -2, "window");
    duk_push_object(ctx);
    putFunction(ctx, "log", consoleLog);
    putFunction(ctx, "error", consoleLog);
    duk_put_prop_string(ctx, -2, "console");
    duk_push_object(ctx);
    putFunction(ctx, "getElementById", getElementById);
    duk_put_prop_string(ctx, -2, "document");
    putFunction(ctx, "setTimeout", setTimer, 0);
    putFunction(ctx, "setInterval", setTimer, 1);
    putFunction(ctx, "clearTimeout", clearTimer);
    putFunction(ctx, "clearInterval", clearTimer);
    duk_push_object(ctx);
    putFunction(ctx, "snapshot", snapshot);
    putFunction(ctx, "quit", quit);
    putFunction(ctx, "click", click);
    putFunction(ctx, "key", key);
    putFunction(ctx, "pixel", pixel);
    putFunction(ctx, "cover", cover, 1);
    putFunction(ctx, "uncover", cover, 0);
    duk_put_prop_string(ctx, -2, "kivohost");
    duk_pop(ctx);
}

PageScript::~PageScript()
{
    // Finalizers release the wrapped objects.
    duk_destroy_heap(_ctx);
}

PageScript* PageScript::of(duk_hthread* ctx)
{
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, kHost);
    auto* script = static_cast<PageScript*>(duk_get_pointer(ctx, -1));
    duk_pop_2(ctx);
    return script;
}

void PageScript::reportError(duk_hthread* ctx, const std::string& where)
{
    ++_errors;
    std::string file = where, line = "?";
    if (duk_is_error(ctx, -1))
    {
        duk_get_prop_string(ctx, -1, "fileName");
        if (duk_is_string(ctx, -1))
            file = duk_get_string(ctx, -1);
        duk_pop(ctx);
        duk_get_prop_string(ctx, -1, "lineNumber");
        if (duk_is_number(ctx, -1))
            line = std::to_string(duk_get_int(ctx, -1));
        duk_pop(ctx);
    }
    std::cerr << file << ":" << line << ": " << duk_safe_to_string(ctx, -1) << std::endl;
}

bool PageScript::run(const std::string& code, const std::string& fileName, unsigned long firstLine)
{
    // Blank lines in front make the engine's line numbers those of the page.
    std::string text(firstLine > 1 && firstLine < 10000000 ? firstLine - 1 : 0, '\n');
    text += code;
    duk_push_lstring(_ctx, text.data(), text.size());
    duk_push_string(_ctx, fileName.c_str());
    if (duk_pcompile(_ctx, 0) != 0)
    {
        reportError(_ctx, fileName);
        duk_pop(_ctx);
        return false;
    }
    bool ok = duk_pcall(_ctx, 0) == 0;
    if (!ok)
        reportError(_ctx, fileName);
    duk_pop(_ctx);
    return ok;
}

void PageScript::fireLoad()
{
    duk_push_global_object(_ctx);
    duk_get_prop_string(_ctx, -1, "onload");
    if (duk_is_function(_ctx, -1))
    {
        if (duk_pcall(_ctx, 0) != 0)
            reportError(_ctx, "onload");
    }
    duk_pop_2(_ctx);
}

int PageScript::addTimer(int delayMs, bool repeat)
{
    int id = nextKey();
    _timers[id] = Timer{Clock::now() + std::chrono::milliseconds(delayMs), delayMs, repeat};
    return id;
}

void PageScript::removeTimer(int id)
{
    _timers.erase(id);
    duk_push_global_stash(_ctx);
    duk_get_prop_string(_ctx, -1, DUK_HIDDEN_SYMBOL("timers"));
    duk_del_prop_index(_ctx, -1, static_cast<duk_uarridx_t>(id));
    duk_pop_2(_ctx);
}

int PageScript::msToNextTimer() const
{
    if (_timers.empty())
        return -1;
    auto next = Clock::time_point::max();
    for (auto& entry : _timers)
        next = std::min(next, entry.second.due);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1000000));
}

void PageScript::runTimers()
{
    auto now = Clock::now();
    std::vector<int> due;
    for (auto& entry : _timers)
        if (entry.second.due <= now)
            due.push_back(entry.first);
    for (int id : due)
    {
        auto found = _timers.find(id);
        if (found == _timers.end())
            continue; // cleared by an earlier timer of this turn
        bool repeat = found->second.repeat;
        if (repeat)
            found->second.due = now + std::chrono::milliseconds(std::max(found->second.intervalMs, 1));
        duk_push_global_stash(_ctx);
        duk_get_prop_string(_ctx, -1, DUK_HIDDEN_SYMBOL("timers"));
        duk_get_prop_index(_ctx, -1, static_cast<duk_uarridx_t>(id));
        if (!repeat)
            removeTimer(id);
        if (duk_is_function(_ctx, -1) && duk_pcall(_ctx, 0) != 0)
            reportError(_ctx, "timer");
        duk_pop_3(_ctx);
    }
}

void PageScript::callStored(const char* table, int key, const std::string& arg1, const std::string& arg2)
{
    duk_push_global_stash(_ctx);
    duk_get_prop_string(_ctx, -1, table);
    duk_get_prop_index(_ctx, -1, static_cast<duk_uarridx_t>(key));
    if (duk_is_function(_ctx, -1))
    {
        duk_push_lstring(_ctx, arg1.data(), arg1.size());
        duk_push_lstring(_ctx, arg2.data(), arg2.size());
        if (duk_pcall(_ctx, 2) != 0)
            reportError(_ctx, "observer");
    }
    duk_pop_3(_ctx);
}

} // namespace host
} // namespace kivo
