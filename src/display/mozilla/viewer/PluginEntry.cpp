// The exports of npkivo.so and the NPP calls, each passed to the instance
// in pdata. Nothing thrown inside (a FATAL log line throws) crosses into the
// host: every call answers an error code instead.
#include "PluginEntry.h"

#include "nsPluginInstance.h"

#include <kivo/basic/Log>
#include <kivo/cryptography/Aes>
#include <kivo/database/Inits>
#include <kivo/display/3D/Inits>
#include <kivo/platform/NpapiEntry>
#include <kivo/platform/RegularFile>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <utility>

namespace kivo
{
namespace viewer
{

namespace
{

NPNetscapeFuncs hostFuncs;
bool haveHost = false;

/// The table must reach the last call the plug-in makes.
constexpr std::size_t kNeededHostTable = offsetof(NPNetscapeFuncs, memalloc) + sizeof(void*);

/// The content key is a setting of the installation: the stored-form key
/// text in the file that "KIVO_CONTENT_KEY_FILE" names. No key is built in;
/// without the setting the key of "OV.KIVO.ENCRYPT_KEY" stays in force.
void handOverContentKey()
{
    const char* keyFile = std::getenv("KIVO_CONTENT_KEY_FILE");
    if (!keyFile || !*keyFile)
        return;
    // A key is a line of text: a few KB is room enough, and a name of a
    // device or a FIFO costs neither memory nor a wait.
    std::string text;
    platform::FileRead read = platform::readRegularFile(keyFile, 4096, &text);
    if (!read)
    {
        kivoLog::log(ERROR) << "kivo::viewer::NP_Initialize : the content key file \"" << keyFile
                            << "\" cannot be read: " << read.reason << "; the key is left as it was." << endl;
        return;
    }
    std::istringstream in(text);
    std::string key;
    if (!(in >> key) || key.size() < 32)
    {
        kivoLog::log(ERROR) << "kivo::viewer::NP_Initialize : the content key file \"" << keyFile
                            << "\" holds no 32-character key; the key is left as it was." << endl;
        return;
    }
    kivo::cryptography::Aes::getSingleton()->setKey(key.c_str(),
                                                    "the content key file \"" + std::string(keyFile) + "\"");
}

nsPluginInstance* instanceOf(NPP instance)
{
    return static_cast<nsPluginInstance*>(instance->pdata);
}

void logCallError()
{
    kivoLog::log(ERROR) << "kivo::viewer : a plug-in call ended on an error." << endl;
}

template <typename Result, typename Body> Result guarded(Result onError, Body&& body)
{
    return platform::guarded(onError, std::forward<Body>(body), logCallError);
}

/// An NPError call of the instance in pdata, as platform::callInstance
/// makes it, with a throw logged.
template <typename Body> NPError callPlugin(NPP instance, Body&& body)
{
    return platform::callInstance<nsPluginInstance>(instance, std::forward<Body>(body), logCallError);
}

/// How messages name an embed: its id, else its name, else its src.
std::string embedName(int16_t count, char* names[], char* values[])
{
    if (count <= 0 || !names || !values)
        return std::string();
    for (const char* wanted : {"id", "name", "src"})
        for (int16_t i = 0; i < count; ++i)
            if (names[i] && values[i] && std::strcmp(names[i], wanted) == 0)
                // A page's value, kept short enough for a log line.
                return std::string(values[i], strnlen(values[i], 200));
    return std::string();
}

NPError NPP_New(NPMIMEType, NPP instance, uint16_t, int16_t count, char* names[], char* values[], NPSavedData*)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    return guarded<NPError>(NPERR_GENERIC_ERROR,
                            [&]() -> NPError
                            {
                                nsPluginInstance* made =
                                    new (std::nothrow) nsPluginInstance(instance, embedName(count, names, values));
                                if (!made)
                                    return NPERR_OUT_OF_MEMORY_ERROR;
                                instance->pdata = made;
                                return NPERR_NO_ERROR;
                            });
}

NPError NPP_Destroy(NPP instance, NPSavedData**)
{
    return platform::destroyInstance<nsPluginInstance>(
        instance, [](nsPluginInstance& plugin) { plugin.stop(); }, logCallError);
}

NPError NPP_SetWindow(NPP instance, NPWindow* window)
{
    return callPlugin(instance,
                      [&](nsPluginInstance& plugin) -> NPError
                      {
                          if (!window)
                              return NPERR_GENERIC_ERROR;
                          if (!plugin.isStarted() && window->window)
                              plugin.start(window);
                          return plugin.SetWindow(window);
                      });
}

NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* stype)
{
    return callPlugin(
        instance, [&](nsPluginInstance& plugin) -> NPError { return plugin.NewStream(type, stream, seekable, stype); });
}

NPError NPP_DestroyStream(NPP instance, NPStream* stream, NPReason reason)
{
    return callPlugin(instance,
                      [&](nsPluginInstance& plugin) -> NPError { return plugin.DestroyStream(stream, reason); });
}

void NPP_StreamAsFile(NPP instance, NPStream* stream, const char* fname)
{
    if (!instance || !instanceOf(instance))
        return;
    guarded<int>(0,
                 [&]() -> int
                 {
                     instanceOf(instance)->StreamAsFile(stream, fname);
                     return 0;
                 });
}

int32_t NPP_WriteReady(NPP instance, NPStream* stream)
{
    if (!instance || !instanceOf(instance))
        return 0x0FFFFFFF;
    return guarded<int32_t>(0, [&]() -> int32_t { return instanceOf(instance)->WriteReady(stream); });
}

int32_t NPP_Write(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer)
{
    if (!instance || !instanceOf(instance))
        return len;
    // A chunk that threw is a chunk not taken: the host ends the stream.
    return guarded<int32_t>(0, [&]() -> int32_t { return instanceOf(instance)->Write(stream, offset, len, buffer); });
}

void NPP_Print(NPP instance, NPPrint* print)
{
    if (!instance || !instanceOf(instance))
        return;
    guarded<int>(0,
                 [&]() -> int
                 {
                     instanceOf(instance)->Print(print);
                     return 0;
                 });
}

int16_t NPP_HandleEvent(NPP instance, void* event)
{
    if (!instance || !instanceOf(instance))
        return 0;
    return guarded<int16_t>(0, [&]() -> int16_t { return instanceOf(instance)->HandleEvent(event); });
}

void NPP_URLNotify(NPP instance, const char* url, NPReason reason, void* notifyData)
{
    if (!instance || !instanceOf(instance))
        return;
    guarded<int>(0,
                 [&]() -> int
                 {
                     instanceOf(instance)->URLNotify(url, reason, notifyData);
                     return 0;
                 });
}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value)
{
    return callPlugin(instance, [&](nsPluginInstance& plugin) -> NPError { return plugin.GetValue(variable, value); });
}

NPError NPP_SetValue(NPP instance, NPNVariable variable, void* value)
{
    return callPlugin(instance, [&](nsPluginInstance& plugin) -> NPError { return plugin.SetValue(variable, value); });
}

} // namespace

void* hostMemAlloc(uint32_t size)
{
    return haveHost && hostFuncs.memalloc ? hostFuncs.memalloc(size) : nullptr;
}

NPError hostGetURL(NPP instance, const char* url, const char* target)
{
    return haveHost && hostFuncs.geturl ? hostFuncs.geturl(instance, url, target) : NPERR_GENERIC_ERROR;
}

} // namespace viewer
} // namespace kivo

using namespace kivo::viewer;

extern "C"
{

    NP_EXPORT(NPError) NP_GetEntryPoints(NPPluginFuncs* table)
    {
        return kivo::platform::handOverCalls(table, NPP_New, NPP_Destroy, NPP_SetWindow, NPP_NewStream,
                                             NPP_DestroyStream, NPP_StreamAsFile, NPP_WriteReady, NPP_Write, NPP_Print,
                                             NPP_HandleEvent, NPP_URLNotify, NPP_GetValue, NPP_SetValue);
    }

    NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs* table)
    {
        NPError taken = kivo::platform::takeHostTable(table, kNeededHostTable, hostFuncs);
        if (taken != NPERR_NO_ERROR)
            return taken;
        try
        {
            haveHost = true;
            kivo::database::inits();
            handOverContentKey();
            kivo::display::viz3D::inits();
            return NPERR_NO_ERROR;
        }
        catch (...)
        {
            return NPERR_GENERIC_ERROR;
        }
    }

    NP_EXPORT(NPError) NP_Shutdown(void)
    {
        return NPERR_NO_ERROR;
    }

    NP_EXPORT(const char*) NP_GetMIMEDescription(void)
    {
        return "application/kivo-3D:scr:kivoDisplayMozillaPlugin";
    }

    /// The scene loaders an instance holds (tests): -1 without an instance.
    NP_EXPORT(int32_t) KIVO_ViewerLoadersKept(NPP instance)
    {
        if (!instance || !instance->pdata)
            return -1;
        return static_cast<int32_t>(static_cast<nsPluginInstance*>(instance->pdata)->loadersKept());
    }
}
