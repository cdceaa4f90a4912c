// Test support for display tests: start a viewport with a scene (into a
// pbuffer, or in a test window under Xvfb), step frames on the calling
// thread or run the frame loop on a render thread, wait for frames, read
// back the drawn pixels and inject pointer and key events through the
// viewer's event queue.
#ifndef KIVO_TESTS_DISPLAY3D_VIEWPORTHARNESS_H
#define KIVO_TESTS_DISPLAY3D_VIEWPORTHARNESS_H

#include <kivo/database/loader/Loader>
#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/Node>
#include <kivo/display/3D/viewer/FrameCapture>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osg/Image>
#include <osg/Vec4>

#include <boost/intrusive_ptr.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace kivo
{
namespace test
{

enum class Surface
{
    Offscreen, ///< a pbuffer of the given size
    Window     ///< an X window made by the harness, the view reparented into it
};

struct HarnessOptions
{
    unsigned int width = 96;
    unsigned int height = 96;
    Surface surface = Surface::Offscreen;
};

class ViewportHarness
{
public:
    typedef HarnessOptions Options;

    /// Takes a viewport (a new one when null) and prepares its surface.
    explicit ViewportHarness(boost::intrusive_ptr<kivo::display::viz3D::Viewport3D> viewport = nullptr,
                             Options options = Options());
    /// Ends the loop (if running), releases the graphics on the render
    /// thread and closes the test window.
    ~ViewportHarness();

    /// Whether an X display can be opened (DISPLAY set and reachable).
    static bool displayAvailable();

    kivo::display::viz3D::Viewport3D* viewport() { return _viewport.get(); }
    kivo::display::viz3D::FrameCapture* capture() { return _capture.get(); }
    unsigned long hostWindow() const { return _hostWindow; }

    // ----- the calling thread as render thread
    /// Realizes on the calling thread; false when nothing can be drawn.
    bool realizeHere();
    /// Runs n frames on the calling thread; false when a frame failed.
    bool stepFrames(int n);

    // ----- a render thread of its own
    /// Realizes and runs the frame loop on a new thread.
    void startLoop();
    /// Sets the done flag and joins the render thread; the loop's result.
    int stopLoop();
    bool loopRunning() const { return _thread.joinable(); }

    int currentFrame();
    /// Waits until currentFrame reaches frame.
    bool waitForFrame(int frame, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// Waits for n more frames than now.
    bool waitFrames(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    /// Polls pred (under the global lock) until true or the time runs out.
    bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    /// The last drawn frame (RGBA, row 0 at the bottom), or null.
    osg::ref_ptr<osg::Image> lastFrame() { return _capture->lastFrame(); }
    static osg::Vec4 pixel(const osg::Image* image, int x, int y);
    /// Mean of r, g, b in 0..1.
    static float brightness(const osg::Image* image, int x, int y);

    // ----- events, through the viewer's event queue; x, y in -1..1 (0 = centre)
    void movePointer(float x, float y);
    void pressButton(float x, float y, unsigned int button);
    void releaseButton(float x, float y, unsigned int button);
    void pressKey(int key, int unmodifiedKey = 0);
    void releaseKey(int key, int unmodifiedKey = 0);
    void closeWindowEvent();

private:
    void pixelPosition(float x, float y, float& px, float& py);
    void prepareEventState();

    boost::intrusive_ptr<kivo::display::viz3D::Viewport3D> _viewport;
    Options _options;
    osg::ref_ptr<kivo::display::viz3D::FrameCapture> _capture;
    std::thread _thread;
    int _loopResult;
    void* _display;
    unsigned long _hostWindow;
};

/// A scene read by the real loader from its text, through a small file in
/// the temporary folder (named with the process id, so that runs side by
/// side keep apart) that is removed once read; nodes found by DEF name.
class LoadedScene
{
public:
    explicit LoadedScene(const std::string& xml, const std::string& fileName = "kivo_scene_kinds.xml")
    {
        const std::filesystem::path file =
            std::filesystem::temp_directory_path() / (std::to_string(::getpid()) + "_" + fileName);
        {
            std::ofstream out(file);
            out << xml;
        }
        loader = new kivo::database::Loader(file.string(), nullptr);
        root = loader->read(true);
        std::filesystem::remove(file);
    }

    template <class T> T* get(const std::string& name) const
    {
        kivo::database::NamingContext* context = loader->getNamingContext();
        if (!context)
            return nullptr;
        auto found = context->find(name);
        return found == context->end() ? nullptr : dynamic_cast<T*>(found->second.get());
    }

    boost::intrusive_ptr<kivo::database::Loader> loader;
    boost::intrusive_ptr<kivo::database::Node> root; ///< null when nothing was read
};

} // namespace test
} // namespace kivo

#endif
