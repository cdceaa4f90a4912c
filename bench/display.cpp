// The display's update pass and frame loop for 10,000 display nodes with
// 0 %, 1 % and 100 % of them changed per frame (a one-field node of the
// bench's own, and the library's Transform), set against a bare
// osgViewer::Viewer whose 10,000 nodes update themselves from their own
// update callbacks (and, for the update pass, whose callbacks change
// nothing: the traversal's own cost per node). Both draw into a 64x64
// pbuffer on the same GL (Mesa's software renderer under Xvfb); run under
// xvfb-run -a when DISPLAY is unset.
#include <kivo/database/Inits>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/Inits>
#include <kivo/display/3D/nodes/Transform>
#include <kivo/display/3D/viewer/Viewport3D>

#include <benchmark/benchmark.h>

#include <osg/MatrixTransform>
#include <osgViewer/Viewer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

using namespace kivo::database;
using namespace kivo::display::viz3D;

namespace
{

constexpr int kNodes = 10000;

/// A display node whose one field becomes its transform's scale.
class ScaleNode : public Node3D
{
public:
    ScaleNode()
    {
        scale = new SFFloat(INPUT, "scale", this, 1.0f);
        setOsgNode(new osg::MatrixTransform);
        markFieldsChanged();
    }
    void osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv) override
    {
        Node3D::osgUpdateNodeCallback(node, nv);
        float value;
        {
            ScopedFieldsLock hold(this);
            if (!takeChanged(scale))
                return;
            value = heldValue(scale);
        }
        static_cast<osg::MatrixTransform*>(node)->setMatrix(osg::Matrix::scale(osg::Vec3(1, 1, 1) * value));
    }
    SFFloat* scale;
};

osg::GraphicsContext* pbuffer()
{
    osg::ref_ptr<osg::GraphicsContext::Traits> traits = new osg::GraphicsContext::Traits;
    traits->readDISPLAY();
    traits->setUndefinedScreenDetailsToDefaultScreen();
    traits->width = traits->height = 64;
    traits->pbuffer = true;
    traits->doubleBuffer = true;
    return osg::GraphicsContext::createGraphicsContext(traits.get());
}

/// The display nodes of a scene: the bench's own one-field node, or the
/// library's Transform (four fields, and a local matrix the transform pass
/// hands on), whose translation changes.
struct ScaleNodes
{
    typedef ScaleNode Kind;
    static void change(Kind* node, float value) { node->scale->setValue(value); }
};

struct TransformNodes
{
    typedef Transform Kind;
    static void change(Kind* node, float value) { node->translation->setValue(kivo::basic::Vec3(value, 0.0f, 0.0f)); }
};

template <class Nodes> struct KivoScene
{
    KivoScene()
    {
        kivo::database::inits();
        kivo::display::viz3D::inits();
        viewport = new Viewport3D;
        viewport->setOffscreenSize(64, 64);
        boost::intrusive_ptr<Group3D> group(new Group3D);
        for (int i = 0; i < kNodes; ++i)
        {
            boost::intrusive_ptr<typename Nodes::Kind> node(new typename Nodes::Kind);
            nodes.push_back(node.get());
            group->addChild(node);
        }
        viewport->addChild(group);
        viewport->realize();
        for (int i = 0; i < 3; ++i)
            viewport->frameStep();
    }
    ~KivoScene() { viewport->releaseGraphics(); }

    /// One update traversal, under the global lock.
    void updatePass()
    {
        DatabaseLock hold;
        viewport->advance();
        viewport->updateTraversal();
    }

    void change(int count, float value)
    {
        DatabaseLock hold;
        for (int i = 0; i < count; ++i)
            Nodes::change(nodes[i], value);
    }

    boost::intrusive_ptr<Viewport3D> viewport;
    std::vector<typename Nodes::Kind*> nodes;
};

template <class Nodes> KivoScene<Nodes>& kivoScene()
{
    static KivoScene<Nodes> scene;
    return scene;
}

/// The bare peer: each node's own update callback sets its matrix.
class BareCallback : public osg::NodeCallback
{
public:
    void operator()(osg::Node* node, osg::NodeVisitor* nv) override
    {
        float value = static_cast<float>(nv->getFrameStamp()->getFrameNumber() % 7) + 1.0f;
        static_cast<osg::MatrixTransform*>(node)->setMatrix(osg::Matrix::scale(osg::Vec3(1, 1, 1) * value));
        traverse(node, nv);
    }
};

/// The bare peer of an unchanged node: a callback that changes nothing and
/// only lets the traversal go on, the least any per-node update costs.
class BareIdleCallback : public osg::NodeCallback
{
public:
    void operator()(osg::Node* node, osg::NodeVisitor* nv) override { traverse(node, nv); }
};

/// Bytes of heap kept between the bare scene's nodes (0: none, the nodes
/// lie next to each other). A display node's own objects lie between the
/// scene-graph nodes of two display nodes made one after the other: with
/// as many bytes between its nodes, the bare viewer's scene graph is spread
/// over the heap as ours is, and its frame tells what that spread costs.
/// Set before the bare scene is first made (the frame driver's spread modes).
std::size_t bareNodeSpacing = 0;

template <class Callback> struct BareScene
{
    BareScene()
    {
        viewer = new osgViewer::Viewer;
        viewer->setThreadingModel(osgViewer::ViewerBase::SingleThreaded);
        osg::ref_ptr<osg::Group> root = new osg::Group;
        for (int i = 0; i < kNodes; ++i)
        {
            osg::ref_ptr<osg::MatrixTransform> node = new osg::MatrixTransform;
            node->setUpdateCallback(new Callback);
            root->addChild(node.get());
            if (bareNodeSpacing)
                spacers.emplace_back(new char[bareNodeSpacing]);
        }
        osg::Camera* camera = viewer->getCamera();
        camera->setGraphicsContext(pbuffer());
        camera->setViewport(0, 0, 64, 64);
        camera->setDrawBuffer(GL_BACK);
        camera->setReadBuffer(GL_BACK);
        viewer->setSceneData(root.get());
        viewer->realize();
        for (int i = 0; i < 3; ++i)
            viewer->frame();
    }
    ~BareScene()
    {
        osgViewer::ViewerBase::Contexts contexts;
        viewer->getContexts(contexts);
        for (auto* context : contexts)
            context->close();
    }
    osg::ref_ptr<osgViewer::Viewer> viewer;
    std::vector<std::unique_ptr<char[]>> spacers;
};

template <class Callback = BareCallback> BareScene<Callback>& bareScene()
{
    static BareScene<Callback> scene;
    return scene;
}

bool haveDisplay(benchmark::State& state)
{
    const char* display = std::getenv("DISPLAY");
    if (display && *display)
        return true;
    state.SkipWithError("no X display (run under xvfb-run -a)");
    return false;
}

/// The writes before each measured step: range(0) per mille of the nodes
/// get a new value. The writes are the writers' cost (script, engines), so
/// they run outside the timing.
class PerMilleChanges
{
public:
    explicit PerMilleChanges(benchmark::State& state) : _count(static_cast<int>(kNodes * state.range(0) / 1000)) {}

    template <class Scene> void writeUntimed(benchmark::State& state, Scene& scene)
    {
        state.PauseTiming();
        scene.change(_count, nextValue());
        state.ResumeTiming();
    }

    int count() const { return _count; }
    float nextValue() { return _value += 1.0f; }

private:
    int _count;
    float _value = 1.0f;
};

/// Reports the time per scene node as "ns_per_node".
void reportPerNode(benchmark::State& state)
{
    state.counters["ns_per_node"] = benchmark::Counter(
        static_cast<double>(kNodes), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/// Times step on the scene after changing range(0) per mille of its nodes
/// (the writes are not timed).
template <class Nodes, class Step> void afterChanges(benchmark::State& state, Step step)
{
    if (!haveDisplay(state))
        return;
    KivoScene<Nodes>& scene = kivoScene<Nodes>();
    PerMilleChanges changes(state);
    for (auto _ : state)
    {
        changes.writeUntimed(state, scene);
        step(scene);
    }
}

/// The update traversal alone, after changing range(0) per mille of the nodes.
template <class Nodes> void updatePass(benchmark::State& state)
{
    afterChanges<Nodes>(state, [](KivoScene<Nodes>& scene) { scene.updatePass(); });
    reportPerNode(state);
}
void UpdatePass_Kivo(benchmark::State& state)
{
    updatePass<ScaleNodes>(state);
}
BENCHMARK(UpdatePass_Kivo)->Arg(0)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);
void UpdatePass_KivoTransform(benchmark::State& state)
{
    updatePass<TransformNodes>(state);
}
BENCHMARK(UpdatePass_KivoTransform)->Arg(0)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

template <class Callback> void bareUpdatePass(benchmark::State& state)
{
    if (!haveDisplay(state))
        return;
    BareScene<Callback>& scene = bareScene<Callback>();
    for (auto _ : state)
    {
        scene.viewer->advance();
        scene.viewer->updateTraversal();
    }
    reportPerNode(state);
}
void UpdatePass_BareViewer(benchmark::State& state)
{
    bareUpdatePass<BareCallback>(state);
}
BENCHMARK(UpdatePass_BareViewer)->Unit(benchmark::kMicrosecond);
/// What the traversal itself costs per node with an update callback, the
/// floor under UpdatePass_Kivo/0: the difference is what an unchanged
/// display node adds.
void UpdatePass_BareViewerIdle(benchmark::State& state)
{
    bareUpdatePass<BareIdleCallback>(state);
}
BENCHMARK(UpdatePass_BareViewerIdle)->Unit(benchmark::kMicrosecond);

/// The transform passes measured per case: a fixed count, as each comes
/// after an untimed update pass many times longer than itself, and timing
/// until the passes add up to the usual minimum would take minutes.
constexpr int kTransformPassSteps = 300;

/// The transform pass alone (run on each FRAME event), after an update
/// pass that changed range(0) per mille of the nodes.
template <class Nodes> void transformPass(benchmark::State& state)
{
    if (!haveDisplay(state))
        return;
    KivoScene<Nodes>& scene = kivoScene<Nodes>();
    PerMilleChanges changes(state);
    for (auto _ : state)
    {
        state.PauseTiming();
        scene.change(changes.count(), changes.nextValue());
        scene.updatePass();
        state.ResumeTiming();
        DatabaseLock hold;
        scene.viewport->computeTransforms();
    }
    reportPerNode(state);
}
void TransformPass_Kivo(benchmark::State& state)
{
    transformPass<ScaleNodes>(state);
}
BENCHMARK(TransformPass_Kivo)
    ->Arg(0)
    ->Arg(10)
    ->Arg(1000)
    ->Iterations(kTransformPassSteps)
    ->Unit(benchmark::kMicrosecond);
void TransformPass_KivoTransform(benchmark::State& state)
{
    transformPass<TransformNodes>(state);
}
BENCHMARK(TransformPass_KivoTransform)
    ->Arg(0)
    ->Arg(10)
    ->Arg(1000)
    ->Iterations(kTransformPassSteps)
    ->Unit(benchmark::kMicrosecond);

/// The writers' side: 10,000 field writes under the global lock.
void FieldWrites_Kivo(benchmark::State& state)
{
    if (!haveDisplay(state))
        return;
    KivoScene<ScaleNodes>& scene = kivoScene<ScaleNodes>();
    float value = 1.0f;
    for (auto _ : state)
        scene.change(kNodes, value += 1.0f);
}
BENCHMARK(FieldWrites_Kivo)->Unit(benchmark::kMicrosecond);

/// One whole frame of the loop (sync, events with the transform pass,
/// update, cull and draw) after changing range(0) per mille of the nodes.
template <class Nodes> void frame(benchmark::State& state)
{
    afterChanges<Nodes>(state, [](KivoScene<Nodes>& scene) { scene.viewport->frameStep(); });
}
void Frame_Kivo(benchmark::State& state)
{
    frame<ScaleNodes>(state);
}
BENCHMARK(Frame_Kivo)->Arg(0)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);
void Frame_KivoTransform(benchmark::State& state)
{
    frame<TransformNodes>(state);
}
BENCHMARK(Frame_KivoTransform)->Arg(0)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void Frame_BareViewer(benchmark::State& state)
{
    if (!haveDisplay(state))
        return;
    BareScene<BareCallback>& scene = bareScene();
    for (auto _ : state)
        scene.viewer->frame();
}
BENCHMARK(Frame_BareViewer)->Unit(benchmark::kMicrosecond);

} // namespace

/// A page script's call beside a running frame loop: the global lock taken
/// for one field write while the loop is paused (0), draws at its pace
/// (1: the display's refresh, 60 a second under Xvfb) or back to back
/// (2), over 1,000 display nodes in a 256x256 pbuffer. "frames" counts
/// the frames drawn while the calls ran.
void ScriptCallBesideTheLoop(benchmark::State& state)
{
    if (!haveDisplay(state))
        return;
    kivo::database::inits();
    kivo::display::viz3D::inits();
    boost::intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    viewport->setOffscreenSize(256, 256);
    boost::intrusive_ptr<Group3D> group(new Group3D);
    std::vector<ScaleNode*> nodes;
    for (int i = 0; i < 1000; ++i)
    {
        boost::intrusive_ptr<ScaleNode> node(new ScaleNode);
        nodes.push_back(node.get());
        group->addChild(node);
    }
    viewport->addChild(group);
    viewport->setFrameRate(state.range(0) == 2 ? 0.0 : -1.0);
    viewport->pause(state.range(0) == 0);
    std::atomic<bool> realized(false);
    std::thread loop(
        [&]
        {
            viewport->realize();
            realized = true;
            viewport->run();
        });
    while (!realized.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (state.range(0) != 0)
        viewport->waitForFrame(2, std::chrono::seconds(20));
    int firstFrame = 0;
    {
        DatabaseLock hold;
        firstFrame = viewport->currentFrame->getValue();
    }
    float value = 1.0f;
    for (auto _ : state)
    {
        DatabaseLock hold;
        nodes[0]->scale->setValue(value += 1.0f);
    }
    {
        DatabaseLock hold;
        state.counters["frames"] = viewport->currentFrame->getValue() - firstFrame;
    }
    viewport->setDone(true);
    loop.join();
    viewport->removeChild(group);
}
BENCHMARK(ScriptCallBesideTheLoop)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);
