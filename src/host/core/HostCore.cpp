/*
 * Hosts NPAPI plug-ins: it loads modules, creates instances by MIME type, gives them windows and
 * events, feeds them streams and answers the calls they make back. Those calls arrive through one
 * process-wide function table; the ones that need a host find it through npp->ndata, which points
 * to the Instance. Streams wait in a queue that pump() advances one step at a time, so a URL
 * requested by a plug-in is delivered later, not inside its call. Script objects are reference
 * counted in process-wide tables. On shutdown instances go first, then the window object, then the
 * modules.
 */
#include <kivo/host/HostCore>

#include "WindowObject.h"

#include <kivo/basic/Ascii>
#include <kivo/platform/RegularFile>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

namespace kivo
{
namespace host
{

namespace
{

// Blocks handed out by npnMemAlloc and not yet given back, for the whole process. memoryBalance()
// reads it, so 0 means that nothing is outstanding.
std::atomic<long> memoryBlocks{0};

/// A stream is read whole into memory before delivery, so its file is
/// bounded: 256 MB is far above any scene written by hand or exported (the
/// models a scene names come through osgDB, not through the stream), and
/// still an allocation a desktop survives.
constexpr std::size_t kStreamLimit = 256u << 20;

void* npnMemAlloc(uint32_t size)
{
    // malloc(0) may answer null, which a plug-in would take for a lack of memory, so a size of 0
    // asks for one byte.
    void* block = std::malloc(size ? size : 1);
    if (block)
        ++memoryBlocks;
    return block;
}

// Accepts only blocks from npnMemAlloc, since others would push the balance off. Null is ignored
// before the count is touched.
void npnMemFree(void* block)
{
    if (!block)
        return;
    --memoryBlocks;
    std::free(block);
}

const char* npnUserAgent(NPP)
{
    return "kivohost/1.0";
}

// ----- scripting objects: identifiers are interned texts that live until
// exit; objects are tracked by instance so that NPP_Destroy can invalidate
// them and later calls on them are refused.
std::mutex scriptMutex;

// Each text is a separate allocation, so the address handed out as its identifier stays the same
// while the table grows.
std::unordered_map<std::string, std::unique_ptr<std::string>>& identifiers()
{
    static auto* table = new std::unordered_map<std::string, std::unique_ptr<std::string>>;
    return *table;
}

std::map<NPObject*, NPP>& liveObjects()
{
    static auto* objects = new std::map<NPObject*, NPP>;
    return *objects;
}

// The live objects whose instance is gone. They stay allocated while references remain, but
// usable() refuses them.
std::set<NPObject*>& invalidObjects()
{
    static auto* objects = new std::set<NPObject*>;
    return *objects;
}

NPIdentifier npnGetStringIdentifier(const char* name)
{
    if (!name)
        return nullptr;
    std::lock_guard<std::mutex> hold(scriptMutex);
    // Equal texts give the same pointer, so identifiers can be compared as pointers: two requests
    // for "name" create one string and both answer its address.
    auto& slot = identifiers()[name];
    if (!slot)
        slot.reset(new std::string(name));
    return slot.get();
}

// The cast is unchecked, so the argument must be null or come from npnGetStringIdentifier.
const char* npnUTF8FromIdentifier(NPIdentifier identifier)
{
    return identifier ? static_cast<std::string*>(identifier)->c_str() : nullptr;
}

NPObject* npnCreateObject(NPP npp, NPClass* aClass)
{
    if (!aClass)
        return nullptr;
    // A class with its own allocate can return a larger object, and its deallocate must then free
    // it. Without the hooks, calloc here pairs with free in npnReleaseObject.
    NPObject* object =
        aClass->allocate ? aClass->allocate(npp, aClass) : static_cast<NPObject*>(std::calloc(1, sizeof(NPObject)));
    if (!object)
        return nullptr;
    object->_class = aClass;
    // The creator owns this first reference and must release it.
    object->referenceCount = 1;
    std::lock_guard<std::mutex> hold(scriptMutex);
    liveObjects()[object] = npp;
    return object;
}

NPObject* npnRetainObject(NPObject* object)
{
    if (object)
        ++object->referenceCount;
    return object;
}

void npnReleaseObject(NPObject* object)
{
    // The count is already 0 while deallocate runs, so a release made from inside it returns here
    // instead of freeing the object twice.
    if (!object || object->referenceCount == 0)
        return;
    if (--object->referenceCount > 0)
        return;
    {
        // Both tables forget the object before its memory goes, as a new object may get the same
        // address and would otherwise be born invalid. The lock ends before deallocate, which may
        // release other objects and so need the lock itself.
        std::lock_guard<std::mutex> hold(scriptMutex);
        liveObjects().erase(object);
        invalidObjects().erase(object);
    }
    if (object->_class && object->_class->deallocate)
        object->_class->deallocate(object);
    else
        std::free(object);
}

// Reads the object before it asks the table, so the caller must hold a reference. Only objects
// marked invalid are refused; one that was never entered in the tables passes.
bool usable(NPObject* object)
{
    if (!object || !object->_class)
        return false;
    std::lock_guard<std::mutex> hold(scriptMutex);
    return invalidObjects().count(object) == 0;
}

bool npnInvoke(NPP, NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result)
{
    if (!result)
        return false;
    // A refused call leaves a void result, which the caller may release.
    result->type = NPVariantType_Void;
    if (!usable(object) || !object->_class->invoke)
        return false;
    return object->_class->invoke(object, name, args, count, result);
}

bool npnGetProperty(NPP, NPObject* object, NPIdentifier name, NPVariant* result)
{
    if (!result)
        return false;
    result->type = NPVariantType_Void;
    if (!usable(object) || !object->_class->getProperty)
        return false;
    return object->_class->getProperty(object, name, result);
}

bool npnSetProperty(NPP, NPObject* object, NPIdentifier name, const NPVariant* value)
{
    if (!usable(object) || !object->_class->setProperty || !value)
        return false;
    return object->_class->setProperty(object, name, value);
}

/// The reason of a refusal, kept for the thread that made the call (script
/// calls run on the page's thread) until the caller takes it. A plug-in's
/// text is read up to a bound, as it may be long or garbage.
constexpr std::size_t kExceptionLimit = 1024;
thread_local std::string pendingException;

void npnSetException(NPObject*, const char* message)
{
    // A newer message replaces an older one that nobody took. Of a text of 3000 bytes the first
    // 1024 are kept, and strnlen does not read beyond them.
    if (message)
        pendingException.assign(message, strnlen(message, kExceptionLimit));
}

// Strings must come from npnMemAlloc, and an object loses one reference. The variant ends up void,
// so releasing it again does nothing.
void npnReleaseVariantValue(NPVariant* variant)
{
    if (!variant)
        return;
    if (variant->type == NPVariantType_String)
        npnMemFree(const_cast<char*>(variant->value.stringValue.UTF8Characters));
    else if (variant->type == NPVariantType_Object)
        npnReleaseObject(variant->value.objectValue);
    variant->type = NPVariantType_Void;
}

/// Marks every scripting object of an instance invalid, and tells each.
void invalidateObjectsOf(NPP npp)
{
    // Objects are gathered under the lock and told after it, because an invalidate hook may call
    // functions that lock scriptMutex. The insert result leaves out objects already marked, so
    // none is told twice.
    std::vector<NPObject*> objects;
    {
        std::lock_guard<std::mutex> hold(scriptMutex);
        for (auto& entry : liveObjects())
            if (entry.second == npp && invalidObjects().insert(entry.first).second)
                objects.push_back(entry.first);
    }
    for (NPObject* object : objects)
        if (object->_class && object->_class->invalidate)
            object->_class->invalidate(object);
}

/// A refusal: says why in *error where the caller asked for it, and gives
/// the caller's answer for a refusal.
template <class Answer> Answer refuse(std::string* error, const std::string& why, Answer answer)
{
    if (error)
        *error = why;
    return answer;
}

/// An instance that exists and has not been destroyed.
bool live(const Instance* instance)
{
    return instance && instance->alive();
}

std::string lower(std::string text)
{
    for (char& c : text)
        c = kivo::basic::ascii::toLower(c);
    return text;
}

// Answers false for a cut-off or non-hex escape, leaving a partial text in *out. "%41" has digits
// 4 and 1, giving 4 * 16 + 1 = 65, which is "A"; "%4" fails because the second digit would lie
// past the end.
bool percentDecode(const std::string& text, std::string* out)
{
    out->clear();
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '%')
        {
            out->push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            return false;
        int hi = kivo::basic::ascii::hexValue(text[i + 1]), lo = kivo::basic::ascii::hexValue(text[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        char c = static_cast<char>(hi * 16 + lo);
        // A NUL byte would end the path early wherever it is used as a C string.
        if (c == '\0')
            return false;
        out->push_back(c);
        i += 2;
    }
    return true;
}

std::string percentEncode(const std::string& path)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned, since a negative char shifted right would index before the
    // hex table. A space, 0x20, becomes "%20".
    for (unsigned char c : path)
    {
        if (std::isalnum(c) || std::strchr("/-._~", c))
            out.push_back(static_cast<char>(c));
        else
        {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

/// Removes "." and ".." segments of an absolute path.
std::string normalise(const std::string& path)
{
    // Works on the text alone and does not look at links on disk. "/a/./b/../c" becomes "/a/c",
    // and a ".." at the root is dropped, so "/../x" becomes "/x". Doubled and trailing slashes
    // vanish as empty parts.
    std::vector<std::string> parts;
    std::stringstream in(path);
    std::string part;
    while (std::getline(in, part, '/'))
    {
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
        {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const auto& p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

NPNetscapeFuncs makeHostFunctions();

} // namespace

NPNetscapeFuncs* HostCore::hostFunctions()
{
    // Built at first use and shared by the hosts of the process. The entries for URLs and values
    // are filled in by the HostCore constructor, so a module must be initialised after a host
    // exists.
    static NPNetscapeFuncs table = makeHostFunctions();
    return &table;
}

namespace
{
NPNetscapeFuncs makeHostFunctions()
{
    // Zeroed first, so functions this host does not provide stay null in the table.
    NPNetscapeFuncs t{};
    t.size = sizeof(NPNetscapeFuncs);
    // The major version sits in the high byte and the minor in the low one.
    t.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    t.memalloc = npnMemAlloc;
    t.memfree = npnMemFree;
    t.uagent = npnUserAgent;
    t.getstringidentifier = npnGetStringIdentifier;
    t.utf8fromidentifier = npnUTF8FromIdentifier;
    t.createobject = npnCreateObject;
    t.retainobject = npnRetainObject;
    t.releaseobject = npnReleaseObject;
    t.invoke = npnInvoke;
    t.getproperty = npnGetProperty;
    t.setproperty = npnSetProperty;
    t.releasevariantvalue = npnReleaseVariantValue;
    t.setexception = npnSetException;
    return t;
}
} // namespace

bool HostCore::invokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result)
{
    if (!result)
        return false;
    // The result is made void before the checks, so the caller can release it after a refusal as
    // well. A null argument array is accepted only together with a count of 0.
    result->type = NPVariantType_Void;
    if (!usable(object) || !object->_class->invokeDefault || (count && !args))
        return false;
    return object->_class->invokeDefault(object, args, count, result);
}

std::string HostCore::takeException()
{
    std::string message;
    // The swap empties the pending text, so a message is read once. It must be taken on the thread
    // that made the call, as the text is thread-local.
    message.swap(pendingException);
    return message;
}

HostCore::HostCore()
{
    // These three handlers find their host through the instance, so a second host that stores the
    // same pointers again changes nothing for the first.
    NPNetscapeFuncs* table = hostFunctions();
    table->geturl = &HostCore::npnGetURL;
    table->getvalue = &HostCore::npnGetValue;
    table->setvalue = &HostCore::npnSetValue;
}

HostCore::~HostCore()
{
    _streams.clear();
    for (auto& instance : _instances)
        if (instance->_alive)
            destroyInstance(instance.get());
    // The properties may hold the plug-ins' objects: they go while the
    // modules still run.
    if (_windowObject)
    {
        // Emptied as well as released: a plug-in that kept its own reference from npnGetValue
        // would otherwise keep the properties alive too.
        clearWindowObject(_windowObject);
        npnReleaseObject(_windowObject);
        _windowObject = nullptr;
    }
    for (auto& module : _modules)
        if (module->shutdown)
            module->shutdown();
}

void HostCore::report(const std::string& message) const
{
    if (_reporter)
        _reporter(message);
    else
        std::cerr << "kivohost: " << message << std::endl;
}

long HostCore::memoryBalance()
{
    return memoryBlocks.load();
}

// ----- modules

PluginModule* HostCore::loadPlugin(const std::string& path, std::string* error)
{
    auto fail = [&](const std::string& why) { return refuse<PluginModule*>(error, path + ": " + why, nullptr); };
    if (path.empty() || path[0] != '/')
        return fail("not an absolute path");
    // A path loaded before answers its existing module, so NP_Initialize does not run again for
    // it. Paths are compared as text.
    for (auto& module : _modules)
        if (module->path == path)
            return module.get();
    // RTLD_NOW makes an unresolved symbol fail here instead of in a later call. RTLD_LOCAL keeps a
    // module's symbols from resolving references in modules loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
    {
        const char* why = dlerror();
        return fail(why ? why : "cannot be loaded");
    }
    // Modules are never closed: their threads and registered types may
    // outlive any point where closing would be safe.
    auto getEntryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(dlsym(handle, "NP_GetEntryPoints"));
    auto initialize = reinterpret_cast<NP_InitializeFunc>(dlsym(handle, "NP_Initialize"));
    auto describe = reinterpret_cast<NP_GetMIMEDescriptionFunc>(dlsym(handle, "NP_GetMIMEDescription"));
    if (!getEntryPoints || !initialize || !describe)
        return fail("no plug-in entry points");
    auto module = std::make_unique<PluginModule>();
    module->path = path;
    module->handle = handle;
    module->shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(handle, "NP_Shutdown"));
    // The size is set before the call because the plug-in may read it to learn how much of the
    // table it can fill.
    module->funcs.size = sizeof(NPPluginFuncs);
    NPError result = getEntryPoints(&module->funcs);
    if (result != NPERR_NO_ERROR)
        return fail("NP_GetEntryPoints answered " + std::to_string(result));
    result = initialize(hostFunctions());
    if (result != NPERR_NO_ERROR)
        return fail("NP_Initialize answered " + std::to_string(result));
    // "type:ext1,ext2:description;type:...".
    const char* description = describe();
    // A null description leaves the module loaded but with no types, so moduleForType never
    // chooses it.
    std::stringstream entries(description ? description : "");
    std::string entry;
    while (std::getline(entries, entry, ';'))
    {
        // "Image/X-A:a1,A2:Text" gives the type "image/x-a" with the extensions "a1" and "a2". An
        // entry without a colon is a type as a whole and has no extensions.
        std::size_t colon = entry.find(':');
        std::string type = lower(entry.substr(0, colon));
        if (type.empty())
            continue;
        std::vector<std::string> extensions;
        if (colon != std::string::npos)
        {
            // Without a second colon the list runs to the end of the entry, as npos then serves as
            // the length.
            std::size_t end = entry.find(':', colon + 1);
            std::stringstream list(entry.substr(colon + 1, end == std::string::npos ? end : end - colon - 1));
            std::string extension;
            while (std::getline(list, extension, ','))
                if (!extension.empty())
                    extensions.push_back(lower(extension));
        }
        module->types.emplace_back(type, extensions);
    }
    _modules.push_back(std::move(module));
    return _modules.back().get();
}

// Loads the plug-in modules of one folder and counts those that loaded. A module that fails is
// reported and the rest still get their turn; a folder that cannot be opened counts as 0. The
// folder must be an absolute path, because loadPlugin refuses others.
std::size_t HostCore::loadPluginDir(const std::string& dir)
{
    std::size_t count = 0;
    DIR* folder = opendir(dir.c_str());
    if (!folder)
        return 0;
    std::vector<std::string> names;
    while (dirent* entry = readdir(folder))
    {
        // The shortest name accepted has six characters, such as "npx.so"; "np.so" has five and is
        // passed over.
        std::string name = entry->d_name;
        // Plug-in modules are named "np*.so"; other modules of the folder
        // (libraries, scene plug-ins) are not opened.
        if (name.size() > 5 && name.compare(0, 2, "np") == 0 && name.compare(name.size() - 3, 3, ".so") == 0)
            names.push_back(name);
    }
    closedir(folder);
    // Load order decides which module serves a type that two of them offer, so it must not depend
    // on the order in which readdir lists the folder.
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
    {
        std::string error;
        if (loadPlugin(dir + "/" + name, &error))
            ++count;
        else
            report(error);
    }
    return count;
}

// The first loaded module with the type wins. Types were lowered when loaded, so lowering the
// request makes the match ignore case.
PluginModule* HostCore::moduleForType(const std::string& mimeType) const
{
    std::string type = lower(mimeType);
    for (auto& module : _modules)
        for (auto& entry : module->types)
            if (entry.first == type)
                return module.get();
    return nullptr;
}

// Expects the extension without its dot and answers an empty string when no module knows it. An
// empty extension matches nothing, because empty ones are dropped while loading.
std::string HostCore::typeForExtension(const std::string& extension) const
{
    std::string wanted = lower(extension);
    for (auto& module : _modules)
        for (auto& entry : module->types)
            for (auto& ext : entry.second)
                if (ext == wanted)
                    return entry.first;
    return std::string();
}

// ----- instances

Instance* HostCore::createInstance(const std::string& mimeType,
                                   const std::vector<std::pair<std::string, std::string>>& attributes,
                                   const std::string& baseDir, std::string* error)
{
    PluginModule* module = moduleForType(mimeType);
    if (!module)
        return refuse<Instance*>(error, "no plug-in for the type \"" + mimeType + "\"", nullptr);
    auto instance = std::make_unique<Instance>();
    instance->_host = this;
    instance->_module = module;
    instance->_mimeType = mimeType;
    instance->_baseDir = baseDir;
    // Set before NPP_New, since a plug-in may call back during it and those calls reach the
    // instance and its host through ndata.
    instance->_npp.ndata = instance.get();
    for (auto& attribute : attributes)
    {
        instance->_argNames.push_back(attribute.first);
        instance->_argValues.push_back(attribute.second);
    }
    // Pointers are taken only once the strings are all stored, as adding another string could move
    // the earlier ones. The instance owns the texts, so the pointers outlast NPP_New.
    std::vector<char*> names, values;
    for (std::size_t i = 0; i < instance->_argNames.size(); ++i)
    {
        names.push_back(&instance->_argNames[i][0]);
        values.push_back(&instance->_argValues[i][0]);
    }
    std::string type = mimeType;
    NPError result = module->funcs.newp
                         ? module->funcs.newp(&type[0], instance->npp(), NP_EMBED, static_cast<int16_t>(names.size()),
                                              names.data(), values.data(), nullptr)
                         : NPERR_GENERIC_ERROR;
    if (result != NPERR_NO_ERROR)
        return refuse<Instance*>(error, "the plug-in refused the instance (" + std::to_string(result) + ")", nullptr);
    // Marked alive only after NPP_New accepted it. A refused instance is freed on return and gets
    // no NPP_Destroy.
    instance->_alive = true;
    _instances.push_back(std::move(instance));
    return _instances.back().get();
}

NPError HostCore::setWindow(Instance* instance, unsigned long window, unsigned int width, unsigned int height,
                            const char* displayName, unsigned long topLevel)
{
    NPWindow w{};
    w.window = reinterpret_cast<void*>(window);
    w.width = width;
    w.height = height;
    // NPRect runs top, left, bottom, right, so the height comes before the width: 800 by 600 gives
    // {0, 0, 600, 800}.
    w.clipRect = NPRect{0, 0, static_cast<uint16_t>(height), static_cast<uint16_t>(width)};
    w.type = NPWindowTypeWindow;
    return giveWindow(instance, w, displayName, topLevel);
}

NPError HostCore::setWindowless(Instance* instance, int x, int y, unsigned int width, unsigned int height,
                                const char* displayName, unsigned long topLevel)
{
    // The window handle stays null here; a windowless plug-in on X11 gets its drawable with the
    // paint event.
    NPWindow w{};
    w.x = x;
    w.y = y;
    w.width = width;
    w.height = height;
    // In top, left, bottom, right order: x 10, y 20, width 100 and height 50 give {20, 10, 70,
    // 110}.
    w.clipRect = NPRect{static_cast<uint16_t>(y), static_cast<uint16_t>(x), static_cast<uint16_t>(y + height),
                        static_cast<uint16_t>(x + width)};
    w.type = NPWindowTypeDrawable;
    return giveWindow(instance, w, displayName, topLevel);
}

NPError HostCore::giveWindow(Instance* instance, NPWindow window, const char* displayName, unsigned long topLevel)
{
    if (!live(instance) || !instance->_module->funcs.setwindow)
        return NPERR_INVALID_INSTANCE_ERROR;
    instance->_windowInfo.displayName = displayName;
    instance->_windowInfo.topLevel = topLevel;
    // The plug-in may keep the pointer until the next call: the instance
    // holds the window it was given.
    window.ws_info = &instance->_windowInfo;
    instance->_window = window;
    return instance->_module->funcs.setwindow(instance->npp(), &instance->_window);
}

// Answers 0, which means not handled, when the instance is gone or takes no events.
int16_t HostCore::handleEvent(Instance* instance, void* event)
{
    if (!instance || !instance->_alive || !event || !instance->_module->funcs.event)
        return 0;
    return instance->_module->funcs.event(instance->npp(), event);
}

// Ends an instance in a fixed order: its streams, NPP_Destroy, its script objects, then the alive
// mark. endStream calls the plug-in only while that mark is set, so it must fall last. The
// Instance itself stays in _instances, so pointers to it remain valid and later calls through them
// are refused.
void HostCore::destroyInstance(Instance* instance)
{
    if (!live(instance))
        return;
    // Streams still queued for it end unseen: the plug-in's side is gone.
    for (auto it = _streams.begin(); it != _streams.end();)
    {
        if ((*it)->instance == instance)
        {
            // A stream that never started was not announced to the plug-in, so there is no end to
            // tell it.
            if ((*it)->started)
                endStream(**it, NPRES_USER_BREAK);
            it = _streams.erase(it);
        }
        else
            ++it;
    }
    NPSavedData* saved = nullptr;
    if (instance->_module->funcs.destroy)
        instance->_module->funcs.destroy(instance->npp(), &saved);
    if (saved)
    {
        // Ownership of the saved data passes to the host. The buffer goes first because its
        // address is read from the block freed after it.
        npnMemFree(saved->buf);
        npnMemFree(saved);
    }
    // Comes after NPP_Destroy, so the plug-in can still use its own objects while it cleans up.
    invalidateObjectsOf(instance->npp());
    instance->_alive = false;
}

// ----- streams

bool HostCore::resolveURL(const std::string& url, const std::string& baseDir, std::string* fileURL,
                          std::string* localPath)
{
    std::string path;
    std::size_t colon = url.find(':');
    std::size_t slash = url.find('/');
    // A colon marks a scheme only before the first slash: "file:/a" has one, while "dir/a:b" is a
    // relative path.
    bool hasScheme = colon != std::string::npos && colon > 0 && (slash == std::string::npos || colon < slash);
    if (hasScheme)
    {
        for (std::size_t i = 0; i < colon; ++i)
            if (!std::isalnum(static_cast<unsigned char>(url[i])) && !std::strchr("+.-", url[i]))
                hasScheme = false;
    }
    if (hasScheme)
    {
        if (lower(url.substr(0, colon)) != "file")
            return false;
        std::string rest = url.substr(colon + 1);
        if (rest.compare(0, 2, "//") == 0)
        {
            // "file://host/path": only this machine, by no name or "localhost".
            std::size_t pathStart = rest.find('/', 2);
            if (pathStart == std::string::npos)
                return false;
            std::string hostName = lower(rest.substr(2, pathStart - 2));
            if (!hostName.empty() && hostName != "localhost")
                return false;
            rest = rest.substr(pathStart);
        }
        if (rest.empty() || rest[0] != '/')
            return false;
        if (!percentDecode(rest, &path))
            return false;
    }
    else
    {
        std::string decoded;
        // Only the URL is decoded, before it is joined, so a percent sign in the folder's own name
        // keeps its meaning.
        if (!percentDecode(url, &decoded) || decoded.empty())
            return false;
        path = decoded[0] == '/' ? decoded : baseDir + "/" + decoded;
        if (path.empty() || path[0] != '/')
            return false;
    }
    path = normalise(path);
    if (localPath)
        *localPath = path;
    if (fileURL)
        *fileURL = "file://" + percentEncode(path);
    return true;
}

// Only queues the request. The file is opened when its stream reaches the front, so a missing file
// is reported by deliverStep and not here.
bool HostCore::requestURL(Instance* instance, const std::string& url, std::string* error)
{
    if (!live(instance))
        return false;
    std::string fileURL, path;
    if (!resolveURL(url, instance->_baseDir, &fileURL, &path))
        return refuse(error, "refused the URL \"" + url + "\": only local files are delivered", false);
    auto stream = std::make_unique<Stream>();
    stream->instance = instance;
    stream->url = fileURL;
    stream->path = path;
    _streams.push_back(std::move(stream));
    return true;
}

void HostCore::queueStream(Instance* instance, const std::string& url, std::string bytes)
{
    auto stream = std::make_unique<Stream>();
    stream->instance = instance;
    stream->url = url;
    stream->bytes = std::move(bytes);
    // A flag and not a test for emptiness, since an empty text is a valid stream and must not send
    // deliverStep to read a file.
    stream->haveBytes = true;
    _streams.push_back(std::move(stream));
}

void HostCore::endStream(Stream& stream, NPReason reason)
{
    Instance* instance = stream.instance;
    if (instance->_alive && instance->_module->funcs.destroystream)
        instance->_module->funcs.destroystream(instance->npp(), &stream.np, reason);
}

// Makes one step of a stream: start it, hand over one chunk, or end it. Ten bytes in chunks of 4
// take five calls if the plug-in accepts everything: the start, 4, 4 and 2 bytes, and the end.
// finished tells pump() to remove the stream, and streamEnded is called on each path that sets it.
bool HostCore::deliverStep(Stream& stream, bool& finished)
{
    finished = false;
    Instance* instance = stream.instance;
    const NPPluginFuncs& f = instance->_module->funcs;
    if (!stream.started)
    {
        if (!stream.haveBytes)
        {
            platform::FileRead read = platform::readRegularFile(stream.path, kStreamLimit, &stream.bytes);
            if (!read)
            {
                report("cannot read \"" + stream.path + "\": " + read.reason);
                finished = true;
                // The plug-in has not heard of this stream yet, so only streamEnded is told and
                // NPP_DestroyStream is left out.
                streamEnded(instance, stream.url, NPRES_NETWORK_ERR);
                return true;
            }
            stream.haveBytes = true;
        }
        stream.np = NPStream{};
        // The plug-in gets a pointer into the Stream, so the text must not change until the stream
        // has ended.
        stream.np.url = stream.url.c_str();
        stream.np.end = static_cast<uint32_t>(std::min<std::size_t>(stream.bytes.size(), UINT32_MAX));
        stream.np.ndata = &stream;
        uint16_t type = NP_NORMAL;
        std::string mime = instance->_mimeType;
        NPError result =
            f.newstream ? f.newstream(instance->npp(), &mime[0], &stream.np, 0, &type) : NPERR_GENERIC_ERROR;
        if (result != NPERR_NO_ERROR)
        {
            report("the plug-in refused the stream \"" + stream.url + "\"");
            finished = true;
            streamEnded(instance, stream.url, NPRES_NETWORK_ERR);
            return true;
        }
        stream.started = true;
        return true;
    }
    // Tested before the plug-in is asked for room, so an empty stream ends on the step right after
    // its start.
    if (stream.offset >= stream.bytes.size())
    {
        endStream(stream, NPRES_DONE);
        finished = true;
        streamEnded(instance, stream.url, NPRES_DONE);
        return true;
    }
    // A plug-in without this function counts as never ready. Such steps are summed over the whole
    // stream, and the 10001st ends it with an error.
    int32_t ready = f.writeready ? f.writeready(instance->npp(), &stream.np) : 0;
    if (ready <= 0)
    {
        // A plug-in that takes nothing for long is treated as broken, so
        // that a stream always comes to its end.
        if (++stream.stalls > 10000)
        {
            endStream(stream, NPRES_NETWORK_ERR);
            finished = true;
            streamEnded(instance, stream.url, NPRES_NETWORK_ERR);
        }
        return true;
    }
    // With room for 4096, a chunk size of 1000 and 300 bytes left, 300 are offered.
    std::size_t length =
        std::min<std::size_t>({static_cast<std::size_t>(ready), _chunkSize, stream.bytes.size() - stream.offset});
    int32_t written = f.write ? f.write(instance->npp(), &stream.np, static_cast<int32_t>(stream.offset),
                                        static_cast<int32_t>(length), &stream.bytes[stream.offset])
                              : -1;
    if (written <= 0)
    {
        // A chunk that is not taken would be offered for ever.
        endStream(stream, NPRES_NETWORK_ERR);
        finished = true;
        streamEnded(instance, stream.url, NPRES_NETWORK_ERR);
        return true;
    }
    // A plug-in may take part of a chunk: 60 taken of 100 moves the offset by 60 and the rest is
    // offered again. The bound stops an answer larger than the offer from moving past the end.
    stream.offset += std::min<std::size_t>(static_cast<std::size_t>(written), length);
    return true;
}

// Moves the front stream one step and answers false only when nothing is queued. Streams of dead
// instances at the front are dropped first without a call to the plug-in, as deliverStep expects a
// living instance.
bool HostCore::pump()
{
    while (!_streams.empty() && !_streams.front()->instance->_alive)
        _streams.pop_front();
    if (_streams.empty())
        return false;
    bool finished = false;
    // deliverStep may queue further streams (a plug-in's NPN_GetURL), which
    // go to the back and never move the front one.
    Stream* stream = _streams.front().get();
    deliverStep(*stream, finished);
    if (finished)
    {
        // Looked up by address and not simply popped, so no other stream is removed in its place.
        for (auto it = _streams.begin(); it != _streams.end(); ++it)
            if (it->get() == stream)
            {
                _streams.erase(it);
                break;
            }
    }
    return true;
}

// Runs until the queue is empty, which includes streams requested along the way; a plug-in that
// asks for a new URL on each delivery keeps it running.
void HostCore::pumpAll()
{
    while (pump())
    {
    }
}

// Empties the queue while the instances live on. Started streams are ended towards the plug-in as
// a user break, the others vanish, and streamEnded is not called for either.
void HostCore::dropStreams()
{
    for (auto& stream : _streams)
        if (stream->started)
            endStream(*stream, NPRES_USER_BREAK);
    _streams.clear();
}

// Delivers a whole stream at once, past the queue. It calls the plug-in's stream functions
// unchecked, so the caller must pass a living instance whose module has them. Answers how the
// stream ended, and a refused start counts as a network error.
NPReason HostCore::deliver(Instance* instance, const std::string& url, const std::string& bytes, std::size_t chunk)
{
    const NPPluginFuncs& f = instance->_module->funcs;
    NPStream np{};
    np.url = url.c_str();
    np.end = static_cast<uint32_t>(bytes.size());
    uint16_t type = NP_NORMAL;
    std::string mime = instance->_mimeType;
    if (f.newstream(instance->npp(), &mime[0], &np, 0, &type) != NPERR_NO_ERROR)
        return NPRES_NETWORK_ERR;
    std::size_t offset = 0;
    NPReason reason = NPRES_DONE;
    // A chunk of 0 would offer nothing and the loop could not advance.
    if (chunk == 0)
        chunk = 1;
    while (offset < bytes.size())
    {
        int32_t ready = f.writeready(instance->npp(), &np);
        // Unlike deliverStep, this offers one byte even when the plug-in reports no room, so each
        // round either moves on or ends at a refused write.
        std::size_t length =
            std::min<std::size_t>({ready > 0 ? static_cast<std::size_t>(ready) : 1, chunk, bytes.size() - offset});
        int32_t written = f.write(instance->npp(), &np, static_cast<int32_t>(offset), static_cast<int32_t>(length),
                                  const_cast<char*>(&bytes[offset]));
        if (written <= 0)
        {
            reason = NPRES_NETWORK_ERR;
            break;
        }
        offset += std::min<std::size_t>(static_cast<std::size_t>(written), length);
    }
    f.destroystream(instance->npp(), &np, reason);
    return reason;
}

// ----- calls from the plug-ins

NPError HostCore::npnGetURL(NPP npp, const char* url, const char* target)
{
    if (!npp || !npp->ndata || !url)
        return NPERR_INVALID_INSTANCE_ERROR;
    Instance* instance = static_cast<Instance*>(npp->ndata);
    HostCore* host = instance->_host;
    std::string error;
    bool queued = host->requestURL(instance, url, &error);
    NPError answer = queued ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
    // Refused requests are recorded too, with the answer given, and a null target is stored as the
    // text "(null)".
    host->_urlRequests.push_back(URLRequest{instance, url, target ? target : "(null)", answer});
    if (!queued)
        host->report(error);
    return answer;
}

NPError HostCore::npnGetValue(NPP npp, NPNVariable variable, void* value)
{
    if (!value)
        return NPERR_GENERIC_ERROR;
    // ndata must still be the Instance that createInstance stored there; a null one is answered
    // with an error below.
    HostCore* host = npp && npp->ndata ? static_cast<Instance*>(npp->ndata)->_host : nullptr;
    if (!host)
        return NPERR_INVALID_INSTANCE_ERROR;
    switch (variable)
    {
    case NPNVxDisplay:
        if (!host->_display)
            return NPERR_GENERIC_ERROR;
        *static_cast<void**>(value) = host->_display;
        return NPERR_NO_ERROR;
    case NPNVkxHostServices:
        if (!host->_services)
            return NPERR_GENERIC_ERROR;
        *static_cast<KxHostServices**>(value) = host->_services;
        return NPERR_NO_ERROR;
    case NPNVWindowNPObject:
    {
        // The window object is made on the first request. The plug-in receives a reference of its
        // own and must release it, while the host keeps the first until its destructor.
        NPObject* window = host->windowObject();
        if (!window)
            return NPERR_OUT_OF_MEMORY_ERROR;
        *static_cast<NPObject**>(value) = npnRetainObject(window);
        return NPERR_NO_ERROR;
    }
    // Hands out a pointer into the instance's own string, not a copy, so the plug-in must neither
    // free it nor use it after the instance is gone.
    case NPNVkxDocumentFolder:
        *static_cast<const char**>(value) = static_cast<Instance*>(npp->ndata)->_baseDir.c_str();
        return NPERR_NO_ERROR;
    default:
        return NPERR_GENERIC_ERROR;
    }
}

NPError HostCore::npnSetValue(NPP npp, NPPVariable variable, void* value)
{
    if (!npp || !npp->ndata)
        return NPERR_INVALID_INSTANCE_ERROR;
    Instance* instance = static_cast<Instance*>(npp->ndata);
    // The value is the bool itself, carried in the pointer.
    bool on = value != nullptr;
    switch (variable)
    {
    // The plug-in says whether it wants a window, so the stored flag is the opposite: a null value
    // makes the instance windowless.
    case NPPVpluginWindowBool:
        instance->_windowless = !on;
        break;
    case NPPVpluginTransparentBool:
        instance->_transparent = on;
        break;
    default:
        return NPERR_GENERIC_ERROR;
    }
    instance->_setValueCalls.push_back(Instance::SetValueCall{variable, on});
    return NPERR_NO_ERROR;
}

// ----- scripting

platform::ComPtr<platform::nsISupports> HostCore::scriptablePeer(Instance* instance)
{
    platform::ComPtr<platform::nsISupports> result;
    if (!live(instance) || !instance->_module->funcs.getvalue)
        return result;
    const NPPluginFuncs& f = instance->_module->funcs;
    void* iidBlock = nullptr;
    // The plug-in is asked twice, first for the interface ID and then for the object. The ID comes
    // in a block from the host's allocator, so it is copied out and the block given back before
    // the second question.
    if (f.getvalue(instance->npp(), NPPVpluginScriptableIID, &iidBlock) != NPERR_NO_ERROR || !iidBlock)
        return result;
    platform::nsID iid;
    std::memcpy(&iid, iidBlock, sizeof(iid));
    npnMemFree(iidBlock);
    platform::nsISupports* peer = nullptr;
    if (f.getvalue(instance->npp(), NPPVpluginScriptableInstance, &peer) != NPERR_NO_ERROR || !peer)
        return result;
    // Takes over the reference that came with the answer without adding one. The query below adds
    // a second, which the result adopts, and this one drops on return.
    auto held = platform::ComPtr<platform::nsISupports>::adopt(peer);
    // The peer is used through the interface the plug-in named.
    void* asked = nullptr;
    if (held->QueryInterface(iid, &asked) != 0 || !asked)
        return result;
    return platform::ComPtr<platform::nsISupports>::adopt(static_cast<platform::nsISupports*>(asked));
}

NPObject* HostCore::windowObject()
{
    // A failed creation leaves the member null, so the next call tries again.
    if (!_windowObject)
        _windowObject = createWindowObject();
    return _windowObject;
}

std::vector<std::string> HostCore::windowPropertyNames()
{
    return windowObjectNames(_windowObject);
}

// Under NPAPI the plug-in answers with a retained object, so the caller owes one npnReleaseObject.
// Null means that the instance is gone or offers no such object.
NPObject* HostCore::scriptableObject(Instance* instance)
{
    if (!live(instance) || !instance->_module->funcs.getvalue)
        return nullptr;
    NPObject* object = nullptr;
    if (instance->_module->funcs.getvalue(instance->npp(), NPPVpluginScriptableNPObject, &object) != NPERR_NO_ERROR)
        return nullptr;
    return object;
}

} // namespace host
} // namespace kivo
