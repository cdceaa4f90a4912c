/* A plug-in module for the host's tests: each instance installs a mouse
 * filter through the host's services once it has a window, prints every
 * button event the filter is shown on standard output, and swallows the
 * first N presses (and their releases) when its embed says swallow='N'. */
#include <kivo/platform/npapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Decides for each button event whether the page's plug-in swallows it, and reports the decision
   as a line of text. filterNew reads the number of presses to swallow from the embed's arguments
   and fetches the host services. filterSetWindow installs showButton with the instance as its
   data, and filterDestroy removes it before that instance is freed. NP_Initialize has to set host
   before filterNew runs. */
static NPNetscapeFuncs* host = NULL;

typedef struct
{
    NPP npp;
    KxHostServices* services;
    /* The handle from installMouseFilter; 0 means that no filter is installed, so a later
       filterSetWindow call tries again. */
    int filter;
    int swallow;    /* presses still to swallow */
    int swallowing; /* a swallowed press whose release is still to come */
} FilterInstance;

static int showButton(void* data, int button, int down, int xRoot, int yRoot)
{
    FilterInstance* self = (FilterInstance*)data;
    (void)xRoot;
    (void)yRoot;
    /* A release shares the fate of the press before it. With swallow='1' the first press takes the
       count from 1 to 0 and is swallowed, its release is swallowed through swallowing, and the
       second press passes. */
    int swallow = down ? self->swallow > 0 : self->swallowing;
    if (down && swallow)
        --self->swallow;
    /* Only a swallowed press sets this; a release, or a press let through, clears it. */
    self->swallowing = down && swallow;
    printf("filter: button %d %s%s\n", button, down ? "down" : "up", swallow ? " (swallowed)" : "");
    /* Output to a pipe is block buffered, so without the flush a waiting reader would not see the
       line until much later. */
    fflush(stdout);
    return swallow;
}

static NPError filterNew(NPMIMEType type, NPP instance, uint16_t mode, int16_t argc, char* argn[], char* argv[],
                         NPSavedData* saved)
{
    (void)type;
    (void)mode;
    (void)saved;
    FilterInstance* self = (FilterInstance*)calloc(1, sizeof(FilterInstance));
    if (!self)
        return NPERR_OUT_OF_MEMORY_ERROR;
    self->npp = instance;
    for (int16_t i = 0; i < argc; ++i)
        if (argn[i] && argv[i] && strcmp(argn[i], "swallow") == 0)
            self->swallow = atoi(argv[i]);
    /* Missing services do not fail the instance; filterSetWindow then prints "not installed". */
    if (host->getvalue(instance, NPNVkxHostServices, &self->services) != NPERR_NO_ERROR)
        self->services = NULL;
    instance->pdata = self;
    return NPERR_NO_ERROR;
}

static NPError filterDestroy(NPP instance, NPSavedData** save)
{
    (void)save;
    FilterInstance* self = (FilterInstance*)instance->pdata;
    if (!self)
        return NPERR_NO_ERROR;
    /* The filter holds self as its data, so it has to go before self is freed. */
    if (self->filter && self->services && self->services->removeMouseFilter)
        self->services->removeMouseFilter(instance, self->filter);
    free(self);
    instance->pdata = NULL;
    return NPERR_NO_ERROR;
}

static NPError filterSetWindow(NPP instance, NPWindow* window)
{
    FilterInstance* self = (FilterInstance*)instance->pdata;
    if (!self || !window || !window->window || self->filter)
        return NPERR_NO_ERROR;
    /* The size is compared first, because a shorter table may not reach as far as
       installMouseFilter. */
    if (self->services && self->services->size >= sizeof(KxHostServices) && self->services->installMouseFilter)
        self->filter = self->services->installMouseFilter(instance, showButton, self);
    printf("filter: %s\n", self->filter ? "installed" : "not installed");
    fflush(stdout);
    return NPERR_NO_ERROR;
}

static NPError filterGetValue(NPP instance, NPPVariable variable, void* value)
{
    (void)instance;
    (void)variable;
    (void)value;
    return NPERR_GENERIC_ERROR;
}

NP_EXPORT(NPError) NP_GetEntryPoints(NPPluginFuncs* funcs)
{
    if (!funcs)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    /* Read before memset wipes it. A short table is cleared only as far as it reaches and then
       refused. */
    uint16_t size = funcs->size;
    memset(funcs, 0, size < sizeof(NPPluginFuncs) ? size : sizeof(NPPluginFuncs));
    if (size < sizeof(NPPluginFuncs))
        return NPERR_INVALID_FUNCTABLE_ERROR;
    funcs->size = sizeof(NPPluginFuncs);
    funcs->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    funcs->newp = filterNew;
    funcs->destroy = filterDestroy;
    funcs->setwindow = filterSetWindow;
    funcs->getvalue = filterGetValue;
    return NPERR_NO_ERROR;
}

NP_EXPORT(NPError) NP_Initialize(NPNetscapeFuncs* funcs)
{
    if (!funcs || !funcs->getvalue)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    host = funcs;
    return NPERR_NO_ERROR;
}

NP_EXPORT(NPError) NP_Shutdown(void)
{
    host = NULL;
    return NPERR_NO_ERROR;
}

NP_EXPORT(const char*) NP_GetMIMEDescription(void)
{
    return "application/x-kivo-mouse-filter-test::Mouse filter test";
}
