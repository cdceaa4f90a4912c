// The sample station as its user sees it: the launcher starts kivohost on
// the build tree's application folder, the page's script flies the cargo
// vehicle into the port through the docking engine, and the picture it
// takes when asked shows the station among the stars under the HUD. The
// other tests show the sample's page and scene with kivohost alone.
#include "HostRun.h"
#include "NamedCase.h"

#include <kivo/platform/NamedMutex>

#include <osg/Geometry>
#include <osg/Image>
#include <osg/NodeVisitor>
#include <osgDB/ReadFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace kivo
{
namespace test
{
namespace
{

namespace fs = std::filesystem;

const std::string kSample = KIVO_TEST_BINARY_DIR "/samples/station";

/// What kivohost needs to run the sample by hand: the build's osgDB
/// plug-ins (the star catalogue and encrypted model readers among them)
/// and the key the build encrypted the cargo vehicle with.
HostOptions sampleOptions(const std::string& tag)
{
    HostOptions options;
    options.tag = tag;
    options.environment = {"OSG_LIBRARY_PATH=" KIVO_TEST_BINARY_DIR "/lib",
                           "KIVO_CONTENT_KEY_FILE=" KIVO_TEST_BINARY_DIR "/samples/station.key"};
    return options;
}

/// A picture read as rows from the top, in 0-255 colour values.
struct Picture
{
    osg::ref_ptr<osg::Image> image;

    int width() const { return image->s(); }
    int height() const { return image->t(); }
    /// The colour at x, y counted from the top left, each channel 0-255.
    void rgb(int x, int y, int out[3]) const
    {
        const osg::Vec4 c = image->getColor(x, height() - 1 - y);
        out[0] = int(c.r() * 255.0f + 0.5f);
        out[1] = int(c.g() * 255.0f + 0.5f);
        out[2] = int(c.b() * 255.0f + 0.5f);
    }
    int brightness(int x, int y) const
    {
        int c[3];
        rgb(x, y, c);
        return std::max(c[0], std::max(c[1], c[2]));
    }
};

/// A rectangle given in fractions of the picture, from the top left.
struct Region
{
    double left, top, right, bottom;
};

template <typename Visit> void forEachPixel(const Picture& picture, const Region& r, Visit visit)
{
    const int x0 = int(r.left * picture.width()), x1 = int(r.right * picture.width());
    const int y0 = int(r.top * picture.height()), y1 = int(r.bottom * picture.height());
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            visit(x, y);
}

int distinctColours(const Picture& picture, const Region& region)
{
    std::set<int> colours;
    forEachPixel(picture, region,
                 [&](int x, int y)
                 {
                     int c[3];
                     picture.rgb(x, y, c);
                     colours.insert((c[0] << 16) | (c[1] << 8) | c[2]);
                 });
    return int(colours.size());
}

/// Pixels clearly brighter than space.
int litPixels(const Picture& picture, const Region& region)
{
    int count = 0;
    forEachPixel(picture, region,
                 [&](int x, int y)
                 {
                     if (picture.brightness(x, y) > 60)
                         ++count;
                 });
    return count;
}

/// Lit points on black: a pixel brighter than its dark surroundings on
/// all four sides, as a star is and no part of a model is.
int starPoints(const Picture& picture, const Region& region)
{
    int stars = 0;
    forEachPixel(picture, region,
                 [&](int x, int y)
                 {
                     if (x < 1 || y < 1 || x + 1 >= picture.width() || y + 1 >= picture.height())
                         return;
                     if (picture.brightness(x, y) < 40)
                         return;
                     for (const auto& [dx, dy] : {std::pair{-2, 0}, {2, 0}, {0, -2}, {0, 2}})
                     {
                         const int nx = x + dx, ny = y + dy;
                         if (nx >= 0 && ny >= 0 && nx < picture.width() && ny < picture.height() &&
                             picture.brightness(nx, ny) > 20)
                             return;
                     }
                     ++stars;
                 });
    return stars;
}

/// Pixels of a yellow: the HUD's status line, the cargo vehicle's hull.
int yellowPixels(const Picture& picture, const Region& region)
{
    int count = 0;
    forEachPixel(picture, region,
                 [&](int x, int y)
                 {
                     int c[3];
                     picture.rgb(x, y, c);
                     // Green near red (unlike the orange port), little blue.
                     if (c[0] > 120 && c[1] * 4 > c[0] * 3 && c[2] + 60 < c[0])
                         ++count;
                 });
    return count;
}

/// Names the test's kernel objects apart from every other run's, in this
/// process and in the kivohost it starts.
class SampleIpc
{
public:
    SampleIpc()
    {
        const std::string prefix = "kivo_sample_" + std::to_string(::getpid()) + "_";
        ::setenv("KIVO_IPC_PREFIX", prefix.c_str(), 1);
    }
    ~SampleIpc()
    {
        platform::NamedEvent::remove("vos3d_screengrab_event");
        platform::NamedMutex::remove("vos3d_rendering_locker");
        ::unsetenv("KIVO_IPC_PREFIX");
    }
};

/// A copy of the build's application folder, started as its user starts
/// it: `launcher` in the folder, with a home and a runtime folder of the
/// test's own (the launcher keeps its single-instance lock there) and the
/// content key named in the environment. Without DISPLAY the application's
/// Options make kivohost record frames of the approach and end.
class SampleApplication
{
public:
    explicit SampleApplication(const std::string& name) : _folder(name)
    {
        for (const char* part : {"application.ini", "content", "defaults", "models"})
            fs::copy(kSample + "/" + part, _folder.path() / part, fs::copy_options::recursive);
        for (const char* sub : {"chrome", "home", "run"})
            fs::create_directories(_folder.path() / sub);
        fs::permissions(_folder.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    }
    fs::path path() const { return _folder.path(); }
    HostOptions options(const std::string& tag) const
    {
        HostOptions options;
        options.tag = tag;
        options.program = KIVO_TEST_BINARY_DIR "/bin/launcher";
        options.inFolder = true;
        options.limit = std::chrono::seconds(150);
        options.environment = {"HOME=" + (path() / "home").string(), "XDG_RUNTIME_DIR=" + (path() / "run").string(),
                               "KIVO_CONTENT_KEY_FILE=" KIVO_TEST_BINARY_DIR "/samples/station.key"};
        return options;
    }

private:
    Folder _folder;
};

// The sample started as the README starts it, through the launcher and
// without a display: the scripted approach ends docked, as the engine's
// own fields say (the page prints them); frames of the approach are
// written and their paths printed; and a screen grab asked for by another
// program is answered with a picture: the lit station with the vehicle (an
// encrypted model in an encrypted include) in its port, stars around it,
// the HUD's read-outs over it.
TEST(StationSampleTest, LaunchedHeadlessItDocksRecordsFramesAndAnswersAScreenGrab)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    SampleIpc ipc;
    // The event the page's script answers: set before the sample starts.
    std::unique_ptr<platform::NamedEvent> grab = platform::NamedEvent::open("vos3d_screengrab_event", true, false);
    ASSERT_TRUE(grab);
    ASSERT_TRUE(grab->set());

    SampleApplication app("sample_launched");
    HostRun run = runHost({}, app.path(), app.options("launched"));
    // The launcher answers with the host's exit status.
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("station: final approach"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("station: DOCKED after"), std::string::npos) << run.out;
    // The read-out of the engine's fields once it has docked.
    EXPECT_NE(run.out.find("station: distance 0.00 closing speed"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("dock state 0"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("docking failed"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("kivohost: 0 X errors"), std::string::npos) << run.err;
    // Frames of the approach, each path said as it is written.
    for (const char* frame : {"frames/frame-0001.png", "frames/frame-0002.png", "frames/frame-0003.png"})
    {
        EXPECT_NE(run.out.find(std::string("kivohost: wrote ") + frame), std::string::npos) << run.out;
        EXPECT_TRUE(fs::exists(app.path() / frame)) << frame;
    }
    // The screen grab, taken once docked, in the page's folder.
    EXPECT_NE(run.out.find("station: screen grab asked for: taking it"), std::string::npos) << run.out;
    EXPECT_FALSE(grab->wait(0)) << "the page resets the event it answered";
    const fs::path png = app.path() / "content" / "kivohost.png";
    EXPECT_NE(run.out.find("kivohost: wrote " + png.string()), std::string::npos) << run.out;

    Picture picture{osgDB::readImageFile(png.string())};
    ASSERT_TRUE(picture.image.valid()) << run.out << run.err;
    ASSERT_GE(picture.width(), 400);
    ASSERT_GE(picture.height(), 300);
    // The station, lit: a large part of the middle of the view, in many
    // colours (its faces are shaded flat, some hundred in all).
    const Region middle{0.3, 0.25, 0.7, 0.85};
    EXPECT_GT(distinctColours(picture, middle), 60) << "no lit station in the middle";
    EXPECT_GT(litPixels(picture, middle), 0.15 * picture.width() * 0.4 * picture.height() * 0.6)
        << "the station covers too little of the middle";
    // Stars on both sides of it.
    const int stars = starPoints(picture, {0.0, 0.25, 0.28, 0.7}) + starPoints(picture, {0.77, 0.25, 1.0, 0.9});
    EXPECT_GE(stars, 10) << "too few stars beside the station";
    // The HUD's read-outs at the top left, and its status line in yellow.
    EXPECT_GT(distinctColours(picture, {0.0, 0.0, 0.4, 0.25}), 20) << "no HUD text";
    EXPECT_GT(yellowPixels(picture, {0.0, 0.18, 0.4, 0.25}), 40) << "no HUD status line";
    // The cargo vehicle, an encrypted model in an encrypted include, in the
    // port at the top of the station.
    EXPECT_GT(yellowPixels(picture, {0.44, 0.1, 0.56, 0.4}), 300) << "no cargo vehicle at the port";
}

// The sample's controls, used as a user uses them on its scene: from the
// door's viewpoint a click on the door slides it open, the key b and a
// click on the switch turn the floodlight off and on, m and c choose the
// manoeuvring unit and the fly camera, n and p run and stop the docking
// engine's clock. The page is the test's own; the scene is the sample's.
TEST(StationSampleTest, DoorFloodlightCamerasAndEngineClockAnswerTheUser)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    SampleIpc ipc;
    Folder folder("sample_controls");
    const std::string page = folder.write("controls.xhtml", R"(<?xml version="1.0" encoding="UTF-8"?>
<html xmlns="http://www.w3.org/1999/xhtml"><body>
<embed id="view" type="application/kivo-3D" src="file://)" + kSample +
                                                                R"(/content/station.xml" width="800" height="600"/>
<script>//<![CDATA[
var view = document.getElementById("view");
function value(node, field) { return view.GetNode(node).GetField(field).GetValue(); }
function show(what) {
  console.log(what + ": door at " + value("doorSlide", "translation").split(" ")[0] + ", floodlight " +
              value("flood", "on") + ", manipulator " + view.GetViewport().GetField("currentManip").GetValue() +
              ", engine clock " + view.GetEngine("dock").GetField("enabled").GetValue());
}
// In the door's viewpoint the door is at 355, 345 and the switch at 291, 340.
var steps = [
  function () { show("start"); kivohost.click("view", 355, 345); },
  function () { show("door clicked"); kivohost.snapshot("lit.png"); kivohost.key("b"); },
  function () { show("b pressed"); kivohost.snapshot("unlit.png"); kivohost.click("view", 291, 340); },
  function () { show("switch clicked"); kivohost.key("m"); },
  function () { show("m pressed"); kivohost.key("c"); },
  function () { show("c pressed"); kivohost.key("n"); },
  function () { show("n pressed"); kivohost.key("p"); },
  function () { show("p pressed"); kivohost.quit(0); }
];
window.onload = function () {
  view.BindToViewpoint("door");
  var i = 0;
  // The door takes 2 s to open.
  setTimeout(function next() { steps[i++](); if (i < steps.length) setTimeout(next, i == 1 ? 2600 : 300); }, 1000);
};
//]]></script></body></html>
)");
    HostOptions options = sampleOptions("controls");
    HostRun run = runHost({"--timeout", "60", page}, folder.path(), options);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto line = [&](const std::string& start) -> std::string
    {
        const std::size_t at = run.out.find("\n" + start + ": ");
        if (at == std::string::npos)
            return std::string();
        return run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
    };
    EXPECT_EQ(line("start"), "start: door at 0, floodlight 1, manipulator 0, engine clock 0") << run.out;
    // The door stops at the pose of its last frame before the end, near 2.9.
    const std::string door = line("door clicked");
    ASSERT_FALSE(door.empty()) << run.out;
    const double opened = std::atof(door.substr(std::string("door clicked: door at ").size()).c_str());
    EXPECT_GT(opened, 2.5) << door;
    EXPECT_LE(opened, 2.9) << door;
    EXPECT_NE(line("b pressed").find("floodlight 0, manipulator 0, engine clock 0"), std::string::npos) << run.out;
    EXPECT_NE(line("switch clicked").find("floodlight 1, manipulator 0, engine clock 0"), std::string::npos) << run.out;
    EXPECT_NE(line("m pressed").find("floodlight 1, manipulator 1, engine clock 0"), std::string::npos) << run.out;
    EXPECT_NE(line("c pressed").find("floodlight 1, manipulator 0, engine clock 0"), std::string::npos) << run.out;
    EXPECT_NE(line("n pressed").find("engine clock 1"), std::string::npos) << run.out;
    EXPECT_NE(line("p pressed").find("engine clock 0"), std::string::npos) << run.out;
    // The floodlight is seen to go out: the same view before and after b.
    Picture lit{osgDB::readImageFile((folder.path() / "lit.png").string())};
    Picture unlit{osgDB::readImageFile((folder.path() / "unlit.png").string())};
    ASSERT_TRUE(lit.image.valid() && unlit.image.valid()) << run.out << run.err;
    ASSERT_EQ(lit.width(), unlit.width());
    ASSERT_EQ(lit.height(), unlit.height());
    int changed = 0;
    forEachPixel(lit, {0.0, 0.0, 1.0, 1.0},
                 [&](int x, int y)
                 {
                     int a[3], b[3];
                     lit.rgb(x, y, a);
                     unlit.rgb(x, y, b);
                     if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2])
                         ++changed;
                 });
    EXPECT_GT(changed, lit.width() * lit.height() / 50) << "the floodlight changed too little of the view: " << changed;
}

// Without the content key the encrypted include does not load: the page
// says why on its HUD and console, and the engine flies all the same.
TEST(StationSampleTest, WithoutTheContentKeyThePageSaysTheVehicleIsMissing)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    SampleIpc ipc;
    Folder folder("sample_nokey");
    const fs::path png = folder.path() / "view.png";
    HostOptions options = sampleOptions("nokey");
    options.environment = {"OSG_LIBRARY_PATH=" KIVO_TEST_BINARY_DIR "/lib",
                           "KIVO_CONTENT_KEY_FILE=" + (folder.path() / "missing.key").string()};
    HostRun run = runHost({"--frames", "30", "--snapshot", png.string(), kSample + "/content/station.xhtml"},
                          folder.path(), options);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("station: no cargo vehicle: its include did not load"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("station: closing in"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("cargo.ovxml"), std::string::npos) << "the loader names the file it could not read\n"
                                                              << run.err;
}

/// Every vertex of a model as read, in the model's own coordinates.
class VertexCollector : public osg::NodeVisitor
{
public:
    VertexCollector() : osg::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}
    void apply(osg::Geode& geode) override
    {
        for (unsigned i = 0; i < geode.getNumDrawables(); ++i)
            if (const osg::Geometry* geometry = geode.getDrawable(i)->asGeometry())
                if (const auto* array = dynamic_cast<const osg::Vec3Array*>(geometry->getVertexArray()))
                    vertices.insert(vertices.end(), array->begin(), array->end());
    }
    std::vector<osg::Vec3> vertices;
};

std::vector<osg::Vec3> verticesOf(const std::string& file)
{
    VertexCollector collect;
    if (osg::ref_ptr<osg::Node> node = osgDB::readNodeFile(file))
        node->accept(collect);
    return collect.vertices;
}

// The models are drawn where the docking engine flies: the station inside
// its collision sphere (centre (0, 0, -4.25), radius 35.5) with its port's
// face at y 35.479, the vehicle with its port's tip at +z 5 and its wings
// where the engine's wing spheres are.
TEST(StationSampleTest, ModelsFitTheDockingEnginesGeometry)
{
    const std::string models = KIVO_TEST_BINARY_DIR "/samples/station-models/";
    const std::vector<osg::Vec3> station = verticesOf(models + "station.obj");
    ASSERT_GT(station.size(), 100u);
    const osg::Vec3 centre(0.0f, 0.0f, -4.25f);
    float top = -1e9f, farthest = 0.0f;
    for (const osg::Vec3& v : station)
    {
        top = std::max(top, v.y());
        farthest = std::max(farthest, (v - centre).length());
    }
    EXPECT_NEAR(top, 35.479f, 0.001f) << "the port's face";
    // The collar's rim stands a little outside the sphere; nothing else does.
    EXPECT_LT(farthest, 35.6f);

    const std::vector<osg::Vec3> cargo = verticesOf(models + "cargo.obj");
    ASSERT_GT(cargo.size(), 50u);
    float tip = -1e9f, span = 0.0f;
    for (const osg::Vec3& v : cargo)
    {
        tip = std::max(tip, v.z());
        span = std::max(span, std::fabs(v.y()));
    }
    EXPECT_NEAR(tip, 5.0f, 0.001f) << "the vehicle's port";
    EXPECT_NEAR(span, 10.4f, 0.5f) << "the wings reach the wing spheres at y 9, radius 1.5";
}

struct SampleFileCase
{
    const char* name;
    const char* file; ///< below the sample's folder
};
KIVO_NAMED_CASE(SampleFileCase)

class SampleFileTest : public testing::TestWithParam<SampleFileCase>
{
};

// The page and its scene shown on their own draw more than one colour (a
// camera inside a model, or nothing in view, gives one).
TEST_P(SampleFileTest, DrawsMoreThanOneColour)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    SampleIpc ipc;
    Folder folder(std::string("sample_") + GetParam().name);
    const fs::path png = folder.path() / "view.png";
    HostRun run = runHost({"--frames", "30", "--snapshot", png.string(), kSample + "/" + GetParam().file},
                          folder.path(), sampleOptions("view"));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    Picture picture{osgDB::readImageFile(png.string())};
    ASSERT_TRUE(picture.image.valid());
    EXPECT_GT(distinctColours(picture, {0.0, 0.0, 1.0, 1.0}), 100) << GetParam().file << " drew one colour only";
}

INSTANTIATE_TEST_SUITE_P(Sample, SampleFileTest,
                         testing::Values(SampleFileCase{"StationPage", "content/station.xhtml"},
                                         SampleFileCase{"StationSceneAlone", "content/station.xml"}),
                         kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
