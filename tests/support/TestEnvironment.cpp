// Points the plug-in search at the test plug-ins before any test runs, so
// a test program behaves the same under ctest and when run by hand.
#include <cstdlib>
#include <cstring>

namespace
{

struct TestEnvironment
{
    TestEnvironment()
    {
        setenv("KIVO_PLUGIN_PATH", KIVO_TEST_PLUGIN_DIR, 0);
        // No test reaches the user's own display by chance, whatever it
        // opens or starts: without DISPLAY kivohost starts its own Xvfb.
        // The display harness, or KIVO_TEST_DISPLAY=current, chooses one.
        const char* chosen = std::getenv("KIVO_TEST_DISPLAY");
        if (chosen == nullptr || std::strcmp(chosen, "current") != 0)
            unsetenv("DISPLAY");
    }
} gTestEnvironment;

} // namespace
