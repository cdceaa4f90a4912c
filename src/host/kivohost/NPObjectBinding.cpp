#include "NPObjectBinding.h"

#include "PageScript.h"

#include <duktape.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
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
        *why = "only undefined, null, booleans, numbers and strings go to a plug-in object";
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
    bool answered =
        npn->invoke(nullptr, object, npn->getstringidentifier(name), args, static_cast<uint32_t>(count), &result);
    if (!answered)
    {
        if (npn->releasevariantvalue)
            npn->releasevariantvalue(&result);
        throwScriptError(ctx, DUK_ERR_ERROR, "%s: the plug-in refused the call", name);
    }
    pushVariant(ctx, script, &result);
    return 1;
}

/// The property name a trap was given, or null for a symbol (script's own
/// object answers those).
const char* propertyName(duk_context* ctx, duk_idx_t index)
{
    if (!duk_is_string(ctx, index))
        return nullptr;
    const char* name = duk_get_string(ctx, index);
    // Symbols are strings whose first byte is no UTF-8 start.
    return name && (static_cast<unsigned char>(name[0]) == 0x80 || static_cast<unsigned char>(name[0]) == 0x81 ||
                    static_cast<unsigned char>(name[0]) == 0xFF)
               ? nullptr
               : name;
}

/// get(target, key, receiver)
duk_ret_t trapGet(duk_context* ctx)
{
    PageScript& script = *PageScript::of(ctx);
    auto* object = static_cast<NPObject*>(script.bindings().find(ctx, 0, kNPObjectInterface));
    const char* name = propertyName(ctx, 1);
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
            if (npn->getproperty(nullptr, object, id, &value))
            {
                pushVariant(ctx, script, &value);
                return 1;
            }
            if (npn->releasevariantvalue)
                npn->releasevariantvalue(&value);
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
    if (!object || !name || !npn || !npn->setproperty || !npn->getstringidentifier)
    {
        duk_push_false(ctx);
        return 1;
    }
    NPVariant value;
    const char* why = nullptr;
    if (!toVariant(ctx, 2, &value, &why))
        throwScriptError(ctx, DUK_ERR_TYPE_ERROR, "%s: %s", name, why);
    duk_push_boolean(ctx, npn->setproperty(nullptr, object, npn->getstringidentifier(name), &value));
    return 1;
}

/// has(target, key)
duk_ret_t trapHas(duk_context* ctx)
{
    PageScript& script = *PageScript::of(ctx);
    auto* object = static_cast<NPObject*>(script.bindings().find(ctx, 0, kNPObjectInterface));
    const char* name = propertyName(ctx, 1);
    bool found = false;
    if (object && name && npn && npn->getstringidentifier && object->_class)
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
    script.bindings().push(ctx, object, kNPObjectInterface);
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
