// The docking engine's cost per frame near the station: one tick at a 60 Hz
// frame (three or four 5 ms steps), the worst tick (40 steps), a capture
// tick, and the bare physics of one step beside them.
#include "DockingServices.h"
#include "OXVEngine.h"

#include <kivo/database/Inits>
#include <kivo/database/fields/SField>

#include <benchmark/benchmark.h>

#include <boost/intrusive_ptr.hpp>

namespace
{

using namespace kivo::database;
using kivo::OXVEngine;

class BenchClock : public kivo::oxv::TickClock
{
public:
    std::uint32_t tickMs() override { return now; }
    std::uint32_t now = 0;
};

class OneKeyDown : public kivo::oxv::KeyState
{
public:
    bool isKeyDown(int key) override { return key == 'W'; }
};

struct Rig
{
    explicit Rig(const char* init)
    {
        kivo::database::inits();
        clock = std::make_shared<BenchClock>();
        kivo::oxv::DockingServices services;
        services.clock = clock;
        services.keys = std::make_shared<OneKeyDown>();
        engine = new OXVEngine(services);
        string("posctrls")->setValue("1,0,87,6,0.001,0|1,0,83,1,1,0|1,0,65,2,1,0|1,0,68,2,-1,0");
        string("command")->setValue(init);
        static_cast<SFInt*>(engine->getField(INPUT, "enabled").get())->setValue(1);
        frame = static_cast<SFInt*>(engine->getField(INPUT, "in_frame").get());
    }
    SFString* string(const char* name) { return static_cast<SFString*>(engine->getField(INPUT, name).get()); }

    /// One frame: the clock moves on by ms and in_frame changes.
    void step(std::uint32_t ms)
    {
        clock->now += ms;
        frame->setValue(++count);
    }

    std::shared_ptr<BenchClock> clock;
    boost::intrusive_ptr<OXVEngine> engine;
    SFInt* frame;
    int count = 0;
};

// Free flight 5 units off the port, turning slowly on one key: every step
// runs the docking geometry and the collision test against the station.
void BM_TickAt60Hz(benchmark::State& state)
{
    Rig rig("init,x:0,y:45,z:-4.25");
    for (auto _ : state)
        rig.step(16);
    benchmark::DoNotOptimize(rig.engine->body().position);
    if (!rig.engine->running())
        state.SkipWithError("the vehicle stopped");
}
BENCHMARK(BM_TickAt60Hz);

void BM_TickOf40Steps(benchmark::State& state)
{
    Rig rig("init,x:0,y:45,z:-4.25");
    for (auto _ : state)
        rig.step(200);
    if (!rig.engine->running())
        state.SkipWithError("the vehicle stopped");
}
BENCHMARK(BM_TickOf40Steps);

// A capture ends once the vehicle is docked; the vehicle is then put back
// out of reach (outside the timing) and the capture goes on.
void BM_CaptureTickAt60Hz(benchmark::State& state)
{
    Rig rig("init,x:0,y:40.85,z:-4.25,vy:-0.1");
    rig.step(16);
    if (rig.engine->capture() != 1)
        state.SkipWithError("no capture");
    SFInt* enabled = static_cast<SFInt*>(rig.engine->getField(INPUT, "enabled").get());
    for (auto _ : state)
    {
        if (!rig.engine->running())
        {
            state.PauseTiming();
            rig.string("command")->setValue("init,x:0.5,y:41.5,z:-4.25");
            enabled->setValue(0);
            enabled->setValue(1);
            state.ResumeTiming();
        }
        rig.step(16);
    }
}
BENCHMARK(BM_CaptureTickAt60Hz);

// The physics of one step alone, without checks, texts or fields.
void BM_BareRigidBodyStep(benchmark::State& state)
{
    kivo::oxv::RigidBody body;
    body.position = OXVEngine::dockTarget;
    body.orientation = OXVEngine::dockRotation;
    body.angularVelocity.set(0.0f, 0.0f, 0.001f);
    for (auto _ : state)
    {
        body.addForce(kivo::basic::Vec3(0.0f, 0.5f, 0.0f));
        body.integrate(0.005f);
        benchmark::DoNotOptimize(body.position);
    }
}
BENCHMARK(BM_BareRigidBodyStep);

} // namespace
