// The X11 services kivohost gives plug-ins, and its count of X errors.
#include "PluginServices.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <set>
#include <vector>

namespace kivo
{
namespace host
{
namespace pluginServices
{

namespace
{

struct MouseFilter
{
    int id;
    NPP instance;
    int (*callback)(void* data, int button, int down, int xRoot, int yRoot);
    void* data;
};

struct HostX11
{
    Display* display = nullptr;
    Window top = 0;
    std::vector<MouseFilter> filters;
    int lastFilter = 0;
};

HostX11 hostX11;

void* servicesDisplay(NPP)
{
    return hostX11.display;
}

unsigned long servicesTopLevel(NPP)
{
    return hostX11.top;
}

/// Button presses in the page window are held (a synchronous grab) while
/// filters are installed, shown to every filter, then either dropped or
/// replayed to the window under the pointer as if never held.
int servicesInstallMouseFilter(NPP instance, int (*callback)(void*, int, int, int, int), void* data)
{
    if (!callback || !hostX11.display || !hostX11.top)
        return 0;
    if (hostX11.filters.empty())
    {
        XGrabButton(hostX11.display, AnyButton, AnyModifier, hostX11.top, True, ButtonPressMask | ButtonReleaseMask,
                    GrabModeSync, GrabModeAsync, None, None);
        XFlush(hostX11.display);
    }
    int id = ++hostX11.lastFilter;
    hostX11.filters.push_back(MouseFilter{id, instance, callback, data});
    return id;
}

void dropFilters(bool (*match)(const MouseFilter&, const void*), const void* key)
{
    bool had = !hostX11.filters.empty();
    for (auto it = hostX11.filters.begin(); it != hostX11.filters.end();)
        it = match(*it, key) ? hostX11.filters.erase(it) : it + 1;
    if (had && hostX11.filters.empty() && hostX11.display)
    {
        XUngrabButton(hostX11.display, AnyButton, AnyModifier, hostX11.top);
        XFlush(hostX11.display);
    }
}

void servicesRemoveMouseFilter(NPP, int filter)
{
    dropFilters([](const MouseFilter& f, const void* key) { return f.id == *static_cast<const int*>(key); }, &filter);
}

} // namespace

void dropFiltersOf(NPP instance)
{
    dropFilters([](const MouseFilter& f, const void* key)
                { return f.instance == static_cast<NPP>(const_cast<void*>(key)); },
                instance);
}

namespace
{

KxHostServices hostServices = {sizeof(KxHostServices), servicesDisplay, servicesTopLevel, servicesInstallMouseFilter,
                               servicesRemoveMouseFilter};

} // namespace

KxHostServices* table()
{
    return &hostServices;
}

void attach(Display* display, Window top)
{
    hostX11 = HostX11();
    hostX11.display = display;
    hostX11.top = top;
}

void filterButton(Display* display, const XButtonEvent& event)
{
    bool down = event.type == ButtonPress;
    bool swallow = false;
    std::vector<MouseFilter> filters = hostX11.filters; // a filter may remove itself
    for (const MouseFilter& f : filters)
        if (f.callback(f.data, static_cast<int>(event.button), down ? 1 : 0, event.x_root, event.y_root))
            swallow = true;
    if (down)
    {
        // Without filters any more the grab is gone already; a replay is then harmless.
        XAllowEvents(display, swallow ? AsyncPointer : ReplayPointer, event.time);
        XFlush(display);
    }
}

} // namespace pluginServices

namespace xErrors
{

namespace
{

std::atomic<int> errors{0};

std::mutex foreignMutex;
std::set<unsigned long> foreignWindows;

int countXError(Display* display, XErrorEvent* event)
{
    {
        std::lock_guard<std::mutex> hold(foreignMutex);
        if (foreignWindows.count(event->resourceid))
            return 0;
    }
    char text[256] = {0};
    XGetErrorText(display, event->error_code, text, sizeof(text) - 1);
    std::cerr << "kivohost: X error: " << text << " (request " << int(event->request_code) << ")" << std::endl;
    ++errors;
    return 0;
}

} // namespace

void install()
{
    XSetErrorHandler(countXError);
}

void watchForeign(unsigned long window)
{
    std::lock_guard<std::mutex> hold(foreignMutex);
    foreignWindows.insert(window);
}

int count()
{
    return errors.load();
}

} // namespace xErrors
} // namespace host
} // namespace kivo
