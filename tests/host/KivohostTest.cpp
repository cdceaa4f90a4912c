// kivohost end to end: pages with embedded scenes and page script, run as
// the program is run (a private Xvfb each), checked by exit status, what
// the script printed, the errors reported and "0 X errors".
#include "HostRun.h"
#include "NamedCase.h"

#include <kivo/platform/NamedMutex>

#include <gtest/gtest.h>

#include <osg/Image>
#include <osgDB/ReadFile>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kivo
{
namespace test
{
namespace
{

namespace fs = std::filesystem;

// Page scripts look up leaf and VP by name, and the position 0 0 10 comes back in expected lines
// such as "at 0 0 10" and "still 0 0 10". Changing a name or the position here means changing
// those rows of kPages too.
const char* const kHostScene = "<group3d DEF='top'>\n"
                               "  <group3d DEF='left'><group3d DEF='leaf'/></group3d>\n"
                               "  <viewpoint DEF='VP' position='0 0 10'/>\n"
                               "</group3d>\n";

std::string pageWith(const std::string& embeds, const std::string& script)
{
    // The CDATA section lets scripts use < and && as they are in a page parsed as XML, and the //
    // in front of its markers leaves a plain comment for the script engine. A script that contains
    // ]]> ends the section early; one row does so on purpose, to close its script element and open
    // a second one.
    return "<?xml version='1.0'?>\n<html xmlns='http://www.w3.org/1999/xhtml'>\n<body>\n" + embeds +
           "<script>//<![CDATA[\n" + script + "\n//]]></script>\n</body>\n</html>\n";
}

/// The run must have ended with status 0 and no X error, having printed
/// each of outLines, in this order.
void expectCleanEnd(const HostRun& run, const std::vector<std::string>& outLines)
{
    // These are EXPECTs, so a run that fails in several ways reports all of them, with the host's
    // own output beside each.
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The program name is part of the text searched for: without it, "10 X errors" would match as
    // well.
    EXPECT_NE(run.err.find("kivohost: 0 X errors"), std::string::npos) << run.err;
    // Where the search for the next line begins: just behind the last match. This is what checks
    // the order, and it keeps one printed text from satisfying two expected ones.
    std::size_t at = 0;
    for (const auto& line : outLines)
    {
        // A plain substring search, so an expected text may be the beginning of a longer printed
        // line. Rows that have to rule out a longer line end their text with a newline.
        std::size_t found = run.out.find(line, at);
        // A missing line leaves the position where it was, so the lines after it are still looked
        // for from the last match and get a verdict of their own.
        EXPECT_NE(found, std::string::npos) << "missing \"" << line << "\" in order in:\n" << run.out << run.err;
        if (found != std::string::npos)
            at = found + line.size();
    }
}

/// Runs kivohost on a page for a minute at most: it must end cleanly, as
/// expectCleanEnd says.
HostRun runPage(const std::string& file, const Folder& folder, const std::vector<std::string>& outLines)
{
    // A page that does not call kivohost.quit runs into the time limit and ends with status 1,
    // which fails the check for status 0. Scripts given to this function therefore need a path to
    // quit(0) even when what they wait for does not happen.
    HostRun run = runHost({file, "--timeout", "60"}, folder.path());
    expectCleanEnd(run, outLines);
    // Handed back so that a test can go on to check standard error, which expectCleanEnd searches
    // for the X error count alone.
    return run;
}

// The size is relied on elsewhere: the scripts click and read pixels at 80, 60, which is the
// middle of 160 x 120, and cover 0, 0, 160, 120 to hide the whole view. It has to stay one line
// long, since expected line numbers count it as one.
const char* const kOneView = "<embed id='view' type='application/kivo-3D' src='scene.xml' width='160' height='120'/>\n";

// A row is one page and what its run must show. The test supplies scene.xml and more.xml, so the
// embeds may refer to those two files.
struct PageCase
{
    // Also given to Folder as the name of the scratch folder, so it has to be usable in a path and
    // differ from row to row.
    const char* name;
    // One line of markup for each embed, with its newline. A second embed moves the script down by
    // one line, and with it the line numbers in errTexts.
    std::string embeds;
    // Put into the page as it is. It has to reach kivohost.quit(0), also after an error it
    // provokes: an uncaught error ends the function it is thrown in, so such rows arrange the quit
    // first.
    std::string script;
    std::vector<std::string> outLines; ///< in this order in standard output
    // Texts that name a line, such as "page.xhtml:13: TypeError", depend on how pageWith lays out
    // the page.
    std::vector<std::string> errTexts; ///< each somewhere in standard error
};
KIVO_NAMED_CASE(PageCase)

class PageTest : public testing::TestWithParam<PageCase>
{
};

// Writes the scenes and the page side by side, because the embeds name their scenes relative to
// the page, and runs the host once. Status, X errors and printed lines are checked by runPage, the
// error texts here.
TEST_P(PageTest, RunsAndEndsCleanly)
{
    // GTEST_SKIP returns from the test body, so this stands before a folder is made or a host
    // started.
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    const PageCase& c = GetParam();
    Folder folder(c.name);
    folder.write("scene.xml", kHostScene);
    // Written for all rows, although just the one with two views and the one that calls LoadURL
    // use it.
    folder.write("more.xml", "<group3d DEF='more'/>");
    // The file name is part of the expected errors ("page.xhtml:7: ..."), so renaming the page
    // breaks those rows.
    std::string file = folder.write("page.xhtml", pageWith(c.embeds, c.script));
    HostRun run = runPage(file, folder, c.outLines);
    // Unlike the printed lines, these may come in any order, since each search starts at the
    // beginning.
    for (const auto& text : c.errTexts)
        EXPECT_NE(run.err.find(text), std::string::npos) << "missing \"" << text << "\" in:\n" << run.err;
}

const PageCase kPages[] = {
    {"ObserverRunsAfterTheSet",
     kOneView,
     "window.onload = function () {\n"
     "  var view = document.getElementById('view');\n"
     "  var f = view.GetNode('VP').GetField('position');\n"
     "  f.AddObserver(function (value, name) { console.log('notify ' + name + ' ' + value); });\n"
     "  f.SetValue('2 0 0');\n"
     "  console.log('set');\n"
     "  setTimeout(function () { console.log('value ' + f.GetValue()); kivohost.quit(0); }, 200);\n"
     "};",
     {"set", "notify position 2 0 0", "value 2 0 0"},
     {}},
    {"ScriptErrorNamesFileAndLineAndThePageRuns",
     kOneView,
     "console.log('before');\n"
     "noSuchFunction();\n"
     "//]]></script>\n<script>//<![CDATA[\n"
     "console.log('after'); kivohost.quit(0);\n",
     {"before", "after"},
     {"page.xhtml:7: ReferenceError"}},
    {"MissingPluginTypeLeavesTheRestOfThePage",
     std::string("<embed id='bad' type='application/x-nothing' src='scene.xml'/>\n") + kOneView,
     "window.onload = function () {\n"
     "  console.log('bad ' + document.getElementById('bad'));\n"
     "  console.log('good ' + document.getElementById('view').GetNode('leaf').GetName());\n"
     "  kivohost.quit(0);\n"
     "};",
     {"bad null", "good leaf"},
     {"embed \"bad\": no plug-in for the type \"application/x-nothing\""}},
    {"TwoViewsDrawInOnePage",
     std::string(kOneView) +
         "<embed id='second' type='application/kivo-3D' src='more.xml' width='160' height='120'/>\n",
     "window.onload = function () {\n"
     "  var a = document.getElementById('view').GetViewport().GetField('currentFrame');\n"
     "  var b = document.getElementById('second').GetViewport().GetField('currentFrame');\n"
     "  var check = setInterval(function () {\n"
     "    if (+a.GetValue() > 3 && +b.GetValue() > 3) {\n"
     "      clearInterval(check);\n"
     "      console.log('both draw ' + document.getElementById('second').GetNode('more').GetName());\n"
     "      kivohost.quit(0);\n"
     "    }\n"
     "  }, 20);\n"
     "};",
     {"both draw more"},
     {}},
    {"PauseStopsTheFrameCountAndResumeGoesOn",
     kOneView,
     "window.onload = function () {\n"
     "  var view = document.getElementById('view');\n"
     "  var f = view.GetViewport().GetField('currentFrame');\n"
     "  var wait = setInterval(function () {\n"
     "    if (+f.GetValue() < 3) return;\n"
     "    clearInterval(wait);\n"
     "    view.Pause(true);\n"
     "    setTimeout(function () {\n"
     "      var held = f.GetValue();\n"
     "      setTimeout(function () {\n"
     "        console.log(held == f.GetValue() ? 'paused holds' : 'paused moved');\n"
     "        view.Pause(false);\n"
     "        var resume = setInterval(function () {\n"
     "          if (+f.GetValue() > +held + 3) { clearInterval(resume); console.log('resumed'); kivohost.quit(0); }\n"
     "        }, 20);\n"
     "      }, 300);\n"
     "    }, 100);\n"
     "  }, 20);\n"
     "};",
     {"paused holds", "resumed"},
     {}},
    {"BindToViewpointMovesTheCamera",
     kOneView,
     "window.onload = function () {\n"
     "  var view = document.getElementById('view');\n"
     "  var f = view.GetViewport().GetField('currentFrame');\n"
     "  var wait = setInterval(function () {\n"
     "    if (+f.GetValue() < 2) return;\n"
     "    clearInterval(wait);\n"
     "    view.BindToViewpoint('VP');\n"
     "    setTimeout(function () { console.log('at ' + view.GetCurrentPosition()); kivohost.quit(0); }, 200);\n"
     "  }, 20);\n"
     "};",
     {"at 0 0 10"},
     {}},
    {"StatusCodesReachScript",
     kOneView,
     "window.onload = function () {\n"
     "  var view = document.getElementById('view');\n"
     "  try { view.GetNode('nothing'); } catch (e) { console.log(e.message + ' ' + e.result); }\n"
     "  try { view.SelectManipulator(4); } catch (e) { console.log(e.message); }\n"
     "  try { view.BindToViewpoint('nowhere'); } catch (e) { console.log(e.message); }\n"
     "  view.SelectManipulator(1);\n"
     "  console.log('selected');\n"
     "  kivohost.quit(0);\n"
     "};",
     {"GetNode: NS_ERROR_INVALID_ARG 2147942487", "SelectManipulator: NS_ERROR_INVALID_ARG",
      "BindToViewpoint: NS_ERROR_INVALID_ARG", "selected"},
     {}},
    {"LoadURLShowsASecondScene",
     kOneView,
     "window.onload = function () {\n"
     "  var view = document.getElementById('view');\n"
     "  view.LoadURL('more.xml');\n"
     "  var check = setInterval(function () {\n"
     "    try { view.GetNode('more'); } catch (e) { return; }\n"
     "    clearInterval(check);\n"
     "    console.log('second scene found');\n"
     "    kivohost.quit(0);\n"
     "  }, 20);\n"
     "};",
     {"second scene found"},
     {}},
    {"HostObjectsRefuseWhatIsNotTheirs",
     kOneView,
     "window.onload = function () {\n"
     "  setTimeout(function () { kivohost.quit(0); }, 0);\n"
     "  var view = document.getElementById('view'), n = view.GetNode('leaf');\n"
     "  var f = view.GetNode('VP').GetField('position');\n"
     "  try { n.GetName.call(f); } catch (e) { console.log(e.name + ': ' + e.message); }\n"
     "  try { Duktape.fin(f)(Object.create(f)); } catch (e) { console.log('no finalizer'); }\n"
     "  console.log('still ' + f.GetValue());\n"
     "  view.GetNode();\n"
     "};",
     {"TypeError: GetName: 'this' is not a node", "no finalizer", "still 0 0 10"},
     {"page.xhtml:13: TypeError: GetNode: 1 argument needed, 0 given"}},
    {"DestroyBeforeTheStreamEnds", kOneView, "kivohost.quit(0);", {}, {}},
    {"ErrorsInTimersAndObserversNameTheirLine",
     kOneView,
     "window.onload = function () {\n"
     "  var f = document.getElementById('view').GetNode('VP').GetField('position');\n"
     "  f.AddObserver(function () {\n"
     "    throw new Error('in an observer'); });\n"
     "  setTimeout(function () {\n"
     "    throw new Error('in a timer'); }, 0);\n"
     "  var tick = setInterval(function () {\n"
     "    clearInterval(tick); f.SetValue('1 0 0'); setTimeout(function () { kivohost.quit(0); }, 200);\n"
     "    throw new Error('in an interval'); }, 0);\n"
     "};",
     {},
     {"page.xhtml:9: Error: in an observer", "page.xhtml:11: Error: in a timer",
      "page.xhtml:14: Error: in an interval"}},
};

// The script error is on line 7 of the page (its script element starts on 5).
INSTANTIATE_TEST_SUITE_P(Pages, PageTest, testing::ValuesIn(kPages), kivoCaseName);

// ----- input as a user gives it (the X server's test extension)

/// A square of 10 x 10 units around the origin, facing +z.
const char* const kQuad = "v -5 -5 0\nv 5 -5 0\nv 5 5 0\nv -5 5 0\nvn 0 0 1\nf 1//1 2//1 3//1 4//1\n";
/// A cube of 2 units around the origin, seen from every side.
const char* const kCube = "v -1 -1 -1\nv 1 -1 -1\nv 1 1 -1\nv -1 1 -1\nv -1 -1 1\nv 1 -1 1\nv 1 1 1\nv -1 1 1\n"
                          "f 1 4 3 2\nf 5 6 7 8\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 4 1 5 8\n";

// A row is a scene, the script that acts on it with kivohost.click, key, cover or pixel, and the
// lines that tell the outcome.
struct InputCase
{
    const char* name;
    // Written as scene.xml. It may use quad.obj and cube.obj, which the test puts in the same
    // folder, and has to give the names its script looks up, such as 'button' or 'T'.
    std::string scene;
    // The whole script: rows put kInputHelpers in front themselves, unlike the rows of FilterCase.
    std::string script;
    std::vector<std::string> outLines; ///< in this order in standard output
};
KIVO_NAMED_CASE(InputCase)

class InputTest : public testing::TestWithParam<InputCase>
{
};

// The row's scene is shown through kOneView and the page does the rest: it acts on the view,
// watches a field or a pixel, and prints what became of it. A wait that runs out prints another
// text than the expected one, so the failure shows in the output instead of as a time-out.
TEST_P(InputTest, ReachesTheView)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    const InputCase& c = GetParam();
    Folder folder(c.name);
    // Both models are written for all rows; which one is drawn depends on the inline in the row's
    // scene.
    folder.write("quad.obj", kQuad);
    folder.write("cube.obj", kCube);
    folder.write("scene.xml", c.scene);
    std::string file = folder.write("page.xhtml", pageWith(kOneView, c.script));
    runPage(file, folder, c.outLines);
}

// Script helpers: a wait for the view to draw, and one for a field to leave
// a value (the model behind the inline arrives through the pager, so an
// action is repeated until it lands). The inline's box model is read at
// once, so the camera's home position frames the square from the start.
const char* const kInputHelpers =
    "function whenDrawn(view, then) {\n"
    "  var f = view.GetViewport().GetField('currentFrame');\n"
    "  var wait = setInterval(function () {\n"
    "    if (+f.GetValue() < 2) return;\n"
    "    clearInterval(wait);\n"
    "    setTimeout(then, 300);\n"
    "  }, 20);\n"
    "}\n"
    "function untilChanged(field, from, act, then) {\n"
    "  var turns = 0;\n"
    "  act();\n"
    "  var wait = setInterval(function () {\n"
    "    if (field.GetValue() != from) { clearInterval(wait); then(field.GetValue()); return; }\n"
    "    if (++turns > 120) { clearInterval(wait); then('unchanged'); return; }\n"
    "    if (turns % 20 == 0) act();\n"
    "  }, 50);\n"
    "}\n";

// untilChanged acts at once and again every 20 turns of 50 ms, so about once a second while the
// field keeps its old value, and gives up after some 6 s with 'unchanged'. "clicked unchanged"
// then fails against "clicked 1". In the key row the first h, sent before the click, is given 1000
// ms to show an effect and must leave 0 0 0; the same key after the click must give 1 2 3. The
// uncover row compares the middle pixel with its colour before the pause, for up to 100 turns.
const InputCase kInputs[] = {
    {"AClickOnATouchSensorTogglesIt",
     "<group3d>\n"
     "  <togglebutton DEF='button'><inline url='quad.obj' box='quad.obj'/></togglebutton>\n"
     "</group3d>\n",
     std::string(kInputHelpers) +
         "window.onload = function () {\n"
         "  var view = document.getElementById('view');\n"
         "  whenDrawn(view, function () {\n"
         "    var pushed = view.GetNode('button').GetField('pushed');\n"
         "    console.log('pushed ' + pushed.GetValue());\n"
         "    untilChanged(pushed, pushed.GetValue(), function () { kivohost.click('view', 80, 60); },\n"
         "      function (value) { console.log('clicked ' + value); kivohost.quit(0); });\n"
         "  });\n"
         "};",
     {"pushed 0", "clicked 1"}},
    {"AKeyReachesTheKeyHandlerOnceAClickGaveTheViewFocus",
     "<viewport3d>\n"
     "  <transform DEF='T'><inline url='quad.obj' box='quad.obj'/></transform>\n"
     "  <manipulators><TrackballManipulator/></manipulators>\n"
     "  <eventHandlers><KeyHandler actions='h:T.translation:1 2 3'/></eventHandlers>\n"
     "</viewport3d>\n",
     std::string(kInputHelpers) +
         "window.onload = function () {\n"
         "  var view = document.getElementById('view');\n"
         "  whenDrawn(view, function () {\n"
         "    var t = view.GetNode('T').GetField('translation');\n"
         "    kivohost.key('h');\n"
         "    setTimeout(function () {\n"
         "      console.log('page has the keys ' + t.GetValue());\n"
         "      kivohost.click('view', 80, 60);\n"
         "      setTimeout(function () {\n"
         "        untilChanged(t, t.GetValue(), function () { kivohost.key('h'); },\n"
         "          function (value) { console.log('view has the keys ' + value); kivohost.quit(0); });\n"
         "      }, 500);\n"
         "    }, 1000);\n"
         "  });\n"
         "};",
     {"page has the keys 0 0 0", "view has the keys 1 2 3"}},
    {"APausedViewDrawsAgainWhenUncovered",
     "<group3d>\n"
     "  <transform><inline url='quad.obj' box='quad.obj'/></transform>\n"
     "</group3d>\n",
     std::string(kInputHelpers) +
         "window.onload = function () {\n"
         "  var view = document.getElementById('view');\n"
         "  whenDrawn(view, function () {\n"
         "    setTimeout(function () {\n"
         "      var before = kivohost.pixel(80, 60);\n"
         "      view.Pause(true);\n"
         "      console.log('covered ' + kivohost.cover(0, 0, 160, 120));\n"
         "      setTimeout(function () {\n"
         "        kivohost.uncover();\n"
         "        var turns = 0;\n"
         "        var wait = setInterval(function () {\n"
         "          var now = kivohost.pixel(80, 60);\n"
         "          if (now == before || ++turns > 100) {\n"
         "            clearInterval(wait);\n"
         "            console.log(now == before ? 'drawn again' : 'left as ' + now + ', was ' + before);\n"
         "            kivohost.quit(0);\n"
         "          }\n"
         "        }, 50);\n"
         "      }, 500);\n"
         "    }, 1000);\n"
         "  });\n"
         "};",
     {"covered true", "drawn again"}},
    // Every field but the position left at its default: the camera looks
    // down -z from there, at the cube, and the picture shows it.
    {"BindingToAViewpointWithOnlyAPositionShowsTheScene",
     "<group3d>\n"
     "  <transform><inline url='cube.obj' box='cube.obj'/></transform>\n"
     "  <viewpoint DEF='VP' position='0 0 10'/>\n"
     "</group3d>\n",
     std::string(kInputHelpers) +
         "window.onload = function () {\n"
         "  var view = document.getElementById('view');\n"
         "  whenDrawn(view, function () {\n"
         "    var space = kivohost.pixel(2, 2);\n"
         "    view.BindToViewpoint('VP');\n"
         "    var f = view.GetViewport().GetField('currentFrame');\n"
         "    var from = +f.GetValue();\n"
         "    var wait = setInterval(function () {\n"
         "      if (+f.GetValue() < from + 3) return;\n"
         "      clearInterval(wait);\n"
         "      console.log('at ' + view.GetCurrentPosition());\n"
         "      var centre = kivohost.pixel(80, 60);\n"
         "      console.log(centre != space ? 'the cube is seen' : 'nothing is seen: ' + centre);\n"
         "      kivohost.quit(0);\n"
         "    }, 20);\n"
         "  });\n"
         "};",
     {"at 0 0 10", "the cube is seen"}},
};

INSTANTIATE_TEST_SUITE_P(Input, InputTest, testing::ValuesIn(kInputs), kivoCaseName);

// ----- the mouse filter a plug-in installs through the host's services

struct FilterCase
{
    const char* name;
    // Text and not a number, because it is pasted into the embed's swallow attribute as it stands.
    const char* swallow; ///< how many presses the filter swallows
    // Without the helper functions: the test puts kInputHelpers in front, so whenDrawn and
    // untilChanged can be used here.
    std::string script;
    std::vector<std::string> outLines; ///< in this order in standard output
};
KIVO_NAMED_CASE(FilterCase)

class MouseFilterTest : public testing::TestWithParam<FilterCase>
{
};

// The page has the viewer and a plug-in that filters the mouse (a test
// module, given to kivohost in a plug-in folder of its own with npkivo). A
// press the filter swallows is gone, one it passes reaches the view under
// the pointer as if it had never been held.
TEST_P(MouseFilterTest, PressesAreShownToTheFilterAndOnlyThoseItPassesReachTheView)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    const FilterCase& c = GetParam();
    Folder folder(c.name);
    // This folder is given to the host with --plugin-dir, and it needs both modules: one for the
    // view's type, one for the filter's.
    fs::create_directories(folder.path() / "plugins");
    // A link to the built module instead of a copy, so the run uses the module as the build left
    // it. create_symlink throws if the name exists, so the scratch folder must not already hold
    // one.
    fs::create_symlink(KIVO_TEST_NPKIVO, folder.path() / "plugins" / "npkivo.so");
    fs::create_symlink(KIVO_TEST_MOUSE_FILTER_PLUGIN, folder.path() / "plugins" / "npmousefiltertest.so");
    folder.write("quad.obj", kQuad);
    // The square faces the camera and fills the middle of the view, so a click at 80, 60 lands on
    // the toggle button, and its pushed field tells whether the press arrived.
    folder.write("scene.xml", "<group3d>\n"
                              "  <togglebutton DEF='button'><inline url='quad.obj' box='quad.obj'/></togglebutton>\n"
                              "</group3d>\n");
    // The filter's embed comes after the view, which leaves the view where the clicks expect it.
    // The swallow count is the sole difference between the markup of the rows.
    std::string embeds = std::string(kOneView) +
                         "<embed id='filter' type='application/x-kivo-mouse-filter-test' swallow='" + c.swallow +
                         "' width='8' height='8'/>\n";
    std::string file = folder.write("page.xhtml", pageWith(embeds, std::string(kInputHelpers) + c.script));
    // Calls runHost itself, because runPage has no room for --plugin-dir; the checks at the end
    // are the same.
    expectCleanEnd(
        runHost({"--plugin-dir", (folder.path() / "plugins").string(), "--timeout", "60", file}, folder.path()),
        c.outLines);
}

// "filter: button 1 down\n" carries its newline so that "filter: button 1 down (swallowed)" cannot
// match it. With a count of 1 the first press and its release are swallowed, and pushed must still
// be 0 after 1500 ms, time enough for a press that slipped through to show. The next click is
// passed and must give 1, which proves that the button was there to be hit all along.
const FilterCase kFilters[] = {
    {"APassedPressReachesTheView",
     "0",
     "window.onload = function () {\n"
     "  var view = document.getElementById('view');\n"
     "  whenDrawn(view, function () {\n"
     "    var pushed = view.GetNode('button').GetField('pushed');\n"
     "    untilChanged(pushed, pushed.GetValue(), function () { kivohost.click('view', 80, 60); },\n"
     "      function (value) { console.log('clicked ' + value); kivohost.quit(0); });\n"
     "  });\n"
     "};",
     {"filter: installed", "filter: button 1 down\n", "clicked 1"}},
    {"ASwallowedPressNeverReachesTheView",
     "1",
     "window.onload = function () {\n"
     "  var view = document.getElementById('view');\n"
     "  whenDrawn(view, function () {\n"
     "    var pushed = view.GetNode('button').GetField('pushed');\n"
     "    kivohost.click('view', 80, 60);\n"
     "    setTimeout(function () {\n"
     "      console.log('after the swallowed click ' + pushed.GetValue());\n"
     "      untilChanged(pushed, pushed.GetValue(), function () { kivohost.click('view', 80, 60); },\n"
     "        function (value) { console.log('clicked ' + value); kivohost.quit(0); });\n"
     "    }, 1500);\n"
     "  });\n"
     "};",
     {"filter: installed", "filter: button 1 down (swallowed)", "filter: button 1 up (swallowed)",
      "after the swallowed click 0", "filter: button 1 down\n", "clicked 1"}},
};

INSTANTIATE_TEST_SUITE_P(Filters, MouseFilterTest, testing::ValuesIn(kFilters), kivoCaseName);

// Shows a scene file directly, with no page around it, and checks the size from the bytes of the
// picture, so that no image reader takes part in the verdict.
TEST(KivohostTest, ASceneFileSnapshotIsWrittenAsPNG)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    Folder folder("snapshot");
    std::string scene = folder.write("scene.xml", kHostScene);
    fs::path png = folder.path() / "out.png";
    // Width and height differ, so a picture with the two exchanged would be noticed.
    HostRun run = runHost({"--snapshot", png.string(), "--size", "200x100", scene}, folder.path());
    // An ASSERT, since there may be no picture to read after a failed run.
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("kivohost: wrote " + png.string()), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("kivohost: 0 X errors"), std::string::npos) << run.err;
    std::string bytes = readAll(png);
    // The last byte looked at below is number 23, the end of the height, so more than 24 bytes
    // keep all the indexing inside the string.
    ASSERT_GT(bytes.size(), 24u);
    // A PNG file starts with a byte that is not text, followed by the letters PNG, hence the
    // comparison from index 1.
    EXPECT_EQ(bytes.compare(1, 3, "PNG"), 0);
    // Reads four bytes, the highest first, which is how PNG stores its numbers: 0, 0, 0, 200 gives
    // 200.
    auto be32 = [&](std::size_t at)
    {
        // char may be signed: the byte for 200 would then be -56 and fill the upper bits with ones
        // when widened. Going through unsigned char first prevents that.
        return (unsigned(static_cast<unsigned char>(bytes[at])) << 24) |
               (unsigned(static_cast<unsigned char>(bytes[at + 1])) << 16) |
               (unsigned(static_cast<unsigned char>(bytes[at + 2])) << 8) |
               unsigned(static_cast<unsigned char>(bytes[at + 3]));
    };
    // The signature takes 8 bytes, the length and the type of the first chunk 4 each, so the width
    // starts at 16 and the height at 20.
    EXPECT_EQ(be32(16), 200u);
    EXPECT_EQ(be32(20), 100u);
}

// Runs two hosts side by side, each with a private X server, to show that starting one does not
// disturb the other. Scene and folder are shared; pictures and tags are not.
TEST(KivohostTest, TwoHostsAtOnceBothDraw)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    Folder folder("twohosts");
    std::string scene = folder.write("scene.xml", kHostScene);
    HostRun first, second;
    // The thread writes to second and the main thread to first, so the two need no lock. The
    // results are read after join, and the checks stay on the main thread.
    std::thread other(
        [&] {
            // The tag goes into the names of the files that take the run's output, so two runs in
            // one folder at the same time need different ones.
            second = runHost({"--snapshot", (folder.path() / "b.png").string(), scene}, folder.path(), "b");
        });
    first = runHost({"--snapshot", (folder.path() / "a.png").string(), scene}, folder.path(), "a");
    other.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(fs::exists(folder.path() / "a.png"));
    EXPECT_TRUE(fs::exists(folder.path() / "b.png"));
}

// Draws the sample the build prepared and looks at the result three ways: the line the page prints
// once it has loaded, an error output without ERROR, and a picture with more than one colour. The
// last one catches models that failed to appear without a word.
TEST(KivohostTest, TheStationSampleDraws)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    Folder folder("station");
    fs::path png = folder.path() / "station.png";
    // The models come through the database pager in the background: leave
    // it frames enough on a busy or sanitized machine. The star catalogue
    // and the encrypted cargo vehicle need the build's osgDB plug-ins, and
    // the vehicle the key the build made.
    HostOptions options;
    // Entries are NAME=value. The build folder is a macro that expands to a string literal, so the
    // compiler joins the pieces into one string.
    options.environment = {"OSG_LIBRARY_PATH=" KIVO_TEST_BINARY_DIR "/lib",
                           "KIVO_CONTENT_KEY_FILE=" KIVO_TEST_BINARY_DIR "/samples/station.key"};
    // The picture is asked for after 60 frames, which is the time the pager has to bring the
    // models in; with fewer the station may be missing from it.
    HostRun run = runHost(
        {"--frames", "60", "--snapshot", png.string(), KIVO_TEST_BINARY_DIR "/samples/station/content/station.xhtml"},
        folder.path(), options);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("station loaded; camera at 105 62 170"), std::string::npos) << run.out;
    // A correct sample shows no ERROR at all.
    std::istringstream lines(run.err);
    // Checked line by line so that a failure prints the offending line instead of the whole
    // output.
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
    osg::ref_ptr<osg::Image> image = osgDB::readImageFile(png.string());
    // readImageFile gives a null pointer when it cannot read the file, so this has to come before
    // the first use of the image.
    ASSERT_TRUE(image.valid());
    ASSERT_GT(image->s(), 0);
    // The black of space, and the station in other colours: one colour
    // alone means the models did not draw.
    const osg::Vec4 first = image->getColor(0, 0);
    // Counts the samples that differ from the corner pixel. Every fourth pixel of every fourth row
    // is looked at, one in 16, which keeps the loop short.
    int others = 0;
    for (int y = 0; y < image->t(); y += 4)
        for (int x = 0; x < image->s(); x += 4)
            if (image->getColor(x, y) != first)
                ++others;
    // More than 100 samples stand for roughly 1600 pixels, so a few stray points are not taken for
    // a station.
    EXPECT_GT(others, 100) << "the station page drew one colour only";
}

struct ExampleCase
{
    const char* name;
    // Compared as text with paths found on disk, so it needs the exact spelling relative to
    // examples/, folder included, such as "host/page.xhtml".
    const char* file; ///< below examples/
};
KIVO_NAMED_CASE(ExampleCase)

const ExampleCase kExampleCases[] = {
    {"HostPage", "host/page.xhtml"},
    {"HostSceneAlone", "host/scene.xml"},
};

class ExamplesTest : public testing::TestWithParam<ExampleCase>
{
};

// Each page and scene under examples/, shown as the README shows it, draws
// something: not one colour only (a camera inside a model, or nothing in
// view, gives one).
TEST_P(ExamplesTest, DrawsMoreThanOneColour)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    Folder folder(std::string("example_") + GetParam().name);
    fs::path png = folder.path() / "view.png";
    // The file is used where it lies in the source tree, so whatever it refers to by a relative
    // name is found beside it. The picture goes to the scratch folder.
    HostRun run = runHost({"--frames", "60", "--snapshot", png.string(),
                           std::string(KIVO_TEST_SOURCE_DIR "/../examples/") + GetParam().file},
                          folder.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    // A negative count is taken to mean that the picture could not be read, so this is told apart
    // from a picture of one colour, which gives 0.
    int others = pointsUnlikeTheFirst(png.string());
    ASSERT_GE(others, 0) << png << " cannot be read";
    EXPECT_GT(others, 100) << GetParam().file << " drew one colour only";
}

INSTANTIATE_TEST_SUITE_P(Examples, ExamplesTest, testing::ValuesIn(kExampleCases), kivoCaseName);

// A page or scene added under examples/ needs its row above.
TEST(KivohostTest, EveryExamplePageAndSceneIsChecked)
{
    // Starts no host and so has no skip: it compares the folder with the table, also in builds
    // where the drawing tests are left out.
    const fs::path examples = fs::path(KIVO_TEST_SOURCE_DIR) / ".." / "examples";
    std::set<std::string> listed;
    for (const ExampleCase& c : kExampleCases)
        listed.insert(c.file);
    // Goes from the files to the table and not the other way round. A row whose file has gone
    // shows up in ExamplesTest, where the host cannot read it.
    for (const auto& entry : fs::recursive_directory_iterator(examples))
    {
        // Models, scripts and other files that belong to an example need no row; the two
        // extensions decide.
        const std::string extension = entry.path().extension().string();
        if (extension == ".xml" || extension == ".xhtml")
        {
            // An EXPECT inside the loop, so a single run names all the files that lack a row.
            EXPECT_EQ(listed.count(fs::relative(entry.path(), examples).string()), 1u) << entry.path();
        }
    }
}

// --fps takes a rate of frames a second, 0 for no pace at all.
TEST(KivohostTest, FpsTakesARateFromZeroUp)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    Folder folder("fps");
    std::string scene = folder.write("scene.xml", "<group3d/>\n");
    // Three frames are enough here: the run shows that 0 is accepted and still draws and ends, and
    // measures no speed.
    HostRun unpaced = runHost({"--fps", "0", "--frames", "3", "--snapshot", (folder.path() / "a.png").string(), scene},
                              folder.path(), "unpaced");
    EXPECT_EQ(unpaced.status, 0) << unpaced.err;
    HostRun paced = runHost({"--fps", "30", "--frames", "3", "--snapshot", (folder.path() / "b.png").string(), scene},
                            folder.path(), "paced");
    EXPECT_EQ(paced.status, 0) << paced.err;
    // One value below the range, one that is no number and one above the range. Status 2 is how
    // the host answers wrong arguments, as opposed to 1 for a run that failed. The three runs
    // follow one another, so they can share a tag.
    for (const char* bad : {"-1", "fast", "2000"})
        EXPECT_EQ(runHost({"--fps", bad, scene}, folder.path(), "bad").status, 2) << bad;
    HostRun help = runHost({"--help"}, folder.path(), "help");
    EXPECT_NE(help.out.find("--fps N"), std::string::npos) << help.out;
}

TEST(KivohostTest, HelpSaysWhatItDoes)
{
    // Needs no display work, so it is not skipped under ThreadSanitizer as the drawing tests are.
    Folder folder("help");
    HostRun run = runHost({"--help"}, folder.path());
    EXPECT_EQ(run.status, 0);
    for (const char* text :
         {"--snapshot", "--frames", "document.getElementById", "GetCurrentPosition", "Xvfb", "window.vos3dhelper"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
    // The option stands last with no value behind it, which must be refused as a wrong argument.
    HostRun bad = runHost({"--frames"}, folder.path(), "bad");
    EXPECT_EQ(bad.status, 2);
}

/// The helper's named objects live under a prefix of their own for the
/// kivohost runs of one test, and are removed when it ends.
class HelperObjectsOfThisTest
{
public:
    // To be made before the hosts start, since they take the variable from the environment they
    // inherit. The process id keeps test programs running at the same time apart: with the name
    // lock and process 4242 the prefix is kivohelperlock4242_. The final 1 replaces a prefix left
    // by an earlier test in this process.
    explicit HelperObjectsOfThisTest(const std::string& test)
    {
        ::setenv("KIVO_IPC_PREFIX", ("kivohelper" + test + std::to_string(::getpid()) + "_").c_str(), 1);
    }
    // Named objects can outlive the processes that used them, so they are removed here, also when
    // an ASSERT has ended the test early. The names are given bare, and the prefix variable is
    // left set, so this has to run before another test sets its own. All hosts of the test must
    // have ended by then.
    ~HelperObjectsOfThisTest()
    {
        platform::NamedMutex::remove("vos3d_rendering_locker");
        platform::NamedEvent::remove("vos3d_screengrab_event");
    }
};

/// The helper plug-in on a page: with a window of its own or, windowless,
/// on the page window, it shows a black frame and the user-agent text on
/// white.
struct HelperPaintCase
{
    // Appended to "helper" for the scratch folder.
    const char* name;
    const char* wmode; ///< the embed's attribute, or "" for none
};
KIVO_NAMED_CASE(HelperPaintCase)

class HelperPaintTest : public testing::TestWithParam<HelperPaintCase>
{
};

TEST_P(HelperPaintTest, FrameAndTextAreOnThePage)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    const HelperPaintCase& c = GetParam();
    // Declared before the host is run and destroyed after it has ended, which covers the whole
    // life of the helper's objects.
    HelperObjectsOfThisTest named("paint");
    Folder folder(std::string("helper") + c.name);
    // For the windowed row the attribute is left out altogether; an empty wmode='' would be a
    // different page.
    std::string wmode = *c.wmode ? std::string(" wmode='") + c.wmode + "'" : std::string();
    // The 200 x 100 here fix the coordinates in the script: 199, 99 is the pixel in the lower
    // right corner, and the text is looked for between 40 and 159 across and 40 and 59 down.
    std::string embeds =
        "<embed id='helper' type='application/mozilla-vos3d-helper-plugin' width='200' height='100'" + wmode + "/>\n";
    // Painted once the place is white inside and black on its edge: the
    // helper's window starts black, the page white.
    std::string file = folder.write(
        "page.xhtml", pageWith(embeds, "function black(x, y) { return kivohost.pixel(x, y) == '0 0 0'; }\n"
                                       "window.onload = function () {\n"
                                       "  var tries = 0;\n"
                                       "  (function look() {\n"
                                       "    var painted = kivohost.pixel(5, 5) == '255 255 255' && black(0, 0);\n"
                                       "    if (!painted && ++tries < 400) { setTimeout(look, 50); return; }\n"
                                       "    var text = 0;\n"
                                       "    for (var y = 40; y < 60; ++y)\n"
                                       "      for (var x = 40; x < 160; ++x)\n"
                                       "        if (black(x, y)) ++text;\n"
                                       "    console.log('painted ' + painted + ', corners ' + black(199, 99) +\n"
                                       "      ', text ' + (text > 20));\n"
                                       "    kivohost.quit(0);\n"
                                       "  })();\n"
                                       "};"));
    // One line holds all three findings, so a single wrong one fails it and the output still shows
    // which. The script looks up to 400 times at 50 ms, about 20 s, well inside the minute runPage
    // allows, and prints "painted false" if the helper did not draw.
    runPage(file, folder, {"painted true, corners true, text true"});
}

const HelperPaintCase kHelperPaints[] = {
    {"Windowed", ""}, {"WindowlessOpaque", "opaque"}, {"WindowlessTransparent", "transparent"}};

INSTANTIATE_TEST_SUITE_P(Embeds, HelperPaintTest, testing::ValuesIn(kHelperPaints), kivoCaseName);

// Page script uses every method of the helper through window.vos3dhelper:
// values go both ways as npruntime variants, a refused call throws, and the
// embed itself is reached by its id as the same kind of object.
TEST(KivohostTest, PageScriptUsesEveryHelperMethodThroughWindow)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    Folder folder("helperscript");
    // Keeps the render lock and the screen-grab event of this page apart from those of helpers
    // elsewhere on the machine, which could otherwise hold the lock or set the event in the middle
    // of the script.
    HelperObjectsOfThisTest named("page");
    ::unsetenv("KIVO_HELPER_STORAGE");
    // show prints the type and the value, or the message of what was thrown, so a refused call
    // does not end the script and each call leaves a line. The grab line tells how the event
    // behaves: 0 at first, 0 from the call that sets it, 1 while it is set, 1 from the call that
    // clears it, then 0. Both changing calls thus answer the state from before. In the cursors
    // line setCursor(1.0) must give the same cursor as setCursor(5), and -3 another one.
    std::string file = folder.write(
        "page.xhtml",
        pageWith("<embed id='helper' type='application/mozilla-vos3d-helper-plugin' width='200' height='100'/>\n",
                 "var h = window.vos3dhelper;\n"
                 "function show(label, f) {\n"
                 "  try { var v = f(); console.log(label + ': ' + typeof v + ' ' + v); }\n"
                 "  catch (e) { console.log(label + ': threw ' + e.message); }\n"
                 "}\n"
                 "show('same', function () { return h === vos3dhelper || typeof h; });\n"
                 "show('has', function () { return ('writeFile' in h) + ' ' + ('nothing' in h); });\n"
                 "show('showView', function () { return h.showView(1, 'x'); });\n"
                 "show('pager1', function () { return h.setPagerPriority(1); });\n"
                 "show('pager2', function () { return h.setPagerPriority(1, 2); });\n"
                 "show('write', function () { return h.writeFile('caf\\u00e9 au lait', 'cup.txt'); });\n"
                 "show('read', function () { return h.readFile('cup.txt'); });\n"
                 "show('readMissing', function () { return h.readFile('none.txt'); });\n"
                 "show('writeOutside', function () { return h.writeFile('x', '../escape.txt'); });\n"
                 "show('wrongType', function () { return h.writeFile(5, 6); });\n"
                 "show('cursor', function () { return h.getCursor(); });\n"
                 "show('cursors', function () {\n"
                 "  h.setCursor(5); var arrow = h.getCursor(); h.setCursor(-3); var busy = h.getCursor();\n"
                 "  h.setCursor(1.0); return (arrow != 0) + ' ' + (arrow != busy) + ' ' + (h.getCursor() == arrow);\n"
                 "});\n"
                 "show('grab', function () {\n"
                 "  return [h.checkScreenGrab(0), h.checkScreenGrab(0, true), h.checkScreenGrab(10),\n"
                 "          h.checkScreenGrab(0, false), h.checkScreenGrab(0)].join(',');\n"
                 "});\n"
                 "show('lock', function () { return h.renderLock(true); });\n"
                 "show('unlock', function () { return h.renderLock(false); });\n"
                 "show('filter', function () { return h.enableRightClick(false); });\n"
                 "show('rectangle', function () { return h.enableRightClick(10, 10, 100.5, 100); });\n"
                 "show('unfilter', function () { return h.enableRightClick(true); });\n"
                 "show('embed', function () { return document.getElementById('helper').showView(); });\n"
                 "show('objectArg', function () { return h.writeFile({}, 'x.txt'); });\n"
                 "show('unknown', function () { return h.eraseDisk(); });\n"
                 "kivohost.quit(0);\n"));
    // Listed in the order of the calls, as expectCleanEnd requires. The accent is escaped in the
    // page's script and comes back as the UTF-8 bytes C3 A9, so the text has gone to the file and
    // back unharmed. The last entry leaves the message open and asks just for a throw.
    runPage(file, folder,
            {"same: boolean true",
             "has: string true false",
             "showView: undefined undefined",
             "pager1: threw setPagerPriority: needs two arguments",
             "pager2: undefined undefined",
             "write: undefined undefined",
             "read: string caf\xC3\xA9 au lait",
             "readMissing: threw readFile: \"none.txt\" cannot be opened: No such file or directory",
             "writeOutside: threw writeFile: the path \"../escape.txt\" leaves the storage folder",
             "wrongType: threw writeFile: argument 1 is not a string (the data)",
             "cursor: number 0",
             "cursors: string true true true",
             "grab: string 0,0,1,1,0",
             "lock: undefined undefined",
             "unlock: undefined undefined",
             "filter: undefined undefined",
             "rectangle: undefined undefined",
             "unfilter: undefined undefined",
             "embed: undefined undefined",
             "objectArg: threw writeFile: argument 1: only undefined, null, booleans, numbers and strings go to a "
             "plug-in object",
             "unknown: threw"});
    // With KIVO_HELPER_STORAGE unset the helper keeps its files in a folder named storage inside
    // the scratch folder, and the file that was written must be there.
    EXPECT_TRUE(fs::exists(folder.path() / "storage" / "cup.txt"));
    // "../escape.txt" seen from storage is this path. The message alone would not show that
    // nothing was written before the refusal.
    EXPECT_FALSE(fs::exists(folder.path() / "escape.txt"));
}

// What page script hands the host and the helper that the host must not
// trust: the helper object called as a function, a name with a NUL, a
// symbol, a throwing onload getter and Error.prototype.fileName, and work
// left for after kivohost.quit (a timer and a call that would write files).
TEST(KivohostTest, HoldsAgainstWhatPageScriptHandsIt)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    Folder folder("helperedges");
    HelperObjectsOfThisTest named("edges");
    ::unsetenv("KIVO_HELPER_STORAGE");
    std::string file = folder.write(
        "page.xhtml",
        pageWith(
            "<embed id='helper' type='application/mozilla-vos3d-helper-plugin' width='200' height='100'/>\n",
            "var h = window.vos3dhelper;\n"
            "function show(label, f) {\n"
            "  try { var v = f(); console.log(label + ': ' + typeof v + ' ' + v); }\n"
            "  catch (e) { console.log(label + ': threw ' + e.message); }\n"
            "}\n"
            "show('default', function () { return h(); });\n"
            "show('nul', function () { return typeof h['readFile\\u0000junk'] + ' ' + ('readFile\\u0000x' in h); });\n"
            "show('symbol', function () { return h.writeFile(Symbol('s'), 'symbol.txt'); });\n"
            "function later() {\n"
            "  Object.defineProperty(Error.prototype, 'fileName', {get: function () { throw 1; }});\n"
            "  setTimeout(function () { h.writeFile('late', 'late.txt'); console.log('late timer ran'); }, 0);\n"
            "  kivohost.quit(0);\n"
            "  h.writeFile('after quit', 'after.txt');\n"
            "}\n"
            "Object.defineProperty(window, 'onload', {get: function () {\n"
            "  setTimeout(later, 0);\n"
            "  throw new Error('onload getter'); }});\n"));
    // The name with a NUL must not be cut down to readFile: typeof gives undefined and the in test
    // false, where a cut name would find the method.
    HostRun run = runPage(file, folder,
                          {"default: string default method return val", "nul: string undefined false",
                           "symbol: threw writeFile: argument 1: only undefined, null, booleans, numbers and strings "
                           "go to a plug-in object"});
    // The path is the full one that folder.write returned, so this checks the file as well as the
    // line.
    EXPECT_NE(run.err.find(file + ":22: Error: onload getter"), std::string::npos) << run.err;
    // The write after quit throws, and by then reading fileName from an error throws too. The
    // report must still appear, with ? in place of the line.
    EXPECT_NE(run.err.find(file + ":?: timer: Error: writeFile: the page has ended"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("late timer ran"), std::string::npos) << run.out;
    // The files are checked as well as the messages, because a call could report a refusal and
    // still have written something.
    EXPECT_FALSE(fs::exists(folder.path() / "storage" / "late.txt"));
    EXPECT_FALSE(fs::exists(folder.path() / "storage" / "after.txt"));
    EXPECT_FALSE(fs::exists(folder.path() / "storage" / "symbol.txt"));
}

/// Clicks on a probe embed at the page's top left (so its coordinates are
/// the screen's) while the helper's right-click filter is set as the row
/// says: what the filter lets through reaches the probe. Each click is
/// followed by a left click, which always passes: once the probe has seen
/// that one, whatever came before it has arrived or never will.
struct RightClickCase
{
    const char* name;
    // Pasted between the brackets of the call, so it may be one value, such as false, or the four
    // numbers of a rectangle.
    const char* setting; ///< enableRightClick's arguments
    // x and y in the probe's own coordinates. They have to lie within its 120 x 120.
    std::vector<std::pair<int, int>> clicks;
    // One line for each entry of clicks, in the same order.
    std::vector<std::string> outLines;
};
KIVO_NAMED_CASE(RightClickCase)

class HelperRightClickTest : public testing::TestWithParam<RightClickCase>
{
};

TEST_P(HelperRightClickTest, OnlyAllowedRightClicksReachThePage)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    const RightClickCase& c = GetParam();
    Folder folder(std::string("rightclick") + c.name);
    HelperObjectsOfThisTest named("click");
    // The page needs the helper and the probe and shows no scene, so these two modules are all the
    // folder holds.
    fs::create_directories(folder.path() / "plugins");
    fs::create_symlink(KIVO_TEST_NPVOSHLP, folder.path() / "plugins" / "npvoshlp.so");
    fs::create_symlink(KIVO_TEST_CLICK_PROBE_PLUGIN, folder.path() / "plugins" / "npclickprobetest.so");
    std::string clicks;
    // Turns the pairs into the inside of a script array: {50, 50} and {5, 5} become "[50, 50], [5,
    // 5], ". The comma at the end is allowed in an array literal and adds no element.
    for (const auto& click : c.clicks)
        clicks += "[" + std::to_string(click.first) + ", " + std::to_string(click.second) + "], ";
    // next sends a right click and then a left one, and look waits until the probe's record ends
    // in 1. What was added since the last round is the answer: "31" means the right click passed,
    // "1" that it was swallowed, and anything else is printed as seen. This way a swallowed click
    // is known from the arrival of the left one and not from a pause. A round gives up after 500
    // looks of 20 ms.
    std::string file = folder.write(
        "page.xhtml",
        pageWith("<embed id='probe' type='application/x-kivo-click-probe-test' width='120' height='120'/>\n"
                 "<embed id='helper' type='application/mozilla-vos3d-helper-plugin' width='40' height='40'/>\n",
                 std::string("var h = window.vos3dhelper, probe = document.getElementById('probe');\n"
                             "var clicks = [") +
                     clicks +
                     "], i = 0, before = '', tries = 0;\n"
                     "h.enableRightClick(" +
                     c.setting +
                     ");\n"
                     "function next() {\n"
                     "  if (i == clicks.length) { kivohost.quit(0); return; }\n"
                     "  before = probe.seen(); tries = 0;\n"
                     "  kivohost.click('probe', clicks[i][0], clicks[i][1], 3);\n"
                     "  kivohost.click('probe', 60, 60, 1);\n"
                     "  look();\n"
                     "}\n"
                     "function look() {\n"
                     "  var arrived = probe.seen().substr(before.length);\n"
                     "  if (arrived.charAt(arrived.length - 1) != '1' && ++tries < 500) { setTimeout(look, 20); "
                     "return; }\n"
                     "  console.log('right click at ' + clicks[i][0] + ',' + clicks[i][1] + ': ' +\n"
                     "    (arrived == '31' ? 'passed' : arrived == '1' ? 'swallowed' : 'saw ' + arrived));\n"
                     "  ++i; next();\n"
                     "}\n"
                     "window.onload = next;\n"));
    expectCleanEnd(
        runHost({"--plugin-dir", (folder.path() / "plugins").string(), "--timeout", "60", file}, folder.path()),
        c.outLines);
}

// The last row tries both sides of each edge: 10 and 100 are swallowed, 11 and 99 pass, so the
// edges themselves are outside. It also shows that the last two numbers are the far corner and not
// a size: a width of 100 from 10 would reach to 110, and a click at 100 would pass.
const RightClickCase kRightClicks[] = {
    {"NoneAllowed", "false", {{50, 50}, {5, 5}}, {"right click at 50,50: swallowed", "right click at 5,5: swallowed"}},
    {"AllAllowed", "true", {{50, 50}, {5, 5}}, {"right click at 50,50: passed", "right click at 5,5: passed"}},
    {"StrictlyInsideTheRectangle",
     "10, 10, 100, 100",
     {{10, 50}, {11, 50}, {99, 50}, {100, 50}, {50, 10}, {50, 11}, {50, 99}, {50, 100}},
     {"right click at 10,50: swallowed", "right click at 11,50: passed", "right click at 99,50: passed",
      "right click at 100,50: swallowed", "right click at 50,10: swallowed", "right click at 50,11: passed",
      "right click at 50,99: passed", "right click at 50,100: swallowed"}},
};

INSTANTIATE_TEST_SUITE_P(Filters, HelperRightClickTest, testing::ValuesIn(kRightClicks), kivoCaseName);

// Two kivohost processes share the helper's render lock: the second takes
// it only after the first gave it back. The first signals the screen-grab
// event once it holds the lock, and writes a marker into the shared storage
// just before it gives the lock back; the second, once signalled, waits for
// the lock and then finds the marker.
TEST(KivohostTest, TwoHostsShareTheHelpersRenderLock)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    // Both hosts run in this one folder and so share the storage where the marker is written.
    Folder folder("sharedlock");
    // One prefix for both hosts, set before either starts. With a prefix each they would have
    // separate locks, and the test would show nothing.
    HelperObjectsOfThisTest named("lock");
    ::unsetenv("KIVO_HELPER_STORAGE");
    const std::string embed =
        "<embed id='helper' type='application/mozilla-vos3d-helper-plugin' width='40' height='40'/>\n";
    // The order carries the proof: the lock is taken before the event is set, so the second host
    // cannot get in first, and the marker is written before the lock is given back. The 300 ms in
    // between give the second host time to ask for the lock while it is still held.
    std::string first = folder.write("first.xhtml", pageWith(embed, "var h = window.vos3dhelper;\n"
                                                                    "h.renderLock(true);\n"
                                                                    "console.log('first holds');\n"
                                                                    "h.checkScreenGrab(0, true);\n"
                                                                    "setTimeout(function () {\n"
                                                                    "  h.writeFile('given back', 'marker.txt');\n"
                                                                    "  h.renderLock(false);\n"
                                                                    "  console.log('first gave it back');\n"
                                                                    "  kivohost.quit(0);\n"
                                                                    "}, 300);\n"));
    // Waits for the signal for up to 2000 turns of 20 ms, about 40 s and so inside the host's
    // minute. If the lock were granted while the first host still held it, the marker would
    // usually not exist yet, readFile would throw, and the line would read "second holds: no
    // marker".
    std::string second =
        folder.write("second.xhtml", pageWith(embed, "var h = window.vos3dhelper, tries = 0;\n"
                                                     "(function wait() {\n"
                                                     "  if (h.checkScreenGrab(0) != 1 && ++tries < 2000) {\n"
                                                     "    setTimeout(wait, 20); return;\n"
                                                     "  }\n"
                                                     "  h.renderLock(true);\n"
                                                     "  var marker;\n"
                                                     "  try { marker = h.readFile('marker.txt'); }\n"
                                                     "  catch (e) { marker = 'no marker'; }\n"
                                                     "  console.log('second holds: ' + marker);\n"
                                                     "  h.renderLock(false);\n"
                                                     "  kivohost.quit(0);\n"
                                                     "})();\n"));
    HostRun one, two;
    // It does not matter which host is up first: the second does nothing but poll the event until
    // the first has the lock. The tags keep the output files of the two runs apart.
    std::thread other([&] { two = runHost({second, "--timeout", "60"}, folder.path(), "second"); });
    one = runHost({first, "--timeout", "60"}, folder.path(), "first");
    other.join();
    // Read after join, when both runs are complete. The two hosts have separate outputs, so the
    // order between them is shown by the marker's text and not by comparing the printed lines.
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    EXPECT_EQ(two.status, 0) << two.out << two.err;
    EXPECT_NE(one.out.find("first holds"), std::string::npos) << one.out << one.err;
    EXPECT_NE(one.out.find("first gave it back"), std::string::npos) << one.out << one.err;
    EXPECT_NE(two.out.find("second holds: given back"), std::string::npos) << two.out << two.err;
    EXPECT_EQ(two.err.find("gave up"), std::string::npos) << two.err;
}

} // namespace
} // namespace test
} // namespace kivo
