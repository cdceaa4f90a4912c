/* A plug-in module for the host's tests: each instance covers its place
 * with a window of its own X connection and notes every button press that
 * reaches it. Page script reads them with probe.seen(): the button numbers
 * in order, as one string ("31" for a right click, then a left one). */
#include <kivo/platform/npapi.h>

#include <X11/Xlib.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

/* Records button presses on a background thread and hands them to page script through a scriptable
   object. probeSetWindow opens the X connection and starts watch, which appends digits to seen;
   objectInvoke copies that string out for script. Both threads touch seen only under the
   instance's mutex. NP_Initialize has to set host before script can reach the object. probeDestroy
   stops the thread before closing the connection the thread reads from. */
static NPNetscapeFuncs* host = NULL;

typedef struct
{
    NPObject base;
    /* Null once the instance is destroyed or the object is invalidated. Script may hold the object
       longer than the instance lives, and objectInvoke then fails instead of reading freed memory. */
    struct ProbeInstance* probe;
} ProbeObject;

typedef struct ProbeInstance
{
    Display* display;
    Window window;
    pthread_t thread;
    /* Set only when pthread_create succeeded, so probeDestroy never joins a thread that was not
       started. */
    int running;
    volatile int stop;
    pthread_mutex_t mutex;
    /* One digit per press and a terminating null, so 255 presses fit and later ones are dropped. */
    char seen[256];
    /* Made on the first request in probeGetValue; the instance keeps its own reference until
       probeDestroy. */
    ProbeObject* object;
} ProbeInstance;

static void* watch(void* data)
{
    ProbeInstance* self = (ProbeInstance*)data;
    struct pollfd ready = {ConnectionNumber(self->display), POLLIN, 0};
    while (!self->stop)
    {
        /* Empties Xlib's queue before sleeping: events already read from the socket into that
           queue would not wake poll. */
        while (XPending(self->display))
        {
            XEvent event;
            XNextEvent(self->display, &event);
            if (event.type != ButtonPress)
                continue;
            pthread_mutex_lock(&self->mutex);
            size_t length = strlen(self->seen);
            /* Leaves room for the terminator: at length 254 the last digit still fits, at 255
               nothing more is added. Buttons from 10 up are skipped because they would not fit in
               one character. */
            if (length + 1 < sizeof(self->seen) && event.xbutton.button < 10)
            {
                self->seen[length] = (char)('0' + event.xbutton.button);
                self->seen[length + 1] = '\0';
            }
            pthread_mutex_unlock(&self->mutex);
        }
        /* Returns on new X data or after 20 ms, which bounds how long probeDestroy waits for the
           thread to notice stop. */
        poll(&ready, 1, 20);
    }
    return NULL;
}

static NPObject* objectAllocate(NPP npp, NPClass* aClass)
{
    (void)npp;
    (void)aClass;
    /* The larger size makes room for probe behind the NPObject header, and the zeroing keeps it
       null until probeGetValue links the instance. */
    return (NPObject*)calloc(1, sizeof(ProbeObject));
}

static void objectDeallocate(NPObject* object)
{
    free(object);
}

static void objectInvalidate(NPObject* object)
{
    ((ProbeObject*)object)->probe = NULL;
}

static bool objectHasMethod(NPObject* object, NPIdentifier name)
{
    (void)object;
    return name == host->getstringidentifier("seen");
}

static bool objectInvoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count,
                         NPVariant* result)
{
    (void)args;
    (void)count;
    ProbeInstance* self = ((ProbeObject*)object)->probe;
    if (!self || name != host->getstringidentifier("seen"))
        return false;
    /* Held over both measuring and copying, so that watch cannot append a digit between the two. */
    pthread_mutex_lock(&self->mutex);
    uint32_t length = (uint32_t)strlen(self->seen);
    /* The string passes to the host, which releases it with its own allocator, so it must come
       from memalloc and not malloc. */
    char* text = (char*)host->memalloc(length + 1);
    if (text)
        memcpy(text, self->seen, length + 1);
    pthread_mutex_unlock(&self->mutex);
    if (!text)
        return false;
    result->type = NPVariantType_String;
    result->value.stringValue.UTF8Characters = text;
    result->value.stringValue.UTF8Length = length;
    return true;
}

static NPClass probeClass = {NP_CLASS_STRUCT_VERSION, objectAllocate, objectDeallocate, objectInvalidate,
                             objectHasMethod, objectInvoke, NULL, NULL, NULL, NULL, NULL};

static NPError probeNew(NPMIMEType type, NPP instance, uint16_t mode, int16_t argc, char* argn[], char* argv[],
                        NPSavedData* saved)
{
    (void)type;
    (void)mode;
    (void)argc;
    (void)argn;
    (void)argv;
    (void)saved;
    ProbeInstance* self = (ProbeInstance*)calloc(1, sizeof(ProbeInstance));
    if (!self)
        return NPERR_OUT_OF_MEMORY_ERROR;
    pthread_mutex_init(&self->mutex, NULL);
    instance->pdata = self;
    return NPERR_NO_ERROR;
}

static NPError probeDestroy(NPP instance, NPSavedData** save)
{
    (void)save;
    ProbeInstance* self = (ProbeInstance*)instance->pdata;
    if (!self)
        return NPERR_NO_ERROR;
    if (self->running)
    {
        self->stop = 1;
        pthread_join(self->thread, NULL);
    }
    if (self->display)
    {
        XDestroyWindow(self->display, self->window);
        XCloseDisplay(self->display);
    }
    if (self->object)
    {
        /* Script may still hold a reference, so the back pointer is cut before the instance gives
           up its own. */
        self->object->probe = NULL;
        host->releaseobject(&self->object->base);
    }
    pthread_mutex_destroy(&self->mutex);
    free(self);
    instance->pdata = NULL;
    return NPERR_NO_ERROR;
}

static NPError probeSetWindow(NPP instance, NPWindow* window)
{
    ProbeInstance* self = (ProbeInstance*)instance->pdata;
    /* Only the first call that brings a window does anything; once display is set, later calls
       leave the probe's window and its size as they are. */
    if (!self || !window || !window->window || self->display || !window->ws_info)
        return NPERR_NO_ERROR;
    self->display = XOpenDisplay(window->ws_info->displayName);
    if (!self->display)
        return NPERR_GENERIC_ERROR;
    int screen = DefaultScreen(self->display);
    self->window = XCreateSimpleWindow(self->display, (Window)window->window, 0, 0, window->width, window->height, 0,
                                       BlackPixel(self->display, screen), WhitePixel(self->display, screen));
    XSelectInput(self->display, self->window, ButtonPressMask);
    XMapWindow(self->display, self->window);
    /* Waits until the server has handled the creation, event mask and mapping. After this the
       connection is left to watch until probeDestroy has joined the thread. */
    XSync(self->display, False);
    self->running = pthread_create(&self->thread, NULL, watch, self) == 0;
    return NPERR_NO_ERROR;
}

static NPError probeGetValue(NPP instance, NPPVariable variable, void* value)
{
    ProbeInstance* self = (ProbeInstance*)instance->pdata;
    if (!self || variable != NPPVpluginScriptableNPObject)
        return NPERR_GENERIC_ERROR;
    /* One object serves the whole life of the instance. Each request adds a reference for the
       caller, apart from the one the instance keeps. */
    if (!self->object)
    {
        self->object = (ProbeObject*)host->createobject(instance, &probeClass);
        if (!self->object)
            return NPERR_OUT_OF_MEMORY_ERROR;
        self->object->probe = self;
    }
    *(NPObject**)value = host->retainobject(&self->object->base);
    return NPERR_NO_ERROR;
}

NP_EXPORT(NPError) NP_GetEntryPoints(NPPluginFuncs* funcs)
{
    /* A table smaller than this struct is refused before memset, which would write past its end. */
    if (!funcs || funcs->size < sizeof(NPPluginFuncs))
        return NPERR_INVALID_FUNCTABLE_ERROR;
    memset(funcs, 0, sizeof(NPPluginFuncs));
    funcs->size = sizeof(NPPluginFuncs);
    funcs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    funcs->newp = probeNew;
    funcs->destroy = probeDestroy;
    funcs->setwindow = probeSetWindow;
    funcs->getvalue = probeGetValue;
    return NPERR_NO_ERROR;
}

NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs* funcs)
{
    if (!funcs || !funcs->createobject || !funcs->memalloc || !funcs->getstringidentifier)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    host = funcs;
    return NPERR_NO_ERROR;
}

NP_EXPORT(NPError) NP_Shutdown(void)
{
    return NPERR_NO_ERROR;
}

NP_EXPORT(const char*) NP_GetMIMEDescription(void)
{
    /* The parts between the colons are the MIME type, the file extensions (none here) and the
       description. */
    return "application/x-kivo-click-probe-test::Click probe test";
}
