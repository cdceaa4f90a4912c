/*
 * Checks the clock that a TimeEngine derives from a source time, a speed, a forced time and a
 * start date. A table of step sequences covers the arithmetic, and single tests cover
 * notification, dirty marks, defaults and routed inputs. The engine carries state from one
 * evaluation to the next, so the expected numbers depend on how many reads came before: the first
 * evaluation takes the source time, the second jumps to the forced time, and later ones add the
 * source's advance times the speed. Adding or removing a read can therefore change the results
 * after it.
 */
#include "EngineTestSupport.h"
#include "NamedCase.h"

#include <kivo/database/engines/TimeEngine>

#include <cmath>
#include <ctime>
#include <limits>
#include <vector>

namespace
{

// NaN compares unequal even to itself, so this marker has to be tested with std::isnan and not
// with ==.
const double kLeave = std::numeric_limits<double>::quiet_NaN();

/// One evaluation: the inputs to set first (NaN leaves one as it is), the
/// output read and the value expected.
struct Step
{
    // Written on every step without a test for NaN, so each row needs a real number here.
    double timeSource;
    // Narrowed to float when set; the speeds in the table, 0.5, 2 and 3, are exact in float, which
    // lets the results be compared for equality.
    double speed;
    double forceTime;
    // Looked up as an SFTime, so it has to name a field of that type, such as "timeOut" or
    // "worldTime".
    const char* read;
    double expected;
};

struct TimeCase
{
    const char* name;
    // Set before the first step, because a new engine takes the current date and "worldTime" would
    // then differ from run to run.
    double startDate;
    std::vector<Step> steps;
};
KIVO_NAMED_CASE(TimeCase)

const TimeCase kTimeRows[] = {
    // The first evaluation starts at the source time; "forceTime" counts as
    // changed from construction, so the second jumps to it (0).
    {"DefaultFieldsFiveSixSeven",
     0.0,
     {{5, kLeave, kLeave, "timeOut", 5}, {6, kLeave, kLeave, "timeOut", 0}, {7, kLeave, kLeave, "timeOut", 1}}},
    {"SpeedTwoAdvancesByTwo",
     0.0,
     {{5, kLeave, kLeave, "timeOut", 5},
      {6, kLeave, kLeave, "timeOut", 0},
      {7, 2, kLeave, "timeOut", 2},
      {8, kLeave, kLeave, "timeOut", 4},
      {9, kLeave, kLeave, "timeOut", 6}}},
    {"ForceThenRunOn",
     0.0,
     {{5, kLeave, kLeave, "timeOut", 5}, {5, kLeave, 100, "timeOut", 100}, {8, kLeave, kLeave, "timeOut", 103}}},
    {"SameForceValueForcesNothing",
     0.0,
     {{5, kLeave, kLeave, "timeOut", 5},
      {6, kLeave, kLeave, "timeOut", 0},
      {7, kLeave, kLeave, "timeOut", 1},
      {8, kLeave, 0, "timeOut", 2}}},
    {"SecondForceJumpsAgain",
     0.0,
     {{5, kLeave, 50, "timeOut", 5},
      {6, kLeave, kLeave, "timeOut", 50},
      {8, kLeave, 10, "timeOut", 10},
      {9, kLeave, kLeave, "timeOut", 11}}},
    {"SpeedChangesKeepTheClockContinuous",
     0.0,
     {{0, kLeave, kLeave, "timeOut", 0},
      {1, kLeave, kLeave, "timeOut", 0},
      {2, kLeave, kLeave, "timeOut", 1},
      {3, 3, kLeave, "timeOut", 4},
      {4, kLeave, kLeave, "timeOut", 7},
      {6, 0.5, kLeave, "timeOut", 8}}},
    {"WorldTimeIsStartDatePlusSceneTime",
     1000.0,
     {{5, kLeave, kLeave, "worldTime", 1005},
      {6, kLeave, kLeave, "timeOut", 0},
      {6, kLeave, kLeave, "worldTime", 1000},
      {9, kLeave, kLeave, "worldTime", 1003},
      {9, kLeave, kLeave, "timeOut", 3}}},
};

class TimeEngineSequence : public EngineTestWithParam<TimeCase>
{
};

TEST_P(TimeEngineSequence, Values)
{
    const TimeCase& row = GetParam();
    boost::intrusive_ptr<TimeEngine> engine(new TimeEngine);
    fieldOf<SFTime>(engine.get(), "startDate")->setValue(row.startDate);
    int index = 0;
    for (const Step& step : row.steps)
    {
        // All inputs are in place before the one read below, so a single evaluation sees them
        // together. With speed 3 set on the step from 2 to 3, the clock goes from 1 to 1 + 3 * 1 =
        // 4.
        if (!std::isnan(step.speed))
            fieldOf<SFFloat>(engine.get(), "speed")->setValue(static_cast<float>(step.speed));
        if (!std::isnan(step.forceTime))
            fieldOf<SFTime>(engine.get(), "forceTime")->setValue(step.forceTime);
        fieldOf<SFTime>(engine.get(), "timeSource")->setValue(step.timeSource);
        EXPECT_EQ(fieldOf<SFTime>(engine.get(), step.read)->getValue(), step.expected) << "step " << index;
        ++index;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, TimeEngineSequence, testing::ValuesIn(kTimeRows), kivoCaseName);

class TimeEngineFields : public EngineTest
{
};

/// A time engine whose "timeSource" and "forceTime" are routed from fields
/// of their own.
struct RoutedTimeEngine
{
    RoutedTimeEngine()
    {
        fieldOf<SFTime>(engine.get(), "timeSource")->connectSameType(clock.get(), true);
        fieldOf<SFTime>(engine.get(), "forceTime")->connectSameType(control.get(), true);
    }

    // Members are initialized in this order and before the constructor's body, so "timeOut" can
    // look into an engine that already exists. Destruction runs the other way, and the engine's
    // reference is dropped before those of its two sources.
    boost::intrusive_ptr<SFTime> clock{new SFTime(OUTPUT, "clock", nullptr)};
    boost::intrusive_ptr<SFTime> control{new SFTime(OUTPUT, "control", nullptr)};
    boost::intrusive_ptr<TimeEngine> engine{new TimeEngine};
    SFTime* timeOut = fieldOf<SFTime>(engine.get(), "timeOut");
};

TEST_F(TimeEngineFields, EachStepIsToldOnceWhenMarkedAndOnceWhenComputed)
{
    RoutedTimeEngine routed;
    SFTime* worldTime = fieldOf<SFTime>(routed.engine.get(), "worldTime");
    // Both reads are needed: they leave both outputs clean, and they use up the first evaluation
    // and the jump to the forced 0. The tick to 2.0 below then advances the clock to 2 instead of
    // being swallowed by that jump.
    routed.timeOut->getValue();
    worldTime->getValue();
    ChangeCounter heardOut(routed.timeOut);
    ChangeCounter heardWorld(worldTime);
    routed.clock->setValue(2.0);
    EXPECT_EQ(heardOut.count, 1);
    EXPECT_EQ(heardWorld.count, 1);
    EXPECT_EQ(routed.timeOut->getValue(), 2.0);
    EXPECT_EQ(heardOut.count, 2) << "a new value is told once, not once more for its store";
    EXPECT_EQ(heardWorld.count, 1) << "the other output waits for its own read";
    routed.timeOut->getValue();
    EXPECT_EQ(heardOut.count, 2) << "a clean read tells nobody";
}

TEST_F(TimeEngineFields, UnreadWorldTimeIsToldOnceAndFollowsEveryTick)
{
    RoutedTimeEngine routed;
    SFTime* worldTime = fieldOf<SFTime>(routed.engine.get(), "worldTime");
    fieldOf<SFTime>(routed.engine.get(), "startDate")->setValue(1000.0);
    routed.clock->setValue(1.0);
    // Leaves the output clean before the counter is attached, so that the first of the three ticks
    // is a mark that gets told.
    worldTime->getValue();
    ChangeCounter heard(worldTime);
    for (double t : {2.0, 3.0, 4.0})
    {
        routed.clock->setValue(t);
        EXPECT_TRUE(worldTime->isDirty()) << t;
    }
    EXPECT_EQ(heard.count, 1) << "a mark on an output still dirty tells nobody";
    const double world = worldTime->getValue();
    // Compared with "timeOut" rather than a fixed number, so the check does not depend on which
    // evaluation takes the forced 0.
    EXPECT_EQ(world, 1000.0 + routed.timeOut->getValue()) << "read late, it counts from the last tick";
    EXPECT_EQ(heard.count, 2);
    routed.clock->setValue(5.0);
    EXPECT_EQ(heard.count, 3) << "read since, it is marked again";
    // One tick further, from 4 to 5 at the default speed of 1, adds exactly one second.
    EXPECT_EQ(worldTime->getValue(), world + 1.0);
}

TEST_F(TimeEngineFields, DefaultsAndStartDate)
{
    // The two clock readings bracket the construction. The bounds are inclusive because std::time
    // usually gives the same whole second for both.
    const double before = static_cast<double>(std::time(nullptr));
    boost::intrusive_ptr<TimeEngine> engine(new TimeEngine);
    const double after = static_cast<double>(std::time(nullptr));
    EXPECT_EQ(fieldOf<SFTime>(engine.get(), "timeSource")->getValue(), 0.0);
    EXPECT_EQ(fieldOf<SFTime>(engine.get(), "forceTime")->getValue(), 0.0);
    EXPECT_EQ(fieldOf<SFFloat>(engine.get(), "speed")->getValue(), 1.0f);
    const double startDate = fieldOf<SFTime>(engine.get(), "startDate")->getValue();
    EXPECT_GE(startDate, before);
    EXPECT_LE(startDate, after);
    EXPECT_EQ(startDate, std::floor(startDate)) << "whole seconds";
    EXPECT_EQ(engine->getType(), TimeEngine::getClassType());
    EXPECT_EQ(engine->getName(), "");
}

TEST_F(TimeEngineFields, EveryInputDirtiesBothOutputs)
{
    boost::intrusive_ptr<TimeEngine> engine(new TimeEngine);
    SFTime* timeOut = fieldOf<SFTime>(engine.get(), "timeOut");
    SFTime* worldTime = fieldOf<SFTime>(engine.get(), "worldTime");
    int value = 1;
    for (const char* input : {"timeSource", "forceTime", "startDate"})
    {
        // Both outputs are read again on each pass, as a mark left over from the input before
        // would make the checks below pass by themselves.
        timeOut->getValue();
        worldTime->getValue();
        // The inputs get 2, 3 and 4 in turn, each different from what the field holds, so every
        // write is a real change.
        fieldOf<SFTime>(engine.get(), input)->setValue(++value);
        EXPECT_TRUE(timeOut->isDirty()) << input;
        EXPECT_TRUE(worldTime->isDirty()) << input;
    }
    timeOut->getValue();
    worldTime->getValue();
    fieldOf<SFFloat>(engine.get(), "speed")->setValue(3.0f);
    EXPECT_TRUE(timeOut->isDirty());
    EXPECT_TRUE(worldTime->isDirty());
}

TEST_F(TimeEngineFields, StepForAnotherFieldAdvancesAndClearsFlags)
{
    boost::intrusive_ptr<TimeEngine> engine(new TimeEngine);
    SFTime* timeSource = fieldOf<SFTime>(engine.get(), "timeSource");
    SFTime* forceTime = fieldOf<SFTime>(engine.get(), "forceTime");
    SFFloat* speed = fieldOf<SFFloat>(engine.get(), "speed");
    timeSource->setValue(5.0);
    // Passing an input's field runs a step without reading an output. This is the first
    // evaluation, which starts the clock at 5 and leaves the changed flags alone.
    EXPECT_TRUE(engine->updateField(&speed->connected()));
    EXPECT_TRUE(forceTime->hasChanged()) << "the first step reads no flag";
    EXPECT_TRUE(timeSource->hasChanged());
    // The second step takes the forced 0 while the source is still at 5, and only then are the two
    // flags cleared.
    EXPECT_TRUE(engine->updateField(&speed->connected()));
    EXPECT_FALSE(forceTime->hasChanged());
    EXPECT_FALSE(timeSource->hasChanged());
    EXPECT_TRUE(speed->hasChanged()) << "nothing clears the flag of \"speed\"";
    timeSource->setValue(7.0);
    // 0 + (7 - 5) = 2; a jump still pending here would give 0 instead.
    EXPECT_EQ(fieldOf<SFTime>(engine.get(), "timeOut")->getValue(), 2.0) << "the forced 0 was taken at 5";
}

// A new speed counts from the step after it was set, and also when it
// comes through a route made without telling.
TEST_F(TimeEngineFields, SpeedCountsFromTheStepAfterItsChange)
{
    boost::intrusive_ptr<TimeEngine> engine(new TimeEngine);
    SFTime* timeSource = fieldOf<SFTime>(engine.get(), "timeSource");
    SFFloat* speed = fieldOf<SFFloat>(engine.get(), "speed");
    SFTime* timeOut = fieldOf<SFTime>(engine.get(), "timeOut");
    timeSource->setValue(10.0);
    EXPECT_EQ(timeOut->getValue(), 10.0);
    timeSource->setValue(11.0);
    EXPECT_EQ(timeOut->getValue(), 0.0) << "the forced 0 at the second step";
    timeSource->setValue(12.0);
    EXPECT_EQ(timeOut->getValue(), 1.0);
    speed->setValue(2.0f);
    timeSource->setValue(13.0);
    // The step from 12 to 13 already counts double: 1 + 2 * 1 = 3.
    EXPECT_EQ(timeOut->getValue(), 3.0);
    boost::intrusive_ptr<SFFloat> source(new SFFloat(OUTPUT, "source", nullptr, 4.0f));
    speed->connect(source.get(), false);
    timeSource->setValue(14.0);
    // The routed speed of 4 applies to the whole step from 13 to 14, so 3 + 4 * 1 = 7.
    EXPECT_EQ(timeOut->getValue(), 7.0) << "a route made without telling";
    source->setValue(0.5f);
    timeSource->setValue(16.0);
    // Two seconds at half speed add one: 7 + 0.5 * 2 = 8.
    EXPECT_EQ(timeOut->getValue(), 8.0) << "the route's source moved";
    // "source" is declared after the engine and so released first; the route is taken down while
    // both ends still exist.
    speed->disconnect();
}

// "forceTime" used to be followed by its changed flag, which a routed field
// answers for its source and cannot clear: every step jumped back to the
// forced time and the clock stood still.
TEST_F(TimeEngineFields, RoutedForceTimeDoesNotFreezeTheClock)
{
    RoutedTimeEngine routed;
    SFTime* clock = routed.clock.get();
    SFTime* control = routed.control.get();
    SFTime* timeOut = routed.timeOut;

    clock->setValue(5.0);
    EXPECT_EQ(timeOut->getValue(), 5.0);
    control->setValue(100.0);
    // The source has not moved since 5, so the whole change is the jump. This is the second
    // evaluation, and the time it takes up is the 100 that "control" now holds.
    EXPECT_EQ(timeOut->getValue(), 100.0);
    clock->setValue(8.0);
    EXPECT_EQ(timeOut->getValue(), 103.0);
    clock->setValue(9.0);
    // A second tick after the jump shows the clock running on from 103 rather than returning to
    // 100.
    EXPECT_EQ(timeOut->getValue(), 104.0);
}

TEST_F(TimeEngineFields, RoutedForceTimeIsSeenWhenItsSourceFlagIsCleared)
{
    RoutedTimeEngine routed;
    SFTime* clock = routed.clock.get();
    SFTime* control = routed.control.get();
    SFTime* timeOut = routed.timeOut;
    clock->setValue(5.0);
    timeOut->getValue();
    clock->setValue(6.0);
    // Uses up the jump due at the second evaluation, so the 200 below can only come from the new
    // value of "control".
    EXPECT_EQ(timeOut->getValue(), 0.0);

    control->setValue(200.0);
    control->setHasChanged(false); // another reader of the source took the flag
    // The clock still stands at 6, and with the source's flag cleared the jump has to be found
    // without it.
    EXPECT_EQ(timeOut->getValue(), 200.0);
    clock->setValue(7.0);
    // The forced time is taken once; the next tick adds 7 - 6 = 1 to it.
    EXPECT_EQ(timeOut->getValue(), 201.0);
}

} // namespace
