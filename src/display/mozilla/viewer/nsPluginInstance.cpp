#include "nsPluginInstance.h"

#include "PluginEntry.h"
#include "nsScriptablePeer.h"

#include <kivo/basic/Ascii>
#include <kivo/basic/Log>
#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/NodeContainer>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/handlers/PickHandler>
#include <kivo/display/3D/viewer/Viewport3D>
#include <kivo/display/3D/viewer/ViewWindow>

#include <osgGA/GUIEventHandler>
#include <osgGA/TrackballManipulator>
#include <osgViewer/GraphicsWindow>
#include <osgViewer/View>

#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>
#include <vector>

namespace kivo
{
namespace viewer
{

using display::viz3D::DatabaseLock;
using display::viz3D::Viewport3D;
using display::viz3D::ViewWindow;
using kivo::database::Loader;
using kivo::database::Node;
using kivo::database::NodeContainer;

namespace
{
/// Gives the keyboard to the view's own window when it is clicked, as a page
/// gives it to the embed the user clicks. It never takes the click: the
/// handlers after it (picking, the camera) still see it.
class FocusOnClick : public osgGA::GUIEventHandler
{
public:
    bool handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& aa) override
    {
        if (ea.getEventType() != osgGA::GUIEventAdapter::PUSH)
            return false;
        osg::GraphicsContext* context = nullptr;
        if (osgViewer::View* view = dynamic_cast<osgViewer::View*>(&aa))
            context = view->getCamera()->getGraphicsContext();
        // On the render thread, inside the event traversal: the window's
        // own connection may be used here.
        if (osgViewer::GraphicsWindow* window = dynamic_cast<osgViewer::GraphicsWindow*>(context))
            window->grabFocus();
        return false;
    }
    using osgGA::GUIEventHandler::handle;
};

/// The widest and tallest GL window a view gets.
constexpr unsigned int kMaxWindowSide = 16384;

/// A side the page gives, as a GL window can have it: one without a size
/// is resized when the host gives it one, and one wider than a frame
/// buffer shows what fits. Asking a window for more than it can be would
/// make osgViewer try again, a connection and a pause each time.
unsigned int windowSide(unsigned int side)
{
    return std::min(std::max(side, 1u), kMaxWindowSide);
}

/// The clients the X server takes beyond those it has now, from its client
/// limit and the X-Resource extension's count of its clients; -1 when the
/// server cannot tell. The connection asking is itself counted as taken.
int serverRoom(const std::string& displayName)
{
    xcb_connection_t* connection = xcb_connect(displayName.c_str(), nullptr);
    int room = -1;
    const char* name = "X-Resource";
    xcb_query_extension_reply_t* extension =
        xcb_connection_has_error(connection)
            ? nullptr
            : xcb_query_extension_reply(
                  connection, xcb_query_extension(connection, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    if (extension && extension->present)
    {
        // QueryClients (minor 1): a request of one word; the reply holds the
        // number of clients after its header's first eight bytes.
        static xcb_extension_t resource = {"X-Resource", 0};
        uint8_t request[4] = {0, 1, 1, 0};
        struct iovec parts[4] = {};
        parts[2].iov_base = request;
        parts[2].iov_len = sizeof(request);
        xcb_protocol_request_t shape = {1, &resource, 1, 1};
        unsigned int sequence = xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &shape);
        xcb_generic_error_t* error = nullptr;
        void* reply = xcb_wait_for_reply(connection, sequence, &error);
        // The server keeps the client number in the top bits of every
        // resource id: the limit is 2 to the power of those bits.
        uint32_t mask = xcb_get_setup(connection)->resource_id_mask;
        int clientBits = 29 - __builtin_popcount(mask);
        if (reply && clientBits > 0 && clientBits < 16)
        {
            uint32_t clients = 0;
            std::memcpy(&clients, static_cast<const char*>(reply) + 8, sizeof(clients));
            room = std::max(0, (1 << clientBits) - static_cast<int>(clients));
        }
        std::free(reply);
        std::free(error);
    }
    std::free(extension);
    xcb_disconnect(connection);
    return room;
}

/// The connections the server takes now, counted by opening them, up to
/// limit: for a server without X-Resource.
int countRoom(const std::string& displayName, int limit)
{
    std::vector<Display*> opened;
    while (static_cast<int>(opened.size()) < limit)
    {
        Display* connection = XOpenDisplay(displayName.c_str());
        if (!connection)
            break;
        opened.push_back(connection);
    }
    for (Display* connection : opened)
        XCloseDisplay(connection);
    return static_cast<int>(opened.size());
}

/// Lets views' windows be made only while the X server has room for their
/// connections. osgViewer's X11 window opens two of its own (one to draw,
/// one for its events) and uses the second without checking that it could
/// be opened: once the server takes no more clients, making the window
/// would crash (it also opens a third, short one to read the screen's
/// size, and checks that one). Each window is let through only while the
/// server has room for it, for what the windows being made may still open,
/// and for a spare pair (the host, a helper); a window is refused only when
/// no other is being made, so that the count is exact.
class WindowGate
{
public:
    static WindowGate& get()
    {
        static WindowGate gate;
        return gate;
    }

    /// False when the server has no room for one more window. While other
    /// windows are being made, what they may still open is counted as
    /// taken; a window that does not fit then waits for them and asks again.
    bool enter(const std::string& displayName)
    {
        std::unique_lock<std::mutex> hold(_mutex);
        if (_credit > 0)
        {
            --_credit;
            ++_making;
            return true;
        }
        for (;;)
        {
            int room = serverRoom(displayName);
            if (room < 0)
            {
                // Counted by opening connections, which must not take those
                // of windows being made: wait until none is.
                _changed.wait(hold, [this] { return _making == 0; });
                room = countRoom(displayName, kSpare + kPerWindow);
            }
            // The windows that fit are let through without counting again.
            int fit = (room - kSpare - kPerWindow * _making) / kPerWindow;
            if (fit > 0)
            {
                _credit = fit - 1;
                ++_making;
                return true;
            }
            if (_making == 0)
                return false;
            int making = _making;
            _changed.wait(hold, [&] { return _making < making; });
        }
    }

    void leave()
    {
        {
            std::lock_guard<std::mutex> hold(_mutex);
            // What was counted holds while the windows it let through are
            // being made; others may connect meanwhile: count again then.
            if (--_making == 0)
                _credit = 0;
        }
        _changed.notify_all();
    }

private:
    /// Its two connections, and the short one it opens meanwhile to read
    /// the screen's size.
    static constexpr int kPerWindow = 3;
    static constexpr int kSpare = 2;

    std::mutex _mutex;
    std::condition_variable _changed;
    int _making = 0;
    /// Windows the last count has room for beyond those let through.
    int _credit = 0;
};

/// The view's GL window and context, placed in the host's window at once.
/// The window is osgViewer's own (one inherited through WindowData gets no
/// input). Null with *reason set when it cannot be made; with no reason
/// when there is nothing to make it on here (no display or no host
/// window), and the viewport may then try a context of its own.
osg::ref_ptr<osgViewer::GraphicsWindow> makeWindow(unsigned long host, unsigned int width, unsigned int height,
                                                   std::string* reason)
{
    reason->clear();
    if (!host || !ViewWindow::haveDisplay())
        return nullptr;
    // The traits the viewport gives a window of its own.
    osg::ref_ptr<osg::GraphicsContext::Traits> traits = ViewWindow::windowTraits(windowSide(width), windowSide(height));
    WindowGate& gate = WindowGate::get();
    if (!gate.enter(traits->displayName()))
    {
        *reason = "the X server takes no more connections";
        return nullptr;
    }
    osg::ref_ptr<osgViewer::GraphicsWindow> window;
    try
    {
        window = ViewWindow::openWindow(traits.get(), reason);
    }
    catch (...)
    {
        gate.leave();
        throw;
    }
    gate.leave();
    if (window)
        ViewWindow::moveIntoHost(window.get(), host);
    return window;
}

} // namespace

nsPluginInstance::nsPluginInstance(NPP instance, std::string name)
    : _instance(instance), _name(std::move(name)), _started(false), _peer(nullptr), _window(0), _width(0), _height(0),
      _stopping(false), _streamCompleted(false)
{
}

nsPluginInstance::~nsPluginInstance()
{
    if (_peer)
    {
        _peer->clearInstance();
        _peer->Release();
        _peer = nullptr;
    }
    std::lock_guard<std::mutex> hold(_mutex);
    _runningViewport.reset();
    _viewport.reset();
    _viewportScene.reset();
    _sceneEngines.clear();
    _loaders.clear();
}

std::string nsPluginInstance::localName(const char* url)
{
    if (!url)
        return std::string();
    std::string name = url;
    if (name.compare(0, 8, "file:///") != 0)
        return name;
    // The path keeps its leading '/': it is absolute.
    std::string encoded = name.substr(7), decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i)
    {
        int hi, lo;
        if (encoded[i] == '%' && i + 2 < encoded.size() && (hi = basic::ascii::hexValue(encoded[i + 1])) >= 0 &&
            (lo = basic::ascii::hexValue(encoded[i + 2])) >= 0 && (hi || lo))
        {
            decoded.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        }
        else
            decoded.push_back(encoded[i]);
    }
    return decoded;
}

bool nsPluginInstance::start(NPWindow* window)
{
    if (!window || !window->window)
        return false;
    _window = reinterpret_cast<display::viz3D::NativeWindow>(window->window);
    {
        std::lock_guard<std::mutex> hold(_mutex);
        _width = window->width;
        _height = window->height;
    }
    // Focus on click needs no window procedure here: the viewport's own GL
    // window receives the pointer and takes the focus itself.
    _renderThread = std::thread([this] { render(); });
    _started = true;
    return true;
}

osg::ref_ptr<osgViewer::GraphicsWindow> nsPluginInstance::windowForView(std::string* reason)
{
    unsigned int width, height;
    {
        std::lock_guard<std::mutex> hold(_mutex);
        width = _width;
        height = _height;
    }
    try
    {
        return makeWindow(_window, width, height, reason);
    }
    catch (...)
    {
        *reason = "no GL window could be made";
        return nullptr;
    }
}

void nsPluginInstance::reportEmpty(const std::string& reason) const
{
    kivoLog::log(ERROR) << "kivo::viewer::nsPluginInstance::render : the view of embed \"" << _name
                        << "\" stays empty: " << reason << "." << endl;
}

void nsPluginInstance::render()
{
    // Made as soon as the instance has its window, so that the GL driver
    // starts while the scene still streams in rather than after it.
    std::string reason;
    osg::ref_ptr<osgViewer::GraphicsWindow> early = windowForView(&reason);
    // Said at once: the page goes on, and knows which view stays empty.
    if (!reason.empty())
        reportEmpty(reason);
    _releaseSemaphore.wait();
    boost::intrusive_ptr<Viewport3D> previous;
    for (;;)
    {
        boost::intrusive_ptr<Viewport3D> viewport;
        unsigned int width, height;
        {
            std::lock_guard<std::mutex> hold(_mutex);
            if (_stopping || !_viewport || _viewport == previous)
                break;
            _runningViewport = _viewport;
            viewport = _runningViewport;
            width = _width;
            height = _height;
        }
        bool shown = false;
        try
        {
            // Every view the instance runs takes the focus on a click, the
            // scene's own viewports as well as the default one.
            viewport->prependHandler(new FocusOnClick);
            viewport->setWindow(_window);
            if (width > 0 && height > 0)
                viewport->setOffscreenSize(windowSide(width), windowSide(height));
            // A viewport without a context of its own gets the window made
            // while its scene streamed in, or one made now: never one the
            // viewport would make unchecked when realized.
            bool placed = true;
            if (!viewport->getCamera()->getGraphicsContext())
            {
                if (!early && reason.empty())
                {
                    early = windowForView(&reason);
                    if (!reason.empty())
                        reportEmpty(reason);
                }
                // Set up as the viewport sets up a window it makes itself.
                if (early)
                    ViewWindow::attach(viewport->getCamera(), early.get());
                else
                    placed = reason.empty();
            }
            else if (early)
                early->close();
            early = nullptr;
            reason.clear();
            if (placed)
            {
                viewport->realize();
                if (viewport->isRealized())
                    viewport->resizeWindow(windowSide(width), windowSide(height));
                if (viewport->isRealized())
                {
                    shown = true;
                    viewport->run();
                }
                else
                    kivoLog::log(ERROR) << "kivo::viewer::nsPluginInstance::render : the viewport of embed \"" << _name
                                        << "\" could not be realized." << endl;
            }
            viewport->releaseGraphics();
        }
        catch (...)
        {
            // A FATAL line on this thread ends this view, never the host.
            kivoLog::log(ERROR) << "kivo::viewer::nsPluginInstance::render : the frame loop of embed \"" << _name
                                << "\" ended on an error." << endl;
        }
        if (!shown)
        {
            // Nothing runs: wait here for a later scene's viewport or the end.
            std::unique_lock<std::mutex> hold(_mutex);
            _changed.wait(hold, [&] { return _stopping || _viewport != viewport; });
        }
        // A later scene with a viewport of its own ends this loop and is
        // then run in the same window.
        previous = viewport;
    }
    // Stopped before any scene came: the early window was never shown.
    if (early)
        early->close();
    early = nullptr;
    std::lock_guard<std::mutex> hold(_mutex);
    _runningViewport.reset();
}

void nsPluginInstance::stop()
{
    if (!_started)
        return;
    bool completed;
    {
        std::lock_guard<std::mutex> hold(_mutex);
        _stopping = true;
        // The viewport that runs, which need not be the one script reaches.
        if (_runningViewport)
            _runningViewport->setDone(true);
        completed = _streamCompleted;
    }
    _changed.notify_all();
    if (!completed)
        _releaseSemaphore.post();
    if (_renderThread.joinable())
        _renderThread.join();
    _started = false;
}

NPError nsPluginInstance::SetWindow(NPWindow* window)
{
    if (!window)
        return NPERR_NO_ERROR;
    std::lock_guard<std::mutex> hold(_mutex);
    _width = window->width;
    _height = window->height;
    if (_runningViewport && window->width > 0 && window->height > 0)
    {
        // The GL window is a child at (0, 0) of the host's window: the page
        // position does not apply to it. The resize itself runs between frames.
        _runningViewport->resizeWindow(windowSide(window->width), windowSide(window->height));
        _runningViewport->requestRedraw();
    }
    return NPERR_NO_ERROR;
}

NPError nsPluginInstance::NewStream(NPMIMEType, NPStream* stream, NPBool, uint16_t*)
{
    if (!stream)
        return NPERR_GENERIC_ERROR;
    boost::intrusive_ptr<Loader> loader(new Loader(localName(stream->url), nullptr));
    loader->preset();
    std::lock_guard<std::mutex> hold(_mutex);
    _loaders[stream] = loader;
    _streamThreads[stream] = std::this_thread::get_id();
    return NPERR_NO_ERROR;
}

int32_t nsPluginInstance::WriteReady(NPStream*)
{
    return 1024;
}

int32_t nsPluginInstance::Write(NPStream* stream, int32_t, int32_t length, void* buffer)
{
    boost::intrusive_ptr<Loader> loader;
    {
        std::lock_guard<std::mutex> hold(_mutex);
        auto found = _loaders.find(stream);
        if (found == _loaders.end())
            return 0;
        loader = found->second;
    }
    if (length <= 0 || !buffer)
        return 0;
    return loader->parse(static_cast<const char*>(buffer), length) ? length : 0;
}

boost::intrusive_ptr<Viewport3D> nsPluginInstance::makeDefaultViewport(Node* root)
{
    // In this order: the pick handler comes first in the handler list, so a
    // click on a touch sensor is the sensor's before the camera's.
    boost::intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    viewport->addHandler(new display::viz3D::PickHandler(1.0f));
    viewport->addMatrixManipulator(new osgGA::TrackballManipulator, "Trackball");
    if (root && !viewport->addChild(root))
        kivoLog::log(WARNING) << "kivo::viewer::nsPluginInstance::DestroyStream : the scene's root is no display "
                                 "node; nothing of it is shown."
                              << endl;
    return viewport;
}

std::vector<boost::intrusive_ptr<kivo::database::Engine>> nsPluginInstance::namedEngines(Loader& loader)
{
    std::vector<boost::intrusive_ptr<kivo::database::Engine>> engines;
    if (kivo::database::NamingContext* names = loader.getNamingContext())
        for (const auto& entry : *names)
            if (auto* engine = dynamic_cast<kivo::database::Engine*>(entry.second.get()))
                engines.emplace_back(engine);
    return engines;
}

NPError nsPluginInstance::DestroyStream(NPStream* stream, NPReason reason)
{
    boost::intrusive_ptr<Loader> loader;
    bool firstScene;
    {
        std::lock_guard<std::mutex> hold(_mutex);
        auto found = _loaders.find(stream);
        if (found == _loaders.end())
            return NPERR_GENERIC_ERROR;
        loader = found->second;
        _loaders.erase(found);
        firstScene = !_streamCompleted;
    }
    // The stream counts as delivered elsewhere until its scene is handed
    // over, so that a waiting GetViewport keeps waiting until then.
    struct Delivered
    {
        nsPluginInstance* self;
        NPStream* stream;
        ~Delivered()
        {
            std::lock_guard<std::mutex> hold(self->_mutex);
            self->_streamThreads.erase(stream);
        }
    } delivered{this, stream};
    try
    {
        loader->postset(true);
    }
    catch (...)
    {
        // The scene is shown with what was built; the stream still ends.
        kivoLog::log(ERROR) << "kivo::viewer::nsPluginInstance::DestroyStream : the scene of \""
                            << (stream->url ? stream->url : "") << "\" could not be completed." << endl;
    }
    // The loader goes with this call: its scene's names and references are
    // bound, and what is shown is held by the viewport it joins, or with
    // the viewport that shows it.
    boost::intrusive_ptr<Node> root = loader->getNode();
    std::vector<boost::intrusive_ptr<kivo::database::Engine>> engines = namedEngines(*loader);
    loader.reset();

    if (!firstScene && reason != NPRES_DONE)
    {
        // A later stream that broke off keeps the scene on show.
        kivoLog::log(WARNING) << "kivo::viewer::nsPluginInstance::DestroyStream : the stream \""
                              << (stream->url ? stream->url : "") << "\" ended early; its scene is not shown." << endl;
        return NPERR_NO_ERROR;
    }

    boost::intrusive_ptr<Viewport3D> viewport(dynamic_cast<Viewport3D*>(root.get()));
    if (!viewport)
        if (NodeContainer* container = dynamic_cast<NodeContainer*>(root.get()))
        {
            DatabaseLock hold;
            viewport = dynamic_cast<Viewport3D*>(container->find(Viewport3D::getClassType()));
        }

    if (firstScene)
    {
        if (!viewport)
            viewport = makeDefaultViewport(root.get());
        {
            std::lock_guard<std::mutex> hold(_mutex);
            _viewport = viewport;
            _viewportScene = root;
            _sceneEngines = std::move(engines);
            _streamCompleted = true;
        }
        // The viewport is set before the render thread may read it.
        _releaseSemaphore.post();
        _viewportSemaphore.post();
        return NPERR_NO_ERROR;
    }

    if (viewport)
    {
        // The new scene takes the window: the running loop ends and the
        // render thread starts the new viewport.
        {
            std::lock_guard<std::mutex> hold(_mutex);
            _viewport = viewport;
            _viewportScene = root;
            _sceneEngines = std::move(engines);
            if (_runningViewport)
                _runningViewport->setDone(true);
        }
        _changed.notify_all();
        return NPERR_NO_ERROR;
    }
    boost::intrusive_ptr<Viewport3D> current = currentViewport();
    if (root && current)
    {
        // The scene joins the one on show (addChild takes the global lock).
        if (!current->addChild(root.get()))
            kivoLog::log(WARNING) << "kivo::viewer::nsPluginInstance::DestroyStream : the root of \""
                                  << (stream->url ? stream->url : "") << "\" is no display node; nothing is shown."
                                  << endl;
        else
        {
            std::lock_guard<std::mutex> hold(_mutex);
            _sceneEngines.insert(_sceneEngines.end(), engines.begin(), engines.end());
        }
    }
    return NPERR_NO_ERROR;
}

int16_t nsPluginInstance::HandleEvent(void* event)
{
    const XEvent* x = static_cast<const XEvent*>(event);
    if (!x || x->type != Expose)
        return 0;
    // The view was uncovered: draw it again, even while paused.
    boost::intrusive_ptr<Viewport3D> running = runningViewport();
    if (!running)
        return 0;
    running->requestRedraw();
    return 1;
}

NPError nsPluginInstance::GetValue(NPPVariable variable, void* value)
{
    if (!value)
        return NPERR_GENERIC_ERROR;
    switch (variable)
    {
    case NPPVpluginScriptableInstance:
    {
        if (!_peer)
        {
            _peer = new (std::nothrow) nsScriptablePeer(this);
            if (!_peer)
                return NPERR_OUT_OF_MEMORY_ERROR;
            _peer->AddRef();
        }
        _peer->AddRef();
        *static_cast<nsIKIVOPlugin**>(value) = _peer;
        return NPERR_NO_ERROR;
    }
    case NPPVpluginScriptableIID:
    {
        void* block = hostMemAlloc(sizeof(nsID));
        if (!block)
            return NPERR_OUT_OF_MEMORY_ERROR;
        std::memcpy(block, &nsIKIVOPlugin::kIID, sizeof(nsID));
        *static_cast<void**>(value) = block;
        return NPERR_NO_ERROR;
    }
    default:
        return NPERR_NO_ERROR;
    }
}

std::size_t nsPluginInstance::loadersKept() const
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _loaders.size();
}

boost::intrusive_ptr<Viewport3D> nsPluginInstance::currentViewport()
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _viewport;
}

boost::intrusive_ptr<Viewport3D> nsPluginInstance::runningViewport()
{
    std::lock_guard<std::mutex> hold(_mutex);
    return _runningViewport;
}

boost::intrusive_ptr<Viewport3D> nsPluginInstance::getViewport()
{
    for (;;)
    {
        if (_viewportSemaphore.wait_for(0))
        {
            // Once open it stays open.
            _viewportSemaphore.post();
            return currentViewport();
        }
        {
            std::lock_guard<std::mutex> hold(_mutex);
            bool elsewhere = false;
            for (auto& entry : _streamThreads)
                if (entry.second != std::this_thread::get_id())
                    elsewhere = true;
            // Only a stream delivered by another thread can end the wait;
            // on the delivering thread it would never end.
            if (!elsewhere || _stopping)
            {
                // A stream that ended since the look above opened the way
                // before it left the list: look once more, or a caller that
                // asked just as the scene arrived would be told there is none.
                if (_viewportSemaphore.wait_for(0))
                {
                    _viewportSemaphore.post();
                    return _viewport;
                }
                return nullptr;
            }
        }
        if (_viewportSemaphore.wait_for(20))
        {
            _viewportSemaphore.post();
            return currentViewport();
        }
    }
}

} // namespace viewer
} // namespace kivo
