// The page's views: the plug-in instances that show its embeds and the
// windows they draw in.
#include "PageViews.h"

#include "PluginServices.h"

#include <kivo/display/mozilla/viewer/nsIKIVOPlugin>
#include <kivo/display/mozilla/xpcom/nsIKIVONode>
#include <kivo/platform/Utf>

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace kivo
{
namespace host
{

// Lays the page's embeds out in a row and carries each through the life of its plug-in instance:
// creation, source stream, window, events and end. The View records are the shared state: stream
// results, the plug-in's own window and the cached fields land there, and the frame and loading
// queries read them. createWindows has to run before giveWindows, which hands out the windows it
// made. The stream callback set here captures this, so the object must outlive every stream end
// the core may still report.
PageViews::PageViews(PageHostCore& core, const Page& page, const std::string& pageDir, const std::string& sceneFile)
    : _core(core), _pageDir(pageDir), _sceneFile(sceneFile)
{
    for (auto& embed : page.embeds)
    {
        View view;
        view.embed = embed;
        // Each view starts where the ones before it end: embeds 300 and 200 wide get x 0 and 300,
        // and the page becomes 500 wide.
        view.x = static_cast<int>(_width);
        _width += embed.width;
        _height = std::max(_height, embed.height);
        _views.push_back(view);
    }
    // X refuses a window of zero width, so a page without embeds still gets one pixel; _height
    // starts at 1 and so needs no such step.
    _width = std::max(_width, 1u);
    _core.onStreamEnded = [this](Instance* instance, NPReason reason)
    {
        // Once srcPending is cleared, later streams of the same instance match nothing here, so
        // their failure does not count against the scene.
        for (auto& view : _views)
            if (view.instance == instance && view.srcPending)
            {
                // A view's first stream is its src: it was queued first.
                view.srcPending = false;
                if (reason != NPRES_DONE)
                    noScene(view);
                return;
            }
    };
}

// A view whose scene could not be read draws nothing to wait for, and the
// run has failed: the reason was said when its stream ended.
void PageViews::noScene(View& view)
{
    // srcFailed takes this one view out of the wait in allDrawn, while _sceneFailed is never
    // reset, so a single failure marks the whole run.
    view.srcFailed = true;
    _sceneFailed = true;
    if (_sceneFile.empty())
        std::cerr << "kivohost: embed \"" << view.embed.id << "\": nothing loaded from " << view.embed.src << std::endl;
    else
        std::cerr << "kivohost: " << _sceneFile << ": nothing loaded" << std::endl;
}

void PageViews::makeInstances()
{
    for (auto& view : _views)
    {
        std::string type = view.embed.type;
        if (type.empty())
        {
            // Without a type of its own, the embed is matched by what follows the last dot of src:
            // "room.wrl" asks for "wrl", and a name without a dot asks with an empty extension.
            std::size_t dot = view.embed.src.rfind('.');
            type = _core.typeForExtension(dot == std::string::npos ? "" : view.embed.src.substr(dot + 1));
            if (type.empty())
                type = "application/kivo-3D";
        }
        std::string error;
        view.instance = _core.createInstance(type, view.embed.attributes, _pageDir, &error);
        // The view stays in the list with a null instance and still gets a window, which is why
        // the later steps test the instance first.
        if (!view.instance)
        {
            std::cerr << "kivohost: embed \"" << view.embed.id << "\": " << error << std::endl;
            continue;
        }
        if (view.embed.src.empty())
            continue;
        if (_core.requestURL(view.instance, view.embed.src, &error))
            view.srcPending = true;
        else
        {
            std::cerr << "kivohost: embed \"" << view.embed.id << "\": " << error << std::endl;
            noScene(view);
        }
    }
}

void PageViews::createWindows(Display* display, Window top)
{
    int screen = DefaultScreen(display);
    for (auto& view : _views)
    {
        view.window = XCreateSimpleWindow(display, top, view.x, 0, view.embed.width, view.embed.height, 0,
                                          BlackPixel(display, screen), BlackPixel(display, screen));
        // Expose goes to the plug-in; the window the plug-in puts inside
        // is announced by SubstructureNotify.
        XSelectInput(display, view.window, ExposureMask | SubstructureNotifyMask);
        XMapWindow(display, view.window);
    }
}

void PageViews::giveWindows(Display* display, Window top)
{
    std::string displayName = DisplayString(display);
    for (auto& view : _views)
    {
        if (view.instance && view.instance->windowless())
        {
            // It paints its place on the page window: its own would hide it.
            XUnmapWindow(display, view.window);
            // The position is in page coordinates, hence view.x, because the instance draws on top
            // itself. setWindow below takes no position: that view's window already sits at its
            // offset.
            _core.setWindowless(view.instance, view.x, 0, view.embed.width, view.embed.height, displayName.c_str(),
                                top);
        }
        else if (view.instance)
            _core.setWindow(view.instance, view.window, view.embed.width, view.embed.height, displayName.c_str(), top);
    }
}

// Answers -1 until the instance is alive and its viewport can be reached. The field is kept in the
// view once found, so later calls skip the lookup; until then each call tries again.
int PageViews::currentFrame(View& view)
{
    if (!view.instance || !view.instance->alive())
        return -1;
    if (!view.frameField)
    {
        auto peer = platform::queryInterface<viewer::nsIKIVOPlugin>(_core.scriptablePeer(view.instance).get());
        // A peer without the viewer interface will have no frames, so this flag stops allDrawn
        // from waiting for it. A viewport that is merely missing leaves the flag set, as it may
        // still come.
        if (!peer)
            view.viewer = false;
        platform::ComPtr<xpcom::nsIKIVONode> viewport;
        if (!peer || peer->GetViewport(viewport.put()) != platform::NS_OK || !viewport)
            return -1;
        viewport->GetField(u"currentFrame", view.frameField.put());
        if (!view.frameField)
            return -1;
    }
    std::u16string value;
    view.frameField->GetValue(&value);
    // The value arrives as text: "12" gives 12, and empty text gives 0, which allDrawn takes as
    // not drawn yet.
    return std::atoi(platform::Utf16ToUtf8(value).c_str());
}

bool PageViews::modelsLoading(View& view)
{
    // Doubles as the test that the instance is alive and its viewport was reached; a view that
    // fails it counts as not loading.
    if (currentFrame(view) < 0)
        return false;
    if (!view.loadingField)
    {
        auto peer = platform::queryInterface<viewer::nsIKIVOPlugin>(_core.scriptablePeer(view.instance).get());
        platform::ComPtr<xpcom::nsIKIVONode> viewport;
        if (!peer || peer->GetViewport(viewport.put()) != platform::NS_OK || !viewport)
            return false;
        viewport->GetField(u"loading", view.loadingField.put());
        if (!view.loadingField)
            return false;
    }
    std::u16string value;
    view.loadingField->GetValue(&value);
    return value == u"true";
}

// The order of the tests matters: currentFrame may clear view.viewer, so the flag is read after
// it. Read first, it would make a view that is no viewer hold the answer at false for one more
// call. A page without views counts as drawn.
bool PageViews::allDrawn()
{
    // A view with no scene (none named, or one that could not be read)
    // will never draw.
    for (auto& view : _views)
        if (view.instance && view.instance->alive() && !view.embed.src.empty() && !view.srcFailed &&
            currentFrame(view) < 1 && view.viewer)
            return false;
    return true;
}

// When ids repeat, the first embed that has an instance answers; one whose instance could not be
// made is passed over.
platform::ComPtr<platform::nsISupports> PageViews::peer(const std::string& id)
{
    for (auto& view : _views)
        if (view.embed.id == id && view.instance)
            return _core.scriptablePeer(view.instance);
    return nullptr;
}

NPObject* PageViews::npObject(const std::string& id)
{
    for (auto& view : _views)
        if (view.embed.id == id && view.instance)
            return _core.scriptableObject(view.instance);
    return nullptr;
}

void PageViews::handleEvent(Display* display, Window top, const XEvent& event)
{
    // A plug-in may create its window directly inside the view's or move one in from elsewhere,
    // and the two events keep parent and window in different members.
    if (event.type == ReparentNotify || event.type == CreateNotify)
    {
        Window parent = event.type == ReparentNotify ? event.xreparent.parent : event.xcreatewindow.parent;
        Window child = event.type == ReparentNotify ? event.xreparent.window : event.xcreatewindow.window;
        for (auto& view : _views)
            if (view.window == parent && view.child != child)
            {
                // The plug-in's window is another client's: watch it for
                // Expose only, and never count its going.
                xErrors::watchForeign(child);
                view.child = child;
                XSelectInput(display, child, ExposureMask);
            }
    }
    else if (event.type == Expose && event.xexpose.count == 0)
    {
        // Expose events come in runs whose count falls to 0, so acting on the last one alone asks
        // for one repaint per run. An Expose of the page window goes to every windowless instance,
        // since they all paint there.
        for (auto& view : _views)
            if (view.instance && (event.xexpose.window == view.window || event.xexpose.window == view.child ||
                                  (event.xexpose.window == top && view.instance->windowless())))
                _core.handleEvent(view.instance, const_cast<XEvent*>(&event));
    }
}

void PageViews::destroyInstances()
{
    for (auto& view : _views)
    {
        // The cached fields refer to objects of the plug-in, so they are released before the
        // instance behind them ends.
        view.frameField.reset();
        view.loadingField.reset();
        if (view.instance)
        {
            pluginServices::dropFiltersOf(view.instance->npp());
            _core.destroyInstance(view.instance);
        }
    }
}

void PageViews::destroyWindows(Display* display)
{
    for (auto& view : _views)
        XDestroyWindow(display, view.window);
}

} // namespace host
} // namespace kivo
