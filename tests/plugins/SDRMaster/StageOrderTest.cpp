// After one frame, the render stages that the renderer's nodes made, read
// back from the cull results: their order, their clears, and what each
// one draws.
#include "NamedCase.h"
#include "SdrTestSupport.h"

#include <kivo/display/3D/nodes/Switch>

#include <osgUtil/SceneView>

#include <memory>

namespace kivo
{
namespace test
{
namespace
{

using namespace kivo::display::viz3D;
using boost::intrusive_ptr;

// Runs whole frames through a viewport and then inspects the render stages the cull left behind,
// rather than pixels. The fixture puts one master in the viewport; each test hangs ranges, pre
// nodes or plain content below it, realizes the harness, steps frames and reads the stages before
// the root stage. Nodes must be in place before the frame that is to show them, and stages are
// read again after each further frame. The last tests turn to the planes a range is drawn with and
// to the tracker that holds stages waiting for their turn.
class StageOrder : public SdrTest
{
protected:
    void SetUp() override
    {
        SdrTest::SetUp();
        // The macro skips or fails by returning from the function it stands in, so it has to be
        // here, before the harness opens a window.
        KIVO_SDR_REQUIRE_DISPLAY();
        harness.reset(new ViewportHarness);
        master = new SDRMaster;
        harness->viewport()->addChild(master);
    }

    /// A depth-range node below the master holding a box at depth z.
    intrusive_ptr<SDRNode> rangeAt(float z, osg::ref_ptr<osg::Geode>* box = nullptr,
                                   kivo::display::viz3D::Group3D* parent = nullptr)
    {
        intrusive_ptr<SDRNode> node(new SDRNode);
        osg::ref_ptr<osg::Geode> geode = boxAt(z);
        // The box hangs on the OSG side of the node; the caller's reference lets a test look for
        // this very drawable in a stage later.
        node->addChildOSG(geode.get());
        (parent ? parent : master.get())->addChild(node);
        if (box)
            *box = geode;
        return node;
    }

    osgUtil::RenderStage* rootStage() { return harness->viewport()->getSceneView()->getRenderStage(); }

    /// The stages drawn before the root stage, in drawing order.
    std::vector<osgUtil::RenderStage*> preStages()
    {
        std::vector<osgUtil::RenderStage*> stages;
        // Each entry pairs an order number with its stage, and the list is kept sorted by that
        // number.
        for (const auto& entry : rootStage()->getPreRenderList())
            stages.push_back(entry.second.get());
        return stages;
    }

    std::unique_ptr<ViewportHarness> harness;
    intrusive_ptr<SDRMaster> master;
};

TEST_F(StageOrder, PreNodeFirstThenFarthestToNearestEachClearingDepth)
{
    intrusive_ptr<SDRPreNode> pre(new SDRPreNode);
    master->addChild(pre);
    osg::ref_ptr<osg::Geode> box10, box100, box1000;
    // Added in no order: the master sorts them.
    rangeAt(-10.0f, &box10);
    rangeAt(-1000.0f, &box1000);
    rangeAt(-100.0f, &box100);
    ASSERT_TRUE(harness->realizeHere());
    ASSERT_TRUE(harness->stepFrames(1));

    const std::vector<osgUtil::RenderStage*> stages = preStages();
    // One stage for the pre node and one for each of the three ranges.
    ASSERT_EQ(stages.size(), 4u);
    EXPECT_EQ(stages[0]->getClearMask(), 0x4100u);
    EXPECT_EQ(stages[0]->getClearColor(), osg::Vec4(0.2f, 0.2f, 0.5f, 0.0f));
    EXPECT_TRUE(stageDraws(stages[1], box1000.get()));
    EXPECT_TRUE(stageDraws(stages[2], box100.get()));
    EXPECT_TRUE(stageDraws(stages[3], box10.get()));
    for (std::size_t i = 1; i < stages.size(); ++i)
    {
        // Ranges clear depth (0x100) but not colour, or each would wipe out the farther ones
        // already drawn.
        EXPECT_EQ(stages[i]->getClearMask(), 0x100u) << "stage " << i;
        EXPECT_EQ(stages[i]->getClearColor(), osg::Vec4(0.0f, 0.0f, 0.0f, 0.0f)) << "stage " << i;
    }
    for (osgUtil::RenderStage* stage : stages)
        EXPECT_EQ(stage->getViewport(), rootStage()->getViewport());
    // The root stage draws after all of these, so a colour clear there would erase their picture;
    // its depth clear does no such harm and stays.
    EXPECT_EQ(rootStage()->getClearMask() & 0x4000u, 0u);
    EXPECT_EQ(rootStage()->getClearMask() & 0x100u, 0x100u);
    // Nothing of the ranges is left for the root stage itself.
    EXPECT_FALSE(stageDraws(rootStage(), box10.get()));
}

TEST_F(StageOrder, AnEmptyRangeAddsNoStageButAPreNodeAlwaysDoes)
{
    intrusive_ptr<SDRPreNode> pre(new SDRPreNode);
    pre->clearMode->setValue("depth stencil");
    master->addChild(pre);
    osg::ref_ptr<osg::Geode> behind, near;
    rangeAt(50.0f, &behind); // behind the camera: culled away, nothing to draw
    rangeAt(-10.0f, &near);
    ASSERT_TRUE(harness->realizeHere());
    ASSERT_TRUE(harness->stepFrames(1));

    const std::vector<osgUtil::RenderStage*> stages = preStages();
    // The pre node has nothing to draw either, but its stage is needed for the clear: 0x100 +
    // 0x400 = 0x500.
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_EQ(stages[0]->getClearMask(), 0x500u);
    EXPECT_TRUE(stageDraws(stages[1], near.get()));
}

TEST_F(StageOrder, AMasterWithoutRangesOnlyTakesTheColourClear)
{
    master->addChildOSG(boxAt(-5.0f));
    ASSERT_TRUE(harness->realizeHere());
    ASSERT_TRUE(harness->stepFrames(1));
    EXPECT_TRUE(preStages().empty());
    // The master drops the colour bit from the root stage even when no pre node is there to clear
    // colour in its place.
    EXPECT_EQ(rootStage()->getClearMask(), 0x100u);
}

TEST_F(StageOrder, StagesAfterARangeThatIsNeverCulledAreStillDrawn)
{
    // The far range is numbered first but sits below a switch that shows
    // nothing: the cull never reaches it.
    intrusive_ptr<kivo::display::viz3D::Switch> hidden(new kivo::display::viz3D::Switch);
    master->addChild(hidden);
    rangeAt(-1000.0f, nullptr, hidden.get());
    osg::ref_ptr<osg::Geode> near;
    rangeAt(-10.0f, &near);
    ScopedNotifyCapture warnings;
    ASSERT_TRUE(harness->realizeHere());
    ASSERT_TRUE(harness->stepFrames(1));

    std::vector<osgUtil::RenderStage*> stages = preStages();
    ASSERT_EQ(stages.size(), 1u);
    EXPECT_TRUE(stageDraws(stages[0], near.get()));
    // What a pass leaves waiting is reported when a later pass starts, so a second frame is needed
    // before the lack of a warning means anything.
    ASSERT_TRUE(harness->stepFrames(1));
    EXPECT_EQ(preStages().size(), 1u);
    EXPECT_EQ(warnings.text().find("Non-empty dependancy list tracker found"), std::string::npos) << warnings.text();
}

TEST_F(StageOrder, AnIndexLeftFromAnEarlierFrameTakesNoLivePlace)
{
    osg::ref_ptr<osg::Geode> far, middle, near;
    intrusive_ptr<SDRNode> farRange = rangeAt(-1000.0f, &far);
    rangeAt(-100.0f, &middle);
    rangeAt(-10.0f, &near);
    ASSERT_TRUE(harness->realizeHere());
    ASSERT_TRUE(harness->stepFrames(1));
    ASSERT_EQ(preStages().size(), 3u);

    // The far range loses its content: no bound, no number this time.
    farRange->removeChildOSG(far.get());
    // Capturing starts after the first frame, so the text belongs to the frame in which the range
    // is empty.
    ScopedNotifyCapture warnings;
    ASSERT_TRUE(harness->stepFrames(1));
    const std::vector<osgUtil::RenderStage*> stages = preStages();
    // The number the far range held in the first frame must not count again: the two others move
    // up and are both drawn.
    ASSERT_EQ(stages.size(), 2u);
    EXPECT_TRUE(stageDraws(stages[0], middle.get()));
    EXPECT_TRUE(stageDraws(stages[1], near.get()));
    EXPECT_NE(warnings.text().find("Invalid bounding sphere in SDR : subgraph ignored.\n"), std::string::npos)
        << warnings.text();
}

TEST_F(StageOrder, ARangeWithoutAMasterIsNotDrawnAndLeavesNothingWaiting)
{
    osg::ref_ptr<osg::Geode> box;
    intrusive_ptr<SDRNode> lone(new SDRNode);
    box = boxAt(-10.0f);
    lone->addChildOSG(box.get());
    harness->viewport()->addChild(lone);
    ScopedNotifyCapture warnings;
    ASSERT_TRUE(harness->realizeHere());
    ASSERT_TRUE(harness->stepFrames(2));
    EXPECT_TRUE(preStages().empty());
    // The tracker is one instance for the whole process, so a stage left here would also show up
    // in later tests.
    EXPECT_TRUE(CDepListTracker::instance()->pending.empty());
    EXPECT_EQ(warnings.text().find("Non-empty dependancy list tracker found"), std::string::npos) << warnings.text();
}

TEST_F(StageOrder, APreNodeMaskedOffAddsNoStage)
{
    intrusive_ptr<SDRPreNode> pre(new SDRPreNode);
    master->addChild(pre);
    ASSERT_TRUE(harness->realizeHere());
    ASSERT_TRUE(harness->stepFrames(1));
    ASSERT_EQ(preStages().size(), 1u);
    // The pre node's own update still applies the mask it shares with
    // every display node.
    pre->nodeMask->setValue(0u);
    // The field reaches the OSG node in this frame's update, which runs before its cull, so the
    // stage is gone in the same frame.
    ASSERT_TRUE(harness->stepFrames(1));
    EXPECT_EQ(pre->getOsgNode()->getNodeMask(), 0u);
    EXPECT_TRUE(preStages().empty());
}

TEST_F(StageOrder, AMasterBelowAnotherCameraLeavesTheMainClearAlone)
{
    // The fixture's master would itself take the colour clear from the root stage, so it has to go
    // first.
    harness->viewport()->removeChild(master);
    ASSERT_TRUE(harness->realizeHere());
    osg::Camera* hud = harness->viewport()->getHUDCamera();
    ASSERT_NE(hud, nullptr);
    intrusive_ptr<SDRMaster> inHud(new SDRMaster);
    hud->addChild(inHud->getOsgNode());
    ASSERT_TRUE(harness->stepFrames(1));
    EXPECT_EQ(rootStage()->getClearMask() & 0x4000u, 0x4000u);
    // Locals die before the fixture's members, so the node leaves the HUD while its owner inHud
    // still exists.
    hud->removeChild(inHud->getOsgNode());
}

/// The projection the first leaf of a stage is drawn with.
osg::Matrixd leafProjection(const osgUtil::RenderStage* stage)
{
    // Returns at the first leaf found and looks only at the stage's own state graphs, not at child
    // bins. Without a leaf the result is the identity, which is no perspective, so getPerspective
    // returns false and the caller's assertion stops the test.
    for (const osgUtil::StateGraph* graph : stage->getStateGraphList())
        for (const auto& leaf : graph->_leaves)
            return *leaf->_projection;
    return osg::Matrixd::identity();
}

TEST_F(StageOrder, ExplicitPlanesAreKeptAsGiven)
{
    intrusive_ptr<SDRNode> range = rangeAt(-10.0f);
    CSDRCullCallback* callback = dynamic_cast<CSDRCullCallback*>(range->getOsgNode()->getCullCallback());
    ASSERT_NE(callback, nullptr);
    // Mode 0 uses the planes given below. The box spans depths 9.5 to 10.5, so planes fitted to it
    // would lie far from 1 and 50 and the test would notice.
    callback->setNearFarMode(0);
    callback->setDepthPlanes(1.0, 50.0);
    ASSERT_TRUE(harness->realizeHere());
    ASSERT_TRUE(harness->stepFrames(1));
    ASSERT_EQ(preStages().size(), 1u);
    double fovy = 0.0, aspect = 0.0, zNear = 0.0, zFar = 0.0;
    ASSERT_TRUE(leafProjection(preStages()[0]).getPerspective(fovy, aspect, zNear, zFar));
    EXPECT_NEAR(zNear, 1.0, 1e-6);
    EXPECT_NEAR(zFar, 50.0, 1e-4);
}

TEST_F(StageOrder, UnsetExplicitPlanesWarnAndKeepTheEnclosingProjection)
{
    intrusive_ptr<SDRNode> range = rangeAt(-10.0f);
    dynamic_cast<CSDRCullCallback*>(range->getOsgNode()->getCullCallback())->setNearFarMode(0);
    ScopedNotifyCapture warnings;
    ASSERT_TRUE(harness->realizeHere());
    ASSERT_TRUE(harness->stepFrames(1));
    EXPECT_NE(warnings.text().find("Depth values zNear and zFar have not been set in CSDRCullCallback. Unpredictable "
                                   "results may happen.\n"),
              std::string::npos)
        << warnings.text();
    // The warning does not stop the range from being drawn.
    ASSERT_EQ(preStages().size(), 1u);
    double fovy = 0.0, aspect = 0.0, zNear = 0.0, zFar = 0.0;
    ASSERT_TRUE(leafProjection(preStages()[0]).getPerspective(fovy, aspect, zNear, zFar));
    // The exact planes are left open; they need only form a usable perspective, with 0 < near <
    // far and far below a million.
    EXPECT_GT(zNear, 0.0);
    EXPECT_GT(zFar, zNear);
    EXPECT_LT(zFar, 1.0e6);
}

struct PendingReportCase
{
    const char* name;
    int waiting;
    const char* text;
};
KIVO_NAMED_CASE(PendingReportCase)

class PendingReport : public testing::TestWithParam<PendingReportCase>
{
};

TEST_P(PendingReport, NamesHowManyStagesWereNotDrawn)
{
    CDepListTracker* tracker = CDepListTracker::instance();
    // Indices start at 1 and differ, so each call adds an entry. The pointers may be null because
    // starting a pass only counts and drops what waits.
    for (int i = 0; i < GetParam().waiting; ++i)
        tracker->store(i + 1, nullptr, nullptr);
    ScopedNotifyCapture warnings;
    // Earlier tests in the process may have advanced the shared counter, so it is compared with
    // its value just before the call.
    const unsigned int pass = tracker->pass;
    tracker->startPass();
    EXPECT_EQ(warnings.text(), GetParam().text);
    EXPECT_TRUE(tracker->pending.empty());
    // Numbering starts over with each pass.
    EXPECT_EQ(tracker->nextIndex, 0);
    EXPECT_EQ(tracker->pass, pass + 1);
}

// The whole text is compared: nothing waiting must write nothing, and one object takes the
// singular wording.
const PendingReportCase pendingReportCases[] = {
    {"None", 0, ""},
    {"One", 1, "Non-empty dependancy list tracker found : 1 object has not been rendered.\n"},
    {"Three", 3, "Non-empty dependancy list tracker found : 3 objects have not been rendered.\n"},
};
INSTANTIATE_TEST_SUITE_P(Table, PendingReport, testing::ValuesIn(pendingReportCases), kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
