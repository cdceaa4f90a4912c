/* The C interface between the host program and its plug-in modules: entry
 * points, instances, windows, streams and scripting objects. It keeps the
 * shape that browser plug-ins were written against (so the plug-ins read as
 * such), with an X11 window id in NPWindow and only what the host and the
 * project's plug-ins use. Every function in the two tables is called on the
 * host's UI thread unless its comment says otherwise. */
#ifndef KIVO_PLATFORM_NPAPI_H
#define KIVO_PLATFORM_NPAPI_H 1

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C"
{
#endif

#define NP_EXPORT(type) __attribute__((visibility("default"))) type

/* Version of the tables that this header describes. Major in the high byte. */
#define NP_VERSION_MAJOR 0
#define NP_VERSION_MINOR 16

    typedef int16_t NPError;
    typedef int16_t NPReason;
    typedef uint8_t NPBool;
    typedef char* NPMIMEType;

/* Error codes. */
#define NPERR_NO_ERROR 0
#define NPERR_GENERIC_ERROR 1
#define NPERR_INVALID_INSTANCE_ERROR 2
#define NPERR_INVALID_FUNCTABLE_ERROR 3
#define NPERR_OUT_OF_MEMORY_ERROR 5
#define NPERR_INCOMPATIBLE_VERSION_ERROR 8

/* Why a stream ended. */
#define NPRES_DONE 0
#define NPRES_NETWORK_ERR 1
#define NPRES_USER_BREAK 2

/* How the plug-in wants a stream (only NP_NORMAL is delivered). */
#define NP_NORMAL 1

/* Instance modes. */
#define NP_EMBED 1
#define NP_FULL 2

    typedef struct _NPP
    {
        void* pdata; /* the plug-in's instance */
        void* ndata; /* the host's instance */
    } NPP_t;
    typedef NPP_t* NPP;

    /* What the host tells about the display of a window. */
    typedef struct _KxWindowInfo
    {
        const char* displayName; /* as XOpenDisplay takes it */
        unsigned long topLevel;  /* the page's top-level X11 window */
    } KxWindowInfo;

    typedef struct _NPRect
    {
        uint16_t top;
        uint16_t left;
        uint16_t bottom;
        uint16_t right;
    } NPRect;

#define NPWindowTypeWindow 1
#define NPWindowTypeDrawable 2

    typedef struct _NPWindow
    {
        void* window; /* an X11 Window id, cast; null: no window */
        int32_t x;    /* position in the page */
        int32_t y;
        uint32_t width;
        uint32_t height;
        NPRect clipRect;
        KxWindowInfo* ws_info;
        int32_t type;
    } NPWindow;

    typedef struct _NPStream
    {
        void* pdata; /* the plug-in's stream data */
        void* ndata; /* the host's stream */
        const char* url;
        uint32_t end; /* length when known, else 0 */
        uint32_t lastmodified;
        void* notifyData;
        const char* headers;
    } NPStream;

    typedef struct _NPSavedData
    {
        int32_t len;
        void* buf;
    } NPSavedData;

    typedef struct _NPPrint NPPrint; /* never delivered */
    typedef void* NPEvent;           /* an XEvent* */

    /* Plug-in values the host asks for (NPP_GetValue). */
    typedef enum
    {
        NPPVpluginNameString = 1,
        NPPVpluginDescriptionString = 2,
        NPPVpluginWindowBool = 3,
        NPPVpluginTransparentBool = 4,
        NPPVpluginScriptableInstance = 10,
        NPPVpluginScriptableIID = 11,
        NPPVpluginScriptableNPObject = 15
    } NPPVariable;

    /* Host values a plug-in asks for (NPN_GetValue). */
    typedef enum
    {
        NPNVxDisplay = 1,
        NPNVWindowNPObject = 15,
        NPNVkxHostServices = 4000,
        /* The folder of the instance's page, a const char* the host keeps
         * for the life of the instance. */
        NPNVkxDocumentFolder = 4001
    } NPNVariable;

    /* ----- scripting objects */
    typedef void* NPIdentifier;
    typedef struct NPObject NPObject;
    typedef struct NPClass NPClass;

    typedef struct _NPString
    {
        const char* UTF8Characters;
        uint32_t UTF8Length;
    } NPString;

    typedef enum
    {
        NPVariantType_Void,
        NPVariantType_Null,
        NPVariantType_Bool,
        NPVariantType_Int32,
        NPVariantType_Double,
        NPVariantType_String,
        NPVariantType_Object
    } NPVariantType;

    typedef struct _NPVariant
    {
        NPVariantType type;
        union
        {
            bool boolValue;
            int32_t intValue;
            double doubleValue;
            NPString stringValue;
            NPObject* objectValue;
        } value;
    } NPVariant;

    typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
    typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
    typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
    typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
    typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                        NPVariant* result);
    typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                               NPVariant* result);
    typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
    typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
    typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
    typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);

#define NP_CLASS_STRUCT_VERSION 1

    struct NPClass
    {
        uint32_t structVersion;
        NPAllocateFunctionPtr allocate;
        NPDeallocateFunctionPtr deallocate;
        NPInvalidateFunctionPtr invalidate;
        NPHasMethodFunctionPtr hasMethod;
        NPInvokeFunctionPtr invoke;
        NPInvokeDefaultFunctionPtr invokeDefault;
        NPHasPropertyFunctionPtr hasProperty;
        NPGetPropertyFunctionPtr getProperty;
        NPSetPropertyFunctionPtr setProperty;
        NPRemovePropertyFunctionPtr removeProperty;
    };

    struct NPObject
    {
        NPClass* _class;
        uint32_t referenceCount;
    };

    /* ----- the plug-in's table (filled by NP_GetEntryPoints) */
    typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char* argn[],
                                      char* argv[], NPSavedData* saved);
    typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
    typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
    typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                                            uint16_t* stype);
    typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
    typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fname);
    typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
    typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
    typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
    typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void* event);
    typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason, void* notifyData);
    typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
    typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);

    typedef struct _NPPluginFuncs
    {
        uint16_t size;
        uint16_t version;
        NPP_NewProcPtr newp;
        NPP_DestroyProcPtr destroy;
        NPP_SetWindowProcPtr setwindow;
        NPP_NewStreamProcPtr newstream;
        NPP_DestroyStreamProcPtr destroystream;
        NPP_StreamAsFileProcPtr asfile;
        NPP_WriteReadyProcPtr writeready;
        NPP_WriteProcPtr write;
        NPP_PrintProcPtr print;
        NPP_HandleEventProcPtr event;
        NPP_URLNotifyProcPtr urlnotify;
        void* reserved; /* the class-object entry: the plug-in leaves it alone */
        NPP_GetValueProcPtr getvalue;
        NPP_SetValueProcPtr setvalue;
    } NPPluginFuncs;

    /* ----- the host's table (handed to NP_Initialize) */
    typedef NPError (*NPN_GetURLProcPtr)(NPP instance, const char* url, const char* window);
    typedef void* (*NPN_MemAllocProcPtr)(uint32_t size);
    typedef void (*NPN_MemFreeProcPtr)(void* ptr);
    typedef const char* (*NPN_UserAgentProcPtr)(NPP instance);
    typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void* value);
    typedef NPError (*NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
    typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const char* name);
    typedef NPObject* (*NPN_CreateObjectProcPtr)(NPP npp, NPClass* aClass);
    typedef NPObject* (*NPN_RetainObjectProcPtr)(NPObject* obj);
    typedef void (*NPN_ReleaseObjectProcPtr)(NPObject* obj);
    typedef bool (*NPN_InvokeProcPtr)(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args,
                                      uint32_t argCount, NPVariant* result);
    typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName, NPVariant* result);
    typedef bool (*NPN_SetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName, const NPVariant* value);
    typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant* variant);
    typedef const char* (*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
    /* Why the call on `obj` that is about to answer false was refused: the
       host puts the message into the script error it raises. */
    typedef void (*NPN_SetExceptionProcPtr)(NPObject* obj, const char* message);

    typedef struct _NPNetscapeFuncs
    {
        uint16_t size;
        uint16_t version;
        NPN_GetURLProcPtr geturl;
        NPN_MemAllocProcPtr memalloc;
        NPN_MemFreeProcPtr memfree;
        NPN_UserAgentProcPtr uagent;
        NPN_GetValueProcPtr getvalue;
        NPN_SetValueProcPtr setvalue;
        NPN_GetStringIdentifierProcPtr getstringidentifier;
        NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
        NPN_CreateObjectProcPtr createobject;
        NPN_RetainObjectProcPtr retainobject;
        NPN_ReleaseObjectProcPtr releaseobject;
        NPN_InvokeProcPtr invoke;
        NPN_GetPropertyProcPtr getproperty;
        NPN_SetPropertyProcPtr setproperty;
        NPN_ReleaseVariantValueProcPtr releasevariantvalue;
        /* Last, so that a plug-in can tell from `size` whether a host has it. */
        NPN_SetExceptionProcPtr setexception;
    } NPNetscapeFuncs;

    /* What a plug-in needs of the host's X11 side (NPN_GetValue with
     * NPNVkxHostServices gives a pointer to one that lives as long as the host). */
    typedef struct _KxHostServices
    {
        uint32_t size;
        void* (*xDisplay)(NPP instance);
        unsigned long (*topLevel)(NPP instance);
        int (*installMouseFilter)(NPP instance, int (*callback)(void* data, int button, int down, int xRoot, int yRoot),
                                  void* data);
        void (*removeMouseFilter)(NPP instance, int filter);
    } KxHostServices;

    /* ----- the exports of a plug-in module */
    typedef NPError (*NP_GetEntryPointsFunc)(NPPluginFuncs* pluginFuncs);
    typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs* hostFuncs);
    typedef NPError (*NP_ShutdownFunc)(void);
    typedef const char* (*NP_GetMIMEDescriptionFunc)(void);

#ifdef __cplusplus
}
#endif

#endif
