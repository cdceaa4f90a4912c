/*
 * Checks the text that vectors, quaternions and matrices produce when put into a log message. Each
 * table row holds a function that writes its value into the stream; logged() runs it inside one
 * captured message, and the test looks for the expected text in the result. Separate cases cover
 * very large values, suppressed messages and a locale with a decimal comma.
 */
#include <kivo/basic/Log>
#include <kivo/basic/Matrix>
#include <kivo/basic/Quat>
#include <kivo/basic/Vec3>
#include <kivo/basic/Vec4>

#include "LogCapture.h"
#include "MathOracle.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <limits>
#include <string>

using kivo::test::LogCapture;

namespace
{

/// Logs one value at ALWAYS level and returns the whole captured output.
std::string logged(const std::function<void(kivoLogStream&)>& put)
{
    // The capture has to exist before the message is opened, and the text is read after endl has
    // completed the message.
    LogCapture capture;
    kivoLogStream& s = kivoLog::log(ALWAYS);
    put(s);
    s << endl;
    return capture.text();
}

struct FormatRow
{
    const char* name;
    std::function<void(kivoLogStream&)> put;
    const char* expected;
};

class MathLog : public ::testing::TestWithParam<FormatRow>
{
};

TEST_P(MathLog, WritesTheFixedFormat)
{
    const FormatRow& row = GetParam();
    const std::string text = logged(row.put);
    // Including the closing bracket ties the expected text to the end of the message, so extra
    // characters after the value fail; level and time in front are left open.
    EXPECT_NE(text.find(std::string(row.expected) + " ]"), std::string::npos) << text;
}

const float nan = std::numeric_limits<float>::quiet_NaN();
const float inf = std::numeric_limits<float>::infinity();

// Numbers have a sign and four decimals: 0.00006 rounds up to +0.0001, while -0.00001 rounds to
// zero but keeps its minus. Angles are in degrees with one decimal. The identity quaternion
// reports +Z as its axis. Matrix arguments come row by row but each printed line is a column, so 0
// to 15 starts with 0, 4, 8, 12.
INSTANTIATE_TEST_SUITE_P(
    Values, MathLog,
    ::testing::Values(
        FormatRow{"vec3", [](kivoLogStream& s) { s << Vec3(1, -2.5f, 0); }, "(+1.0000, -2.5000, +0.0000)"},
        FormatRow{"vec3_rounding", [](kivoLogStream& s) { s << Vec3(0.00006f, 123.45678f, -0.00001f); },
                  "(+0.0001, +123.4568, -0.0000)"},
        FormatRow{"vec3_non_finite", [](kivoLogStream& s) { s << Vec3(inf, -inf, nan); }, "(+inf, -inf, +nan)"},
        FormatRow{"vec4", [](kivoLogStream& s) { s << Vec4(1, 2, -3, 0.5f); }, "(+1.0000, +2.0000, -3.0000, +0.5000)"},
        FormatRow{"identity_quat", [](kivoLogStream& s) { s << Quat(); },
                  "+0.0 deg around axis (+0.0000, +0.0000, +1.0000)"},
        FormatRow{"quarter_turn_about_y", [](kivoLogStream& s) { s << Quat(pi / 2, Vec3(0, 1, 0)); },
                  "+90.0 deg around axis (+0.0000, +1.0000, +0.0000)"},
        FormatRow{"matrix_columns_as_lines",
                  [](kivoLogStream& s) { s << Matrix(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); },
                  "\n"
                  "| +0.0000  +4.0000  +8.0000  +12.0000 |\n"
                  "| +1.0000  +5.0000  +9.0000  +13.0000 |\n"
                  "| +2.0000  +6.0000  +10.0000  +14.0000 |\n"
                  "| +3.0000  +7.0000  +11.0000  +15.0000 |\n"},
        FormatRow{"within_a_message", [](kivoLogStream& s) { s << "kivo::test : at " << Vec3(1, 2, 3) << " done"; },
                  "kivo::test : at (+1.0000, +2.0000, +3.0000) done"}),
    kivoCaseName);

TEST(MathLog, HugeValuesAreWrittenWhole)
{
    // The largest float has 39 digits before the point. Signs alternate along a row, so the first
    // printed line, column 0, is all positive and the last, column 3, all negative.
    const float big = std::numeric_limits<float>::max();
    const std::string text = logged(
        [&](kivoLogStream& s)
        { s << Matrix(big, -big, big, -big, big, -big, big, -big, big, -big, big, -big, big, -big, big, -big); });
    EXPECT_NE(text.find("| +340282346638528859811704183484516925440.0000  "), std::string::npos) << text;
    EXPECT_NE(text.find("-340282346638528859811704183484516925440.0000 |\n ]"), std::string::npos) << text;
}

TEST(MathLog, SuppressedMessagesWriteNothing)
{
    LogCapture capture(WARNING);
    kivoLog::log(DEBUG) << Vec3(1, 2, 3) << Vec4() << Quat() << Matrix() << endl;
    EXPECT_EQ(capture.text(), "");
}

TEST(MathLog, DecimalPointIgnoresTheLocale)
{
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string that the query returned.
    const std::string saved = old ? old : "C";
    // A failed setlocale changes nothing, so skipping here leaves the locale as it was.
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma installed";
    const std::string text = logged([](kivoLogStream& s) { s << Vec3(1.5f, 0, 0); });
    // Put back before the check so that later tests run in the original locale.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_NE(text.find("(+1.5000, +0.0000, +0.0000)"), std::string::npos) << text;
}

} // namespace
