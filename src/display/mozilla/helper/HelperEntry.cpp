// The exports of npvoshlp.so and the NPP calls, each passed to the helper
// instance in pdata. Nothing thrown inside crosses into the host.
#include "HelperInstance.h"
#include "HostTable.h"

#include <kivo/platform/NpapiEntry>

#include <cstddef>
#include <cstring>
#include <new>

namespace kivo
{
namespace helper
{

namespace
{

// Static storage starts zeroed, so each entry is null until NP_Initialize fills the table. There
// is one copy for the whole process, shared by the instances and read elsewhere through host().
NPNetscapeFuncs hostFuncs;

/// The host's table must reach the last call the helper makes.
constexpr std::size_t kNeededHostTable = offsetof(NPNetscapeFuncs, setproperty) + sizeof(void*);
/// The plug-in's table must hold the last entry the helper fills.
constexpr std::size_t kNeededPluginTable = offsetof(NPPluginFuncs, setvalue) + sizeof(void*);

// Dereferences instance untested, so callers check it first. The result is whatever pdata holds,
// null included.
HelperInstance* helperOf(NPP instance)
{
    return static_cast<HelperInstance*>(instance->pdata);
}

using platform::guarded;

NPError NPP_New(NPMIMEType, NPP instance, uint16_t, int16_t argc, char* argn[], char* argv[], NPSavedData*)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    return guarded<NPError>(NPERR_GENERIC_ERROR,
                            [&]() -> NPError
                            {
                                // The nothrow form covers only the memory of the object itself; an
                                // exception out of the constructor is left to guarded.
                                HelperInstance* made = new (std::nothrow) HelperInstance(instance);
                                if (!made)
                                    return NPERR_OUT_OF_MEMORY_ERROR;
                                // Script objects keep the NPP and look up the helper through pdata
                                // at each call, so this must be stored for their methods to work.
                                instance->pdata = made;
                                for (int16_t i = 0; i < argc; ++i)
                                {
                                    // Either array or any entry may be null and is then skipped.
                                    // Names and values are compared case-sensitively.
                                    if (!argn || !argv || !argn[i] || !argv[i] || std::strcmp(argn[i], "wmode") != 0)
                                        continue;
                                    bool opaque = std::strcmp(argv[i], "opaque") == 0;
                                    bool transparent = std::strcmp(argv[i], "transparent") == 0;
                                    // Any other wmode leaves the host's own default. "opaque"
                                    // sends null, null; "transparent" sends null, then 1. Should
                                    // wmode come twice, the later recognised value is sent last.
                                    if ((opaque || transparent) && hostFuncs.setvalue)
                                    {
                                        // The value is the bool itself, carried in the pointer.
                                        hostFuncs.setvalue(instance, NPPVpluginWindowBool, nullptr);
                                        hostFuncs.setvalue(instance, NPPVpluginTransparentBool,
                                                           transparent ? reinterpret_cast<void*>(1) : nullptr);
                                    }
                                }
                                return NPERR_NO_ERROR;
                            });
}

// shutdown() stops the progress thread and takes out the mouse filter. The destructor repeats both
// steps, which do nothing the second time.
NPError NPP_Destroy(NPP instance, NPSavedData**)
{
    return platform::destroyInstance<HelperInstance>(instance, [](HelperInstance& helper) { helper.shutdown(); });
}

NPError NPP_SetWindow(NPP instance, NPWindow* window)
{
    return platform::callInstance<HelperInstance>(instance,
                                                  [&](HelperInstance& helper) -> NPError
                                                  {
                                                      // A null window is refused before anything is
                                                      // stored, so the last known window stays in use.
                                                      if (!window)
                                                          return NPERR_GENERIC_ERROR;
                                                      // Only a window with a real handle starts the
                                                      // helper, and only once until shutdown(). A
                                                      // windowless embed has a null handle, so it takes
                                                      // the other branch each time and runs no progress
                                                      // thread.
                                                      if (!helper.isStarted() && window->window)
                                                          helper.start(*window);
                                                      else
                                                          helper.setWindow(*window);
                                                      return NPERR_NO_ERROR;
                                                  });
}

// Streams are accepted but their type is not set, so the host's default mode applies.
NPError NPP_NewStream(NPP instance, NPMIMEType, NPStream*, NPBool, uint16_t*)
{
    return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

NPError NPP_DestroyStream(NPP instance, NPStream*, NPReason)
{
    return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

void NPP_StreamAsFile(NPP, NPStream*, const char*) {}

// Offers 268435455 bytes at every call, so the host need not hold data back; NPP_Write drops it
// anyway.
int32_t NPP_WriteReady(NPP instance, NPStream*)
{
    return instance ? 0x0FFFFFFF : NPERR_INVALID_INSTANCE_ERROR;
}

// Reports all len bytes as taken without reading them. A smaller count would make the host offer
// the rest again.
int32_t NPP_Write(NPP instance, NPStream*, int32_t, int32_t len, void*)
{
    return instance ? len : NPERR_INVALID_INSTANCE_ERROR;
}

void NPP_Print(NPP, NPPrint*) {}

int16_t NPP_HandleEvent(NPP instance, void* event)
{
    // The instance is tested before helperOf, which dereferences it. 0 tells the host that the
    // event was not handled.
    if (!instance || !helperOf(instance) || !event)
        return 0;
    return guarded<int16_t>(0, [&]() -> int16_t { return helperOf(instance)->handleEvent(event); });
}

void NPP_URLNotify(NPP, const char*, NPReason, void*) {}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    // The instance must have a helper even for the two fixed strings below.
    HelperInstance* helper = helperOf(instance);
    if (!helper || !value)
        return NPERR_GENERIC_ERROR;
    switch (variable)
    {
    // Both strings are literals with static lifetime, so the host gets a pointer it must not free.
    case NPPVpluginNameString:
        *static_cast<const char**>(value) = "NPRuntimeTest";
        return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = "NPRuntime scriptability API test plugin";
        return NPERR_NO_ERROR;
    case NPPVpluginScriptableNPObject:
        return guarded<NPError>(NPERR_GENERIC_ERROR,
                                [&]() -> NPError
                                {
                                    // The object comes with a reference already added for the
                                    // caller; the host releases it. On failure value is left
                                    // unwritten.
                                    NPObject* object = helper->scriptableObject();
                                    if (!object)
                                        return NPERR_OUT_OF_MEMORY_ERROR;
                                    *static_cast<NPObject**>(value) = object;
                                    return NPERR_NO_ERROR;
                                });
    default:
        return NPERR_GENERIC_ERROR;
    }
}

NPError NPP_SetValue(NPP instance, NPNVariable, void*)
{
    return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR;
}

} // namespace

// Gives the live copy, not a snapshot. Callers test an optional entry for null before they call
// it.
const NPNetscapeFuncs& host()
{
    return hostFuncs;
}

} // namespace helper
} // namespace kivo

using namespace kivo::helper;

extern "C"
{

    NP_EXPORT(NPError) NP_GetEntryPoints(NPPluginFuncs* table)
    {
        // The size is tested before the first write, since filling a shorter table would write
        // past its end.
        if (!table || table->size < kNeededPluginTable)
            return NPERR_INVALID_FUNCTABLE_ERROR;
        // The helper offers no class object.
        table->reserved = nullptr;
        return kivo::platform::handOverCalls(table, NPP_New, NPP_Destroy, NPP_SetWindow, NPP_NewStream,
                                             NPP_DestroyStream, NPP_StreamAsFile, NPP_WriteReady, NPP_Write, NPP_Print,
                                             NPP_HandleEvent, NPP_URLNotify, NPP_GetValue, NPP_SetValue);
    }

    NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs* table)
    {
        // The size asked for ends at setproperty. Later entries, such as setexception, may be
        // absent, so refuse() tests the size again before it reads that one.
        return kivo::platform::takeHostTable(table, kNeededHostTable, hostFuncs);
    }

    // Render lock, cursors and objects belong to the instances and go with them; the copied host
    // table is left as it is.
    NP_EXPORT(NPError) NP_Shutdown(void)
    {
        return NPERR_NO_ERROR;
    }

    NP_EXPORT(const char*) NP_GetMIMEDescription(void)
    {
        // The parts between colons are the MIME type, the file extension and the description.
        return "application/mozilla-vos3d-helper-plugin:vos:npvoshlp";
    }
}
