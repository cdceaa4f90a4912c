#include "EngineTestSupport.h"

#include <kivo/database/core/Database>
#include <kivo/database/engines/ConverterFactory>
#include <kivo/database/engines/Interpolators>
#include <kivo/database/engines/TimeEngine>

#include <atomic>
#include <thread>

namespace
{

class TimeCascadeConcurrency : public EngineTest
{
};

/// The scene's lock, as the render thread and every writer take it: a pull
/// (output to clock) and a push (clock to output) take the chain's
/// monitors in opposite orders, so they never overlap without it.
class SceneHold
{
public:
    SceneHold() { Database::lock(); }
    ~SceneHold() { Database::unlock(); }
    SceneHold(const SceneHold&) = delete;
    SceneHold& operator=(const SceneHold&) = delete;
};

// A clock routed through a time engine, a converter and an interpolator,
// written and re-keyed from other threads while a reader pulls the end of
// the chain, each step under the scene's lock: the engines hold only the
// fields they use, and the reads still see whole values.
TEST_F(TimeCascadeConcurrency, WritersAndAReaderShareTheChain)
{
    boost::intrusive_ptr<SFTime> clock(new SFTime(OUTPUT, "clock", nullptr, 0.0));
    boost::intrusive_ptr<TimeEngine> time(new TimeEngine);
    fieldOf<SFTime>(time.get(), "timeSource")->connectSameType(clock.get(), true);
    boost::intrusive_ptr<Engine> convert(ConverterFactory::create(SFTime::getClassType(), SFFloat::getClassType()));
    ASSERT_TRUE(convert);
    convert->getField(INPUT, "in")->connectSameType(time->getField(OUTPUT, "timeOut").get(), true);
    boost::intrusive_ptr<Interpolator> interpolator(Interpolator::createInstance(SFFloat::getClassType()));
    ASSERT_TRUE(interpolator);
    interpolator->getField(INPUT, "alpha")->connectSameType(convert->getField(OUTPUT, "out").get(), true);
    SFFloat* next = fieldOf<SFFloat>(interpolator.get(), "next");
    SFFloat* out = fieldOf<SFFloat>(interpolator.get(), "out");
    SFTime* worldTime = fieldOf<SFTime>(time.get(), "worldTime");
    next->setValue(1.0f);

    constexpr int kSteps = 2000;
    std::atomic<bool> done(false);
    std::thread ticker(
        [&]
        {
            for (int i = 1; i <= kSteps; ++i)
            {
                SceneHold hold;
                clock->setValue(i * 0.0005);
            }
        });
    std::thread keys(
        [&]
        {
            for (int i = 0; i < kSteps; ++i)
            {
                SceneHold hold;
                next->setValue(i % 2 ? 1.0f : 2.0f);
            }
        });
    std::thread speeds(
        [&]
        {
            for (int i = 0; i < kSteps / 4; ++i)
            {
                SceneHold hold;
                fieldOf<SFFloat>(time.get(), "speed")->setValue(i % 2 ? 1.0f : 0.5f);
            }
        });
    int outside = 0;
    std::thread reader(
        [&]
        {
            while (!done.load())
            {
                SceneHold hold;
                const float value = out->getValue();
                worldTime->getValue();
                // alpha stays within 0..1, prev is 0 and next 1 or 2.
                if (!(value >= 0.0f && value <= 2.0f))
                    ++outside;
            }
        });
    ticker.join();
    keys.join();
    speeds.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(outside, 0);
    // Settled: one more tick reaches the end of the chain.
    next->setValue(1.0f);
    clock->setValue(kSteps * 0.0005 + 0.001);
    const float alpha = fieldOf<SFFloat>(interpolator.get(), "alpha")->getValue();
    EXPECT_FLOAT_EQ(out->getValue(), alpha);
}

} // namespace
