/*
 * Gives page script an object whose methods drive the HelperInstance. The host calls the plain
 * functions in helperClass; they check the pointers, catch exceptions and forward to the C++
 * object. Invoke() turns the identifier into a Method, reads the arguments by type and calls the
 * helper found through the NPP. Failures go through refuse(), which raises a script exception
 * where the host can and answers false. A process-wide set records the living objects, so that a
 * dying instance can detach those the page still holds.
 */
#include "ScriptablePluginObject.h"

#include "HelperInstance.h"
#include "HostTable.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

namespace kivo
{
namespace helper
{

namespace
{

// The values index kMethodNames, so both must keep the same order. MethodCount is the array's size
// and also stands for "no such method".
enum Method
{
    ShowView,
    EnableRightClick,
    SetPagerPriority,
    WriteFile,
    ReadFile,
    GetCursor,
    SetCursor,
    CheckScreenGrab,
    RenderLock,
    MethodCount
};

// A new method needs its name here, its value in Method at the same position and a case in
// Invoke().
const char* const kMethodNames[MethodCount] = {"showView",  "enableRightClick", "setPagerPriority",
                                               "writeFile", "readFile",         "getCursor",
                                               "setCursor", "checkScreenGrab",  "renderLock"};

/// The method an identifier names, or MethodCount. The host interns
/// identifiers, so one text has one identifier for the life of the process.
Method methodOf(NPIdentifier name)
{
    if (!name || !host().getstringidentifier)
        return MethodCount;
    // Comparing identifiers is enough, with no text comparison; a foreign identifier runs through
    // the list and matches nothing.
    for (int i = 0; i < MethodCount; ++i)
        if (host().getstringidentifier(kMethodNames[i]) == name)
            return static_cast<Method>(i);
    return MethodCount;
}

// Arguments come from page script: each is read only as the type it has.
bool asBool(const NPVariant& v, bool* out)
{
    // No conversion as in script: the number 1 is not taken as true.
    if (v.type != NPVariantType_Bool)
        return false;
    *out = v.value.boolValue;
    return true;
}

/// Integers arrive as Int32 or, from script numbers, as Double.
bool asInt(const NPVariant& v, int32_t* out)
{
    if (v.type == NPVariantType_Int32)
    {
        *out = v.value.intValue;
        return true;
    }
    if (v.type != NPVariantType_Double)
        return false;
    double d = v.value.doubleValue;
    // Tested before the cast, because converting NaN or an out-of-range double to an integer is
    // undefined. Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (!std::isfinite(d) || d < -2147483648.0 || d > 2147483647.0)
        return false;
    *out = static_cast<int32_t>(d);
    return true;
}

bool asString(const NPVariant& v, std::string* out)
{
    if (v.type != NPVariantType_String)
        return false;
    const NPString& s = v.value.stringValue;
    // A null pointer is accepted only with length 0, as the empty string.
    if (!s.UTF8Characters && s.UTF8Length)
        return false;
    // NPString need not end in a zero byte, so the length decides; zero bytes inside the text are
    // kept.
    out->assign(s.UTF8Characters ? s.UTF8Characters : "", s.UTF8Length);
    return true;
}

void setInt(NPVariant* result, int32_t value)
{
    result->type = NPVariantType_Int32;
    result->value.intValue = value;
}

// Guards the set below; hold it for every access to objects().
std::mutex objectsMutex;

std::set<ScriptablePluginObjectBase*>& objects()
{
    // Created on first use and never destroyed, so an object released while the process exits
    // still finds the set.
    static auto* all = new std::set<ScriptablePluginObjectBase*>;
    return *all;
}

ScriptablePluginObjectBase* self(NPObject* object)
{
    // An unchecked downcast, valid because the host calls these functions only on objects that
    // allocate() made.
    return static_cast<ScriptablePluginObjectBase*>(object);
}

// ----- the class functions: each forwards to the object and lets nothing
// thrown reach the host.

/// For the questions (hasMethod, hasProperty): a false answer is no refusal.
template <typename Body> bool asked(Body&& body)
{
    // Catches without refuse(), so a failed question raises no exception in the page.
    try
    {
        return body();
    }
    catch (...)
    {
        return false;
    }
}

// Turns an exception into a refusal with a message for script. bad_alloc has to come first, as the
// catch-all would take it too.
template <typename Body> bool guarded(NPObject* object, Body&& body)
{
    try
    {
        return body();
    }
    catch (const std::bad_alloc&)
    {
        return self(object)->refuse("the plug-in ran out of memory");
    }
    catch (...)
    {
        return self(object)->refuse("the plug-in failed");
    }
}

NPObject* allocate(NPP npp, NPClass*)
{
    // Null tells the host's createobject that memory ran out. The class pointer and reference
    // count are filled in by the host afterwards.
    return new (std::nothrow) ScriptablePluginObject(npp);
}

void deallocate(NPObject* object)
{
    // Reached when the last reference is released; the base destructor takes the object out of the
    // set.
    delete self(object);
}

void invalidate(NPObject* object)
{
    self(object)->Invalidate();
}

bool hasMethod(NPObject* object, NPIdentifier name)
{
    return asked([&] { return self(object)->HasMethod(name); });
}

bool invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result)
{
    // Checked here so that Invoke() can write result and read args untested. A null args is fine
    // when count is 0.
    if (!result || (count && !args))
        return self(object)->refuse("the call came without its arguments");
    return guarded(object, [&] { return self(object)->Invoke(name, args, count, result); });
}

bool invokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result)
{
    if (!result || (count && !args))
        return self(object)->refuse("the call came without its arguments");
    return guarded(object, [&] { return self(object)->InvokeDefault(args, count, result); });
}

bool hasProperty(NPObject* object, NPIdentifier name)
{
    return asked([&] { return self(object)->HasProperty(name); });
}

bool getProperty(NPObject* object, NPIdentifier name, NPVariant* result)
{
    // GetProperty() writes to result even when it refuses, so null has to be stopped here.
    if (!result)
        return self(object)->refuse("the call came without a place for its value");
    return guarded(object, [&] { return self(object)->GetProperty(name, result); });
}

bool setProperty(NPObject* object, NPIdentifier name, const NPVariant* value)
{
    if (!value)
        return self(object)->refuse("the call came without its value");
    return guarded(object, [&] { return self(object)->SetProperty(name, value); });
}

bool removeProperty(NPObject* object, NPIdentifier name)
{
    return guarded(object, [&] { return self(object)->RemoveProperty(name); });
}

// The functions must stand in the order NPClass declares them. Any members after removeProperty
// are left null by the aggregate initialisation.
NPClass helperClass = {NP_CLASS_STRUCT_VERSION, allocate,    deallocate,  invalidate,  hasMethod,     invoke,
                       invokeDefault,           hasProperty, getProperty, setProperty, removeProperty};

} // namespace

ScriptablePluginObjectBase::ScriptablePluginObjectBase(NPP npp) : NPObject{}, _npp(npp)
{
    std::lock_guard<std::mutex> hold(objectsMutex);
    // Every object registers itself, both the one published on the page and the one handed to the
    // host, so invalidateAll() reaches both.
    objects().insert(this);
}

ScriptablePluginObjectBase::~ScriptablePluginObjectBase()
{
    std::lock_guard<std::mutex> hold(objectsMutex);
    objects().erase(this);
}

void ScriptablePluginObjectBase::Invalidate()
{
    // The object lives on while the page refers to it, but Invoke() and InvokeDefault() refuse
    // from now on.
    _npp = nullptr;
}

void ScriptablePluginObjectBase::invalidateAll(NPP npp)
{
    std::lock_guard<std::mutex> hold(objectsMutex);
    // Objects of other instances are passed over. The pointers stay valid during the loop because
    // the destructor erases under the same mutex. Detached objects remain in the set until they
    // are deleted.
    for (ScriptablePluginObjectBase* object : objects())
        if (object->_npp == npp)
            object->_npp = nullptr;
}

bool ScriptablePluginObjectBase::refuse(const std::string& why)
{
    // The host's table reaches setexception only in hosts that have it.
    const NPNetscapeFuncs& table = host();
    // The size is tested first, since the entry may be read only if the host's table reaches that
    // far. Without it the caller still gets false, just no message.
    if (table.size >= offsetof(NPNetscapeFuncs, setexception) + sizeof(table.setexception) && table.setexception)
        table.setexception(this, why.c_str());
    // Always false, so a caller can write "return refuse(...)" or put it after ||.
    return false;
}

bool ScriptablePluginObjectBase::HasMethod(NPIdentifier)
{
    return false;
}

bool ScriptablePluginObjectBase::Invoke(NPIdentifier, const NPVariant*, uint32_t, NPVariant*)
{
    return refuse("the object has no methods");
}

bool ScriptablePluginObjectBase::InvokeDefault(const NPVariant*, uint32_t, NPVariant*)
{
    return refuse("the object cannot be called");
}

bool ScriptablePluginObjectBase::HasProperty(NPIdentifier)
{
    return false;
}

bool ScriptablePluginObjectBase::GetProperty(NPIdentifier, NPVariant* result)
{
    // Gives the variant a defined type, so the host never reads an unset one.
    result->type = NPVariantType_Void;
    return refuse("the object has no properties");
}

bool ScriptablePluginObjectBase::SetProperty(NPIdentifier, const NPVariant*)
{
    return refuse("the object has no properties");
}

bool ScriptablePluginObjectBase::RemoveProperty(NPIdentifier)
{
    return refuse("the object has no properties");
}

NPClass* ScriptablePluginObject::npClass()
{
    // Both createobject calls in HelperInstance use this one table.
    return &helperClass;
}

bool ScriptablePluginObject::HasMethod(NPIdentifier name)
{
    // Does not look at the instance: a detached object still claims its methods, and calling one
    // is then refused.
    return methodOf(name) != MethodCount;
}

bool ScriptablePluginObject::Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result)
{
    // Set before anything can fail. Methods without an answer, and refused calls, leave script
    // with undefined.
    result->type = NPVariantType_Void;
    // Looked up anew at each call instead of being stored, so an object detached by
    // invalidateAll() cannot reach a deleted helper.
    HelperInstance* helper = _npp ? static_cast<HelperInstance*>(_npp->pdata) : nullptr;
    if (!helper)
        return refuse("the helper's instance is gone");
    // Counts arguments from 1, while args counts from 0; hence the i + 1 below.
    auto wrong = [this](int which, const char* what)
    { return refuse("argument " + std::to_string(which) + " is not " + what); };
    std::string why;
    switch (methodOf(name))
    {
    case ShowView:
        // Accepts any arguments and does nothing.
        return true;
    case EnableRightClick:
        // One argument switches the filter, four set the rectangle. Any other count answers true
        // and changes nothing.
        if (argCount == 1)
        {
            bool allowAll = false;
            if (!asBool(args[0], &allowAll))
                return wrong(1, "a boolean");
            helper->enableRightClick(allowAll);
        }
        else if (argCount == 4)
        {
            int32_t edges[4];
            // All four edges are read before the helper is called, so one bad value leaves the old
            // rectangle in force.
            for (int i = 0; i < 4; ++i)
                if (!asInt(args[i], &edges[i]))
                    return wrong(i + 1, "a 32-bit integer");
            helper->enableRightClick(edges[0], edges[1], edges[2], edges[3]);
        }
        return true;
    case SetPagerPriority:
        // Only the count is looked at; the values are neither read nor used.
        return argCount >= 2 || refuse("needs two arguments");
    case WriteFile:
    {
        std::string data, path;
        if (argCount < 2)
            return refuse("needs the data and a path");
        if (!asString(args[0], &data))
            return wrong(1, "a string (the data)");
        if (!asString(args[1], &path))
            return wrong(2, "a string (the path)");
        // refuse() runs only when the write failed, and passes the reason on to script.
        return helper->writeFile(data, path, &why) || refuse(why);
    }
    case ReadFile:
    {
        std::string path;
        if (argCount < 1)
            return refuse("needs a path");
        if (!asString(args[0], &path))
            return wrong(1, "a string (the path)");
        // The helper fills result only on success; otherwise it stays Void.
        return helper->readFile(path, result, &why) || refuse(why);
    }
    case GetCursor:
        // 0 until the first setCursor; after that the id of the cursor last set, not the number
        // script passed.
        setInt(result, helper->getCursor());
        return true;
    case SetCursor:
    {
        int32_t which = 0;
        if (argCount < 1)
            return refuse("needs a number");
        if (!asInt(args[0], &which))
            return wrong(1, "a 32-bit integer");
        helper->setCursor(which);
        return true;
    }
    case CheckScreenGrab:
    {
        int32_t milliseconds = 0;
        bool set = false;
        if (argCount < 1)
            return refuse("needs a wait in milliseconds");
        if (!asInt(args[0], &milliseconds))
            return wrong(1, "a 32-bit integer (the wait in milliseconds)");
        // Checked before the wait, so a wrong second argument does not first block the page for up
        // to 10 seconds.
        if (argCount >= 2 && !asBool(args[1], &set))
            return wrong(2, "a boolean");
        bool signalled = false;
        if (!helper->checkScreenGrab(milliseconds, &signalled, &why))
            return refuse(why);
        setInt(result, signalled ? 1 : 0);
        // The event changes only after the wait. checkScreenGrab(500, false) waits up to 500 ms,
        // answers 1 or 0 and then resets the event. A wait that gave up has already returned and
        // leaves the event alone.
        if (argCount >= 2)
            helper->setScreenGrab(set);
        return true;
    }
    case RenderLock:
    {
        bool take = false;
        if (argCount < 1)
            return refuse("needs a boolean");
        if (!asBool(args[0], &take))
            return wrong(1, "a boolean");
        // Success leaves result Void; script learns of a failure only through the refusal.
        return helper->renderLock(take, &why) || refuse(why);
    }
    // Listed by name instead of a default label, so a compiler that checks enum switches can point
    // out a Method without a case.
    case MethodCount:
        break;
    }
    return refuse("the helper has no such method");
}

bool ScriptablePluginObject::InvokeDefault(const NPVariant*, uint32_t, NPVariant* result)
{
    result->type = NPVariantType_Void;
    if (!_npp)
        return refuse("the helper's instance is gone");
    // Tested before the call below, as the host's table may hold null here.
    if (!host().memalloc)
        return refuse("the host gives no memory for the answer");
    std::printf("ScriptablePluginObject default method called!\n");
    std::fflush(stdout);
    static const char answer[] = "default method return val";
    // sizeof counts the closing zero byte: 26 - 1 gives 25, and the text goes out unterminated
    // with its length.
    const uint32_t length = sizeof(answer) - 1;
    // The host frees the text with its own allocator.
    auto* text = static_cast<char*>(host().memalloc(length));
    if (!text)
        return refuse("the plug-in ran out of memory");
    std::memcpy(text, answer, length);
    // The type becomes String only once the text exists, so a failed allocation leaves the result
    // Void.
    result->type = NPVariantType_String;
    result->value.stringValue.UTF8Characters = text;
    result->value.stringValue.UTF8Length = length;
    return true;
}

} // namespace helper
} // namespace kivo
