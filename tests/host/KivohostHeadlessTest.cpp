// kivohost as a newcomer first runs it: on a machine without a display and
// without OSG_LIBRARY_PATH. A run that would never end by itself says so
// once; the project's own file plug-ins are found beside the program, and
// a reader that is still missing is named.
#include "HostRun.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace kivo
{
namespace test
{
namespace
{

namespace fs = std::filesystem;

const char* const kHeadlessNotice = "kivohost: no DISPLAY, so nothing is shown";

/// How often text occurs in within.
std::size_t headlessOccurrences(const std::string& within, const std::string& text)
{
    std::size_t count = 0;
    for (std::size_t at = within.find(text); at != std::string::npos; at = within.find(text, at + text.size()))
        ++count;
    return count;
}

/// A page that ends itself once loaded: whether the notice is said depends
/// on the options only, as kivohost cannot know what a script will do.
const char* const kHeadlessQuittingPage =
    "<?xml version='1.0'?>\n<html xmlns='http://www.w3.org/1999/xhtml'>\n<body>\n"
    "<embed id='view' type='application/kivo-3D' src='scene.xml' width='160' height='120'/>\n"
    "<script>//<![CDATA[\nwindow.onload = function () { kivohost.quit(0); };\n//]]></script>\n"
    "</body>\n</html>\n";

struct HeadlessNoticeCase
{
    const char* name;
    std::vector<std::string> options; ///< "@" stands for the run's folder
    bool withDisplay;                 ///< on an X server of the test's own
    std::size_t notices;              ///< how often the notice is said
};
KIVO_NAMED_CASE(HeadlessNoticeCase)

const HeadlessNoticeCase kHeadlessNotices[] = {
    {"NoOptionThatEndsTheRun", {}, false, 1},
    {"Snapshot", {"--snapshot", "@/view.png"}, false, 0},
    {"HeadlessFrames", {"--headless-frames", "3"}, false, 0},
    {"Timeout", {"--timeout", "60"}, false, 0},
    {"ADisplay", {}, true, 0},
};

class HeadlessNoticeTest : public testing::TestWithParam<HeadlessNoticeCase>
{
};

TEST_P(HeadlessNoticeTest, IsSaidOnceWhenNothingEndsARunThatShowsNothing)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    const HeadlessNoticeCase& c = GetParam();
    Folder folder(std::string("notice_") + c.name);
    folder.write("scene.xml", "<group3d DEF='top'><viewpoint DEF='VP' position='0 0 10'/></group3d>\n");
    std::vector<std::string> arguments = {folder.write("page.xhtml", kHeadlessQuittingPage)};
    for (std::string option : c.options)
    {
        if (option[0] == '@')
            option = folder.path().string() + option.substr(1);
        arguments.push_back(option);
    }
    TestXServer server;
    HostOptions options;
    if (c.withDisplay)
    {
        ASSERT_FALSE(server.display().empty());
        options.display = server.display();
    }
    HostRun run = runHost(arguments, folder.path(), options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(headlessOccurrences(run.err, kHeadlessNotice), c.notices) << run.err;
    if (c.notices)
    {
        // How to get a picture, how to end, and what stops it, as --help
        // names the options.
        for (const char* text : {"Ctrl-C", "--snapshot FILE.png", "--headless-frames N", "--timeout SECONDS"})
            EXPECT_NE(run.err.find(text), std::string::npos) << text << " in:\n" << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, HeadlessNoticeTest, testing::ValuesIn(kHeadlessNotices), kivoCaseName);

/// A scene of the model alone, framed whole; the model's name is absolute.
std::string headlessModelScene(const std::string& model)
{
    return "<group3d><inline url='" + model + "'/></group3d>\n";
}

struct OwnReaderCase
{
    const char* name;
    const char* model; ///< below the build folder
};
KIVO_NAMED_CASE(OwnReaderCase)

// The sample station's encrypted model and star catalogue, read by the
// build's osgdb_ov and osgdb_star.
const OwnReaderCase kOwnReaders[] = {
    {"EncryptedModel", "/samples/station/models/cargo.ov"},
    {"StarCatalogue", "/samples/station/models/stars.star"},
};

class OwnReaderTest : public testing::TestWithParam<OwnReaderCase>
{
};

TEST_P(OwnReaderTest, IsFoundWithoutOsgLibraryPath)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    const OwnReaderCase& c = GetParam();
    Folder folder(std::string("ownreader_") + c.name);
    const std::string scene =
        folder.write("scene.xml", headlessModelScene(KIVO_TEST_BINARY_DIR + std::string(c.model)));
    const fs::path png = folder.path() / "view.png";
    HostOptions options;
    options.environment = {"OSG_LIBRARY_PATH", "OSG_LD_LIBRARY_PATH",
                           "KIVO_CONTENT_KEY_FILE=" KIVO_TEST_BINARY_DIR "/samples/station.key"};
    HostRun run = runHost({"--snapshot", png.string(), scene}, folder.path(), options);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);)
    {
        EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
        EXPECT_EQ(line.find("Error reading file"), std::string::npos) << line;
    }
    EXPECT_GT(pointsUnlikeTheFirst(png.string()), 20) << "the model did not draw";
}

INSTANTIATE_TEST_SUITE_P(Models, OwnReaderTest, testing::ValuesIn(kOwnReaders), kivoCaseName);

// A kivohost away from the build's plug-ins (a copy in a folder of its own,
// with the viewer plug-in named): the reader it cannot find is named, with
// where it was looked for, once for however many models need it.
TEST(KivohostHeadlessTest, AMissingReaderIsNamed)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    Folder folder("missingreader");
    fs::create_directories(folder.path() / "bin");
    const fs::path program = folder.path() / "bin" / "kivohost";
    fs::copy_file(KIVO_TEST_KIVOHOST, program);
    const std::string model = KIVO_TEST_BINARY_DIR "/samples/station/models/cargo.ov";
    const std::string scene =
        folder.write("scene.xml", "<group3d><inline url='" + model + "'/><transform translation='1 0 0'><inline url='" +
                                      model + "'/></transform></group3d>\n");
    HostOptions options;
    options.program = program.string();
    options.environment = {"OSG_LIBRARY_PATH", "OSG_LD_LIBRARY_PATH",
                           "KIVO_CONTENT_KEY_FILE=" KIVO_TEST_BINARY_DIR "/samples/station.key"};
    HostRun run = runHost(
        {"--plugin-dir", KIVO_TEST_BINARY_DIR "/lib", "--snapshot", (folder.path() / "view.png").string(), scene},
        folder.path(), options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::string named =
        "cannot read \"" + model + "\": no reader for .ov files (osgdb_ov.so was not found in osgPlugins-";
    EXPECT_EQ(headlessOccurrences(run.err, named), 1u) << run.err;
    EXPECT_NE(run.err.find(" below " + (fs::canonical(folder.path()) / "lib").string()), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("not implemented"), std::string::npos) << run.err;
}

} // namespace
} // namespace test
} // namespace kivo
