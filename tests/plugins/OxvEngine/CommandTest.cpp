// The command verbs, "init" and its refusals, the render lock verbs on a
// test lock, and the outputs before the first tick.
#include "DockingTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <cmath>
#include <thread>

namespace kivo
{
namespace test
{
namespace
{

// Compares component by component with EXPECT, so one bad axis neither stops the test nor hides
// the other two. The default tolerance absorbs float rounding. Tests that must prove a value was
// left untouched use exact equality instead.
void expectNear(const Vec3& actual, const Vec3& expected, float tolerance = 1e-4f)
{
    EXPECT_NEAR(actual.x(), expected.x(), tolerance);
    EXPECT_NEAR(actual.y(), expected.y(), tolerance);
    EXPECT_NEAR(actual.z(), expected.z(), tolerance);
}

// GoogleTest builds a new fixture object for each test, so the engine and the test lock a test
// changes are not carried over to the next one.
class Commands : public testing::Test, public DockingFixture
{
};

// ------------------------------------------------------------------ init

struct InitCase
{
    const char* name;
    const char* command;
    // The three vectors give the whole expected state, so a case also fixes what the coordinates
    // its command does not name become.
    Vec3 position;
    Vec3 velocity;
    Vec3 angularVelocity;
};
KIVO_NAMED_CASE(InitCase)

class InitPieces : public testing::TestWithParam<InitCase>, public DockingFixture
{
};

// Reads the result twice, from the body and from the oxv_pos output, with no frame in between:
// init has to publish the new position itself. An accepted command also empties the command field
// and logs no error.
TEST_P(InitPieces, PlaceTheVehicle)
{
    const InitCase& c = GetParam();
    LogCapture capture;
    command(c.command);
    expectNear(engine->body().position, c.position);
    expectNear(engine->body().velocity, c.velocity);
    expectNear(engine->body().angularVelocity, c.angularVelocity);
    expectNear(vec3("oxv_pos"), c.position);
    EXPECT_EQ(text("command"), "");
    EXPECT_FALSE(capture.contains("ERROR")) << capture.text();
}

// Where init puts whatever its pieces leave out. It is spelled out as numbers, not taken from
// OXVEngine::dockTarget, so the expectations do not move along with that constant.
const Vec3 docked(0.0f, 39.779f, -4.25f);
const Vec3 zero(0.0f, 0.0f, 0.0f);

// Pieces apply from left to right over the docked state: "x:1,x:2" ends at x = 2 while y and z
// stay 39.779 and -4.25. Within a piece only the first two items count, so "x:1:7" gives 1.
INSTANTIATE_TEST_SUITE_P(
    Docking, InitPieces,
    testing::Values(InitCase{"Position", "init,x:1,y:2,z:3", Vec3(1, 2, 3), zero, zero},
                    InitCase{"OneCoordinate", "init,y:45", Vec3(0, 45, -4.25f), zero, zero},
                    InitCase{"Velocities", "init,vx:0.5,vy:-0.1,wz:0.02", docked, Vec3(0.5f, -0.1f, 0),
                             Vec3(0, 0, 0.02f)},
                    InitCase{"LastPieceWins", "init,x:1,x:2", Vec3(2, 39.779f, -4.25f), zero, zero},
                    InitCase{"BlanksAndPlus", "init, x: +1.5 ", Vec3(1.5f, 39.779f, -4.25f), zero, zero},
                    InitCase{"EmptyPiecesAreSkipped", "init,,x:1,", Vec3(1, 39.779f, -4.25f), zero, zero},
                    InitCase{"ItemsAfterTheValueAreIgnored", "init,x:1:7", Vec3(1, 39.779f, -4.25f), zero, zero},
                    InitCase{"NoPieces", "init", docked, zero, zero}),
    kivoCaseName);

struct RefusedInitCase
{
    const char* name;
    const char* command;
    // Only the end of the logged line. The test puts the fixed "refused, nothing changed" prefix
    // in front, so prefix and reason must appear as one unbroken text.
    const char* message;
};
KIVO_NAMED_CASE(RefusedInitCase)

class RefusedInit : public testing::TestWithParam<RefusedInitCase>, public DockingFixture
{
};

// Init is all or nothing. The first command moves the body, its speed and the fuel off their
// defaults, so both a partial apply and a fall back to the defaults would show. With
// "init,x:5,y,z:2" the valid x:5 comes before the bad piece, yet x must still be 1 afterwards.
TEST_P(RefusedInit, ChangesNothing)
{
    command("init,x:1,vy:-0.2,fc:3");
    const oxv::RigidBody before = engine->body();
    // Created after the setup command, so only what the refused command logs is searched.
    LogCapture capture;
    command(GetParam().command);
    EXPECT_EQ(engine->body().position, before.position);
    EXPECT_EQ(engine->body().velocity, before.velocity);
    EXPECT_EQ(engine->body().orientation, before.orientation);
    EXPECT_EQ(engine->fuel(), 3.0f);
    // A refusal empties the field just as success does, so the log is where the two can be told
    // apart.
    EXPECT_EQ(text("command"), "");
    EXPECT_TRUE(capture.contains(std::string("kivo::OXVEngine::applyInit : \"init\" refused, nothing changed: ") +
                                 GetParam().message))
        << capture.text();
}

// Keys are case sensitive (vY is not vy), and a number must use up its whole text, which is why
// "4.5m" and "0x41" fail. ZeroAxis differs from the rest: each of its pieces is valid, and only
// the three together are refused.
INSTANTIATE_TEST_SUITE_P(
    Docking, RefusedInit,
    testing::Values(
        RefusedInitCase{"PieceWithoutValue", "init,x:5,y,z:2", "\"y\" is not key:value."},
        RefusedInitCase{"UnknownKey", "init,x:5,vY:2",
                        "\"vY:2\" names no init key (x y z rx ry rz ra vx vy vz wx wy wz fc spt sox soy soz)."},
        RefusedInitCase{"NoNumber", "init,x:5,y:abc", "\"y:abc\" has no finite number."},
        RefusedInitCase{"TrailingText", "init,y:4.5m", "\"y:4.5m\" has no finite number."},
        RefusedInitCase{"HexIsNoNumber", "init,y:0x41", "\"y:0x41\" has no finite number."},
        RefusedInitCase{"NotANumber", "init,vx:nan", "\"vx:nan\" has no finite number."},
        RefusedInitCase{"Infinity", "init,vx:inf", "\"vx:inf\" has no finite number."},
        RefusedInitCase{"BeyondRange", "init,x:5,vx:2e6", "\"vx:2e6\" is beyond 1e6."},
        RefusedInitCase{"StarFlagNotWhole", "init,spt:1.5", "\"spt:1.5\" has no whole number."},
        RefusedInitCase{"ZeroAxis", "init,x:5,rx:0,ry:0,rz:0", "the attitude axis (0, 0, 0) has no direction."}),
    kivoCaseName);

// With only ra given, the axis has to come from the dock rotation. That rotation is split into
// angle and axis first, and the new attitude must have the angle 1 around the same axis.
TEST_F(Commands, LoneAngleKeepsTheAxis)
{
    float angle;
    Vec3 axis;
    OXVEngine::dockRotation.getRotate(angle, axis);
    command("init,ra:1");
    float newAngle;
    Vec3 newAxis;
    engine->body().orientation.getRotate(newAngle, newAxis);
    EXPECT_NEAR(newAngle, 1.0f, 1e-5f);
    expectNear(newAxis, axis);
    EXPECT_EQ(field<SFQuat>("oxv_rot")->getValue(), engine->body().orientation);
}

// No frame runs between the command and the read, so init itself must move the star field. The
// missing soz counts as 0.
TEST_F(Commands, FixedStarFieldIsPlacedAtOnce)
{
    command("init,spt:1,sox:5,soy:-2");
    expectNear(vec3("star_pos"), Vec3(5, -2, 0));
}

// Init writes the fuel output directly. Reset does not: there the old figure stays visible until
// the next tick.
TEST_F(Commands, FuelIsShownAtOnce)
{
    command("init,fc:2.5");
    EXPECT_EQ(field<SFFloat>("oxv_fuelcons")->getValue(), 2.5f);
}

// The engine is enabled first, because on a stopped one this could not show that init leaves
// running alone.
TEST_F(Commands, InitLeavesRunStateAlone)
{
    enable(true);
    command("init,y:45");
    EXPECT_TRUE(engine->running());
    EXPECT_EQ(integer("dockState"), -1);
    EXPECT_EQ(engine->capture(), 0);
}

// ----------------------------------------------------------------- reset

TEST_F(Commands, ResetKeepsPositionAndRunning)
{
    // Sets each quantity that reset should clear to something other than its cleared value, or the
    // checks below would pass without reset doing anything. z is not named and so stays at -4.25.
    command("init,x:3,y:45,vx:1,wz:0.5,ra:1,fc:2");
    enable(true);
    // Written straight into the field, since dockState is already -1 at this point and the later
    // check for -1 would prove nothing.
    field<SFInt>("dockState")->setValue(4);
    command("reset");
    expectNear(engine->body().position, Vec3(3, 45, -4.25f));
    expectNear(engine->body().velocity, zero);
    expectNear(engine->body().angularVelocity, zero);
    EXPECT_EQ(engine->body().orientation, OXVEngine::dockRotation);
    EXPECT_EQ(field<SFQuat>("oxv_rot")->getValue(), OXVEngine::dockRotation);
    EXPECT_EQ(engine->fuel(), 0.0f);
    EXPECT_EQ(field<SFFloat>("oxv_fuelcons")->getValue(), 2.0f) << "shown until the next tick";
    EXPECT_TRUE(engine->running());
    EXPECT_EQ(integer("dockState"), -1);
    EXPECT_EQ(text("command"), "");
}

// ------------------------------------------------------------ getkeyname

struct KeyNameCase
{
    const char* name;
    const char* command;
    // What the command field holds afterwards: the character, an empty text, or the command itself
    // where it was not carried out.
    const char* reply;
    bool refused;
};
KIVO_NAMED_CASE(KeyNameCase)

class KeyName : public testing::TestWithParam<KeyNameCase>, public DockingFixture
{
};

// The command field carries both request and answer: "getkeyname,65" goes in and "A" is read back
// from the same field.
TEST_P(KeyName, RepliesInTheCommandField)
{
    LogCapture capture;
    command(GetParam().command);
    EXPECT_EQ(text("command"), GetParam().reply);
    EXPECT_EQ(capture.contains("kivo::OXVEngine::onCommand : \"getkeyname\" refused"), GetParam().refused);
}

// A numeric code without a character gives an empty reply and no log entry. 321 is 256 + 65, so a
// code cut down to one byte would wrongly answer "A". A missing or unreadable code leaves the text
// in place, and only the unreadable one is logged as refused.
INSTANTIATE_TEST_SUITE_P(Docking, KeyName,
                         testing::Values(KeyNameCase{"Letter", "getkeyname,65", "A", false},
                                         KeyNameCase{"Digit", "getkeyname,55", "7", false},
                                         KeyNameCase{"KeypadDigit", "getkeyname,101", "5", false},
                                         KeyNameCase{"KeypadAdd", "getkeyname,107", "+", false},
                                         KeyNameCase{"Space", "getkeyname,32", " ", false},
                                         KeyNameCase{"Comma", "getkeyname,188", ",", false},
                                         KeyNameCase{"Escape", "getkeyname,27", "\x1b", false},
                                         KeyNameCase{"FunctionKeyHasNoCharacter", "getkeyname,112", "", false},
                                         KeyNameCase{"BeyondAByte", "getkeyname,321", "", false},
                                         KeyNameCase{"Negative", "getkeyname,-65", "", false},
                                         KeyNameCase{"ExtraPiecesIgnored", "getkeyname,66,x", "B", false},
                                         KeyNameCase{"NoCodeIsNoCommand", "getkeyname", "getkeyname", false},
                                         KeyNameCase{"CodeThatIsNoNumber", "getkeyname,A", "getkeyname,A", true}),
                         kivoCaseName);

// Verbs are case sensitive. Text that is no verb stays in the field, whereas a completed "reset"
// empties it.
TEST_F(Commands, UnknownVerbChangesNothing)
{
    command("Reset");
    EXPECT_EQ(text("command"), "Reset");
    EXPECT_EQ(integer("dockState"), -1);
}

// ------------------------------------------------------ render lock verbs

TEST_F(Commands, RlockTakesOnceAndKeepsItsText)
{
    command("rlock");
    EXPECT_TRUE(engine->renderLockHeld());
    EXPECT_EQ(text("command"), "rlock");
    EXPECT_EQ(lock->lastTimeout, 250);
    command("rlock");
    EXPECT_EQ(lock->lockCalls, 1) << "the same text is no change of the field";
    // Any other text will do here: it makes the next "rlock" a change of the field, so the command
    // reaches the engine again and its own check for a held lock is what gets tested.
    command("x");
    command("rlock");
    EXPECT_EQ(lock->lockCalls, 1) << "held already";
    command("runlock");
    EXPECT_FALSE(engine->renderLockHeld());
    EXPECT_EQ(text("command"), "runlock");
    EXPECT_EQ(lock->holds, 0);
    command("x");
    command("runlock");
    EXPECT_EQ(lock->unlockCalls, 1) << "nothing held, nothing released";
}

// The answer must be set before the command, because the engine asks the lock while the field is
// being set.
TEST_F(Commands, RlockThatTimesOutIsReportedAndHoldsNothing)
{
    lock->answer = oxv::RenderLock::TimedOut;
    LogCapture capture;
    command("rlock");
    EXPECT_FALSE(engine->renderLockHeld());
    EXPECT_TRUE(capture.contains("kivo::OXVEngine::onCommand : \"rlock\" gave up: the render lock "
                                 "\"vos3d_rendering_locker\" stayed held elsewhere for 250 ms."));
}

// An abandoned lock still passes to the one who waited for it. If the engine did not count it as
// held, it would never release it.
TEST_F(Commands, AbandonedLockCountsAsTaken)
{
    lock->answer = oxv::RenderLock::AcquiredAbandoned;
    command("rlock");
    EXPECT_TRUE(engine->renderLockHeld());
}

// A failed release must not clear the engine's record of the hold, or a later "runlock" would find
// nothing to release and the lock would stay taken.
TEST_F(Commands, RunlockFromAnotherThreadKeepsTheLockHeld)
{
    command("rlock");
    lock->releaseSucceeds = false;
    LogCapture capture;
    command("runlock");
    EXPECT_TRUE(engine->renderLockHeld()) << "still held, so the owner can release it";
    EXPECT_TRUE(capture.contains("\"runlock\" failed: the render lock \"vos3d_rendering_locker\" was taken on another "
                                 "thread, which alone can release it; it stays held."));
    // The release now works, but the field still reads "runlock", so another text has to come
    // between before the same verb acts again.
    lock->releaseSucceeds = true;
    command("x");
    command("runlock");
    EXPECT_FALSE(engine->renderLockHeld());
}

// Only clock and keys are filled in, so this engine gets no lock. It is separate from the
// fixture's engine, which is why the command field is fetched and set by hand.
TEST_F(Commands, EngineWithoutLockSaysSo)
{
    oxv::DockingServices services;
    services.clock = clock;
    services.keys = keys;
    boost::intrusive_ptr<OXVEngine> lockless(new OXVEngine(services));
    LogCapture capture;
    boost::intrusive_ptr<Field> commandField = lockless->getField(INPUT, "command");
    static_cast<SFString*>(commandField.get())->setValue("rlock");
    EXPECT_FALSE(lockless->renderLockHeld());
    EXPECT_TRUE(capture.contains("\"rlock\" failed: the render lock \"vos3d_rendering_locker\" could not be opened."));
}

// Dropping the fixture's reference destroys the engine. The lock is a separate object that
// outlives it, so its hold count can still be read.
TEST_F(Commands, DestroyedEngineReleasesItsHold)
{
    command("rlock");
    EXPECT_EQ(lock->holds, 1);
    engine.reset();
    EXPECT_EQ(lock->holds, 0);
}

// ------------------------------------------------ outputs before any tick

TEST_F(Commands, NewEngineShowsItsDefaults)
{
    // Before the first tick the outputs show their own defaults, not the body's state: oxv_pos
    // reads (0, 0, 10) although the body already sits at dockTarget.
    EXPECT_EQ(vec3("oxv_pos"), Vec3(0, 0, 10));
    EXPECT_EQ(field<SFQuat>("oxv_rot")->getValue(), Quat());
    EXPECT_EQ(vec3("oxv_speed_color"), Vec3(128, 128, 0));
    EXPECT_EQ(integer("dockState"), -1);
    EXPECT_EQ(field<MFNode>("in_hud")->size(), 1u);
    EXPECT_EQ(engine->body().position, OXVEngine::dockTarget);
}

TEST_F(Commands, PulseFollowsTheFrameCount)
{
    field<SFInt>("in_frame")->setValue(50);
    const Vec3 pulse = vec3("out_vec");
    // The tolerance is needed because the cosine of a rounded pi / 2 is not exactly 0. x and z are
    // compared exactly.
    EXPECT_NEAR(pulse.x(), 2.0f, 1e-5f); // (cos(pi / 2) + 1) * 2
    EXPECT_EQ(pulse.x(), pulse.z());
}

// The attitude must first differ from Quat(), the value a new engine shows. Otherwise a read that
// put the output back to its default would go unnoticed.
TEST_F(Commands, ReadingOtherOutputsKeepsTheAttitude)
{
    command("init,ra:1");
    enable(true);
    frame(21);
    const Quat attitude = field<SFQuat>("oxv_rot")->getValue();
    ASSERT_NE(attitude, Quat());
    field<SFVec2>("hudpos_3")->getValue();
    field<SFString>("tmdata_8")->getValue();
    vec3("out_vec");
    EXPECT_EQ(field<SFQuat>("oxv_rot")->getValue(), attitude);
}

} // namespace
} // namespace test
} // namespace kivo
