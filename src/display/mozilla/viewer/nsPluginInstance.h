// The viewer plug-in's instance: one per embed. It feeds each stream to a
// scene loader of its own, takes or makes the viewport when a stream ends,
// and runs the frame loop on a render thread in the host's window.
#ifndef KIVO_VIEWER_NSPLUGININSTANCE_H
#define KIVO_VIEWER_NSPLUGININSTANCE_H

#include <kivo/database/engines/Engine>
#include <kivo/database/loader/Loader>
#include <kivo/display/3D/viewer/Viewport3D>
#include <kivo/platform/Semaphore>
#include <kivo/platform/npapi.h>

#include <boost/intrusive_ptr.hpp>

#include <osgViewer/GraphicsWindow>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo
{
namespace viewer
{

class nsScriptablePeer;

/// The instance frame every NPP call goes through, with its defaults.
class nsPluginInstanceBase
{
public:
    virtual ~nsPluginInstanceBase() = default;
    virtual bool start(NPWindow* window) = 0;
    virtual void stop() = 0;
    virtual bool isStarted() = 0;
    virtual NPError SetWindow(NPWindow*) { return NPERR_NO_ERROR; }
    virtual NPError NewStream(NPMIMEType, NPStream*, NPBool, uint16_t*) { return NPERR_NO_ERROR; }
    virtual NPError DestroyStream(NPStream*, NPReason) { return NPERR_NO_ERROR; }
    virtual void StreamAsFile(NPStream*, const char*) {}
    virtual int32_t WriteReady(NPStream*) { return 0x0FFFFFFF; }
    virtual int32_t Write(NPStream*, int32_t, int32_t length, void*) { return length; }
    virtual void Print(NPPrint*) {}
    virtual int16_t HandleEvent(void*) { return 0; }
    virtual void URLNotify(const char*, NPReason, void*) {}
    virtual NPError GetValue(NPPVariable, void*) { return NPERR_NO_ERROR; }
    virtual NPError SetValue(NPNVariable, void*) { return NPERR_NO_ERROR; }
};

class nsPluginInstance : public nsPluginInstanceBase
{
public:
    /// name tells the embed in messages (its id, or its src).
    nsPluginInstance(NPP instance, std::string name);
    ~nsPluginInstance() override;

    bool start(NPWindow* window) override;
    void stop() override;
    bool isStarted() override { return _started; }
    NPError SetWindow(NPWindow* window) override;
    NPError NewStream(NPMIMEType type, NPStream* stream, NPBool seekable, uint16_t* streamType) override;
    NPError DestroyStream(NPStream* stream, NPReason reason) override;
    int32_t WriteReady(NPStream* stream) override;
    int32_t Write(NPStream* stream, int32_t offset, int32_t length, void* buffer) override;
    /// Takes the host's X events for the view (an XEvent*): Expose redraws it.
    int16_t HandleEvent(void* event) override;
    NPError GetValue(NPPVariable variable, void* value) override;

    NPP getNPP() const { return _instance; }
    /// The viewport script reaches, once the first stream has completed.
    /// Waits for that while a stream is being delivered on another thread;
    /// null at once when nothing could end the wait (on the thread that
    /// delivers streams, or with no stream under way).
    boost::intrusive_ptr<display::viz3D::Viewport3D> getViewport();
    /// The viewport as it is now, without waiting. Held for the caller: a
    /// later scene may replace it meanwhile.
    boost::intrusive_ptr<display::viz3D::Viewport3D> currentViewport();
    /// The viewport the render thread runs (tests), null when none.
    boost::intrusive_ptr<display::viz3D::Viewport3D> runningViewport();

    /// The scene loaders the instance holds: one for each stream under way.
    std::size_t loadersKept() const;

    /// The local path of a stream's URL: "file://" goes (its third '/'
    /// stays, so the path is absolute) and %XX escapes are decoded.
    static std::string localName(const char* url);

private:
    void render();
    /// A GL window in the instance's window, at its size now; null with a
    /// reason when none can be made, null without one when there is no
    /// display to make it on.
    osg::ref_ptr<osgViewer::GraphicsWindow> windowForView(std::string* reason);
    /// The ERROR line for a view left without a window.
    void reportEmpty(const std::string& reason) const;
    boost::intrusive_ptr<display::viz3D::Viewport3D> makeDefaultViewport(kivo::database::Node* root);
    /// The engines that the loader's scene names.
    static std::vector<boost::intrusive_ptr<kivo::database::Engine>> namedEngines(kivo::database::Loader& loader);

    NPP _instance;
    std::string _name;
    bool _started;
    nsScriptablePeer* _peer;
    std::map<NPStream*, boost::intrusive_ptr<kivo::database::Loader>> _loaders;
    /// The thread that opened each stream: a wait for the viewport can end
    /// only while another thread delivers.
    std::map<NPStream*, std::thread::id> _streamThreads;
    display::viz3D::NativeWindow _window;
    unsigned int _width;
    unsigned int _height;
    boost::intrusive_ptr<display::viz3D::Viewport3D> _viewport;
    /// The root of the scene the viewport came in, when the viewport is
    /// inside it: what else that scene holds stays with the viewport.
    boost::intrusive_ptr<kivo::database::Node> _viewportScene;
    /// The named engines of the scenes the viewport shows. Engines hang in
    /// no tree: one that nothing routes from is held by its scene's names
    /// alone, which go with the loader, and script could no longer find it.
    std::vector<boost::intrusive_ptr<kivo::database::Engine>> _sceneEngines;
    platform::Semaphore _viewportSemaphore;
    platform::Semaphore _releaseSemaphore;
    std::thread _renderThread;

    /// Guards the stream maps, the viewport members and the flags below
    /// between the UI thread, a delivering thread and the render thread.
    mutable std::mutex _mutex;
    /// Signalled when the viewport to show changes or the instance stops.
    std::condition_variable _changed;
    boost::intrusive_ptr<display::viz3D::Viewport3D> _runningViewport;
    bool _stopping;
    bool _streamCompleted;
};

} // namespace viewer
} // namespace kivo

#endif
