// A thread that writes fields under the global lock while the frame loop
// draws (the TSan run covers it), and scene changes made from another thread.
#include "DisplayTest.h"
#include "ViewportHarness.h"

#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/nodes/Transform>

#include <thread>

namespace kivo
{
namespace test
{
namespace
{

class ViewportConcurrencyTest : public DisplayTest
{
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        KIVO_REQUIRE_DISPLAY();
    }
};

TEST_F(ViewportConcurrencyTest, FieldWritesAndSceneChangesWhileTheLoopDraws)
{
    ViewportHarness harness;
    intrusive_ptr<Group3D> group(new Group3D);
    intrusive_ptr<TestTransform> place(new TestTransform);
    intrusive_ptr<SpyNode> spy(new SpyNode);
    // Written field by field with only the fields' own monitors held: the
    // update copies each announced field under its monitor.
    intrusive_ptr<kivo::display::viz3D::Transform> moved(new kivo::display::viz3D::Transform);
    place->addChild(intrusive_ptr<BoxNode>(new BoxNode));
    group->addChild(place);
    group->addChild(spy);
    group->addChild(moved);
    harness.viewport()->addChild(group);
    harness.startLoop();
    ASSERT_TRUE(harness.waitForFrame(2));

    std::thread writer(
        [&]
        {
            for (int i = 1; i <= 60; ++i)
            {
                {
                    DatabaseLock hold;
                    spy->value->setValue(static_cast<float>(i));
                    place->translation->setValue(kivo::basic::Vec3(0.01f * i, 0.0f, -5.0f));
                    harness.viewport()->ambientColor->setValue(kivo::basic::Vec3(0.01f * i, 0.2f, 0.2f));
                }
                moved->translation->setValue(kivo::basic::Vec3(static_cast<float>(i), 0.0f, 0.0f));
                if (i % 3 == 0)
                    moved->scale->setValue(kivo::basic::Vec3(1.0f, 1.0f, static_cast<float>(i)));
                if (i % 10 == 0)
                {
                    // Children come and go in a drawn group.
                    intrusive_ptr<SpyNode> passing(new SpyNode);
                    group->addChild(passing);
                    group->removeChild(passing);
                }
                std::this_thread::yield();
            }
        });
    writer.join();
    int frame = harness.currentFrame();
    ASSERT_TRUE(harness.waitForFrame(frame + 2));
    {
        DatabaseLock hold;
        EXPECT_FLOAT_EQ(spy->copied, 60.0f);
        EXPECT_EQ(moved->getMatrix(), osg::Matrixd::scale(1.0, 1.0, 60.0) * osg::Matrixd::translate(60.0, 0.0, 0.0));
        EXPECT_EQ(harness.viewport()->getLightList().size(), 1u);
    }
    EXPECT_EQ(harness.stopLoop(), 0);
}

} // namespace
} // namespace test
} // namespace kivo
