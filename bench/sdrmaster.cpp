// A frame of a scene drawn with the depth-range renderer (a pre node and
// four depth ranges below a master) against the same content drawn as one
// scene (plain groups), in the same run, each into its own 64x64 pbuffer on the same GL (Mesa's software
// renderer under Xvfb); run under xvfb-run -a when DISPLAY is unset. The
// argument is the number of boxes per range. The renderer's cost is its
// master pass (one visit of the subgraph, one sort), one render stage and
// one depth clear per range, and a colour clear of its own.
#include "SDRNodes.h"

#include <kivo/database/Inits>
#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/Inits>
#include <kivo/display/3D/viewer/Viewport3D>

#include <benchmark/benchmark.h>

#include <osg/Geode>
#include <osg/ShapeDrawable>

#include <chrono>
#include <map>
#include <memory>

using namespace kivo::display::viz3D;

namespace
{

constexpr int kRanges = 4;
/// The distance of each range's boxes: within what one depth range still
/// draws whole (the far plane at most 2000 times the near one), so both
/// scenes draw the same pixels and the figures compare the same work.
constexpr float kDistances[kRanges] = {10.0f, 100.0f, 1000.0f, 10000.0f};

struct Scene
{
    Scene(bool withRenderer, int boxesPerRange)
    {
        kivo::database::inits();
        kivo::display::viz3D::inits();
        viewport = new Viewport3D;
        viewport->setOffscreenSize(64, 64);
        boost::intrusive_ptr<Group3D> top;
        if (withRenderer)
        {
            top = new SDRMaster;
            top->addChild(boost::intrusive_ptr<SDRPreNode>(new SDRPreNode));
        }
        else
            top = new Group3D;
        for (float distance : kDistances)
        {
            boost::intrusive_ptr<Group3D> range;
            if (withRenderer)
                range = new SDRNode;
            else
                range = new Group3D;
            // A grid of boxes across the view, each some five pixels wide
            // (none too small to be drawn), the ranges over each other.
            const float size = distance * 0.025f;
            for (int i = 0; i < boxesPerRange; ++i)
            {
                osg::ref_ptr<osg::Geode> geode = new osg::Geode;
                const float x = (static_cast<float>(i % 16) - 7.5f) * distance * 0.03f;
                const float y = (static_cast<float>(i / 16 % 16) - 7.5f) * distance * 0.03f;
                geode->addDrawable(new osg::ShapeDrawable(new osg::Box(osg::Vec3(x, y, -distance), size)));
                range->addChildOSG(geode.get());
            }
            top->addChild(range);
        }
        viewport->addChild(top);
        viewport->realize();
        for (int i = 0; i < 3; ++i)
            viewport->frameStep();
    }
    ~Scene() { viewport->releaseGraphics(); }

    boost::intrusive_ptr<Viewport3D> viewport;
};

Scene& scene(bool withRenderer, int boxesPerRange)
{
    static std::map<std::pair<bool, int>, std::unique_ptr<Scene>> scenes;
    std::unique_ptr<Scene>& made = scenes[{withRenderer, boxesPerRange}];
    if (!made)
        made.reset(new Scene(withRenderer, boxesPerRange));
    return *made;
}

void frames(benchmark::State& state, bool withRenderer)
{
    Scene& drawn = scene(withRenderer, static_cast<int>(state.range(0)));
    for (auto _ : state)
        if (!drawn.viewport->frameStep())
            state.SkipWithError("the frame failed");
    state.counters["boxes"] = static_cast<double>(state.range(0) * kRanges);
}

void Frame_DepthRanges(benchmark::State& state)
{
    frames(state, true);
}
BENCHMARK(Frame_DepthRanges)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

void Frame_OneScene(benchmark::State& state)
{
    frames(state, false);
}
BENCHMARK(Frame_OneScene)->Arg(16)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

/// Both scenes, a frame of each in turn, timed apart: a machine whose
/// load changes during the run slows both alike, and "ratio" is the
/// renderer's frame over the plain one.
void Frame_Interleaved(benchmark::State& state)
{
    Scene& ranges = scene(true, static_cast<int>(state.range(0)));
    Scene& plain = scene(false, static_cast<int>(state.range(0)));
    double withRenderer = 0.0, without = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        ranges.viewport->frameStep();
        const auto middle = std::chrono::steady_clock::now();
        plain.viewport->frameStep();
        const auto end = std::chrono::steady_clock::now();
        const double a = std::chrono::duration<double>(middle - start).count();
        const double b = std::chrono::duration<double>(end - middle).count();
        withRenderer += a;
        without += b;
        state.SetIterationTime(a + b);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["with_us"] = withRenderer / n * 1e6;
    state.counters["without_us"] = without / n * 1e6;
    state.counters["ratio"] = without > 0.0 ? withRenderer / without : 0.0;
}
BENCHMARK(Frame_Interleaved)->Arg(16)->Arg(64)->Arg(256)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
