// Which X display a test may reach: none that nobody chose. Under ctest
// with DISPLAY naming the user's own display (or nothing at all), a test
// that opens a window or starts kivohost must not land on it; the display
// harness, or KIVO_TEST_DISPLAY=current, chooses one on purpose.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace
{

TEST(ChosenDisplay, ATestSeesNoDisplayNobodyChose)
{
    const char* chosen = std::getenv("KIVO_TEST_DISPLAY");
    if (chosen != nullptr && std::strcmp(chosen, "current") == 0)
        GTEST_SKIP() << "KIVO_TEST_DISPLAY=current: the display is chosen";
    const char* display = std::getenv("DISPLAY");
    EXPECT_EQ(display, nullptr) << "DISPLAY=" << display;
}

} // namespace
