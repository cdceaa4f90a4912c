/*
 * Checks how a TimeIntFunction turns an index and two parallel lists into the values and keys of
 * the two points around that index. Each test builds its own KeyedSetup, fills or routes the lists
 * where it needs them, and then moves the index or asks for an evaluation directly. Two tables
 * drive the checks of values and of dirty marks, and single tests cover list edits, routed inputs
 * and long lists. The order of reads matters, because the key outputs are stored along with the
 * value outputs.
 */
#include "EngineTestSupport.h"
#include "NamedCase.h"

#include <kivo/database/engines/Functions>

#include <limits>
#include <vector>

namespace
{

/// A TimeIntFunction with its fields at hand.
struct KeyedSetup
{
    KeyedSetup() : engine(new TimeIntFunction)
    {
        index = fieldOf<SFTime>(engine.get(), "index");
        xValues = fieldOf<MFTime>(engine.get(), "xValues");
        yValues = fieldOf<MFInt>(engine.get(), "yValues");
        prev = fieldOf<SFInt>(engine.get(), "prev");
        next = fieldOf<SFInt>(engine.get(), "next");
        prevIndex = fieldOf<SFTime>(engine.get(), "prevIndex");
        nextIndex = fieldOf<SFTime>(engine.get(), "nextIndex");
    }

    // Appends to both lists and clears neither, so a second call would add to the first. The
    // lengths may differ, which the rows about a shorter list rely on.
    void keys(const std::vector<double>& keys, const std::vector<int>& values)
    {
        for (double key : keys)
            xValues->push(key, true);
        for (int value : values)
            yValues->push(value, true);
    }

    boost::intrusive_ptr<TimeIntFunction> engine;
    // Plain pointers into the engine, which hold no reference; they are for use only while
    // "engine" is alive.
    SFTime* index;
    MFTime* xValues;
    MFInt* yValues;
    SFInt* prev;
    SFInt* next;
    SFTime* prevIndex;
    SFTime* nextIndex;
};

struct IndexCase
{
    const char* name;
    std::vector<double> keys;
    std::vector<int> values;
    double index;
    // Below the first key both points are the first one, and from the last key on both are the
    // last: with keys 1, 2, 3 an index of 0.5 expects 10 and 10, and 3.0 expects 30 and 30.
    int prev, next;
    double prevIndex, nextIndex;
};
KIVO_NAMED_CASE(IndexCase)

const double kKeyedNaN = std::numeric_limits<double>::quiet_NaN();

// A value stays with its key when the keys are out of order, and entries without a partner do not
// count: keys 1, 2, 3, 4 with values 10, 20 leave two points, so 3.5 is already past the end and
// gives 20.
const IndexCase kIndexRows[] = {
    {"BeforeFirstKey", {1, 2, 3}, {10, 20, 30}, 0.5, 10, 10, 1, 1},
    {"OnAKey", {1, 2, 3}, {10, 20, 30}, 2.0, 20, 30, 2, 3},
    {"BetweenKeys", {1, 2, 3}, {10, 20, 30}, 2.5, 20, 30, 2, 3},
    {"OnFirstKey", {1, 2, 3}, {10, 20, 30}, 1.0, 10, 20, 1, 2},
    {"OnLastKey", {1, 2, 3}, {10, 20, 30}, 3.0, 30, 30, 3, 3},
    {"AfterLastKey", {1, 2, 3}, {10, 20, 30}, 3.5, 30, 30, 3, 3},
    {"KeysInAnyOrder", {3, 1, 2}, {30, 10, 20}, 1.5, 10, 20, 1, 2},
    {"FirstOfEqualKeysWins", {1, 1, 2}, {5, 6, 7}, 1.0, 5, 7, 1, 2},
    {"ShorterValueListDecides", {1, 2, 3, 4}, {10, 20}, 3.5, 20, 20, 2, 2},
    {"ShorterKeyListDecides", {1, 2}, {10, 20, 30, 40}, 5.0, 20, 20, 2, 2},
    {"NaNKeyIsLeftOut", {1, kKeyedNaN, 3}, {10, 20, 30}, 2.0, 10, 30, 1, 3},
    {"NaNIndexIsPastTheEnd", {1, 2, 3}, {10, 20, 30}, kKeyedNaN, 30, 30, 3, 3},
    {"EmptyListsKeepDefaults", {}, {}, 2.0, 0, 0, 0, 0},
};

class KeyedFunctionIndex : public EngineTestWithParam<IndexCase>
{
};

TEST_P(KeyedFunctionIndex, Outputs)
{
    const IndexCase& row = GetParam();
    KeyedSetup f;
    f.keys(row.keys, row.values);
    f.index->setValue(row.index);
    // The value outputs must be read before the key outputs; "prevIndex" read first would still
    // hold its old value.
    EXPECT_EQ(f.prev->getValue(), row.prev);
    EXPECT_EQ(f.next->getValue(), row.next);
    EXPECT_EQ(f.prevIndex->getValue(), row.prevIndex);
    EXPECT_EQ(f.nextIndex->getValue(), row.nextIndex);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeyedFunctionIndex, testing::ValuesIn(kIndexRows), kivoCaseName);

// ----------------------------------------------------------- dirty marks

struct DirtyCase
{
    const char* name;
    double from;
    double to;
    bool prevDirty;
    bool nextDirty;
};
KIVO_NAMED_CASE(DirtyCase)

// Keys 1, 2, 3: an output is marked only when its key point changes.
const DirtyCase kDirtyRows[] = {
    {"WithinOneInterval", 2.1, 2.9, false, false},
    {"OntoTheLastKey", 2.9, 3.0, true, false},
    {"PastTheLastKey", 3.0, 7.0, false, false},
    {"IntoTheNextInterval", 1.5, 2.5, true, true},
    {"BelowTheFirstKeyToTheFirstInterval", -1.0, 1.5, false, true},
    {"BackBelowTheFirstKey", 1.5, 0.5, false, true},
    {"AcrossEverything", 0.5, 9.0, true, true},
};

class KeyedFunctionDirty : public EngineTestWithParam<DirtyCase>
{
};

TEST_P(KeyedFunctionDirty, Marks)
{
    const DirtyCase& row = GetParam();
    KeyedSetup f;
    f.keys({1, 2, 3}, {10, 20, 30});
    f.index->setValue(row.from);
    // Reading all four outputs leaves them clean, so a mark seen later can only come from the
    // second index.
    f.prev->getValue();
    f.next->getValue();
    f.prevIndex->getValue();
    f.nextIndex->getValue();
    // Attached after the first evaluation, and nothing is read afterwards, so a count of 1 is the
    // mark alone. Going from 1.5 to 0.5 keeps key 1 as the previous point but moves the next point
    // from 2 to 1, so only "next" is told.
    ChangeCounter prevHeard(f.prev), nextHeard(f.next);
    f.index->setValue(row.to);
    EXPECT_EQ(f.prev->isDirty(), row.prevDirty);
    EXPECT_EQ(f.prevIndex->isDirty(), row.prevDirty);
    EXPECT_EQ(f.next->isDirty(), row.nextDirty);
    EXPECT_EQ(f.nextIndex->isDirty(), row.nextDirty);
    EXPECT_EQ(prevHeard.count, row.prevDirty ? 1 : 0);
    EXPECT_EQ(nextHeard.count, row.nextDirty ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeyedFunctionDirty, testing::ValuesIn(kDirtyRows), kivoCaseName);

class KeyedFunction : public EngineTest
{
};

TEST_F(KeyedFunction, RegisteredUnderFunction)
{
    KeyedSetup f;
    EXPECT_STREQ(f.engine->getType()->getName(), "TimeIntFunction");
    EXPECT_EQ(f.engine->getType()->getParentType(), Function::getClassType());
    EXPECT_EQ(Function::getClassType()->getParentType(), Engine::getClassType());
    EXPECT_EQ(f.engine->getName(), "");
}

// Kept: after the lists change the outputs are dirty, but nothing moves
// until "index" changes and finds the new key points.
TEST_F(KeyedFunction, ListChangeWaitsForTheNextIndex)
{
    KeyedSetup f;
    f.keys({1, 2, 3}, {10, 20, 30});
    f.index->setValue(2.5);
    ASSERT_EQ(f.prev->getValue(), 20);
    // Replaces the 20 that belongs to key 2, the previous point for 2.5.
    f.yValues->set1Value(1, 99);
    EXPECT_TRUE(f.prev->isDirty());
    EXPECT_EQ(f.prev->getValue(), 20);
    // 2.6 lies in the same interval as 2.5, so the 99 comes from the edited list and not from a
    // move to another key.
    f.index->setValue(2.6);
    EXPECT_EQ(f.prev->getValue(), 99);
}

// Kept: "prevIndex" is stored with "prev"; read alone it stays as it was.
TEST_F(KeyedFunction, KeyOutputsFollowTheValueOutputs)
{
    KeyedSetup f;
    f.keys({1, 2, 3}, {10, 20, 30});
    f.index->setValue(2.5);
    EXPECT_EQ(f.prevIndex->getValue(), 0.0);
    EXPECT_EQ(f.prev->getValue(), 20);
    EXPECT_EQ(f.prevIndex->getValue(), 2.0);
}

TEST_F(KeyedFunction, EvaluationAlwaysAnswersTrue)
{
    KeyedSetup f;
    // Called directly, once with an input and once with an output, so the answer does not tell a
    // caller which kind of field it passed.
    EXPECT_TRUE(f.engine->updateField(&f.index->connected()));
    EXPECT_TRUE(f.engine->updateField(&f.prev->connected()));
}

TEST_F(KeyedFunction, RoutedIndexAndLists)
{
    boost::intrusive_ptr<SFTime> clock(new SFTime(OUTPUT, "clock", nullptr));
    boost::intrusive_ptr<MFTime> keys(new MFTime(OUTPUT, "keys", nullptr));
    boost::intrusive_ptr<MFInt> values(new MFInt(OUTPUT, "values", nullptr));
    for (int i = 0; i < 5; ++i)
    {
        keys->push(i * 10.0, false);
        values->push(i, false);
    }
    // Declared after the three sources and so destroyed before them, while the fields it is routed
    // from still exist.
    KeyedSetup f;
    f.index->connectSameType(clock.get(), true);
    f.xValues->connectSameType(keys.get(), true);
    f.yValues->connectSameType(values.get(), true);
    clock->setValue(25.0);
    EXPECT_EQ(f.prev->getValue(), 2);
    EXPECT_EQ(f.next->getValue(), 3);
    // The keys are 0 to 40 in tens, so 41 is past the end and the next point stays at the last
    // one, value 4 at key 40.
    clock->setValue(41.0);
    EXPECT_EQ(f.next->getValue(), 4);
    EXPECT_EQ(f.nextIndex->getValue(), 40.0);
}

TEST_F(KeyedFunction, ManyKeysPushedOneByOne)
{
    KeyedSetup f;
    for (int i = 0; i < 10000; ++i)
    {
        f.xValues->push(i * 0.5, true);
        f.yValues->push(i, true);
    }
    // 1234.75 lies between key 1234.5, which is 2469 * 0.5, and key 1235.0, so the values on
    // either side are 2469 and 2470.
    f.index->setValue(1234.75);
    EXPECT_EQ(f.prev->getValue(), 2469);
    EXPECT_EQ(f.next->getValue(), 2470);
}

} // namespace
