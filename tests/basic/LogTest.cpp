/*
 * Tests the log in two ways. Some cases start a separate probe program, so that the threshold
 * variable and the banner before the first message are met from a fresh start; its output is cut
 * up by lines() and taken apart with kLine. The others log inside the test process under a
 * LogCapture that is set up before the message is opened. Among these are messages that overflow,
 * nest, are abandoned by an exception or come from several threads.
 */
#include <kivo/basic/Log>

#include "LogCapture.h"

#include <gtest/gtest.h>

#include "NamedCase.h"

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using kivo::test::LogCapture;

namespace
{

// Runs the probe program in a fresh process with KIVO_NTFY_PRINT set (or
// unset when value is NULL) and returns what it printed.
std::string runProbe(const char* value, const char* argument = "")
{
    // The -u drops a value inherited from the test run's own environment; an assignment later on
    // the same env command line still takes effect, so a NULL value really means unset.
    std::string command = "env -u KIVO_NTFY_PRINT ";
    if (value)
        command += std::string("KIVO_NTFY_PRINT='") + value + "' ";
    command += std::string(KIVO_TEST_BINARY_DIR) + "/bin/log_probe " + argument;
    std::string out;
    // If the pipe can't be opened the result stays empty, and the callers' checks on the number of
    // lines or on the text then fail. Only standard output is read, and the probe's exit status is
    // not looked at.
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// Splits at newlines and keeps empty lines, but a final newline adds no empty entry: "a\n\nb\n"
// gives "a", "", "b", and empty text gives no lines.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Group 1 is the level with its padding and group 3 the message. The optional 0x is group 2, so
// changing the groups would shift the m[3] that the tests read.
const std::regex kLine(
    R"(KIVO (ALWAYS:  |FATAL:   |CRITICAL:|ERROR:   |WARNING: |NOTICE:  |INFO:    |DEBUG:   )\[ \((0x)?[0-9a-f]+\) \d\d:\d\d:\d\d (.*) \])");

struct ThresholdCase
{
    const char* name;
    const char* value;
    std::vector<std::string> printed;
};
KIVO_NAMED_CASE(ThresholdCase)

class LogThreshold : public testing::TestWithParam<ThresholdCase>
{
};

TEST_P(LogThreshold, PrintsLevelsUpToTheThresholdAndAlwaysThrowsFatal)
{
    const ThresholdCase& c = GetParam();
    std::vector<std::string> all = lines(runProbe(c.value));
    // Six banner lines come first: four frame lines, the start line, an empty line.
    ASSERT_GE(all.size(), 6u);
    std::vector<std::string> printed;
    bool thrown = false;
    for (std::size_t i = 6; i < all.size(); ++i)
    {
        // The probe reports the caught exception on a plain line that kLine would not match, so it
        // has to be picked out before the regex check.
        if (all[i] == "thrown: Fatal error output in kivoLogStream.")
        {
            thrown = true;
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(all[i], m, kLine)) << all[i];
        printed.push_back(m[3]);
    }
    EXPECT_EQ(printed, c.printed);
    EXPECT_TRUE(thrown);
}

// A number n lets through the first n + 1 messages: 0 gives one, 2 gives three, 7 gives all eight.
// Unset stops after the warning, and text that is no number acts like 0. The exception is expected
// in every row, even where the fatal message isn't printed.
INSTANTIATE_TEST_SUITE_P(
    Levels, LogThreshold,
    testing::Values(
        ThresholdCase{"unset",
                      nullptr,
                      {"message always", "message fatal", "message critical", "message error", "message warning"}},
        ThresholdCase{"seven",
                      "7",
                      {"message always", "message fatal", "message critical", "message error", "message warning",
                       "message notice", "message info", "message debug"}},
        ThresholdCase{"zero", "0", {"message always"}}, ThresholdCase{"notANumber", "abc", {"message always"}},
        ThresholdCase{"two", "2", {"message always", "message fatal", "message critical"}}),
    [](const testing::TestParamInfo<ThresholdCase>& info) { return std::string(info.param.name); });

TEST(Log, FirstMessageIsPrecededByTheBanner)
{
    std::vector<std::string> all = lines(runProbe(nullptr));
    ASSERT_GE(all.size(), 7u);
    const char* expected[] = {
        "================================================", "= KIVO release 0.9                             =",
        "= DEV RELEASE                                  =", "================================================",
        "kivoLog::kivoLog()log recording started"};
    // Five of the six banner lines carry the normal line format at ALWAYS level. The sixth is bare
    // and empty, which puts the first real message at index 6.
    for (int i = 0; i < 5; ++i)
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(all[i], m, kLine)) << all[i];
        EXPECT_EQ(m[1], "ALWAYS:  ");
        EXPECT_EQ(m[3], expected[i]);
    }
    EXPECT_EQ(all[5], "");
    EXPECT_NE(all[6].find("message always"), std::string::npos);
}

TEST(Log, NullTextWritesNothing)
{
    std::string out = runProbe(nullptr, "mixed");
    // The pattern takes in the closing bracket, so a3 has to be the end of its message.
    EXPECT_NE(out.find(" a3 ]"), std::string::npos) << out;
}

TEST(Log, LineFormatAndEmptyMessage)
{
    LogCapture capture;
    kivoLog::log(ERROR) << "kivo::database::Type::registerClass : Dynamic class initialization error for: "
                        << "Teapot" << endl;
    // An endl with no text before it gives a bare newline without level, time or brackets, hence
    // the empty second line.
    kivoLog::log(WARNING) << endl;
    std::vector<std::string> all = lines(capture.text());
    ASSERT_EQ(all.size(), 2u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(all[0], m, kLine)) << all[0];
    EXPECT_EQ(m[1], "ERROR:   ");
    EXPECT_EQ(m[3], "kivo::database::Type::registerClass : Dynamic class initialization error for: Teapot");
    EXPECT_EQ(all[1], "");
}

TEST(Log, NumbersIgnoreTheProcessLocale)
{
    LogCapture capture;
    // Covers double, float, int and unsigned in one message; the values come out with a point and
    // no padding zeros.
    kivoLog::log(WARNING) << 2.5 << " " << 1.25f << " " << -3 << " " << 7u << endl;
    EXPECT_TRUE(capture.contains(" 2.5 1.25 -3 7 ]")) << capture.text();
}

TEST(Log, LongMessageIsCutAtItsBuffer)
{
    LogCapture capture;
    std::string longText(5000, 'x');
    // The x's alone overfill the message, so the text and the number put in after them must be
    // dropped, while the closing bracket is still written.
    kivoLog::log(WARNING) << longText << "tail" << 42 << endl;
    std::string out = capture.text();
    EXPECT_NE(out.find(std::string(1023, 'x') + " ]"), std::string::npos);
    EXPECT_EQ(out.find("tail"), std::string::npos);
    // A fresh message must start empty, with nothing left over from the overflow.
    kivoLog::log(WARNING) << "next" << endl;
    EXPECT_TRUE(capture.contains(" next ]"));
}

// A value whose output logs a message of its own.
struct Chatty
{
};

// Opens and ends a whole message on the same thread while the caller's message is still
// unfinished, then carries on with the caller's stream.
kivoLogStream& operator<<(kivoLogStream& s, const Chatty&)
{
    kivoLog::log(WARNING) << "inner" << endl;
    return s << "chatty";
}

// The inner message reaches its endl first and so comes out first, although the outer one was
// opened earlier. The text already put into the outer message must survive this. A deadlock would
// show as a test that never ends.
TEST(Log, ValueThatLogsWhilePrintedDoesNotDeadlock)
{
    LogCapture capture;
    kivoLog::log(WARNING) << "outer " << Chatty() << " done" << endl;
    std::vector<std::string> all = capture.messages();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], "WARNING: inner");
    EXPECT_EQ(all[1], "WARNING: outer chatty done");
}

struct Throwing
{
};

kivoLogStream& operator<<(kivoLogStream&, const Throwing&)
{
    throw std::runtime_error("boom");
}

TEST(Log, ExceptionMidMessageDoesNotWedgeTheLog)
{
    LogCapture capture;
    EXPECT_THROW(kivoLog::log(WARNING) << "half " << Throwing() << endl, std::runtime_error);
    // Runs before the message from this thread: if the abandoned message still held a lock, the
    // join would never return.
    std::thread other([] { kivoLog::log(WARNING) << "other thread" << endl; });
    other.join();
    kivoLog::log(WARNING) << "same thread" << endl;
    EXPECT_TRUE(capture.contains(" other thread ]"));
    EXPECT_TRUE(capture.contains(" same thread ]"));
    EXPECT_FALSE(capture.contains("half"));
}

TEST(Log, FatalThrowsEvenWhenNotPrinted)
{
    LogCapture capture(0);
    try
    {
        // The exception comes from endl and is a const char*, so a handler for std::exception
        // would not catch it. Threshold 0 suppresses the output but not the throw.
        kivoLog::log(FATAL) << "gone" << endl;
        FAIL() << "no throw";
    }
    catch (const char* text)
    {
        EXPECT_STREQ(text, "Fatal error output in kivoLogStream.");
    }
    EXPECT_EQ(capture.text(), "");
}

TEST(Log, FatalDecisionIsThePerMessageLevel)
{
    LogCapture capture;
    // Another thread opening a FATAL message meanwhile does not make this
    // WARNING throw.
    kivoLogStream& s = kivoLog::log(WARNING) << "mine";
    // The handler inside the thread is needed because an exception that leaves a thread's function
    // ends the process.
    std::thread other(
        []
        {
            try
            {
                kivoLog::log(FATAL) << "theirs" << endl;
            }
            catch (const char*)
            {
            }
        });
    other.join();
    EXPECT_NO_THROW(s << endl);
    EXPECT_TRUE(capture.contains(" mine ]"));
}

TEST(LogConcurrency, LinesFromThreadsNeverInterleave)
{
    LogCapture capture;
    constexpr int kThreads = 4, kMessages = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(
            [t]
            {
                for (int i = 0; i < kMessages; ++i)
                    kivoLog::log(WARNING) << "thread " << t << " message " << i << " end" << endl;
            });
    for (std::thread& thread : threads)
        thread.join();
    std::vector<std::string> all = capture.messages();
    // 4 threads with 200 messages give 800 lines; the count finds lost or split messages and the
    // regex finds mixed ones. Its single \d for the thread number holds for up to ten threads.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kMessages));
    const std::regex whole(R"(WARNING: thread \d message \d+ end)");
    for (const std::string& line : all)
        EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

} // namespace
