// The simulation on a fake clock: each end of a docking run, the step
// count for the time passed, thrust and fuel, and the read-outs.
#include "DockingTestSupport.h"
#include "NamedCase.h"

#include <cmath>
#include <regex>

namespace kivo
{
namespace test
{
namespace
{

// ----------------------------------------------------------- end codes

struct ScenarioCase
{
    const char* name;
    // Sent as it stands to the command field. Coordinates left out keep the docking axis:
    // "init,y:45" alone puts the vehicle at (0, 45, -4.25).
    const char* init;
    // The expected end code: 0 for docked, 1 to 5 for the kinds of failure. The field reads -1
    // while the run is undecided.
    int dockState;
    /// What tmdata_7 ends with.
    const char* report;
    /// Clock time until the engine stops, with 21 ms per tick.
    float minSeconds, maxSeconds;
};
KIVO_NAMED_CASE(ScenarioCase)

class Scenario : public testing::TestWithParam<ScenarioCase>, public DockingFixture
{
};

TEST_P(Scenario, EndsWithItsCode)
{
    const ScenarioCase& c = GetParam();
    command(c.init);
    enable(true);
    // The longest case may take 13 s, so the 30 s limit only ends a run that would never stop,
    // which the next check then reports.
    const float seconds = runUntilStopped(21, 30.0f);
    EXPECT_FALSE(engine->running());
    EXPECT_EQ(integer("dockState"), c.dockState);
    const std::string report = text("tmdata_7");
    const std::string end = c.report;
    // This must stop the test when the report is too short: the subtraction below is unsigned and
    // would wrap to a huge offset, for which substr throws.
    ASSERT_GE(report.size(), end.size()) << report;
    EXPECT_EQ(report.substr(report.size() - end.size()), end) << report;
    EXPECT_GE(seconds, c.minSeconds);
    EXPECT_LE(seconds, c.maxSeconds);
    EXPECT_EQ(engine->capture(), c.dockState == 0 ? 1 : 0) << "only a passed check captures";
}

// The time windows follow from distance and speed. TooFast covers 0.48 to 0.57 in 1.6 to 1.9 s at
// 0.3, so it fails near y 40.98, where the port is reached. LateralOffset gets further in, to
// about y 40.65, before it fails. A window of 0 to 0.03 s admits one tick of 21 ms but not two, so
// those cases must fail on the first tick.
INSTANTIATE_TEST_SUITE_P(
    Docking, Scenario,
    testing::Values(
        ScenarioCase{"Docked", "init,x:0,y:41.5,z:-4.25,vy:-0.1", 0, "Docking finished!", 11.0f, 13.0f},
        ScenarioCase{"Collision", "init,y:30", 1,
                     "Collisions:\nSphere04 <-> Sphere01\nSphere03 <-> Sphere01\nSphere02 <-> "
                     "Sphere01\nSphere01 <-> Sphere01\nCollision_0 <-> Sphere01\nDocking failed. Error 1",
                     0.0f, 0.03f},
        ScenarioCase{"LateralOffset", "init,x:0.47,y:41.5,z:-4.25,vy:-0.1", 2, "\nDocking failed. Error 2", 8.3f, 8.8f},
        ScenarioCase{"Tilted", "init,rx:0.608120,ry:0.608120,rz:-0.510274,ra:2.197927,x:-0,y:40.69848,z:-3.32966", 3,
                     "\nDocking failed. Error 3", 0.0f, 0.03f},
        ScenarioCase{"AtRestInThePort", "init,x:0,y:40.479,z:-4.25", 4, "\nDocking failed. Error 4", 0.0f, 0.03f},
        ScenarioCase{"TooFast", "init,x:0,y:41.5,z:-4.25,vy:-0.3", 5, "\nDocking failed. Error 5", 1.6f, 1.9f}),
    kivoCaseName);

class Simulation : public testing::Test, public DockingFixture
{
};

// From y 41.5 at 0.1 per second, 5.2 s bring the vehicle to about y 40.98, where capture begins.
// The engine goes on running with dockState -1 while the capture draws it to the target, and that
// motion burns no fuel.
TEST_F(Simulation, CaptureBeginsWhenThePortIsReached)
{
    command("init,x:0,y:41.5,z:-4.25,vy:-0.1");
    enable(true);
    float seconds = 0.0f;
    while (engine->capture() == 0 && seconds < 10.0f)
    {
        frame(21);
        seconds += 0.021f;
    }
    EXPECT_NEAR(seconds, 5.2f, 0.1f);
    EXPECT_TRUE(engine->running());
    EXPECT_EQ(integer("dockState"), -1) << "not docked yet";
    frame(21);
    EXPECT_EQ(text("tmdata_7"), "Docking capture...");

    runUntilStopped(21, 30.0f);
    EXPECT_LT((engine->body().position - OXVEngine::dockTarget).length(), 0.1f);
    EXPECT_EQ(text("tmdata_5"), "   0.00");
    EXPECT_EQ(field<SFFloat>("oxv_fuelcons")->getValue(), 0.0f) << "no fuel burnt on the way in";
}

// Switching the engine off and on after a success must not start a new flight: one tick later it
// has stopped again with the same report.
TEST_F(Simulation, DockedEngineReenabledStaysDocked)
{
    command("init,x:0,y:41.5,z:-4.25,vy:-0.1");
    enable(true);
    runUntilStopped(21, 30.0f);
    ASSERT_EQ(integer("dockState"), 0);
    enable(false);
    enable(true);
    frame(21);
    EXPECT_FALSE(engine->running());
    EXPECT_EQ(text("tmdata_7"), "Docking finished!");
}

TEST_F(Simulation, FailedEngineReenabledFliesOnAndFailsAgain)
{
    command("init,x:0,y:41.5,z:-4.25,vy:-0.3");
    enable(true);
    runUntilStopped(21, 30.0f);
    ASSERT_EQ(integer("dockState"), 5);
    enable(false);
    enable(true);
    runUntilStopped(21, 30.0f);
    EXPECT_EQ(integer("dockState"), 5) << "a failed approach is never captured into success";
    EXPECT_EQ(engine->capture(), 0);
}

// At 5 ms a step, a full tick would carry the vehicle 0.06, from 40.7 to 40.64. Requiring more
// than 40.65 means that the steps ended after 33 at the latest, not after all 40.
TEST_F(Simulation, FailureEndsTheTicksSteps)
{
    command("init,x:0,y:40.7,z:-4.25,vy:-0.3");
    enable(true);
    frame(200); // 40 steps, the first ones already inside the port zone
    EXPECT_EQ(integer("dockState"), 5);
    EXPECT_TRUE(std::regex_search(text("tmdata_7"), std::regex("Docking failed\\. Error 5$")));
    EXPECT_GT(engine->body().position.y(), 40.7f - 0.3f * 0.2f + 0.01f) << "stopped before the tick's end";
    EXPECT_EQ(engine->remainder(), 0.0f);
}

// y 40.85 is already past the point where capture begins, so the first tick starts it. "reset"
// drops the capture but leaves the engine running.
TEST_F(Simulation, ResetEndsTheCapture)
{
    command("init,x:0,y:40.85,z:-4.25,vy:-0.1");
    enable(true);
    frame(21);
    ASSERT_EQ(engine->capture(), 1);
    command("reset");
    EXPECT_EQ(engine->capture(), 0);
    EXPECT_TRUE(engine->running());
}

// ------------------------------------------------------------- timing

struct TimingCase
{
    const char* name;
    std::uint32_t start;
    // Signed, so that a case can turn the clock back. The test casts it to unsigned, where adding
    // -50 wraps round to the start minus 50.
    std::int32_t passed; // milliseconds between enabling and the tick
    int steps;
    float remainder;
};
KIVO_NAMED_CASE(TimingCase)

class Timing : public testing::TestWithParam<TimingCase>, public DockingFixture
{
};

// A binding that always fires channel 2 makes the fuel count the steps.
TEST_P(Timing, StepsForTheTimePassed)
{
    const TimingCase& c = GetParam();
    command("init,y:60");
    // 87 is 'W' and the fourth number is the channel. The last pair is 0,1 where the thrust tests
    // use 1,0 with the key held, so this binding fires while 'W' is up.
    field<SFString>("posctrls")->setValue("1,0,87,2,0,1");
    clock->now = c.start;
    enable(true);
    clock->now += static_cast<std::uint32_t>(c.passed);
    field<SFInt>("in_frame")->setValue(1);
    // One firing channel burns 0.005 a step, so 21 ms give 4 steps, a fuel of 0.02 and a remainder
    // of 0.001 s.
    EXPECT_NEAR(engine->fuel() / 0.005f, static_cast<float>(c.steps), 1e-3f);
    EXPECT_NEAR(engine->remainder(), c.remainder, 1e-6f);
}

// A tick runs at most 40 steps, or 200 ms, and time beyond that is dropped rather than kept as
// remainder: 5000 ms leave 0. A clock that steps back gives no steps. In CounterWrap the count
// goes from 0xFFFFFFF0 to 4, and the unsigned difference is still 20.
INSTANTIATE_TEST_SUITE_P(Docking, Timing,
                         testing::Values(TimingCase{"UnderOneStep", 1000, 4, 0, 0.004f},
                                         TimingCase{"FourStepsExactly", 1000, 20, 4, 0.0f},
                                         TimingCase{"FourStepsAndARest", 1000, 21, 4, 0.001f},
                                         TimingCase{"CappedAt40Steps", 1000, 200, 40, 0.0f},
                                         TimingCase{"LongPauseIsDropped", 1000, 5000, 40, 0.0f},
                                         TimingCase{"ClockBackwards", 1000, -50, 0, 0.0f},
                                         TimingCase{"CounterWrap", 0xFFFFFFF0u, 20, 4, 0.0f}),
                         kivoCaseName);

// The first 3 ms are less than a step and are kept; with the next 3 they make 6, enough for one
// step of 5 ms.
TEST_F(Simulation, RemainderCarriesOver)
{
    command("init,y:60");
    field<SFString>("posctrls")->setValue("1,0,87,2,0,1");
    enable(true);
    frame(3);
    EXPECT_EQ(engine->fuel(), 0.0f);
    frame(3);
    EXPECT_NEAR(engine->fuel(), 0.005f, 1e-6f);
}

// 2 ms are too short for a step, yet position, speed and distance must already show the state set
// by "init".
TEST_F(Simulation, OutputsAreWrittenWithoutAStep)
{
    command("init,y:45,vy:-0.1");
    enable(true);
    frame(2);
    EXPECT_EQ(vec3("oxv_pos"), Vec3(0, 45, -4.25f));
    EXPECT_EQ(text("oxv_speed"), "   0.10");
    EXPECT_EQ(text("tmdata_5"), "   5.22");
    EXPECT_EQ(text("tmdata_7"), "") << "written by steps only";
}

// ------------------------------------------------------------ physics

TEST_F(Simulation, ThrustOnChannelOneForOneSecond)
{
    command("init,y:60");
    field<SFString>("posctrls")->setValue("1,0,87,1,1,0");
    keys->down = {'W'};
    enable(true);
    // Five ticks of 200 ms make 200 steps, one second in all. A single tick of 1000 ms would be
    // cut to 40 steps.
    for (int i = 0; i < 5; ++i)
        frame(200);
    const oxv::RigidBody& body = engine->body();
    EXPECT_NEAR(body.velocity.x(), 0.5f, 1e-3f);
    EXPECT_NEAR(body.velocity.y(), 0.0f, 1e-4f);
    EXPECT_NEAR(body.velocity.z(), 0.0f, 1e-4f);
    // Each step adds 0.0025 to the velocity but moves the body by the velocity it had before. The
    // sum over 200 steps is 0.0025 * 0.005 * 19900 = 0.24875, not the 0.25 of the exact formula,
    // and the tolerance is narrow enough to tell them apart.
    EXPECT_NEAR(body.position.x(), 0.24875f, 1e-3f);
    EXPECT_NEAR(body.position.y(), 60.0f, 1e-4f);
    EXPECT_NEAR(engine->fuel(), 1.0f, 1e-3f);
    EXPECT_NEAR(field<SFFloat>("oxv_fuelcons")->getValue(), 1.0f, 1e-3f);
}

TEST_F(Simulation, TwoChannelsBurnTwiceTheFuel)
{
    command("init,y:60");
    // Bindings are separated by '|'. Both listen to 'W', so one key fires channels 1 and 3, and
    // each burns 1.0 in the second.
    field<SFString>("posctrls")->setValue("1,0,87,1,1,0|1,0,87,3,1,0");
    keys->down = {'W'};
    enable(true);
    for (int i = 0; i < 5; ++i)
        frame(200);
    EXPECT_NEAR(engine->fuel(), 2.0f, 1e-3f);
}

TEST_F(Simulation, TorqueOnChannelSix)
{
    field<SFString>("rotctrls")->setValue("1,0,69,6,1,0");
    keys->down = {'E'};
    enable(true);
    for (int i = 0; i < 5; ++i)
        frame(200);
    EXPECT_NEAR(engine->body().angularVelocity.z(), 0.025f, 1e-5f);
    EXPECT_EQ(text("tmdata_2"), "   1.43"); // 0.025 rad/s in degrees
}

// Without an "init" the engine starts at the docked point. The distance is zero there and gives no
// direction to close along, so the read-out has to be a plain 0.00 and not a not-a-number.
TEST_F(Simulation, AtTheDockedPointTheClosingSpeedIsZero)
{
    enable(true);
    frame(21);
    EXPECT_EQ(text("oxv_speed"), "   0.00");
    EXPECT_EQ(text("tmdata_5"), "   0.00");
    EXPECT_EQ(text("tmdata_6"), "   0.00");
}

struct BlinkCase
{
    const char* name;
    const char* init;
    std::uint32_t now;
    Vec3 colour;
};
KIVO_NAMED_CASE(BlinkCase)

class Blink : public testing::TestWithParam<BlinkCase>, public DockingFixture
{
};

TEST_P(Blink, FastApproachBlinksRed)
{
    command(GetParam().init);
    // Set 2 ms early so that the tick lands exactly on the case's time. That is too short for a
    // step, so the vehicle keeps the speed from "init".
    clock->now = GetParam().now - 2;
    enable(true);
    frame(2);
    EXPECT_EQ(vec3("oxv_speed_color"), GetParam().colour);
}

const Vec3 red(255, 0, 0), white(255, 255, 255);

// The colour follows the clock in half seconds: 1500 / 500 = 3 is odd and red, 2000 / 500 = 4 is
// even and white. Speed counts in both directions, and 0.2 is not yet fast.
INSTANTIATE_TEST_SUITE_P(Docking, Blink,
                         testing::Values(BlinkCase{"FastOddHalfSecond", "init,y:45,vy:-0.3", 1500, red},
                                         BlinkCase{"FastEvenHalfSecond", "init,y:45,vy:-0.3", 2000, white},
                                         BlinkCase{"FastRecedingAlsoBlinks", "init,y:45,vy:0.3", 1700, red},
                                         BlinkCase{"SlowNeverBlinks", "init,y:45,vy:-0.2", 1500, white}),
                         kivoCaseName);

// The offset (1, 0, 0) from "sox:1" is turned by the vehicle's attitude and added to its position.
// With "spt:2" the offset itself is the output; that second "init" names no sox, so the value set
// before must persist.
TEST_F(Simulation, StarFieldFollowsTheVehicleUnlessFixed)
{
    command("init,y:45,sox:1");
    enable(true);
    frame(2);
    const Vec3 turned = oxv::applyRotation(OXVEngine::dockRotation, Vec3(1, 0, 0));
    const Vec3 star = vec3("star_pos");
    EXPECT_NEAR(star.x(), turned.x(), 1e-4f);
    EXPECT_NEAR(star.y(), 45.0f + turned.y(), 1e-4f);
    EXPECT_NEAR(star.z(), -4.25f + turned.z(), 1e-4f);
    command("init,spt:2");
    frame(2);
    EXPECT_EQ(vec3("star_pos"), Vec3(1, 0, 0));
}

// ---------------------------------------------------------- helpers

struct AngleCase
{
    const char* name;
    float x, y, expected;
};
KIVO_NAMED_CASE(AngleCase)

class PlanarAngle : public testing::TestWithParam<AngleCase>
{
};

TEST_P(PlanarAngle, FromTheXAxis)
{
    EXPECT_NEAR(oxv::planarAngle(GetParam().x, GetParam().y), GetParam().expected, 1e-6f);
}

// Two results differ from atan2: straight back gives minus pi rather than plus pi, and a point
// within 1e-9 of the origin counts as the origin and gives 0 instead of pi / 4.
INSTANTIATE_TEST_SUITE_P(Docking, PlanarAngle,
                         testing::Values(AngleCase{"Origin", 0, 0, 0}, AngleCase{"AlongX", 2, 0, 0},
                                         AngleCase{"Up", 0, 1, static_cast<float>(M_PI_2)},
                                         AngleCase{"Down", 0, -3, -static_cast<float>(M_PI_2)},
                                         AngleCase{"Back", -1, 0, -static_cast<float>(M_PI)},
                                         AngleCase{"Tiny", 1e-9f, 1e-9f, 0}),
                         kivoCaseName);

TEST(QuatToAngles, NeverNotANumber)
{
    // Slightly longer than a unit rotation: the asin argument passes 1.
    const Quat q(0.0f, 0.7072f, 0.0f, 0.7072f);
    // The asin argument is 2 * 0.7072 * 0.7072, about 1.0003. Unless it is limited to 1, asin
    // returns not-a-number; limited, the angle is exactly a quarter turn.
    const Vec3 a = oxv::quatToAngles(q);
    EXPECT_FALSE(std::isnan(a.y()));
    EXPECT_NEAR(a.y(), static_cast<float>(M_PI_2), 1e-6f);
}

// A quaternion and its negative stand for the same attitude. If the step ignored that, it would
// see nearly a full turn the other way instead of 0.1 rad forward, and the angular velocity would
// come out negative.
TEST(CaptureStep, TurnsTheShortWayRound)
{
    oxv::RigidBody body;
    const Quat target(0.5f, Vec3(0, 0, 1));
    body.orientation = Quat(0.4f, Vec3(0, 0, 1)) * -1.0f; // the same attitude, the other sign
    body.captureStep(Vec3(0, 0, 0), target, 0.005f);
    EXPECT_GT(body.angularVelocity.z(), 0.0f) << "towards the target, 0.1 rad away";
}

} // namespace
} // namespace test
} // namespace kivo
