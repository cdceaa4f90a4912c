#include "ScriptablePluginObject.h"

#include "HelperInstance.h"
#include "HostTable.h"

#include <cmath>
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

const char* const kMethodNames[MethodCount] = {"showView",  "enableRightClick", "setPagerPriority",
                                               "writeFile", "readFile",         "getCursor",
                                               "setCursor", "checkScreenGrab",  "renderLock"};

/// The method an identifier names, or MethodCount. The host interns
/// identifiers, so one text has one identifier for the life of the process.
Method methodOf(NPIdentifier name)
{
    if (!name || !host().getstringidentifier)
        return MethodCount;
    for (int i = 0; i < MethodCount; ++i)
        if (host().getstringidentifier(kMethodNames[i]) == name)
            return static_cast<Method>(i);
    return MethodCount;
}

// Arguments come from page script: each is read only as the type it has.
bool asBool(const NPVariant& v, bool* out)
{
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
    if (!s.UTF8Characters && s.UTF8Length)
        return false;
    out->assign(s.UTF8Characters ? s.UTF8Characters : "", s.UTF8Length);
    return true;
}

void setInt(NPVariant* result, int32_t value)
{
    result->type = NPVariantType_Int32;
    result->value.intValue = value;
}

std::mutex objectsMutex;

std::set<ScriptablePluginObjectBase*>& objects()
{
    static auto* all = new std::set<ScriptablePluginObjectBase*>;
    return *all;
}

// ----- the class functions: each forwards to the object and lets nothing
// thrown reach the host.
template <typename Body> bool guarded(Body&& body)
{
    try
    {
        return body();
    }
    catch (...)
    {
        return false;
    }
}

ScriptablePluginObjectBase* self(NPObject* object)
{
    return static_cast<ScriptablePluginObjectBase*>(object);
}

NPObject* allocate(NPP npp, NPClass*)
{
    return new (std::nothrow) ScriptablePluginObject(npp);
}

void deallocate(NPObject* object)
{
    delete self(object);
}

void invalidate(NPObject* object)
{
    self(object)->Invalidate();
}

bool hasMethod(NPObject* object, NPIdentifier name)
{
    return guarded([&] { return self(object)->HasMethod(name); });
}

bool invoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result)
{
    if (!result || (count && !args))
        return false;
    return guarded([&] { return self(object)->Invoke(name, args, count, result); });
}

bool invokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result)
{
    if (!result || (count && !args))
        return false;
    return guarded([&] { return self(object)->InvokeDefault(args, count, result); });
}

bool hasProperty(NPObject* object, NPIdentifier name)
{
    return guarded([&] { return self(object)->HasProperty(name); });
}

bool getProperty(NPObject* object, NPIdentifier name, NPVariant* result)
{
    if (!result)
        return false;
    return guarded([&] { return self(object)->GetProperty(name, result); });
}

bool setProperty(NPObject* object, NPIdentifier name, const NPVariant* value)
{
    if (!value)
        return false;
    return guarded([&] { return self(object)->SetProperty(name, value); });
}

bool removeProperty(NPObject* object, NPIdentifier name)
{
    return guarded([&] { return self(object)->RemoveProperty(name); });
}

NPClass helperClass = {NP_CLASS_STRUCT_VERSION, allocate,    deallocate,  invalidate,  hasMethod,     invoke,
                       invokeDefault,           hasProperty, getProperty, setProperty, removeProperty};

} // namespace

ScriptablePluginObjectBase::ScriptablePluginObjectBase(NPP npp) : NPObject{}, _npp(npp)
{
    std::lock_guard<std::mutex> hold(objectsMutex);
    objects().insert(this);
}

ScriptablePluginObjectBase::~ScriptablePluginObjectBase()
{
    std::lock_guard<std::mutex> hold(objectsMutex);
    objects().erase(this);
}

void ScriptablePluginObjectBase::Invalidate()
{
    _npp = nullptr;
}

void ScriptablePluginObjectBase::invalidateAll(NPP npp)
{
    std::lock_guard<std::mutex> hold(objectsMutex);
    for (ScriptablePluginObjectBase* object : objects())
        if (object->_npp == npp)
            object->_npp = nullptr;
}

bool ScriptablePluginObjectBase::HasMethod(NPIdentifier)
{
    return false;
}

bool ScriptablePluginObjectBase::Invoke(NPIdentifier, const NPVariant*, uint32_t, NPVariant*)
{
    return false;
}

bool ScriptablePluginObjectBase::InvokeDefault(const NPVariant*, uint32_t, NPVariant*)
{
    return false;
}

bool ScriptablePluginObjectBase::HasProperty(NPIdentifier)
{
    return false;
}

bool ScriptablePluginObjectBase::GetProperty(NPIdentifier, NPVariant* result)
{
    result->type = NPVariantType_Void;
    return false;
}

bool ScriptablePluginObjectBase::SetProperty(NPIdentifier, const NPVariant*)
{
    return false;
}

bool ScriptablePluginObjectBase::RemoveProperty(NPIdentifier)
{
    return false;
}

NPClass* ScriptablePluginObject::npClass()
{
    return &helperClass;
}

bool ScriptablePluginObject::HasMethod(NPIdentifier name)
{
    return methodOf(name) != MethodCount;
}

bool ScriptablePluginObject::Invoke(NPIdentifier name, const NPVariant* args, uint32_t argCount, NPVariant* result)
{
    result->type = NPVariantType_Void;
    HelperInstance* helper = _npp ? static_cast<HelperInstance*>(_npp->pdata) : nullptr;
    if (!helper)
        return false;
    switch (methodOf(name))
    {
    case ShowView:
        return true;
    case EnableRightClick:
        if (argCount == 1)
        {
            bool allowAll = false;
            if (!asBool(args[0], &allowAll))
                return false;
            helper->enableRightClick(allowAll);
        }
        else if (argCount == 4)
        {
            int32_t edges[4];
            for (int i = 0; i < 4; ++i)
                if (!asInt(args[i], &edges[i]))
                    return false;
            helper->enableRightClick(edges[0], edges[1], edges[2], edges[3]);
        }
        return true;
    case SetPagerPriority:
        return argCount >= 2;
    case WriteFile:
    {
        std::string data, path;
        if (argCount < 2 || !asString(args[0], &data) || !asString(args[1], &path))
            return false;
        return helper->writeFile(data, path);
    }
    case ReadFile:
    {
        std::string path;
        if (argCount < 1 || !asString(args[0], &path))
            return false;
        return helper->readFile(path, result);
    }
    case GetCursor:
        setInt(result, helper->getCursor());
        return true;
    case SetCursor:
    {
        int32_t which = 0;
        if (argCount < 1 || !asInt(args[0], &which))
            return false;
        helper->setCursor(which);
        return true;
    }
    case CheckScreenGrab:
    {
        int32_t milliseconds = 0;
        bool set = false;
        if (argCount < 1 || !asInt(args[0], &milliseconds) || (argCount >= 2 && !asBool(args[1], &set)))
            return false;
        bool signalled = false;
        if (!helper->checkScreenGrab(milliseconds, &signalled))
            return false;
        setInt(result, signalled ? 1 : 0);
        if (argCount >= 2)
            helper->setScreenGrab(set);
        return true;
    }
    case RenderLock:
    {
        bool take = false;
        if (argCount < 1 || !asBool(args[0], &take))
            return false;
        return helper->renderLock(take);
    }
    case MethodCount:
        break;
    }
    return false;
}

bool ScriptablePluginObject::InvokeDefault(const NPVariant*, uint32_t, NPVariant* result)
{
    result->type = NPVariantType_Void;
    if (!_npp || !host().memalloc)
        return false;
    std::printf("ScriptablePluginObject default method called!\n");
    std::fflush(stdout);
    static const char answer[] = "default method return val";
    const uint32_t length = sizeof(answer) - 1;
    // The host frees the text with its own allocator.
    auto* text = static_cast<char*>(host().memalloc(length));
    if (!text)
        return false;
    std::memcpy(text, answer, length);
    result->type = NPVariantType_String;
    result->value.stringValue.UTF8Characters = text;
    result->value.stringValue.UTF8Length = length;
    return true;
}

} // namespace helper
} // namespace kivo
