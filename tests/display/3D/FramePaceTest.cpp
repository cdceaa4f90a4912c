// The frame loop's pace, counted on a clock of the test's own: a paced view
// draws no more frames in a second than its rate, a paused one none, and an
// animation shows at a given time what its path says for that time whatever
// the pace.
#include "DisplayTest.h"
#include "ViewportHarness.h"

#include <kivo/display/3D/nodes/Animation>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/viewer/FrameClock>
#include <kivo/display/3D/viewer/Viewport3D>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kivo
{
namespace test
{
namespace
{

/// A clock that jumps to each deadline the loop waits for, so frames come
/// as fast as they are drawn while their times are those of the pace. At
/// its limit, or in a wait without deadline, the loop is held (parked) on
/// its own condition until that is over, as with the steady clock.
class SteppedClock : public FrameClock
{
public:
    explicit SteppedClock(double limit) : _limit(limit) {}

    double now() override
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _time;
    }
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, double deadline,
                   const std::function<bool()>& stop) override
    {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            if (deadline != kNever && deadline < _limit)
            {
                _time = std::max(_time, deadline);
                return;
            }
            ++_parks;
            _parkedWithoutDeadline = deadline == kNever;
        }
        _parked.notify_all();
        changed.wait(lock, stop);
    }

    /// Waits (a while at most) until the loop has parked n times in all.
    bool waitForParks(int n)
    {
        std::unique_lock<std::mutex> guard(_mutex);
        return _parked.wait_for(guard, std::chrono::seconds(20), [&] { return _parks >= n; });
    }
    bool parkedWithoutDeadline()
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _parkedWithoutDeadline;
    }
    void setLimit(double limit)
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _limit = limit;
    }

private:
    std::mutex _mutex;
    std::condition_variable _parked;
    double _time = 0.0;
    double _limit;
    int _parks = 0;
    bool _parkedWithoutDeadline = false;
};

/// An animation moving a box from x = 0 to x = 2 in two seconds, started.
intrusive_ptr<Animation> movingBox(Viewport3D* viewport)
{
    LoadedScene scene("<animation DEF='move'>\n"
                      "  <animationpath loopMode='0'>\n"
                      "    <controlpoint time='0' position='0 0 0'/>\n"
                      "    <controlpoint time='2' position='2 0 0'/>\n"
                      "  </animationpath>\n"
                      "  <BoxNode/>\n"
                      "</animation>\n",
                      "kivo_frame_pace.xml");
    intrusive_ptr<Animation> animation(dynamic_cast<Animation*>(scene.root.get()));
    if (!animation)
        return nullptr;
    animation->startAnim->trigger();
    viewport->addChild(animation);
    return animation;
}

class FramePaceTest : public DisplayTest
{
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        KIVO_REQUIRE_DISPLAY();
    }
};

struct PaceCase
{
    const char* name;
    double rate;
    int framesBefore; ///< frames drawn before the limit
};
KIVO_NAMED_CASE(PaceCase)

class FramePaceRateTest : public FramePaceTest, public testing::WithParamInterface<PaceCase>
{
};

// Frames at 0, 1/rate, 2/rate ...: those before 0.876 s. The last is drawn
// at 0.875 s at both rates, where the box has come 0.875 of its way.
TEST_P(FramePaceRateTest, APacedViewDrawsItsRateAndTheAnimationKeepsItsTime)
{
    ViewportHarness harness;
    intrusive_ptr<Animation> animation = movingBox(harness.viewport());
    ASSERT_TRUE(animation);
    auto clock = std::make_shared<SteppedClock>(0.876);
    harness.viewport()->setFrameClock(clock);
    harness.viewport()->setFrameRate(GetParam().rate);
    harness.startLoop();
    ASSERT_TRUE(clock->waitForParks(1));
    {
        DatabaseLock hold;
        EXPECT_EQ(harness.viewport()->currentFrame->getValue(), GetParam().framesBefore);
        EXPECT_FLOAT_EQ(animation->translation->getValue()[0], 0.875f);
    }
    EXPECT_EQ(harness.stopLoop(), 0);
}

const PaceCase kPaceCases[] = {
    {"EightASecond", 8.0, 8},
    {"SixtyFourASecond", 64.0, 57},
};

INSTANTIATE_TEST_SUITE_P(Rates, FramePaceRateTest, testing::ValuesIn(kPaceCases), kivoCaseName);

// Paused from the start: no frame and no wait with a deadline (the loop
// sleeps until told otherwise); resumed, it draws at its pace.
TEST_F(FramePaceTest, APausedViewDrawsNothingUntilResumed)
{
    ViewportHarness harness;
    intrusive_ptr<Animation> animation = movingBox(harness.viewport());
    ASSERT_TRUE(animation);
    auto clock = std::make_shared<SteppedClock>(1.0);
    harness.viewport()->setFrameClock(clock);
    harness.viewport()->setFrameRate(8.0);
    harness.viewport()->pause(true);
    harness.startLoop();
    ASSERT_TRUE(clock->waitForParks(1));
    EXPECT_TRUE(clock->parkedWithoutDeadline());
    {
        DatabaseLock hold;
        EXPECT_EQ(harness.viewport()->currentFrame->getValue(), 0);
    }
    harness.viewport()->pause(false);
    ASSERT_TRUE(clock->waitForParks(2));
    EXPECT_FALSE(clock->parkedWithoutDeadline());
    {
        DatabaseLock hold;
        EXPECT_EQ(harness.viewport()->currentFrame->getValue(), 8);
        EXPECT_FLOAT_EQ(animation->translation->getValue()[0], 0.875f);
    }
    EXPECT_EQ(harness.stopLoop(), 0);
}

struct RateTextCase
{
    const char* name;
    const char* text; ///< KIVO_FPS
    double rate;      ///< the viewport's rate
    bool warned;
};
KIVO_NAMED_CASE(RateTextCase)

class FrameRateTextTest : public DisplayTest, public testing::WithParamInterface<RateTextCase>
{
protected:
    void TearDown() override { ::unsetenv("KIVO_FPS"); }
};

// kivohost's --fps reaches the viewports through KIVO_FPS; anything but a
// rate from 0 to 1000 leaves the display's pace, with a warning.
TEST_P(FrameRateTextTest, KivoFpsSetsTheDefaultRate)
{
    LogCapture log(WARNING);
    ::setenv("KIVO_FPS", GetParam().text, 1);
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    EXPECT_EQ(viewport->getFrameRate(), GetParam().rate);
    EXPECT_EQ(log.contains("KIVO_FPS \"" + std::string(GetParam().text) +
                           "\" is no number of frames a second from 0 to 1000"),
              GetParam().warned)
        << log.text();
}

const RateTextCase kRateTextCases[] = {
    {"Thirty", "30", 30.0, false},     {"Unpaced", "0", 0.0, false},    {"AFraction", "12.5", 12.5, false},
    {"Negative", "-5", -1.0, true},    {"TooMany", "5000", -1.0, true}, {"NoNumber", "fast", -1.0, true},
    {"Trailing", "30fps", -1.0, true},
};

INSTANTIATE_TEST_SUITE_P(Texts, FrameRateTextTest, testing::ValuesIn(kRateTextCases), kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
