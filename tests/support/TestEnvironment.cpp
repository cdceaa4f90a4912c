// Points the plug-in search at the test plug-ins before any test runs, so
// a test program behaves the same under ctest and when run by hand.
#include <cstdlib>

namespace
{

struct TestEnvironment
{
    TestEnvironment() { setenv("KIVO_PLUGIN_PATH", KIVO_TEST_PLUGIN_DIR, 0); }
} gTestEnvironment;

} // namespace
