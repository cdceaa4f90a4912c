// The process's key state: the event table answers until another provider
// is set, and setting none gives the table back.
#include <kivo/platform/KeyState>

#include <gtest/gtest.h>

#include <memory>

namespace
{

using namespace kivo::platform;

class OnlyKeyA final : public KeyState
{
public:
    bool isKeyDown(int virtualKey) override { return virtualKey == 'A'; }
};

class KeyStateTest : public testing::Test
{
protected:
    void TearDown() override
    {
        keys::setProvider(nullptr);
        keys::eventTable().clear();
    }
};

TEST_F(KeyStateTest, EventTableAnswersUntilAnotherProviderIsSet)
{
    keys::eventTable().setKeyDown('W', true);
    EXPECT_TRUE(keys::isKeyDown('W'));
    EXPECT_FALSE(keys::isKeyDown('A'));

    keys::setProvider(std::make_shared<OnlyKeyA>());
    EXPECT_FALSE(keys::isKeyDown('W'));
    EXPECT_TRUE(keys::isKeyDown('A'));

    keys::setProvider(nullptr);
    EXPECT_TRUE(keys::isKeyDown('W'));
    keys::eventTable().clear();
    EXPECT_FALSE(keys::isKeyDown('W'));
}

TEST_F(KeyStateTest, ModifierKeysAnswerForEitherSide)
{
    keys::eventTable().setKeyDown(0xA3, true); // right Control
    EXPECT_TRUE(keys::isKeyDown(0x11));
    EXPECT_FALSE(keys::isKeyDown(0x10));
}

} // namespace
