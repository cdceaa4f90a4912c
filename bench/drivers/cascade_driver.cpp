// Runs the time cascade of the scene kinds bench frame by frame for
// callgrind, counting only the frames (clock set and update traversal),
// not the scene's construction. With "scattered", the heap is first filled
// with blocks of many sizes and half of them freed in a shuffled order, as
// after another scene was built and dropped in the same process. Not built
// by CMake:
//
//   g++ -O2 -std=c++17 -Iinclude bench/drivers/cascade_driver.cpp \
//       -Lbuild/default/lib -lkivoDisplay3D -lkivoDB -lkivoBasic -losgUtil -losg -lOpenThreads \
//       -lpthread -Wl,-rpath,$PWD/build/default/lib -o /tmp/cascade_driver
//   valgrind --tool=callgrind --cache-sim=yes --collect-atstart=no /tmp/cascade_driver 10000 3
//
// Arguments: chains, frames, "scattered" or "fresh", "new" or "typed"
// (the nodes made by new or through their types, as the loader makes
// them), "layout" (prints how many pages the objects of a chain span).
// Outside valgrind it prints the median wall time of the frames, that of
// their update passes alone and that of their first part alone, the clock's
// change marking every chain; and the fastest frame and change.
#include <kivo/database/Inits>
#include <kivo/display/3D/Inits>

#include <osg/FrameStamp>
#include <osgUtil/UpdateVisitor>
#include <valgrind/callgrind.h>

#include "../support/TimeCascade.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace kivo::database;
using namespace kivo::display::viz3D;
using boost::intrusive_ptr;

namespace
{

void scatterHeap()
{
    std::mt19937 random(7);
    std::vector<void*> blocks(400000);
    for (auto& block : blocks)
        block = std::malloc(16 + random() % 240);
    std::shuffle(blocks.begin(), blocks.end(), random);
    for (std::size_t i = 0; i < blocks.size() / 2; ++i)
        std::free(blocks[i]);
}

} // namespace

int main(int argc, char** argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int frames = argc > 2 ? std::atoi(argv[2]) : 3;
    const bool scattered = argc > 3 && std::string(argv[3]) == "scattered";
    const bool typed = argc > 4 && std::string(argv[4]) == "typed";
    kivo::database::inits();
    kivo::display::viz3D::inits();
    if (scattered)
        scatterHeap();
    bench::TimeCascade cascade(count, typed);
    SFTime* clock = cascade.clock.get();
    Group3D* root = cascade.root.get();
    const std::vector<intrusive_ptr<Engine>>& engines = cascade.engines;
    const std::vector<Transform*>& transforms = cascade.transforms;
    if (argc > 5 && std::string(argv[5]) == "layout")
    {
        // How far apart the objects of one chain that every frame reads
        // lie: the distinct 4 KB pages they span, on average.
        std::size_t pages = 0;
        for (int i = 0; i < count; ++i)
        {
            std::vector<std::uintptr_t> at;
            auto note = [&at](const void* p) { at.push_back(reinterpret_cast<std::uintptr_t>(p) >> 12); };
            for (int k = 0; k < 3; ++k)
            {
                Engine* engine = engines[3 * i + k].get();
                note(engine);
                for (const auto& entry : engine->inputs())
                {
                    note(entry.second.get());
                    if (Callback* callback = engine->getCallback(entry.second.get()))
                        note(callback);
                }
                for (const auto& entry : engine->outputs())
                    note(entry.second.get());
            }
            Transform* transform = transforms[i];
            note(transform);
            note(transform->translation);
            note(transform->getOsgNode());
            note(transform->getOsgNode()->getUpdateCallback());
            std::sort(at.begin(), at.end());
            pages += std::unique(at.begin(), at.end()) - at.begin();
        }
        std::printf("pages a chain %.2f\n", static_cast<double>(pages) / count);
    }
    osg::ref_ptr<osgUtil::UpdateVisitor> visitor(new osgUtil::UpdateVisitor);
    osg::ref_ptr<osg::FrameStamp> stamp(new osg::FrameStamp);
    visitor->setFrameStamp(stamp.get());
    double t = 0.0;
    // The frame's two halves: the clock's marks, then the update pass that
    // pulls the values.
    auto mark = [&]
    {
        t += 0.001;
        clock->setValue(t);
    };
    auto update = [&]
    {
        stamp->setFrameNumber(stamp->getFrameNumber() + 1);
        stamp->setReferenceTime(t);
        stamp->setSimulationTime(t);
        visitor->reset();
        root->getOsgNode()->accept(*visitor);
    };
    // The time engines start their clocks over the first two frames.
    for (int i = 0; i < 2; ++i)
    {
        mark();
        update();
    }
    std::vector<double> times, updates, marks;
    for (int i = 0; i < frames; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        CALLGRIND_TOGGLE_COLLECT;
        mark();
        const auto marked = std::chrono::steady_clock::now();
        update();
        CALLGRIND_TOGGLE_COLLECT;
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        updates.push_back(std::chrono::duration<double, std::micro>(end - marked).count());
        marks.push_back(std::chrono::duration<double, std::micro>(marked - start).count());
    }
    std::sort(times.begin(), times.end());
    std::sort(updates.begin(), updates.end());
    std::sort(marks.begin(), marks.end());
    std::printf("median frame %.1f us, %.3f us a chain (update %.3f, clock's change %.3f; fastest %.3f, %.3f), "
                "translation %.3f\n",
                times[times.size() / 2], times[times.size() / 2] / count, updates[updates.size() / 2] / count,
                marks[marks.size() / 2] / count, times.front() / count, marks.front() / count,
                transforms.back()->translation->getValue()[0]);
    return 0;
}
