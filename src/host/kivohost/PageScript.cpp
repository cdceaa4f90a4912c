/*
 * Runs a page's script in a Duktape heap of its own and gives it the globals of a small browser,
 * along with a kivohost object that reaches the host through callbacks. The tables of ScriptMethod
 * rows say what script may call on a view, node, engine or field, and the constructor binds them
 * before any page code runs. Timers and field observers live in two halves that share an integer
 * key: C++ keeps the schedule or the observer, and a hidden table in the global stash keeps the
 * function. The host calls run and fireLoad, then runTimers after waiting as long as msToNextTimer
 * says. Once end has been called, timers, observers and onload no longer reach script, and errors
 * caught on these paths pass through reportError.
 */
#include "PageScript.h"

#include "NPObjectBinding.h"

#include <kivo/display/mozilla/viewer/nsIKIVOPlugin>
#include <kivo/display/mozilla/xpcom/nsIKIVOEngine>
#include <kivo/display/mozilla/xpcom/nsIKIVOField>
#include <kivo/display/mozilla/xpcom/nsIKIVONode>
#include <kivo/platform/Utf>
#include <kivo/platform/nsError>

#include <duktape.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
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

// Names the stash table that maps an observer's key to its function. addObserver fills it and
// callStored reads it, so both must use this same symbol.
const char* const kObservers = DUK_HIDDEN_SYMBOL("observers");

// ----- the tables: what script may call on each interface

extern const ScriptInterface kPluginInterface;
// The method tables refer to these interfaces in a circle, since a node returns nodes and fields,
// so the addresses are needed before the definitions further down. Without extern, each line would
// be a definition of a const object rather than a declaration.
extern const ScriptInterface kNodeInterface;
extern const ScriptInterface kEngineInterface;
extern const ScriptInterface kFieldInterface;

// Gives each interface a release function of one common signature, so that a reference can be
// dropped by code that holds only a void pointer.
template <class T> void releaseObject(void* object)
{
    static_cast<T*>(object)->Release();
}

const char* statusName(ScriptStatus status)
{
    return platform::nsresultName(status);
}

constexpr ScriptArg kText{ScriptType::Text};
constexpr ScriptArg kBoolean{ScriptType::Boolean};
constexpr ScriptArg kInt16{ScriptType::Int16};
constexpr ScriptArg kFunction{ScriptType::Function};
// Names the interface as well as the type, because AddChild and RemoveChild read the argument back
// as an nsIKIVONode.
constexpr ScriptArg kNode{ScriptType::Object, &kNodeInterface};

// What nodes, engines and fields have alike.
template <class T> ScriptStatus getName(ScriptCall& c)
{
    return c.self<T>()->GetName(&c.outText);
}
template <class T> ScriptStatus setName(ScriptCall& c)
{
    return c.self<T>()->SetName(c.text16(0));
}
template <class T> ScriptStatus toString(ScriptCall& c)
{
    return c.self<T>()->ToString(&c.outText);
}
template <class T> ScriptStatus getField(ScriptCall& c)
{
    // Starts as null so that a GetField that fails without writing its result leaves outObject
    // null, not indeterminate.
    nsIKIVOField* field = nullptr;
    nsresult rv = c.self<T>()->GetField(c.text16(0), &field);
    c.outObject = field;
    return rv;
}

// ----- the embed (nsIKIVOPlugin)

/// Hands an out object to the dispatcher (by reference: read after the call).
template <class Out> ScriptStatus answer(ScriptCall& c, nsresult rv, Out*& out)
{
    // C++ leaves the order of evaluating arguments open, so a pointer taken by value could be
    // copied before the call beside it had filled it in. The reference is read only here, when
    // both arguments are complete.
    c.outObject = out;
    return rv;
}

// A row gives the script name, the argument count, the argument types, the kind of result, the
// interface of a returned object (null when there is none) and the call itself. The count must
// agree with the list of types, and the indexes used in the lambda must stay below it. This
// interface takes its text through text, whereas nodes, engines and fields take UTF-16 through
// text16.
const ScriptMethod kPluginMethods[] = {
    {"GetNode",
     1,
     {kText},
     ScriptReturn::Object,
     &kNodeInterface,
     [](ScriptCall& c)
     {
         nsIKIVONode* node = nullptr;
         return answer(c, c.self<nsIKIVOPlugin>()->GetNode(c.text(0), &node), node);
     }},
    {"GetEngine",
     1,
     {kText},
     ScriptReturn::Object,
     &kEngineInterface,
     [](ScriptCall& c)
     {
         nsIKIVOEngine* engine = nullptr;
         return answer(c, c.self<nsIKIVOPlugin>()->GetEngine(c.text(0), &engine), engine);
     }},
    {"GetAvatar",
     0,
     {},
     ScriptReturn::Object,
     &kNodeInterface,
     [](ScriptCall& c)
     {
         nsIKIVONode* node = nullptr;
         return answer(c, c.self<nsIKIVOPlugin>()->GetAvatar(&node), node);
     }},
    {"GetViewport",
     0,
     {},
     ScriptReturn::Object,
     &kNodeInterface,
     [](ScriptCall& c)
     {
         nsIKIVONode* node = nullptr;
         return answer(c, c.self<nsIKIVOPlugin>()->GetViewport(&node), node);
     }},
    {"LoadURL",
     1,
     {kText},
     ScriptReturn::Nothing,
     nullptr,
     [](ScriptCall& c) { return c.self<nsIKIVOPlugin>()->LoadURL(c.text(0)); }},
    {"SelectManipulator",
     1,
     {kInt16},
     ScriptReturn::Nothing,
     nullptr,
     [](ScriptCall& c) { return c.self<nsIKIVOPlugin>()->SelectManipulator(c.int16(0)); }},
    {"BindToViewpoint",
     1,
     {kText},
     ScriptReturn::Nothing,
     nullptr,
     [](ScriptCall& c) { return c.self<nsIKIVOPlugin>()->BindToViewpoint(c.text(0)); }},
    {"SetViewpointToCurrentPosition",
     1,
     {kText},
     ScriptReturn::Nothing,
     nullptr,
     [](ScriptCall& c) { return c.self<nsIKIVOPlugin>()->SetViewpointToCurrentPosition(c.text(0)); }},
    {"ForceCursorVisibility",
     1,
     {kBoolean},
     ScriptReturn::Nothing,
     nullptr,
     [](ScriptCall& c) { return c.self<nsIKIVOPlugin>()->ForceCursorVisibility(c.boolean(0)); }},
    {"Pause",
     1,
     {kBoolean},
     ScriptReturn::Nothing,
     nullptr,
     [](ScriptCall& c) { return c.self<nsIKIVOPlugin>()->Pause(c.boolean(0)); }},
    {"GetCurrentPosition",
     0,
     {},
     ScriptReturn::Text,
     nullptr,
     [](ScriptCall& c) { return c.self<nsIKIVOPlugin>()->GetCurrentPosition(&c.outText); }},
};

const ScriptInterface kPluginInterface{"a view", releaseObject<nsIKIVOPlugin>, statusName, kPluginMethods,
                                       std::size(kPluginMethods)};

// ----- nodes and engines

const ScriptMethod kNodeMethods[] = {
    {"GetName", 0, {}, ScriptReturn::Text, nullptr, getName<nsIKIVONode>},
    {"SetName", 1, {kText}, ScriptReturn::Nothing, nullptr, setName<nsIKIVONode>},
    {"AddChild",
     1,
     {kNode},
     ScriptReturn::Nothing,
     nullptr,
     [](ScriptCall& c) { return c.self<nsIKIVONode>()->AddChild(c.object<nsIKIVONode>(0)); }},
    {"RemoveChild",
     1,
     {kNode},
     ScriptReturn::Nothing,
     nullptr,
     [](ScriptCall& c) { return c.self<nsIKIVONode>()->RemoveChild(c.object<nsIKIVONode>(0)); }},
    {"GetChild",
     1,
     {kText},
     ScriptReturn::Object,
     &kNodeInterface,
     [](ScriptCall& c)
     {
         nsIKIVONode* child = nullptr;
         return answer(c, c.self<nsIKIVONode>()->GetChild(c.text16(0), &child), child);
     }},
    {"GetField", 1, {kText}, ScriptReturn::Object, &kFieldInterface, getField<nsIKIVONode>},
    {"ToString", 0, {}, ScriptReturn::Text, nullptr, toString<nsIKIVONode>},
};

const ScriptInterface kNodeInterface{"a node", releaseObject<nsIKIVONode>, statusName, kNodeMethods,
                                     std::size(kNodeMethods)};

const ScriptMethod kEngineMethods[] = {
    {"GetName", 0, {}, ScriptReturn::Text, nullptr, getName<nsIKIVOEngine>},
    {"SetName", 1, {kText}, ScriptReturn::Nothing, nullptr, setName<nsIKIVOEngine>},
    {"GetField", 1, {kText}, ScriptReturn::Object, &kFieldInterface, getField<nsIKIVOEngine>},
    {"ToString", 0, {}, ScriptReturn::Text, nullptr, toString<nsIKIVOEngine>},
};

const ScriptInterface kEngineInterface{"an engine", releaseObject<nsIKIVOEngine>, statusName, kEngineMethods,
                                       std::size(kEngineMethods)};

// ----- fields and their observers

/// Calls a script function when a field changes; notifications arrive on
/// the UI thread, where the script runs. The field may outlive the page
/// script: the observer then does nothing.
class ScriptObserver final : public platform::nsIObserver
{
public:
    // Shares the page script's cell instead of holding a plain PageScript pointer: the destructor
    // sets the cell to null, and the observer's share keeps the cell itself readable after that.
    // The key finds the function in the observers table.
    ScriptObserver(std::shared_ptr<PageScript*> script, int key) : _script(std::move(script)), _key(key) {}

    nsresult QueryInterface(const platform::nsID& iid, void** result) override
    {
        if (!result)
            return platform::NS_ERROR_NULL_POINTER;
        if (iid == platform::nsIObserver::kIID || iid == platform::nsISupports::kIID)
        {
            *result = static_cast<platform::nsIObserver*>(this);
            // The caller receives a reference of its own with the pointer and has to release it; a
            // refused interface yields null and adds none.
            AddRef();
            return platform::NS_OK;
        }
        *result = nullptr;
        return platform::NS_NOINTERFACE;
    }
    uint32_t AddRef() override { return _count.addRef(); }
    uint32_t Release() override
    {
        // Kept in a local because the object, and _count with it, is gone by the time the value is
        // returned after a delete.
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
        // Null once the PageScript is destroyed; a script that has ended but still exists is
        // caught by the second test.
        PageScript* script = *_script;
        if (!script || script->ended())
            return platform::NS_OK;
        ComPtr<nsIKIVOField> field = platform::queryInterface<nsIKIVOField>(subject);
        // Both stay empty when the subject is not a field, and the function is still called, with
        // two empty strings.
        std::u16string value, name;
        if (field)
        {
            field->GetValue(&value);
            field->GetName(&name);
        }
        script->callStored(kObservers, _key, platform::Utf16ToUtf8(value), platform::Utf16ToUtf8(name));
        return platform::NS_OK;
    }

private:
    // Private, so that the object can be destroyed only through Release and never placed on the
    // stack or deleted directly.
    ~ScriptObserver() = default;
    platform::AtomicRefCount _count;
    std::shared_ptr<PageScript*> _script;
    int _key;
};

/// AddObserver(function): the function gets (value, field name).
ScriptStatus addObserver(ScriptCall& c)
{
    duk_context* ctx = c.context();
    PageScript& script = c.script();
    // Keys come from the same counter as timer ids, but the two kinds are kept in separate tables,
    // so clearing a timer cannot remove an observer's function.
    int key = script.nextKey();
    // The stash keeps the function reachable for the garbage collector, as the observer holds
    // nothing but a number. It is stored before the observer is registered, so that a notification
    // sent from within AddObserver would already find it.
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, kObservers);
    duk_dup(ctx, c.index(0));
    duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(key));
    duk_pop_2(ctx);
    // This reference ends with the function; from then on the observer lives only through
    // references that others have taken.
    ComPtr<platform::nsIObserver> observer(new ScriptObserver(script.alive(), key));
    nsIKIVOField* field = c.self<nsIKIVOField>();
    nsresult rv = field->AddObserver(observer.get(), false);
    // Notification is switched on only for an observer that was accepted. The status handed to
    // script is that of AddObserver alone.
    if (rv == platform::NS_OK)
        field->EnableNotification(true);
    return rv;
}

const ScriptMethod kFieldMethods[] = {
    {"GetName", 0, {}, ScriptReturn::Text, nullptr, getName<nsIKIVOField>},
    {"SetName", 1, {kText}, ScriptReturn::Nothing, nullptr, setName<nsIKIVOField>},
    {"Touch", 0, {}, ScriptReturn::Nothing, nullptr, [](ScriptCall& c) { return c.self<nsIKIVOField>()->Touch(); }},
    {"SetValue",
     1,
     {kText},
     ScriptReturn::Nothing,
     nullptr,
     [](ScriptCall& c) { return c.self<nsIKIVOField>()->SetValue(c.text16(0)); }},
    {"GetValue",
     0,
     {},
     ScriptReturn::Text,
     nullptr,
     [](ScriptCall& c) { return c.self<nsIKIVOField>()->GetValue(&c.outText); }},
    {"ToString", 0, {}, ScriptReturn::Text, nullptr, toString<nsIKIVOField>},
    {"AddObserver", 1, {kFunction}, ScriptReturn::Nothing, nullptr, addObserver},
    {"EnableNotification",
     1,
     {kBoolean},
     ScriptReturn::Nothing,
     nullptr,
     [](ScriptCall& c) { return c.self<nsIKIVOField>()->EnableNotification(c.boolean(0)); }},
};

const ScriptInterface kFieldInterface{"a field", releaseObject<nsIKIVOField>, statusName, kFieldMethods,
                                      std::size(kFieldMethods)};

// ----- the page's globals

duk_ret_t consoleLog(duk_context* ctx)
{
    duk_idx_t count = duk_get_top(ctx);
    std::string line;
    for (duk_idx_t i = 0; i < count; ++i)
    {
        if (i)
            line += ' ';
        // The safe conversion also copes with a value whose own toString throws. Arguments are
        // joined by single spaces, so log("a", 1) prints "a 1".
        line += duk_safe_to_string(ctx, i);
    }
    std::cout << line << std::endl;
    return 0;
}

duk_ret_t getElementById(duk_context* ctx)
{
    requireArguments(ctx, "getElementById", 1);
    PageScript* script = PageScript::of(ctx);
    platform::nsISupports* found = nullptr;
    {
        std::string id = duk_safe_to_string(ctx, 0);
        ComPtr<platform::nsISupports> peer = script->callbacks().peer ? script->callbacks().peer(id) : nullptr;
        // A peer is preferred, but one that does not offer nsIKIVOPlugin counts as not found, and
        // the npruntime lookup gets its turn. forget() detaches the reference from the ComPtr so
        // that it survives the end of this block.
        found = platform::queryInterface<nsIKIVOPlugin>(peer.get()).forget();
        if (!found && script->callbacks().npObject)
        {
            // A plug-in scripted through npruntime rather than a peer.
            NPObject* object = script->callbacks().npObject(id);
            // Takes over the reference that came with the object; a null object reaches script as
            // null.
            pushNPObject(ctx, *script, object);
            return 1;
        }
    }
    // The string and the peer's reference are already gone here. What remains is the reference
    // detached above, which goes along with the pointer and is not released in this function.
    script->bindings().push(ctx, found, kPluginInterface);
    return 1;
}

duk_ret_t setTimer(duk_context* ctx)
{
    // One function serves both timer calls: the magic number set at registration is 1 for
    // setInterval and 0 for setTimeout.
    if (!duk_is_function(ctx, 0))
        throwScriptError(ctx, DUK_ERR_TYPE_ERROR, "%s: a function is needed",
                         duk_get_current_magic(ctx) == 1 ? "setInterval" : "setTimeout");
    bool repeat = duk_get_current_magic(ctx) == 1;
    double delay = duk_is_number(ctx, 1) ? duk_get_number(ctx, 1) : 0.0;
    // A delay that is missing, not a number, NaN, negative or 1e9 and above becomes 0, which also
    // keeps the cast within the range of int. Fractions are cut off: 1500.7 gives 1500.
    int ms = delay > 0 && delay < 1e9 ? static_cast<int>(delay) : 0;
    PageScript* script = PageScript::of(ctx);
    int id = script->addTimer(ms, repeat);
    // Completes the timer: addTimer has made only the schedule entry, and runTimers looks for the
    // function under the same id.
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
    // Serves clearTimeout and clearInterval alike, since both kinds of timer share one set of ids.
    // An id that is no longer in use does no harm.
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
    // Ends the script before telling the host, so that nothing the callback sets off can call a
    // timer or observer again. The function returns normally, so the statements after
    // kivohost.quit() in the running script are still executed.
    script->end();
    if (script->callbacks().quit)
        script->callbacks().quit(duk_is_number(ctx, 0) ? duk_get_int(ctx, 0) : 0);
    return 0;
}

duk_ret_t click(duk_context* ctx)
{
    PageScript* script = PageScript::of(ctx);
    bool done = false;
    // Script gets false when the host has no click callback or one of the first three arguments
    // has the wrong type; a fourth argument that is missing or not a number is passed on as 1.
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
    // Without a callback, or without two numbers, script gets an empty string rather than an
    // error.
    if (script->callbacks().pixel && duk_is_number(ctx, 0) && duk_is_number(ctx, 1))
        value = script->callbacks().pixel(duk_get_int(ctx, 0), duk_get_int(ctx, 1));
    duk_push_string(ctx, value.c_str());
    return 1;
}

/// cover(x, y, width, height) puts a window over the page; uncover() takes it away.
duk_ret_t cover(duk_context* ctx)
{
    PageScript* script = PageScript::of(ctx);
    // Registered twice: magic 1 is cover, which needs four numbers, and magic 0 is uncover, which
    // ignores its arguments.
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

// Expects the receiving object on top of the stack and leaves it there. DUK_VARARGS means that
// missing arguments are not filled up with undefined, so the functions test each index with
// duk_is_* calls, which answer false beyond the top.
void putFunction(duk_context* ctx, const char* name, duk_c_function function, int magic = 0)
{
    duk_push_c_function(ctx, function, DUK_VARARGS);
    duk_set_magic(ctx, -1, magic);
    duk_put_prop_string(ctx, -2, name);
}

/// [value] -> [value.<key>]: the key may be script's getter, or a proxy's
/// trap, so it is read in a safe call. A safe call shares its caller's
/// stack, below which a timer or an observer keeps what it pushed: the
/// value is the top, not index 0.
duk_ret_t readKey(duk_context* ctx, void* key)
{
    duk_get_prop_string(ctx, -1, static_cast<const char*>(key));
    return 1;
}

/// [] -> [window.onload], which may be a getter.
duk_ret_t readOnload(duk_context* ctx, void*)
{
    duk_push_global_object(ctx);
    duk_get_prop_string(ctx, -1, "onload");
    return 1;
}

// Duktape calls this for an error raised outside any protected call and does not allow it to
// return, hence the abort.
void fatalHandler(void*, const char* message)
{
    std::fprintf(stderr, "kivohost: script engine failure: %s\n", message ? message : "");
    std::abort();
}

} // namespace

PageScript::PageScript(Callbacks callbacks)
    : _alive(std::make_shared<PageScript*>(this)), _callbacks(std::move(callbacks))
{
    // The heap's user data is this object: the bindings find it without a
    // property lookup.
    _ctx = duk_create_heap(nullptr, nullptr, nullptr, this, fatalHandler);
    duk_context* ctx = _ctx;
    // Both tables must exist before script can set a timer or add an observer, because the code
    // that stores functions puts them straight into these objects without checking.
    duk_push_global_stash(ctx);
    duk_push_object(ctx);
    duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("timers"));
    duk_push_object(ctx);
    duk_put_prop_string(ctx, -2, kObservers);
    duk_pop(ctx);
    for (const ScriptInterface* interface : {&kPluginInterface, &kNodeInterface, &kEngineInterface, &kFieldInterface})
        _bindings.bind(ctx, *interface);

    duk_push_global_object(ctx);
    // window is the global object itself, so a page's window.onload = f sets the very property
    // that readOnload reads.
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
    // Duktape.fin reads and replaces finalizers: with it, script could run
    // a wrapper's finalizer while the wrapper lives, or take it away so
    // that the wrapper is freed unseen. Pages have no use for it.
    duk_get_prop_string(ctx, -1, "Duktape");
    if (duk_is_object(ctx, -1))
        duk_del_prop_string(ctx, -1, "fin");
    duk_pop_2(ctx);
    bindWindowObject(ctx, *this);
}

// The order matters. Clearing the cell first silences observers that are notified while objects
// are being released. The heap goes next, while _bindings still exists for the finalizers, and
// releaseAll deals with the remainder last.
PageScript::~PageScript()
{
    *_alive = nullptr;
    // Finalizers release the wrapped objects; the bindings then release
    // what the heap freed without finalizing.
    duk_destroy_heap(_ctx);
    _bindings.releaseAll();
}

// The memory functions belong to the heap, so this works from whichever of its threads ctx
// denotes, coroutines included.
PageScript* PageScript::of(duk_hthread* ctx)
{
    duk_memory_functions functions;
    duk_get_memory_functions(ctx, &functions);
    return static_cast<PageScript*>(functions.udata);
}

// Expects the thrown value on top of the stack and leaves one value there for the caller to pop. A
// script that throws the plain string "no" from a timer has no file name to offer, so with file
// "index.html" and during "timer" the report reads "index.html:?: timer: no".
void PageScript::reportError(duk_hthread* ctx, const std::string& file, const char* during)
{
    ++_errors;
    std::string place = file, line = "?";
    bool placed = false;
    if (duk_is_error(ctx, -1))
    {
        duk_dup(ctx, -1);
        // The safe call replaces the duplicate with one value, be it the property or the error
        // from reading it, so a single pop is right in both cases.
        if (duk_safe_call(ctx, readKey, const_cast<char*>("fileName"), 1, 1) == DUK_EXEC_SUCCESS &&
            duk_is_string(ctx, -1))
        {
            duk_size_t length = 0;
            const char* text = duk_get_lstring(ctx, -1, &length);
            place.assign(text, length);
            placed = true;
        }
        duk_pop(ctx);
        // A line of an unknown file would mislead.
        duk_dup(ctx, -1);
        // When no file name was found the duplicate is left as it is, and the pop below removes it
        // just the same.
        if (placed && duk_safe_call(ctx, readKey, const_cast<char*>("lineNumber"), 1, 1) == DUK_EXEC_SUCCESS &&
            duk_is_number(ctx, -1))
            line = std::to_string(duk_get_int(ctx, -1));
        duk_pop(ctx);
    }
    // Converts the value in place, so after this the stack holds the string instead of the error.
    std::string message = duk_safe_to_string(ctx, -1);
    if (!placed && during)
        message = std::string(during) + ": " + message;
    _lastError = place + ":" + line + ": " + message;
    if (_callbacks.report)
        _callbacks.report(_lastError);
    else
        std::cerr << _lastError << std::endl;
}

// With no page name set, the handler's name stands where the file would: a timer that throws "no"
// is reported as "timer:?: no".
void PageScript::reportHandlerError(const char* handler)
{
    if (_callbacks.page.empty())
        reportError(_ctx, handler);
    else
        reportError(_ctx, _callbacks.page, handler);
}

bool PageScript::run(const std::string& code, const std::string& fileName, unsigned long firstLine)
{
    // Blank lines in front make the engine's line numbers those of the page.
    std::string text(firstLine > 1 && firstLine < 10000000 ? firstLine - 1 : 0, '\n');
    text += code;
    duk_push_lstring(_ctx, text.data(), text.size());
    duk_push_string(_ctx, fileName.c_str());
    // Takes the source and the file name off the stack and leaves one value, the compiled function
    // or the error, so the failure path pops once.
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

void PageScript::putGlobal(const char* name, void* object, const ScriptInterface& interface)
{
    duk_push_global_object(_ctx);
    _bindings.push(_ctx, object, interface);
    duk_put_prop_string(_ctx, -2, name);
    duk_pop(_ctx);
}

void PageScript::fireLoad()
{
    if (_ended)
        return;
    // Leaves exactly one value on the stack, the handler or the error from reading it, which the
    // pop at the end removes on every path. An onload that is not a function is passed over
    // silently.
    if (duk_safe_call(_ctx, readOnload, nullptr, 0, 1) != DUK_EXEC_SUCCESS)
        reportHandlerError("onload");
    // A getter of onload may have ended the page (kivohost.quit).
    else if (!_ended && duk_is_function(_ctx, -1))
    {
        if (duk_pcall(_ctx, 0) != 0)
            reportHandlerError("onload");
    }
    duk_pop(_ctx);
}

void PageScript::end()
{
    _ended = true;
    // removeTimer erases the entry it is given, which would invalidate an iterator in use, so the
    // loop starts again from begin() each time. Observer functions stay stored, but callStored
    // refuses them because _ended is set.
    while (!_timers.empty())
        removeTimer(_timers.begin()->first);
}

// Makes only the schedule entry; the caller must store the function under the returned id in the
// stash's timers table.
int PageScript::addTimer(int delayMs, bool repeat)
{
    int id = nextKey();
    _timers[id] = Timer{Clock::now() + std::chrono::milliseconds(delayMs), delayMs, repeat};
    return id;
}

// Drops both halves of a timer, the schedule entry and the stored function. A function already
// pushed on the stack remains callable.
void PageScript::removeTimer(int id)
{
    _timers.erase(id);
    duk_push_global_stash(_ctx);
    duk_get_prop_string(_ctx, -1, DUK_HIDDEN_SYMBOL("timers"));
    duk_del_prop_index(_ctx, -1, static_cast<duk_uarridx_t>(id));
    duk_pop_2(_ctx);
}

// Returns -1 when no timer is set and 0 when one is overdue.
int PageScript::msToNextTimer() const
{
    if (_timers.empty())
        return -1;
    auto next = Clock::time_point::max();
    for (auto& entry : _timers)
        next = std::min(next, entry.second.due);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
    // The cap bounds a single wait, not the timer: with 5000000 ms to go the result is 1000000,
    // and the caller has to ask again afterwards.
    return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1000000));
}

void PageScript::runTimers()
{
    if (_ended)
        return;
    auto now = Clock::now();
    // The ids are collected first because handlers may add or remove timers while the loop runs. A
    // timer set by a handler therefore waits for the next call, even with a delay of 0.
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
        // Counts from the start of this turn, not from the old due time, so missed intervals are
        // not made up: with an interval of 100, a timer due at 1000 but run at 1350 fires once and
        // is next due at 1450. The minimum of 1 ms keeps an interval of 0 from being due again at
        // once.
        if (repeat)
            found->second.due = now + std::chrono::milliseconds(std::max(found->second.intervalMs, 1));
        duk_push_global_stash(_ctx);
        duk_get_prop_string(_ctx, -1, DUK_HIDDEN_SYMBOL("timers"));
        duk_get_prop_index(_ctx, -1, static_cast<duk_uarridx_t>(id));
        // A one-shot timer is removed before its function runs, so it is gone even if the function
        // throws. The function is already on the stack, which keeps it alive; found is no longer
        // valid after this.
        if (!repeat)
            removeTimer(id);
        if (duk_is_function(_ctx, -1) && duk_pcall(_ctx, 0) != 0)
            reportHandlerError("timer");
        // The call replaces the function with its result or error, so there are three values to
        // pop whether or not anything was called.
        duk_pop_3(_ctx);
    }
}

// Calls the function stored under key in the given stash table with two strings, and does nothing
// if none is there. It can run while other script is active, so it must pop just what it pushed.
void PageScript::callStored(const char* table, int key, const std::string& arg1, const std::string& arg2)
{
    if (_ended)
        return;
    duk_push_global_stash(_ctx);
    duk_get_prop_string(_ctx, -1, table);
    duk_get_prop_index(_ctx, -1, static_cast<duk_uarridx_t>(key));
    if (duk_is_function(_ctx, -1))
    {
        // The explicit lengths keep text that contains zero characters whole.
        duk_push_lstring(_ctx, arg1.data(), arg1.size());
        duk_push_lstring(_ctx, arg2.data(), arg2.size());
        if (duk_pcall(_ctx, 2) != 0)
            reportHandlerError("observer");
    }
    duk_pop_3(_ctx);
}

} // namespace host
} // namespace kivo
