// Inline models without a box below the renderer's ranges: their files are
// read by the database pager only once the cull reaches them, so until then
// they have no bound. The ranges still let the cull ask for them and draw
// them once they are there, and the missing bound is told once per range.
#include "SdrTestSupport.h"

#include <kivo/database/loader/FilePathContext>
#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/nodes/Inline>

#include <osgDB/WriteFile>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

namespace kivo
{
namespace test
{
namespace
{

using namespace kivo::display::viz3D;
using boost::intrusive_ptr;

constexpr int kInlineSize = 96;

const osg::Vec4 kInlineRed(1.0f, 0.0f, 0.0f, 1.0f);
const osg::Vec4 kInlineGreen(0.0f, 1.0f, 0.0f, 1.0f);

bool nearColour(const osg::Vec4& pixel, const osg::Vec4& colour)
{
    return std::abs(pixel.r() - colour.r()) < 0.2f && std::abs(pixel.g() - colour.g()) < 0.2f &&
           std::abs(pixel.b() - colour.b()) < 0.2f;
}

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

class InlinePixels : public SdrTest
{
protected:
    void SetUp() override
    {
        SdrTest::SetUp();
        KIVO_SDR_REQUIRE_DISPLAY();
        dir = std::filesystem::temp_directory_path() / ("kivo_sdr_inline_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        osg::ref_ptr<osg::Geode> nearModel = square(-0.5f, 0.05f, kInlineRed);
        osg::ref_ptr<osg::Geode> farModel = square(-1.0e6f, 5.0e5f, kInlineGreen);
        ASSERT_TRUE(osgDB::writeNodeFile(*nearModel, (dir / "near.osgt").string()));
        ASSERT_TRUE(osgDB::writeNodeFile(*farModel, (dir / "far.osgt").string()));
        HarnessOptions options;
        options.width = options.height = kInlineSize;
        harness.reset(new ViewportHarness(nullptr, options));
    }
    void TearDown() override
    {
        harness.reset();
        std::filesystem::remove_all(dir);
    }

    /// A range holding an inline of url, as a scene in the test folder
    /// declares it: no box.
    intrusive_ptr<SDRNode> rangeOf(const char* url)
    {
        intrusive_ptr<Inline> model(new Inline);
        model->setFilePathContext(kivo::database::FilePathContext((dir / "scene.xml").string()));
        model->url->setValue(url);
        intrusive_ptr<SDRNode> range(new SDRNode);
        range->addChild(model);
        return range;
    }

    std::filesystem::path dir;
    std::unique_ptr<ViewportHarness> harness;
};

TEST_F(InlinePixels, ARangeOfAnInlineWithoutABoxIsDrawnOnceItsModelArrives)
{
    intrusive_ptr<SDRMaster> master(new SDRMaster);
    intrusive_ptr<SDRPreNode> pre(new SDRPreNode);
    pre->clearColor->setValue(kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    master->addChild(pre);
    master->addChild(rangeOf("near.osgt"));
    master->addChild(rangeOf("far.osgt"));
    harness->viewport()->addChild(master);

    ScopedNotifyCapture warnings;
    ASSERT_TRUE(harness->realizeHere());
    // The pager reads on a thread of its own: frames until both models are
    // drawn, or a generous number of them.
    osg::ref_ptr<osg::Image> image;
    bool drawn = false;
    for (int frame = 0; frame < 500 && !drawn; ++frame)
    {
        ASSERT_TRUE(harness->stepFrames(1));
        image = harness->lastFrame();
        drawn = image &&
                nearColour(ViewportHarness::pixel(image.get(), kInlineSize / 2, kInlineSize / 2), kInlineRed) &&
                nearColour(ViewportHarness::pixel(image.get(), 2, 2), kInlineGreen);
        if (!drawn)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(image);
    // The near model covers the middle, the far one everything else.
    for (int y = kInlineSize / 2 - 12; y <= kInlineSize / 2 + 12; ++y)
        for (int x = kInlineSize / 2 - 12; x <= kInlineSize / 2 + 12; ++x)
            ASSERT_TRUE(nearColour(ViewportHarness::pixel(image.get(), x, y), kInlineRed)) << "at " << x << "," << y;
    for (int y : {2, kInlineSize - 3})
        for (int x : {2, kInlineSize - 3})
            EXPECT_TRUE(nearColour(ViewportHarness::pixel(image.get(), x, y), kInlineGreen)) << "at " << x << "," << y;
    // Both ranges waited for their models at least one frame: each says so
    // once.
    ASSERT_TRUE(harness->stepFrames(3));
    EXPECT_EQ(count(warnings.text(), "Invalid bounding sphere in SDR : subgraph ignored.\n"), 2u) << warnings.text();
}

} // namespace
} // namespace test
} // namespace kivo
