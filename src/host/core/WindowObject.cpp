/*
 * Implements an NPObject that stores the properties set on it. createWindowObject hands
 * windowClass to the host's createobject, and the functions in that table then serve property
 * access and destruction. The map owns its values: copyVariant makes a copy on the way in and
 * another on the way out. A value leaves the map before it is released, since a release may run
 * plug-in code that comes back to this object.
 */
#include "WindowObject.h"

#include <kivo/host/HostCore>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

namespace kivo
{
namespace host
{

namespace
{

struct WindowObject : NPObject
{
    std::map<NPIdentifier, NPVariant> properties;
};

/// A copy the receiver owns: strings copied into host memory, objects with
/// one more reference, so that either side may release its own.
bool copyVariant(const NPVariant& from, NPVariant* to)
{
    NPNetscapeFuncs* host = HostCore::hostFunctions();
    *to = from;
    if (from.type == NPVariantType_String)
    {
        uint32_t length = from.value.stringValue.UTF8Length;
        char* text = static_cast<char*>(host->memalloc(length + 1));
        if (!text)
        {
            // The type must change, because *to still points at the source's string, which it does
            // not own.
            to->type = NPVariantType_Void;
            return false;
        }
        if (length)
            std::memcpy(text, from.value.stringValue.UTF8Characters, length);
        text[length] = '\0';
        to->value.stringValue.UTF8Characters = text;
    }
    else if (from.type == NPVariantType_Object)
        host->retainobject(from.value.objectValue);
    return true;
}

WindowObject* self(NPObject* object)
{
    return static_cast<WindowObject*>(object);
}

NPObject* allocate(NPP, NPClass*)
{
    return new (std::nothrow) WindowObject();
}

void deallocate(NPObject* object)
{
    // The map's destructor would not release what the variants hold, so they are taken out first.
    clearWindowObject(object);
    delete self(object);
}

bool hasMethod(NPObject*, NPIdentifier)
{
    return false;
}

bool hasProperty(NPObject* object, NPIdentifier name)
{
    return self(object)->properties.count(name) != 0;
}

bool getProperty(NPObject* object, NPIdentifier name, NPVariant* result)
{
    auto found = self(object)->properties.find(name);
    if (found == self(object)->properties.end())
    {
        result->type = NPVariantType_Void;
        return false;
    }
    return copyVariant(found->second, result);
}

bool setProperty(NPObject* object, NPIdentifier name, const NPVariant* value)
{
    if (!name)
        return false;
    NPVariant copy;
    // Copying comes before the old value is touched: a failed copy leaves the property as it was,
    // and setting an object that is already stored cannot drop its last reference, as its count
    // goes 1, 2, 1.
    if (!copyVariant(*value, &copy))
        return false;
    auto& properties = self(object)->properties;
    auto found = properties.find(name);
    if (found == properties.end())
    {
        properties.emplace(name, copy);
        return true;
    }
    // The old value goes after the new one is in place: releasing it may
    // run a plug-in's deallocate, which must find the bag consistent.
    NPVariant old = found->second;
    found->second = copy;
    HostCore::hostFunctions()->releasevariantvalue(&old);
    return true;
}

bool removeProperty(NPObject* object, NPIdentifier name)
{
    auto& properties = self(object)->properties;
    auto found = properties.find(name);
    if (found == properties.end())
        return false;
    NPVariant old = found->second;
    properties.erase(found);
    HostCore::hostFunctions()->releasevariantvalue(&old);
    return true;
}

// The order is that of NPClass; the null entries are invalidate, invoke and invokeDefault. The
// table's address also marks the type: windowObjectNames and clearWindowObject compare _class with
// it before they cast.
NPClass windowClass = {NP_CLASS_STRUCT_VERSION,
                       allocate,
                       deallocate,
                       nullptr,
                       hasMethod,
                       nullptr,
                       nullptr,
                       hasProperty,
                       getProperty,
                       setProperty,
                       removeProperty};

} // namespace

NPObject* createWindowObject()
{
    return HostCore::hostFunctions()->createobject(nullptr, &windowClass);
}

std::vector<std::string> windowObjectNames(NPObject* window)
{
    std::vector<std::string> names;
    if (!window || window->_class != &windowClass)
        return names;
    for (const auto& entry : self(window)->properties)
        if (const char* name = HostCore::hostFunctions()->utf8fromidentifier(entry.first))
            names.push_back(name);
    // The map is ordered by identifier, not by text, so the names need a sort of their own.
    std::sort(names.begin(), names.end());
    return names;
}

void clearWindowObject(NPObject* window)
{
    if (!window || window->_class != &windowClass)
        return;
    auto& properties = self(window)->properties;
    // begin() is taken afresh in each round, because a release may add or remove properties and so
    // invalidate a kept iterator. A property added meanwhile is dropped as well.
    while (!properties.empty())
    {
        NPVariant old = properties.begin()->second;
        properties.erase(properties.begin());
        HostCore::hostFunctions()->releasevariantvalue(&old);
    }
}

} // namespace host
} // namespace kivo
