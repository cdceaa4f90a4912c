// Runs the display bench's scenes frame by frame for callgrind, counting
// only the measured step of each frame (the writes before it are not
// counted): a whole frame of the loop, or the update traversal alone,
// after changing a share of the 10,000 nodes; or the bare viewer's frame.
// Not built by CMake:
//
//   g++ -O2 -std=c++17 -Iinclude bench/drivers/frame_driver.cpp \
//       -Lbuild/default/lib -lkivoDisplay3D -lkivoDB -lkivoBasic -losgViewer -losgGA -losgUtil -losgDB \
//       -losg -lOpenThreads -lbenchmark -lpthread -Wl,-rpath,$PWD/build/default/lib -o /tmp/frame_driver
//   xvfb-run -a valgrind --tool=callgrind --cache-sim=yes --collect-atstart=no \
//       /tmp/frame_driver frame 20 1000
//
// Modes: frame, transform-frame, update, transform-update, bare, and
// versus, versus-update and versus-render (a frame of the loop, its update
// traversal, or its cull and draw after an untimed update,
// and the bare viewer's in turn, for the ratio of their median times: a
// loaded host slows both alike), and versus-idle (the update traversal of
// unchanged nodes, the count of changes ignored, and the bare viewer's
// with callbacks that change nothing, its floor). A fourth argument keeps
// that many bytes of heap between the bare viewer's nodes: 2000 spreads
// them as far apart as the scene-graph nodes of the bench's display nodes
// lie, and the versus modes then tell how much of the gap is that spread
// rather than the work of the update. The counts
// are for all the frames given: divide by their number. Outside valgrind it
// prints the median wall time of the measured steps.
#include "../display.cpp"

#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

std::vector<double> stepTimes;

double median(std::vector<double> times)
{
    if (times.empty())
        return 0.0;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

/// Runs step between the toggles of collection, and times it.
template <class Step> void measured(Step step)
{
    const auto start = std::chrono::steady_clock::now();
    CALLGRIND_TOGGLE_COLLECT;
    step();
    CALLGRIND_TOGGLE_COLLECT;
    stepTimes.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
}

template <class Nodes, class Step> void measure(int frames, int perMille, Step step)
{
    KivoScene<Nodes>& scene = kivoScene<Nodes>();
    const int count = kNodes * perMille / 1000;
    float value = 1.0f;
    for (int i = 0; i < frames; ++i)
    {
        scene.change(count, value += 1.0f);
        measured([&] { step(scene); });
    }
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "frame";
    const int frames = argc > 2 ? std::atoi(argv[2]) : 10;
    const int perMille = argc > 3 ? std::atoi(argv[3]) : 1000;
    bareNodeSpacing = argc > 4 ? static_cast<std::size_t>(std::atol(argv[4])) : 0;
    auto frame = [](auto& scene) { scene.viewport->frameStep(); };
    auto update = [](auto& scene) { scene.updatePass(); };
    if (mode == "frame")
        measure<ScaleNodes>(frames, perMille, frame);
    else if (mode == "transform-frame")
        measure<TransformNodes>(frames, perMille, frame);
    else if (mode == "update")
        measure<ScaleNodes>(frames, perMille, update);
    else if (mode == "transform-update")
        measure<TransformNodes>(frames, perMille, update);
    else if (mode == "bare")
    {
        auto& scene = bareScene();
        for (int i = 0; i < frames; ++i)
            measured([&] { scene.viewer->frame(); });
    }
    else if (mode == "versus-idle")
    {
        // The update of unchanged nodes against its floor, the bare
        // viewer's traversal with callbacks that change nothing.
        KivoScene<ScaleNodes>& kivo = kivoScene<ScaleNodes>();
        auto& bare = bareScene<BareIdleCallback>();
        std::vector<double> bareTimes;
        for (int i = 0; i < frames; ++i)
        {
            measured([&] { kivo.updatePass(); });
            bareTimes.swap(stepTimes);
            measured(
                [&]
                {
                    bare.viewer->advance();
                    bare.viewer->updateTraversal();
                });
            bareTimes.swap(stepTimes);
        }
        if (!RUNNING_ON_VALGRIND)
            std::printf("%s: median step %.1f us, floor %.1f us, ratio %.3f\n", mode.c_str(), median(stepTimes),
                        median(bareTimes), median(stepTimes) / median(bareTimes));
        return 0;
    }
    else if (mode == "versus-render")
    {
        // The cull and draw alone, each after its own update of the changed
        // nodes (untimed): what the scene-graph's layout costs the cull.
        KivoScene<ScaleNodes>& kivo = kivoScene<ScaleNodes>();
        auto& bare = bareScene();
        const int count = kNodes * perMille / 1000;
        float value = 1.0f;
        std::vector<double> bareTimes;
        for (int i = 0; i < frames; ++i)
        {
            kivo.change(count, value += 1.0f);
            kivo.updatePass();
            measured([&] { kivo.viewport->renderingTraversals(); });
            bareTimes.swap(stepTimes);
            bare.viewer->advance();
            bare.viewer->updateTraversal();
            measured([&] { bare.viewer->renderingTraversals(); });
            bareTimes.swap(stepTimes);
        }
        if (!RUNNING_ON_VALGRIND)
            std::printf("%s: median step %.1f us, bare %.1f us, ratio %.3f\n", mode.c_str(), median(stepTimes),
                        median(bareTimes), median(stepTimes) / median(bareTimes));
        return 0;
    }
    else if (mode == "versus" || mode == "versus-update")
    {
        const bool whole = mode == "versus";
        KivoScene<ScaleNodes>& kivo = kivoScene<ScaleNodes>();
        auto& bare = bareScene();
        const int count = kNodes * perMille / 1000;
        float value = 1.0f;
        std::vector<double> bareTimes;
        for (int i = 0; i < frames; ++i)
        {
            kivo.change(count, value += 1.0f);
            measured([&] { whole ? (void)kivo.viewport->frameStep() : kivo.updatePass(); });
            bareTimes.swap(stepTimes);
            measured(
                [&]
                {
                    if (whole)
                        bare.viewer->frame();
                    else
                    {
                        bare.viewer->advance();
                        bare.viewer->updateTraversal();
                    }
                });
            bareTimes.swap(stepTimes);
        }
        if (!RUNNING_ON_VALGRIND)
            std::printf("%s: median step %.1f us, bare %.1f us, ratio %.3f\n", mode.c_str(), median(stepTimes),
                        median(bareTimes), median(stepTimes) / median(bareTimes));
        return 0;
    }
    else
    {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 1;
    }
    if (!RUNNING_ON_VALGRIND && !stepTimes.empty())
        std::printf("%s: median step %.1f us over %zu\n", mode.c_str(), median(stepTimes), stepTimes.size());
    return 0;
}
