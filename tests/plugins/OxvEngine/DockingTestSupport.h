// Test doubles of the docking engine's services and a fixture that builds
// an engine on them and drives it through its fields.
#ifndef KIVO_TESTS_DOCKINGTESTSUPPORT_H
#define KIVO_TESTS_DOCKINGTESTSUPPORT_H

#include "DockingServices.h"
#include "OXVEngine.h"

#include <kivo/database/Inits>
#include <kivo/database/fields/SField>

#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>

#include <set>
#include <string>
#include <vector>

namespace kivo
{
namespace test
{

using namespace kivo::database;
using kivo::basic::Quat;
using kivo::basic::Vec3;

/// A tick count that moves only when the test says so.
class FakeTickClock : public oxv::TickClock
{
public:
    std::uint32_t tickMs() override { return now; }
    std::uint32_t now = 100000;
};

/// Keys held down by the test.
class TestKeyState : public oxv::KeyState
{
public:
    bool isKeyDown(int virtualKey) override { return down.count(virtualKey) != 0; }
    std::set<int> down;
};

/// A render lock that answers what the test sets and counts its holds.
class FakeRenderLock : public oxv::RenderLock
{
public:
    Result lock(int timeoutMs) override
    {
        lastTimeout = timeoutMs;
        ++lockCalls;
        if (answer == Acquired || answer == AcquiredAbandoned)
            ++holds;
        return answer;
    }
    bool unlock() override
    {
        ++unlockCalls;
        if (!releaseSucceeds || holds == 0)
            return false;
        --holds;
        return true;
    }

    Result answer = Acquired;
    bool releaseSucceeds = true;
    int lockCalls = 0;
    int unlockCalls = 0;
    int holds = 0;
    int lastTimeout = 0;
};

/// An engine on fake services, with its fields at hand.
class DockingFixture
{
public:
    DockingFixture()
    {
        kivo::database::inits();
        clock = std::make_shared<FakeTickClock>();
        keys = std::make_shared<TestKeyState>();
        lock = std::make_shared<FakeRenderLock>();
        oxv::DockingServices services;
        services.clock = clock;
        services.keys = keys;
        services.renderLock = lock;
        services.renderLockTimeoutMs = 250;
        engine = new OXVEngine(services);
    }

    template <class F> F* field(const std::string& name)
    {
        boost::intrusive_ptr<Field> found = engine->getField(INPUT_OUTPUT, name);
        F* typed = dynamic_cast<F*>(found.get());
        EXPECT_NE(typed, nullptr) << "no field " << name;
        return typed;
    }

    std::string text(const std::string& name) { return field<SFString>(name)->getValue(); }
    int integer(const std::string& name) { return field<SFInt>(name)->getValue(); }
    Vec3 vec3(const std::string& name) { return field<SFVec3>(name)->getValue(); }

    void command(const std::string& text) { field<SFString>("command")->setValue(text); }
    void enable(bool on) { field<SFInt>("enabled")->setValue(on ? 1 : 0); }

    /// Moves the clock on by ms and then changes in_frame: one tick while
    /// the engine runs.
    void frame(std::uint32_t ms)
    {
        clock->now += ms;
        SFInt* inFrame = field<SFInt>("in_frame");
        inFrame->setValue(inFrame->getValue() + 1);
    }

    /// Ticks of `ms` each until the engine stops or `limitSeconds` of clock
    /// time have passed; the clock time used, in seconds.
    float runUntilStopped(std::uint32_t ms, float limitSeconds)
    {
        float used = 0.0f;
        while (engine->running() && used < limitSeconds)
        {
            frame(ms);
            used += static_cast<float>(ms) / 1000.0f;
        }
        return used;
    }

    std::shared_ptr<FakeTickClock> clock;
    std::shared_ptr<TestKeyState> keys;
    std::shared_ptr<FakeRenderLock> lock;
    boost::intrusive_ptr<OXVEngine> engine;
};

} // namespace test
} // namespace kivo

#endif
