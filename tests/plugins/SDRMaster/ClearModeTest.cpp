// The words of a pre node's clearMode, its update into the stage's clear,
// and the drawing-order key.
#include "LogCapture.h"
#include "NamedCase.h"
#include "SdrTestSupport.h"

#include <osg/NodeCallback>

namespace kivo
{
namespace test
{
namespace
{

using namespace kivo::display::viz3D;

// Checks three parts of the renderer without drawing anything: the reading of clear words into a
// GL mask, the copying of a pre node's fields into its cull callback, and the key that orders
// depth ranges. The mask and the key are plain functions run over tables of named rows. The field
// tests call the update by hand, so they can look at the callback both before and after it.
struct ClearWordsCase
{
    const char* name;
    const char* text;
    unsigned int mask;
};
KIVO_NAMED_CASE(ClearWordsCase)

class ClearWords : public testing::TestWithParam<ClearWordsCase>
{
};

TEST_P(ClearWords, GiveTheGlMask)
{
    EXPECT_EQ(clearMaskFromWords(GetParam().text), GetParam().mask);
}

// Masks are sums of the GL bits: colour 0x4000, depth 0x100, stencil 0x400, accumulation 0x200. So
// "depthstencil" gives 0x100 + 0x400 = 0x500 with nothing between the words, and text without a
// known word gives 0.
const ClearWordsCase clearWordsCases[] = {
    {"ColourAndDepth", "color depth", 0x4100},
    {"Capitals", "COLOR", 0x4000},
    {"BritishSpellingIsNoColour", "colour", 0},
    {"WordsWithoutSeparator", "depthstencil", 0x500},
    {"Accumulation", "accum", 0x200},
    {"AllFour", "Stencil,ACCUM;Depth Color", 0x4700},
    {"Empty", "", 0},
    {"OtherWords", "everything", 0},
};
INSTANTIATE_TEST_SUITE_P(Table, ClearWords, testing::ValuesIn(clearWordsCases), kivoCaseName);

class PreNodeFields : public SdrTest
{
};

CSDRPreCullCallback* preCallback(SDRPreNode* node)
{
    // Null if the node has no cull callback or one of another type.
    return dynamic_cast<CSDRPreCullCallback*>(node->getOsgNode()->getCullCallback());
}

TEST_F(PreNodeFields, TheStageClearFollowsTheFieldsFromTheStart)
{
    boost::intrusive_ptr<SDRPreNode> pre(new SDRPreNode);
    CSDRPreCullCallback* callback = preCallback(pre.get());
    ASSERT_NE(callback, nullptr);
    EXPECT_TRUE(callback->isPre());
    EXPECT_EQ(callback->getStageClearMask(), 0x4100);
    EXPECT_EQ(callback->getStageClearColor(), osg::Vec4(0.2f, 0.2f, 0.5f, 0.0f));
    // A pre node without children has no bound to be tested, so culling is off to let the cull
    // reach its callback.
    EXPECT_FALSE(pre->getOsgNode()->isCullingActive());
    EXPECT_NE(pre->getOsgNode()->getStateSet(), nullptr);

    pre->clearMode->setValue("Depth");
    pre->clearColor->setValue(kivo::basic::Vec3(1.0f, 0.5f, 0.0f));
    // The colour field has three components, so the alpha of the stage's clear stays 0.
    pre->osgUpdateNodeCallback(pre->getOsgNode(), nullptr);
    EXPECT_EQ(callback->getStageClearMask(), 0x100);
    EXPECT_EQ(callback->getStageClearColor(), osg::Vec4(1.0f, 0.5f, 0.0f, 0.0f));
    EXPECT_FALSE(pre->clearMode->hasChanged());
    EXPECT_FALSE(pre->clearColor->hasChanged());
}

TEST_F(PreNodeFields, WithoutItsCallbackTheUpdateWarnsAndDoesNothing)
{
    boost::intrusive_ptr<SDRPreNode> pre(new SDRPreNode);
    // Replaces the pre node's own callback with one the update cannot write to.
    pre->getOsgNode()->setCullCallback(new osg::NodeCallback);
    pre->clearMode->setValue("stencil");
    LogCapture capture(WARNING);
    pre->osgUpdateNodeCallback(pre->getOsgNode(), nullptr);
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"WARNING: kivo::display::viz3D::SDRPreNode::osgUpdateNodeCallback : Cannot "
                                       "find pre-callback in node. No update done."});
    // The change stays marked, as it was never handed on.
    EXPECT_TRUE(pre->clearMode->hasChanged());
}

TEST_F(PreNodeFields, ACullCallbackPresentBeforeIsNestedUnderTheNewOne)
{
    osg::ref_ptr<osg::Group> group = new osg::Group;
    osg::ref_ptr<osg::NodeCallback> earlier = new osg::NodeCallback;
    group->setCullCallback(earlier.get());
    osg::ref_ptr<CSDRCullCallback> callback = new CSDRCullCallback;
    installSdrCullCallback(group.get(), callback.get());
    EXPECT_EQ(group->getCullCallback(), callback.get());
    EXPECT_EQ(callback->getNestedCallback(), earlier.get());
}

struct SortKeyCase
{
    const char* name;
    osg::BoundingSphere sphere;
    osg::Matrixd localToEye;
    float key;
};
KIVO_NAMED_CASE(SortKeyCase)

class SortKey : public testing::TestWithParam<SortKeyCase>
{
};

TEST_P(SortKey, IsTheSquaredDistanceLessTheSquaredRadius)
{
    EXPECT_FLOAT_EQ(sdrSortKey(GetParam().sphere, GetParam().localToEye), GetParam().key);
}

// With the eye outside the sphere the radius counts: scaling by 2 puts the centre at 20 and makes
// the radius 2, so the key is 400 - 4 = 396. With the eye inside, the difference would be negative
// (1 - 4 = -3), so the squared distance to the centre, 1, is the key.
const SortKeyCase sortKeyCases[] = {
    {"EyeOutside", osg::BoundingSphere(osg::Vec3(0, 0, -10), 2.0f), osg::Matrixd::identity(), 100.0f - 4.0f},
    {"EyeInsideKeysByTheCentre", osg::BoundingSphere(osg::Vec3(0, 0, -1), 2.0f), osg::Matrixd::identity(), 1.0f},
    {"MovedAway", osg::BoundingSphere(osg::Vec3(0, 0, 0), 1.0f), osg::Matrixd::translate(0, 0, -5), 25.0f - 1.0f},
    {"ScaledRadius", osg::BoundingSphere(osg::Vec3(0, 0, -10), 1.0f), osg::Matrixd::scale(2, 2, 2), 400.0f - 4.0f},
    // The eye is found in local coordinates: a translated sphere around it.
    {"EyeInsideAfterTheMatrix", osg::BoundingSphere(osg::Vec3(0, 0, 5), 2.0f), osg::Matrixd::translate(0, 0, -4), 1.0f},
};
INSTANTIATE_TEST_SUITE_P(Table, SortKey, testing::ValuesIn(sortKeyCases), kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
