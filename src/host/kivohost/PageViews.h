#ifndef KIVO_HOST_KIVOHOST_PAGEVIEWS_H
#define KIVO_HOST_KIVOHOST_PAGEVIEWS_H

#include <kivo/display/mozilla/xpcom/nsIKIVOField>
#include <kivo/host/HostCore>
#include <kivo/host/PageReader>
#include <kivo/platform/nsISupports>

#include <X11/Xlib.h>

#include <functional>
#include <string>
#include <vector>

namespace kivo
{
namespace host
{

/// The host core of this program, told how each stream ended.
class PageHostCore : public HostCore
{
public:
    std::function<void(Instance*, NPReason)> onStreamEnded;

protected:
    void streamEnded(Instance* instance, const std::string&, NPReason reason) override
    {
        if (onStreamEnded)
            onStreamEnded(instance, reason);
    }
};

/// One embed of the page: its plug-in instance and the window it has.
struct View
{
    Page::Embed embed;
    Instance* instance = nullptr;
    Window window = 0;
    /// The plug-in's own window inside ours, once it is there.
    Window child = 0;
    int x = 0;
    platform::ComPtr<xpcom::nsIKIVOField> frameField;
    platform::ComPtr<xpcom::nsIKIVOField> loadingField;
    /// False once the instance is known to be no viewer (another plug-in):
    /// it draws no frames to wait for.
    bool viewer = true;
    /// The stream of its src is on its way; it could not be read.
    bool srcPending = false;
    bool srcFailed = false;
};

/// The page's embeds side by side: each an instance of the plug-in for its
/// type, in a child window of the page window.
class PageViews
{
public:
    /// sceneFile: the scene shown on its own, named in messages; empty for
    /// a page.
    PageViews(PageHostCore& core, const Page& page, const std::string& pageDir, const std::string& sceneFile);
    PageViews(const PageViews&) = delete;
    PageViews& operator=(const PageViews&) = delete;

    unsigned int width() const { return _width; }
    unsigned int height() const { return _height; }
    std::vector<View>& views() { return _views; }

    /// Makes each embed's instance and asks for its src.
    void makeInstances();
    /// Makes each view's window inside the page window.
    void createWindows(Display* display, Window top);
    /// Tells each instance its window (or its place on the page window).
    void giveWindows(Display* display, Window top);

    /// Whether some view's scene could not be read: the run has failed.
    bool sceneFailed() const { return _sceneFailed; }

    /// The frame count of a view's viewport, -1 before it has one.
    int currentFrame(View& view);
    /// Whether a view's viewport still loads models (its field "loading").
    bool modelsLoading(View& view);
    /// Whether every view that has a scene to draw has drawn once.
    bool allDrawn();

    /// The scripting peer and npruntime object of the embed with that id.
    platform::ComPtr<platform::nsISupports> peer(const std::string& id);
    NPObject* npObject(const std::string& id);

    /// What the views take of the page's X events: the plug-ins' windows
    /// appearing in theirs, and Expose.
    void handleEvent(Display* display, Window top, const XEvent& event);

    /// Ends the instances (before their windows, so no frame draws into a
    /// window that is gone), then, with destroyWindows, the windows.
    void destroyInstances();
    void destroyWindows(Display* display);

private:
    void noScene(View& view);

    PageHostCore& _core;
    std::string _pageDir;
    std::string _sceneFile;
    std::vector<View> _views;
    unsigned int _width = 0;
    unsigned int _height = 1;
    bool _sceneFailed = false;
};

} // namespace host
} // namespace kivo

#endif
