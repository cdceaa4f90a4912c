/*
 * Exposes native objects to page script through tables of methods. Binding a table makes one
 * prototype whose functions share a single entry point, and each function's magic number tells
 * which table row it stands for. Pushing an object makes a wrapper with that prototype and records
 * the native pointer under the wrapper's heap address. A call then goes from the magic number to
 * the row, checks `this` and the arguments against those records, runs the row's function and
 * turns its answer into a script value or an error. The finalizer drops a record and its
 * reference; the destructor drops those left.
 */
#include "ScriptBinding.h"

#include "PageScript.h"

#include <kivo/platform/Utf>

#include <duktape.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kivo
{
namespace host
{

namespace
{

const char* const kFinalizerKey = DUK_HIDDEN_SYMBOL("wrapperFinalizer");

// The magic number of a method's function: the bound interface's index in
// the high byte, the method's in the low one.
constexpr int kMaxMethods = 256;
// Duktape keeps the magic number as a signed 16-bit value, so the high byte must stay below 128.
// The last interface has index 126, and its last possible method gets 126 * 256 + 255 = 32511,
// which still fits.
constexpr std::size_t kMaxInterfaces = 127;

/// A failed check or call, raised once the call's C++ objects are gone:
/// throwing unwinds with longjmp, which would skip their destructors.
struct Failure
{
    int type = 0; // a DUK_ERR_* code; 0 while nothing failed
    bool hasStatus = false;
    ScriptStatus status = 0;
    // Left unset until set() runs, so it is read only when type is not 0. Longer messages are cut
    // to 255 characters.
    char message[256];

    // The implicit `this` counts as parameter 1 for the attribute, hence 3 for the format and 4
    // for its first value.
    void set(int errorType, const char* format, ...) __attribute__((format(printf, 3, 4)))
    {
        type = errorType;
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
    }
};

const char* needed(const ScriptArg& arg)
{
    switch (arg.type)
    {
    case ScriptType::Text:
        return "a string";
    case ScriptType::Number:
    case ScriptType::Int16:
        return "a number";
    case ScriptType::Boolean:
        return "a boolean";
    case ScriptType::Function:
        return "a function";
    case ScriptType::Object:
        return arg.of ? arg.of->noun : "an object";
    }
    return "?";
}

/// What a value is, in the words of the messages.
const char* given(duk_context* ctx, duk_idx_t index, const ScriptBindings& bindings)
{
    // Asked first, because to Duktape a wrapper is just an object or a function: the message can
    // then say which kind of wrapper was passed.
    if (const ScriptInterface* interface = bindings.interfaceOf(ctx, index))
        return interface->noun;
    switch (duk_get_type(ctx, index))
    {
    case DUK_TYPE_UNDEFINED:
        return "undefined";
    case DUK_TYPE_NULL:
        return "null";
    case DUK_TYPE_BOOLEAN:
        return "a boolean";
    case DUK_TYPE_NUMBER:
        return "a number";
    case DUK_TYPE_STRING:
        return "a string";
    case DUK_TYPE_LIGHTFUNC:
        return "a function";
    case DUK_TYPE_OBJECT:
        return duk_is_function(ctx, index) ? "a function" : "an object";
    default:
        return "another kind of value";
    }
}

/// Checks argument index against arg; a number or boolean given for text
/// becomes its text on the stack (without running script).
bool accept(duk_context* ctx, duk_idx_t index, const ScriptArg& arg, const ScriptBindings& bindings)
{
    switch (arg.type)
    {
    case ScriptType::Text:
        if (duk_is_string(ctx, index))
            return true;
        // Both are primitives, so the conversion calls no toString of the page. It replaces the
        // stack slot: 5 becomes "5", which ScriptCall::text() then reads. null and undefined are
        // refused.
        if (duk_is_number(ctx, index) || duk_is_boolean(ctx, index))
        {
            duk_to_string(ctx, index);
            return true;
        }
        return false;
    case ScriptType::Number:
    // The range of an Int16 is not checked here; ScriptCall::int16() deals with it when the value
    // is read.
    case ScriptType::Int16:
        return duk_is_number(ctx, index);
    case ScriptType::Boolean:
        return duk_is_boolean(ctx, index) || duk_is_number(ctx, index);
    case ScriptType::Function:
        return duk_is_callable(ctx, index);
    case ScriptType::Object:
        // null is refused as well, since find() answers only for objects. A row that names no
        // interface accepts nothing.
        return arg.of && bindings.find(ctx, index, *arg.of);
    }
    return false;
}

/// Checks and runs the method of the current function; answers what it
/// pushed, or fills failure.
duk_ret_t dispatch(duk_context* ctx, Failure& failure)
{
    // The answer follows Duktape's convention: 1 means the value on top of the stack is the
    // result, 0 means undefined. Failures are only noted in failure, so that everything built here
    // is destroyed before invoke() throws.
    PageScript* script = PageScript::of(ctx);
    ScriptBindings& bindings = script->bindings();
    const ScriptInterface* interface = nullptr;
    const ScriptMethod* method = bindings.method(duk_get_current_magic(ctx), &interface);
    if (!method)
    {
        failure.set(DUK_ERR_TYPE_ERROR, "not a method of the page");
        return 0;
    }
    if (script->ended())
    {
        failure.set(DUK_ERR_ERROR, "%s: the page has ended", method->name);
        return 0;
    }
    // Popped again at once, so that the stack holds just the arguments: the count below and the
    // indices from 0 rely on that.
    duk_push_this(ctx);
    void* self = bindings.find(ctx, -1, *interface);
    duk_pop(ctx);
    if (!self)
    {
        failure.set(DUK_ERR_TYPE_ERROR, "%s: 'this' is not %s", method->name, interface->noun);
        return 0;
    }
    int count = duk_get_top(ctx);
    // Surplus arguments are let through and ignored.
    if (count < method->argCount)
    {
        failure.set(DUK_ERR_TYPE_ERROR, "%s: %d argument%s needed, %d given", method->name, method->argCount,
                    method->argCount == 1 ? "" : "s", count);
        return 0;
    }
    for (int i = 0; i < method->argCount; ++i)
    {
        if (!accept(ctx, i, method->args[i], bindings))
        {
            failure.set(DUK_ERR_TYPE_ERROR, "%s: argument %d must be %s, not %s", method->name, i + 1,
                        needed(method->args[i]), given(ctx, i, bindings));
            return 0;
        }
    }

    ScriptCall call(ctx, *script, *method, self);
    ScriptStatus status = method->call(call);
    if (status != 0)
    {
        // A call may have stored an object before it failed. No wrapper will take over that
        // reference, so it is dropped here.
        if (call.outObject && method->returnsOf)
            method->returnsOf->release(call.outObject);
        failure.set(DUK_ERR_ERROR, "%s: %s", method->name, interface->statusName(status));
        failure.hasStatus = true;
        failure.status = status;
        return 0;
    }
    switch (method->returns)
    {
    case ScriptReturn::Nothing:
        return 0;
    case ScriptReturn::Text:
    {
        // Pushed with its length, so text with an embedded NUL arrives whole.
        std::string utf8 = platform::Utf16ToUtf8(call.outText);
        duk_push_lstring(ctx, utf8.data(), utf8.size());
        return 1;
    }
    case ScriptReturn::Number:
        duk_push_number(ctx, call.outNumber);
        return 1;
    case ScriptReturn::Boolean:
        duk_push_boolean(ctx, call.outBoolean);
        return 1;
    case ScriptReturn::Object:
        bindings.push(ctx, call.outObject, *method->returnsOf);
        return 1;
    }
    return 0;
}

duk_ret_t invoke(duk_context* ctx)
{
    Failure failure;
    duk_ret_t answer = dispatch(ctx, failure);
    // By now dispatch() has returned and its strings are destroyed; Failure itself has no
    // destructor to skip.
    if (failure.type)
    {
        duk_push_error_object_raw(ctx, failure.type, nullptr, 0, "%s", failure.message);
        if (failure.hasStatus)
        {
            // A double holds all 32 bits exactly, so a code with the top bit set stays positive
            // for script: 0x80000000 reads as 2147483648.
            duk_push_number(ctx, static_cast<double>(failure.status));
            duk_put_prop_string(ctx, -2, "result");
        }
        (void)duk_throw(ctx);
    }
    return answer;
}

duk_ret_t finalize(duk_context* ctx)
{
    // Objects that inherit from a wrapper inherit this finalizer too: only
    // the wrapper itself has a record to drop.
    PageScript::of(ctx)->bindings().release(duk_get_heapptr(ctx, 0));
    return 0;
}

} // namespace

// ----- ScriptCall

const char* ScriptCall::text(std::size_t i) const
{
    const char* text = duk_get_string(_ctx, static_cast<duk_idx_t>(i));
    return text ? text : "";
}

std::u16string_view ScriptCall::text16(std::size_t i)
{
    duk_size_t length = 0;
    const char* text = duk_get_lstring(_ctx, static_cast<duk_idx_t>(i), &length);
    // Kept in the call object because the answer is only a view: it holds until the call ends or
    // the same argument is read again. Unlike text(), this keeps what follows an embedded NUL.
    _utf16[i] = platform::Utf8ToUtf16(std::string_view(text ? text : "", text ? length : 0));
    return _utf16[i];
}

double ScriptCall::number(std::size_t i) const
{
    return duk_get_number(_ctx, static_cast<duk_idx_t>(i));
}

int16_t ScriptCall::int16(std::size_t i) const
{
    double number = duk_get_number(_ctx, static_cast<duk_idx_t>(i));
    // Tested before the cast, which is undefined for a value that does not fit. NaN fails both
    // comparisons and gives 0 too; 40000 gives 0, 3.9 gives 3.
    return number >= -32768 && number <= 32767 ? static_cast<int16_t>(number) : int16_t(0);
}

bool ScriptCall::boolean(std::size_t i) const
{
    duk_idx_t index = static_cast<duk_idx_t>(i);
    if (duk_is_number(_ctx, index))
    {
        double number = duk_get_number(_ctx, index);
        // NaN differs from 0, so it needs its own test to count as false, as it does in script.
        return number != 0 && !std::isnan(number);
    }
    return duk_get_boolean(_ctx, index) != 0;
}

void* ScriptCall::objectAt(std::size_t i) const
{
    const ScriptInterface* of = _method.args[i].of;
    return of ? _script.bindings().find(_ctx, static_cast<duk_idx_t>(i), *of) : nullptr;
}

// ----- ScriptBindings

ScriptBindings::~ScriptBindings()
{
    // Needs no script heap, but the interface tables must still exist, since each record calls its
    // table's release.
    releaseAll();
}

void* ScriptBindings::bind(duk_context* ctx, const ScriptInterface& interface)
{
    // Interfaces are told apart by address, so a table must be one object that outlives the
    // bindings, not a copy made per call.
    for (const Bound& bound : _bound)
        if (bound.interface == &interface)
            return bound.prototype;
    if (_bound.size() >= kMaxInterfaces || interface.methodCount > kMaxMethods)
    {
        std::fprintf(stderr, "kivohost: too many script interfaces or methods\n");
        std::abort();
    }
    // The new interface's index is the present size of _bound. For index 2, method 5 gets 2 * 256
    // + 5 = 517, which method() splits again.
    int first = static_cast<int>(_bound.size()) << 8;
    duk_push_global_stash(ctx);
    if (!_finalizer)
    {
        // Duktape passes a finalizer the object and a flag for heap destruction. One function
        // serves all wrappers; storing it in the stash keeps the raw pointer valid.
        duk_push_c_function(ctx, finalize, 2);
        _finalizer = duk_get_heapptr(ctx, -1);
        duk_put_prop_string(ctx, -2, kFinalizerKey);
    }
    duk_push_object(ctx);
    for (std::size_t i = 0; i < interface.methodCount; ++i)
    {
        // With a variable argument count Duktape does not pad missing arguments with undefined, so
        // dispatch() can see how many were really given.
        duk_push_c_function(ctx, invoke, DUK_VARARGS);
        duk_set_magic(ctx, -1, first | static_cast<int>(i));
        duk_put_prop_string(ctx, -2, interface.methods[i].name);
    }
    void* prototype = duk_get_heapptr(ctx, -1);
    std::string key = DUK_HIDDEN_SYMBOL("prototype") + std::to_string(_bound.size());
    duk_put_prop_lstring(ctx, -2, key.data(), key.size());
    duk_pop(ctx);
    // Added last, because the magic numbers and the stash key use the size before it. Entries must
    // keep their positions: live functions carry them.
    _bound.push_back(Bound{&interface, prototype});
    return prototype;
}

void ScriptBindings::push(duk_context* ctx, void* object, const ScriptInterface& interface,
                          duk_ret_t (*function)(duk_context*))
{
    if (!object)
    {
        duk_push_null(ctx);
        return;
    }
    void* prototype = bind(ctx, interface);
    if (function)
        duk_push_c_function(ctx, function, DUK_VARARGS);
    else
        duk_push_object(ctx);
    // This also replaces the prototype of a function wrapper, which stays callable but no longer
    // inherits call or apply from Function.prototype.
    duk_push_heapptr(ctx, prototype);
    duk_set_prototype(ctx, -2);
    // The finalizer is the wrapper's own: a prototype changed later by
    // script does not take it away.
    duk_push_heapptr(ctx, _finalizer);
    duk_set_finalizer(ctx, -2);
    // Each push makes a new wrapper with its own reference, even for an object already wrapped, so
    // two wrappers of one object are not equal in script.
    auto inserted = _wrappers.emplace(duk_get_heapptr(ctx, -1), Wrapper{object, &interface});
    if (!inserted.second)
    {
        // A record left by an object freed without its finalizer: its
        // reference is still held, and nothing can reach it any more.
        Wrapper stale = inserted.first->second;
        inserted.first->second = Wrapper{object, &interface};
        stale.interface->release(stale.object);
    }
}

void* ScriptBindings::find(duk_context* ctx, int index, const ScriptInterface& interface) const
{
    if (!duk_is_object(ctx, index))
        return nullptr;
    auto found = _wrappers.find(duk_get_heapptr(ctx, index));
    // The interface must match exactly; there is no inheritance between tables.
    return found != _wrappers.end() && found->second.interface == &interface ? found->second.object : nullptr;
}

const ScriptInterface* ScriptBindings::interfaceOf(duk_context* ctx, int index) const
{
    if (!duk_is_object(ctx, index))
        return nullptr;
    auto found = _wrappers.find(duk_get_heapptr(ctx, index));
    return found != _wrappers.end() ? found->second.interface : nullptr;
}

void ScriptBindings::release(void* heapObject)
{
    auto found = _wrappers.find(heapObject);
    if (found == _wrappers.end())
        return;
    // Out of the table first: a release may run code that comes back here.
    Wrapper wrapper = found->second;
    _wrappers.erase(found);
    wrapper.interface->release(wrapper.object);
}

void ScriptBindings::releaseAll()
{
    // Starts from the beginning each time, because a release may change the table and invalidate
    // an iterator. The key serves only for lookup and is not dereferenced, so the heap may be
    // gone.
    while (!_wrappers.empty())
        release(const_cast<void*>(_wrappers.begin()->first));
}

const ScriptMethod* ScriptBindings::method(int magic, const ScriptInterface** interface) const
{
    std::size_t bound = static_cast<std::size_t>(magic >> 8), index = static_cast<std::size_t>(magic & 0xff);
    if (magic < 0 || bound >= _bound.size() || index >= _bound[bound].interface->methodCount)
        return nullptr;
    *interface = _bound[bound].interface;
    // Points into the interface's own table, not into _bound, so it stays valid if the call binds
    // another interface and _bound grows.
    return &_bound[bound].interface->methods[index];
}

// ----- errors of plain host functions

void throwScriptError(duk_context* ctx, int type, const char* format, ...)
{
    // A plain array, since the throw skips destructors; callers must likewise hold no C++ object
    // that needs one.
    char message[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // No C file: the error then takes the calling script's file and line.
    duk_push_error_object_raw(ctx, type, nullptr, 0, "%s", message);
    (void)duk_throw(ctx);
    // duk_throw() does not return; this keeps the [[noreturn]] promise for the compiler.
    std::abort();
}

void requireArguments(duk_context* ctx, const char* name, int count)
{
    // Tells the real count only for functions registered with DUK_VARARGS; with a fixed count
    // Duktape pads or cuts the stack to it.
    int given = duk_get_top(ctx);
    if (given < count)
        throwScriptError(ctx, DUK_ERR_TYPE_ERROR, "%s: %d argument%s needed, %d given", name, count,
                         count == 1 ? "" : "s", given);
}

} // namespace host
} // namespace kivo
