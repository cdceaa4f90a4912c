#include "NPObjectBinding.h"

#include "PageScript.h"

#include <kivo/platform/Utf>

#include <duktape.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace kivo
{
namespace host
{

namespace
{

const char* const kHandlerKey = DUK_HIDDEN_SYMBOL("npHandler");
const char* const kTargetKey = DUK_HIDDEN_SYMBOL("npTarget");
const char* const kNameKey = DUK_HIDDEN_SYMBOL("npName");
const char* const kCacheKey = DUK_HIDDEN_SYMBOL("npObjects");

/// The host's table, the same for every page of the process.
const NPNetscapeFuncs* npn = nullptr;

void releaseObject(void* object)
{
    if (npn && npn->releaseobject)
        npn->releaseobject(static_cast<NPObject*>(object));
}

const char* noStatus(ScriptStatus)
{
    return "NPERR_GENERIC_ERROR";
}

const ScriptInterface kNPObjectInterface = {"a plug-in object", releaseObject, noStatus, nullptr, 0};

const char* const kPlainValuesOnly = "only undefined, null, booleans, numbers and strings go to a plug-in object";

/// Script's value at index as a variant; strings point into the script
/// heap and stay valid while the value is on the stack. False, with the
/// reason in `why`, for a value no plug-in takes.
bool toVariant(duk_context* ctx, duk_idx_t index, NPVariant* out, const char** why)
{
    out->value.objectValue = nullptr;
    switch (duk_get_type(ctx, index))
    {
    case DUK_TYPE_UNDEFINED:
        out->type = NPVariantType_Void;
        return true;
    case DUK_TYPE_NULL:
        out->type = NPVariantType_Null;
        return true;
    case DUK_TYPE_BOOLEAN:
        out->type = NPVariantType_Bool;
        out->value.boolValue = duk_get_boolean(ctx, index) != 0;
        return true;
    case DUK_TYPE_NUMBER:
    {
        double number = duk_get_number(ctx, index);
        // Whole numbers go as integers, as a browser passes them.
        if (number == std::floor(number) && number >= -2147483648.0 && number <= 2147483647.0 &&
            !(number == 0 && std::signbit(number)))
        {
            out->type = NPVariantType_Int32;
            out->value.intValue = static_cast<int32_t>(number);
        }
        else
        {
            out->type = NPVariantType_Double;
            out->value.doubleValue = number;
        }
        return true;
    }
    case DUK_TYPE_STRING:
    {
        // A symbol is a string inside the engine, its bytes no text.
        if (duk_is_symbol(ctx, index))
        {
            *why = kPlainValuesOnly;
            return false;
        }
        duk_size_t length = 0;
        const char* text = duk_get_lstring(ctx, index, &length);
        if (length > UINT32_MAX)
        {
            *why = "a string is too long for a plug-in";
            return false;
        }
        out->type = NPVariantType_String;
        out->value.stringValue.UTF8Characters = text;
        out->value.stringValue.UTF8Length = static_cast<uint32_t>(length);
        return true;
    }
    default:
        *why = kPlainValuesOnly;
        return false;
    }
}

/// Pushes a variant the caller owns, and releases it (a string is the
/// plug-in's block of host memory, an object one reference).
void pushVariant(duk_context* ctx, PageScript& script, NPVariant* value)
{
    switch (value->type)
    {
    case NPVariantType_Null:
        duk_push_null(ctx);
        break;
    case NPVariantType_Bool:
        duk_push_boolean(ctx, value->value.boolValue);
        break;
    case NPVariantType_Int32:
        duk_push_int(ctx, value->value.intValue);
        break;
    case NPVariantType_Double:
        duk_push_number(ctx, value->value.doubleValue);
        break;
    case NPVariantType_String:
        duk_push_lstring(ctx, value->value.stringValue.UTF8Characters ? value->value.stringValue.UTF8Characters : "",
                         value->value.stringValue.UTF8Characters ? value->value.stringValue.UTF8Length : 0);
        break;
    case NPVariantType_Object:
        // The wrapper keeps a reference of its own; the variant's goes below.
        if (value->value.objectValue && npn->retainobject)
            npn->retainobject(value->value.objectValue);
        pushNPObject(ctx, script, value->value.objectValue);
        break;
    default:
        duk_push_undefined(ctx);
        break;
    }
    if (npn->releasevariantvalue)
        npn->releasevariantvalue(value);
}

/// The most arguments a call passes on.
constexpr duk_idx_t kMaxArguments = 16;

/// The longest reason of a plug-in's that goes into an error's message.
constexpr std::size_t kMaxReason = 200;

/// What errors of an object's default call (script calling the object) name.
const char* const kDefaultCall = "default method";

/// Drops a reason left from an earlier call: only one the plug-in gives
/// during the next call counts.
void forgetReason(PageScript& script)
{
    if (script.callbacks().takeException)
        script.callbacks().takeException();
}

/// The reason the plug-in gave for refusing the call just made, as text
/// fit for a message: well-formed UTF-8 (each ill-formed piece a U+FFFD),
/// control characters as spaces, at most kMaxReason bytes, whole
/// characters only. False when it gave none.
bool takeReason(PageScript& script, char (&out)[kMaxReason + 1])
{
    out[0] = '\0';
    if (!script.callbacks().takeException)
        return false;
    std::string text = platform::Utf16ToUtf8(platform::Utf8ToUtf16(script.callbacks().takeException()));
    std::size_t length = text.size();
    if (length > kMaxReason)
    {
        length = kMaxReason;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
    }
    for (std::size_t i = 0; i < length; ++i)
    {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out[i] = c < 0x20 || c == 0x7F ? ' ' : text[i];
    }
    out[length] = '\0';
    return length > 0;
}

/// Throws "name: reason" when the plug-in gave a reason for the refusal
/// just made.
void throwReasonIfGiven(duk_context* ctx, PageScript& script, const char* name)
{
    char reason[kMaxReason + 1];
    if (takeReason(script, reason))
        throwScriptError(ctx, DUK_ERR_ERROR, "%s: %s", name, reason);
}

/// Throws for a call the plug-in refused, with its reason when it gave one.
[[noreturn]] void throwRefusal(duk_context* ctx, PageScript& script, const char* name)
{
    throwReasonIfGiven(ctx, script, name);
    throwScriptError(ctx, DUK_ERR_ERROR, "%s: the plug-in refused the call", name);
}

/// Once the page has ended, no call reaches a plug-in.
void refuseIfEnded(duk_context* ctx, PageScript& script, const char* name)
{
    if (script.ended())
        throwScriptError(ctx, DUK_ERR_ERROR, "%s: the page has ended", name);
}

/// A method of an npruntime object: invokes it by name on the object.
/// Script errors unwind past this frame, so nothing here needs a
/// destructor: the name stays in the function's own property (on the
/// stack) and the arguments in an array of plain variants.
duk_ret_t callMethod(duk_context* ctx)
{
    PageScript& script = *PageScript::of(ctx);
    duk_idx_t count = duk_get_top(ctx);
    duk_push_current_function(ctx);
    duk_get_prop_string(ctx, -1, kNameKey);
    const char* name = duk_safe_to_string(ctx, -1);
    duk_get_prop_string(ctx, -2, kTargetKey);
    auto* object = static_cast<NPObject*>(script.bindings().find(ctx, -1, kNPObjectInterface));
    duk_pop(ctx);
    refuseIfEnded(ctx, script, name);
    if (!object || !npn || !npn->invoke || !npn->getstringidentifier)
        throwScriptError(ctx, DUK_ERR_ERROR, "%s: the plug-in object is gone", name);
    if (count > kMaxArguments)
        throwScriptError(ctx, DUK_ERR_RANGE_ERROR, "%s: at most %d arguments go to a plug-in object", name,
                         static_cast<int>(kMaxArguments));
    NPVariant args[kMaxArguments];
    for (duk_idx_t i = 0; i < count; ++i)
    {
        const char* why = nullptr;
        if (!toVariant(ctx, i, &args[i], &why))
            throwScriptError(ctx, DUK_ERR_TYPE_ERROR, "%s: argument %d: %s", name, static_cast<int>(i + 1), why);
    }
    NPVariant result;
    result.type = NPVariantType_Void;
    forgetReason(script);
    bool answered =
        npn->invoke(nullptr, object, npn->getstringidentifier(name), args, static_cast<uint32_t>(count), &result);
    if (!answered)
    {
        if (npn->releasevariantvalue)
            npn->releasevariantvalue(&result);
        throwRefusal(ctx, script, name);
    }
    pushVariant(ctx, script, &result);
    return 1;
}

/// What a callable wrapper runs when called itself, not through its proxy:
/// only as a constructor, which a plug-in object is not.
duk_ret_t notConstructor(duk_context* ctx)
{
    throwScriptError(ctx, DUK_ERR_TYPE_ERROR, "a plug-in object is not a constructor");
}

/// apply(target, this, arguments): script calls the object itself, which
/// runs its default method.
duk_ret_t trapApply(duk_context* ctx)
{
    PageScript& script = *PageScript::of(ctx);
    auto* object = static_cast<NPObject*>(script.bindings().find(ctx, 0, kNPObjectInterface));
    refuseIfEnded(ctx, script, kDefaultCall);
    if (!object || !npn || !script.callbacks().invokeDefault)
        throwScriptError(ctx, DUK_ERR_ERROR, "%s: the plug-in object is gone", kDefaultCall);
    duk_size_t length = duk_is_object(ctx, 2) ? duk_get_length(ctx, 2) : 0;
    if (length > static_cast<duk_size_t>(kMaxArguments))
        throwScriptError(ctx, DUK_ERR_RANGE_ERROR, "%s: at most %d arguments go to a plug-in object", kDefaultCall,
                         static_cast<int>(kMaxArguments));
    // The arguments stay on the stack while the variants point into them.
    duk_idx_t count = static_cast<duk_idx_t>(length), first = duk_get_top(ctx);
    for (duk_idx_t i = 0; i < count; ++i)
        duk_get_prop_index(ctx, 2, static_cast<duk_uarridx_t>(i));
    NPVariant args[kMaxArguments];
    for (duk_idx_t i = 0; i < count; ++i)
    {
        const char* why = nullptr;
        if (!toVariant(ctx, first + i, &args[i], &why))
            throwScriptError(ctx, DUK_ERR_TYPE_ERROR, "%s: argument %d: %s", kDefaultCall, static_cast<int>(i + 1),
                             why);
    }
    NPVariant result;
    result.type = NPVariantType_Void;
    forgetReason(script);
    if (!script.callbacks().invokeDefault(object, args, static_cast<uint32_t>(count), &result))
    {
        if (npn->releasevariantvalue)
            npn->releasevariantvalue(&result);
        throwRefusal(ctx, script, kDefaultCall);
    }
    pushVariant(ctx, script, &result);
    return 1;
}

/// The property name a trap was given, or null for a symbol (script's own
/// object answers those) or a name with a NUL inside, which would reach
/// the plug-in cut short: no plug-in object has it.
const char* propertyName(duk_context* ctx, duk_idx_t index)
{
    if (!duk_is_string(ctx, index) || duk_is_symbol(ctx, index))
        return nullptr;
    duk_size_t length = 0;
    const char* name = duk_get_lstring(ctx, index, &length);
    return name && std::strlen(name) == length ? name : nullptr;
}

/// get(target, key, receiver)
duk_ret_t trapGet(duk_context* ctx)
{
    PageScript& script = *PageScript::of(ctx);
    auto* object = static_cast<NPObject*>(script.bindings().find(ctx, 0, kNPObjectInterface));
    const char* name = propertyName(ctx, 1);
    if (name)
        refuseIfEnded(ctx, script, name);
    if (object && name && npn && npn->getstringidentifier && object->_class)
    {
        NPIdentifier id = npn->getstringidentifier(name);
        if (object->_class->hasMethod && object->_class->hasMethod(object, id))
        {
            duk_push_c_function(ctx, callMethod, DUK_VARARGS);
            duk_dup(ctx, 0);
            duk_put_prop_string(ctx, -2, kTargetKey);
            duk_push_string(ctx, name);
            duk_put_prop_string(ctx, -2, kNameKey);
            return 1;
        }
        if (object->_class->hasProperty && object->_class->hasProperty(object, id) && npn->getproperty)
        {
            NPVariant value;
            value.type = NPVariantType_Void;
            forgetReason(script);
            if (npn->getproperty(nullptr, object, id, &value))
            {
                pushVariant(ctx, script, &value);
                return 1;
            }
            if (npn->releasevariantvalue)
                npn->releasevariantvalue(&value);
            throwReasonIfGiven(ctx, script, name);
        }
    }
    duk_dup(ctx, 1);
    duk_get_prop(ctx, 0);
    return 1;
}

/// set(target, key, value, receiver)
duk_ret_t trapSet(duk_context* ctx)
{
    PageScript& script = *PageScript::of(ctx);
    auto* object = static_cast<NPObject*>(script.bindings().find(ctx, 0, kNPObjectInterface));
    const char* name = propertyName(ctx, 1);
    if (name)
        refuseIfEnded(ctx, script, name);
    if (!object || !name || !npn || !npn->setproperty || !npn->getstringidentifier)
    {
        duk_push_false(ctx);
        return 1;
    }
    NPVariant value;
    const char* why = nullptr;
    if (!toVariant(ctx, 2, &value, &why))
        throwScriptError(ctx, DUK_ERR_TYPE_ERROR, "%s: %s", name, why);
    forgetReason(script);
    bool done = npn->setproperty(nullptr, object, npn->getstringidentifier(name), &value);
    if (!done)
        throwReasonIfGiven(ctx, script, name);
    duk_push_boolean(ctx, done);
    return 1;
}

/// has(target, key)
duk_ret_t trapHas(duk_context* ctx)
{
    PageScript& script = *PageScript::of(ctx);
    auto* object = static_cast<NPObject*>(script.bindings().find(ctx, 0, kNPObjectInterface));
    const char* name = propertyName(ctx, 1);
    bool found = false;
    if (object && name && !script.ended() && npn && npn->getstringidentifier && object->_class)
    {
        NPIdentifier id = npn->getstringidentifier(name);
        found = (object->_class->hasMethod && object->_class->hasMethod(object, id)) ||
                (object->_class->hasProperty && object->_class->hasProperty(object, id));
    }
    if (!found)
    {
        duk_dup(ctx, 1);
        found = duk_has_prop(ctx, 0) != 0;
    }
    duk_push_boolean(ctx, found);
    return 1;
}

/// Reads (no argument) or writes (one) the window object's property whose
/// name the accessor function carries (kept on the stack: script errors
/// unwind past this frame).
duk_ret_t windowProperty(duk_context* ctx)
{
    PageScript& script = *PageScript::of(ctx);
    bool writing = duk_get_top(ctx) > 0;
    duk_push_current_function(ctx);
    duk_get_prop_string(ctx, -1, kNameKey);
    const char* name = duk_safe_to_string(ctx, -1);
    NPObject* window = script.callbacks().windowObject ? script.callbacks().windowObject() : nullptr;
    if (!window || !npn || !npn->getstringidentifier)
        return 0;
    NPIdentifier id = npn->getstringidentifier(name);
    if (writing)
    {
        NPVariant value;
        const char* why = nullptr;
        if (!toVariant(ctx, 0, &value, &why))
            throwScriptError(ctx, DUK_ERR_TYPE_ERROR, "%s: %s", name, why);
        if (npn->setproperty)
            npn->setproperty(nullptr, window, id, &value);
        return 0;
    }
    NPVariant value;
    value.type = NPVariantType_Void;
    if (!npn->getproperty || !npn->getproperty(nullptr, window, id, &value))
    {
        if (npn->releasevariantvalue)
            npn->releasevariantvalue(&value);
        return 0;
    }
    pushVariant(ctx, script, &value);
    return 1;
}

} // namespace

void pushNPObject(duk_context* ctx, PageScript& script, NPObject* object)
{
    if (!object || !script.callbacks().npruntime)
    {
        if (object && script.callbacks().npruntime)
            releaseObject(object);
        duk_push_null(ctx);
        return;
    }
    npn = script.callbacks().npruntime;
    // One script object per npruntime object, so that script can compare
    // them. The cached one holds a reference, so the address cannot be
    // another object's while it is cached.
    char key[32];
    int keyLength = std::snprintf(key, sizeof(key), "%p", static_cast<void*>(object));
    duk_push_global_stash(ctx);
    if (!duk_get_prop_string(ctx, -1, kCacheKey))
    {
        duk_pop(ctx);
        duk_push_object(ctx);
        duk_dup_top(ctx);
        duk_put_prop_string(ctx, -3, kCacheKey);
    }
    if (duk_get_prop_lstring(ctx, -1, key, static_cast<duk_size_t>(keyLength)))
    {
        duk_remove(ctx, -2);
        duk_remove(ctx, -2);
        releaseObject(object);
        return;
    }
    duk_pop_3(ctx);
    // An object with a default method is called as a function: its proxy
    // is callable only when its target is.
    bool callable = object->_class && object->_class->invokeDefault && script.callbacks().invokeDefault;
    script.bindings().push(ctx, object, kNPObjectInterface, callable ? notConstructor : nullptr);
    duk_push_global_stash(ctx);
    if (!duk_get_prop_string(ctx, -1, kHandlerKey))
    {
        duk_pop(ctx);
        duk_push_object(ctx);
        duk_push_c_function(ctx, trapGet, 3);
        duk_put_prop_string(ctx, -2, "get");
        duk_push_c_function(ctx, trapSet, 4);
        duk_put_prop_string(ctx, -2, "set");
        duk_push_c_function(ctx, trapHas, 2);
        duk_put_prop_string(ctx, -2, "has");
        duk_push_c_function(ctx, trapApply, 3);
        duk_put_prop_string(ctx, -2, "apply");
        duk_dup_top(ctx);
        duk_put_prop_string(ctx, -3, kHandlerKey);
    }
    duk_remove(ctx, -2);
    // [wrapper handler] -> [proxy]: script sees the proxy, the traps the
    // wrapper, which alone the bindings know.
    duk_push_proxy(ctx, 0);
    duk_push_global_stash(ctx);
    duk_get_prop_string(ctx, -1, kCacheKey);
    duk_dup(ctx, -3);
    duk_put_prop_lstring(ctx, -2, key, static_cast<duk_size_t>(keyLength));
    duk_pop_2(ctx);
}

void bindWindowObject(duk_context* ctx, PageScript& script)
{
    const PageScript::Callbacks& callbacks = script.callbacks();
    if (!callbacks.npruntime || !callbacks.windowObject || !callbacks.windowNames)
        return;
    npn = callbacks.npruntime;
    duk_push_global_object(ctx);
    for (const std::string& name : callbacks.windowNames())
    {
        // Script's own globals keep their meaning.
        if (duk_has_prop_string(ctx, -1, name.c_str()))
            continue;
        duk_push_string(ctx, name.c_str());
        duk_push_c_function(ctx, windowProperty, 0);
        duk_push_string(ctx, name.c_str());
        duk_put_prop_string(ctx, -2, kNameKey);
        duk_push_c_function(ctx, windowProperty, 1);
        duk_push_string(ctx, name.c_str());
        duk_put_prop_string(ctx, -2, kNameKey);
        duk_def_prop(ctx, -4,
                     DUK_DEFPROP_HAVE_GETTER | DUK_DEFPROP_HAVE_SETTER | DUK_DEFPROP_SET_ENUMERABLE |
                         DUK_DEFPROP_SET_CONFIGURABLE);
    }
    duk_pop(ctx);
}

} // namespace host
} // namespace kivo
