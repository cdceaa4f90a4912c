// A page with more views than the X server has connections for: the views
// that get no window are reported by name and stay empty, the others draw,
// and the page and its script run on to a clean end. The server is one of
// this test's own, started with a low client limit.
#include "HostRun.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kivo
{
namespace test
{
namespace
{

/// count embeds of one small scene, each of the size given. Once every view is found, the script
/// waits until the number of views that drew has held for five seconds
/// (the views that can draw have drawn by then), says how many drew, and
/// quits.
std::string pageOf(int count, const std::string& size)
{
    std::ostringstream page;
    page << "<?xml version='1.0'?>\n<html xmlns='http://www.w3.org/1999/xhtml'>\n<body>\n";
    for (int i = 0; i < count; ++i)
        page << "<embed id='v" << i << "' type='application/kivo-3D' src='scene.xml' " << size << "/>\n";
    page << "<script>//<![CDATA[\n"
            "window.onload = function () {\n"
            "  var frames = [], found = 0;\n"
            "  for (var i = 0; i < "
         << count
         << "; i++) {\n"
            "    var view = document.getElementById('v' + i);\n"
            "    try { view.GetNode('leaf'); found++; } catch (e) {}\n"
            "    frames.push(view.GetViewport().GetField('currentFrame'));\n"
            "  }\n"
            "  console.log('found ' + found);\n"
            "  var last = -1, held = 0;\n"
            "  var check = setInterval(function () {\n"
            "    var drawn = 0;\n"
            "    for (var i = 0; i < frames.length; i++) if (+frames[i].GetValue() >= 1) drawn++;\n"
            "    if (drawn != last) { last = drawn; held = 0; return; }\n"
            "    if (drawn == 0 || ++held < 50) return;\n"
            "    clearInterval(check);\n"
            "    console.log('views drawn ' + drawn);\n"
            "    kivohost.quit(0);\n"
            "  }, 100);\n"
            "};\n"
            "//]]></script>\n</body>\n</html>\n";
    return page.str();
}

struct EmbedsCase
{
    const char* name;
    /// The width and height attributes of every embed.
    std::string size;
};
KIVO_NAMED_CASE(EmbedsCase)

class ManyEmbedsTest : public testing::TestWithParam<EmbedsCase>
{
};

TEST_P(ManyEmbedsTest, ViewsBeyondTheServersClientLimitStayEmptyAndThePageRuns)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    const EmbedsCase& c = GetParam();
    // 64 clients: about 30 views get their two connections each.
    TestXServer server(64);
    ASSERT_FALSE(server.display().empty()) << "no Xvfb could be started";
    const int kViews = 40;
    Folder folder("many_" + std::string(c.name));
    folder.write("scene.xml",
                 "<group3d DEF='top'><group3d DEF='leaf'/><viewpoint DEF='VP' position='0 0 10'/></group3d>\n");
    HostOptions options;
    options.display = server.display();
    HostRun run =
        runHost({folder.write("page.xhtml", pageOf(kViews, c.size)), "--timeout", "60"}, folder.path(), options);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("kivohost: 0 X errors"), std::string::npos) << run.err;
    // Every embed's scene loaded and answers script, drawn or not.
    EXPECT_NE(run.out.find("found 40\n"), std::string::npos) << run.out;
    std::smatch drawnLine;
    ASSERT_TRUE(std::regex_search(run.out, drawnLine, std::regex("views drawn ([0-9]+)\n"))) << run.out;
    int drawn = std::stoi(drawnLine[1]);
    EXPECT_GT(drawn, 0);
    EXPECT_LT(drawn, kViews);
    // Each view without a window is named once in the log (on standard
    // error); together with those drawn they are all the views.
    std::regex empty("ERROR: .* the view of embed \"v[0-9]+\" stays empty: the X server takes no more connections\\.");
    auto lines = std::distance(std::sregex_iterator(run.err.begin(), run.err.end(), empty), std::sregex_iterator());
    EXPECT_GE(lines, 1) << run.err;
    EXPECT_EQ(lines + drawn, kViews) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Embeds, ManyEmbedsTest,
                         testing::Values(EmbedsCase{"SmallViews", "width='40' height='30'"},
                                         // Wider than any GL frame buffer: shown cut, through the same gate.
                                         EmbedsCase{"ViewsWiderThanAFrameBuffer", "width='20000' height='2'"}),
                         kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
