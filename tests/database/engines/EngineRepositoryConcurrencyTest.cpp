#include "EngineTestSupport.h"

#include <kivo/database/engines/ArithmeticEngines>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{

/// Runs a step while its derived part is being destroyed, before the
/// engine base takes it out of the repository.
class DyingMean : public EngineMean
{
public:
    explicit DyingMean(std::function<void()> whileDying) : _whileDying(std::move(whileDying)) {}
    ~DyingMean() override { _whileDying(); }

private:
    std::function<void()> _whileDying;
};

class EngineRepositoryConcurrency : public EngineTest
{
};

TEST_F(EngineRepositoryConcurrency, EngineBeingDestroyedIsNotHandedOut)
{
    boost::intrusive_ptr<Engine> seenFromAnotherThread;
    boost::intrusive_ptr<Engine> seenFromTheDestroyer;
    boost::intrusive_ptr<DyingMean> dying(new DyingMean(
        [&]
        {
            std::thread finder([&] { seenFromAnotherThread = Engine::findInstance("dying"); });
            finder.join();
            seenFromTheDestroyer = Engine::findInstance("dying");
        }));
    dying->setName("dying");
    ASSERT_EQ(Engine::findInstance("dying"), dying);
    dying.reset();
    EXPECT_EQ(seenFromAnotherThread, nullptr);
    EXPECT_EQ(seenFromTheDestroyer, nullptr);
    EXPECT_EQ(Engine::findInstance("dying"), nullptr);
}

// Makers build, name and drop engines while finders look them up and use
// what they find; every engine handed out must be whole and alive until
// the finder lets it go. Field values are left alone: changing and reading
// them from several threads is done under the database monitor, as the
// frame loop and the script bridge do.
TEST_F(EngineRepositoryConcurrency, CreateDestroyAndFindOnManyThreads)
{
    constexpr int kMakers = 4;
    constexpr int kFinders = 4;
    constexpr int kRounds = 400;
    std::atomic<int> makersDone{0};
    std::atomic<long> wrong{0};

    std::vector<std::thread> threads;
    for (int m = 0; m < kMakers; ++m)
    {
        threads.emplace_back(
            [&, m]
            {
                for (int round = 0; round < kRounds; ++round)
                {
                    boost::intrusive_ptr<EngineConstantOp> engine(new EngineConstantOp);
                    engine->setName("churn" + std::to_string((round + m) % 3));
                    if (!engine->getField(INPUT, "constant"))
                        ++wrong;
                }
                ++makersDone;
            });
    }
    for (int f = 0; f < kFinders; ++f)
    {
        threads.emplace_back(
            [&, f]
            {
                int round = 0;
                while (makersDone.load() < kMakers)
                {
                    boost::intrusive_ptr<Engine> engine =
                        Engine::findInstance("churn" + std::to_string((round++ + f) % 3));
                    if (!engine)
                        continue;
                    if (engine->getType() != EngineConstantOp::getClassType() || !engine->getField(OUTPUT, "out"))
                        ++wrong;
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Engine::findInstance("churn" + std::to_string(i)), nullptr) << "every engine was destroyed";
}

} // namespace
