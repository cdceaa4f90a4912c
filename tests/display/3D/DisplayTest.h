// Shared set-up of the display tests: the database's and the display
// library's types and the test kinds registered, the model cache empty.
#ifndef KIVO_TESTS_DISPLAY3D_DISPLAYTEST_H
#define KIVO_TESTS_DISPLAY3D_DISPLAYTEST_H

#include "LogCapture.h"
#include "NamedCase.h"
#include "TestKinds.h"

#include <kivo/database/Inits>
#include <kivo/display/3D/Inits>
#include <kivo/display/3D/nodes/Node3D>

#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>

// The names every display test uses.
using namespace kivo::database;
using namespace kivo::display::viz3D;
using boost::intrusive_ptr;

namespace kivo
{
namespace test
{

class DisplayTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kivo::database::inits();
        kivo::display::viz3D::inits();
        registerTestKinds();
        kivo::display::viz3D::Node3D::clearModelCache();
    }
};

/// Display tests that draw: skipped where no X display can be opened,
/// failed instead when CI is set.
#define KIVO_REQUIRE_DISPLAY()                                                                                         \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!::kivo::test::ViewportHarness::displayAvailable())                                                        \
        {                                                                                                              \
            if (std::getenv("CI"))                                                                                     \
                FAIL() << "no X display";                                                                              \
            GTEST_SKIP() << "no X display";                                                                            \
        }                                                                                                              \
    } while (0)

} // namespace test
} // namespace kivo

#endif
