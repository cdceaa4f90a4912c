// Display groups placed below themselves, from a scene file and from code:
// refused with the database group's words, nothing drawn, and a viewport
// shows what is left (it walks down every group it shows, so a ring used
// to recurse until the stack ran out).
#include "DisplayTest.h"
#include "ViewportHarness.h"

#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/nodes/Switch>
#include <kivo/display/3D/nodes/Transform>
#include <kivo/display/3D/viewer/Viewport3D>

#include <osg/Group>

#include <functional>
#include <set>
#include <utility>
#include <string>
#include <vector>

namespace kivo
{
namespace test
{
namespace
{

std::string refusal(const std::string& name)
{
    return "ERROR: kivo::display::viz3D::Group3D::addChild : the node \"" + name +
           "\" contains this group and cannot be placed below it";
}

struct SceneRingCase
{
    const char* name;
    const char* scene;
    /// The name in the refusal: elements close innermost first, so the ring
    /// is cut where the group that would close it is placed.
    const char* refused;
    /// Each group by DEF name, with the number of children it keeps.
    std::vector<std::pair<std::string, unsigned>> groups;
};
KIVO_NAMED_CASE(SceneRingCase)

class SceneRing : public DisplayTest, public testing::WithParamInterface<SceneRingCase>
{
};

TEST_P(SceneRing, UseOfAnEnclosingGroupIsRefusedAndTheSceneIsShown)
{
    const SceneRingCase& c = GetParam();
    LogCapture log(ERROR);
    LoadedScene loaded(c.scene);
    ASSERT_NE(loaded.root, nullptr);
    EXPECT_EQ(log.messages(), std::vector<std::string>{refusal(c.refused)});
    for (const auto& [name, children] : c.groups)
    {
        Group3D* group = loaded.get<Group3D>(name);
        ASSERT_NE(group, nullptr) << name;
        EXPECT_EQ(group->getNumChildren(), children) << name;
        EXPECT_EQ(group->getOsgNode()->asGroup()->getNumChildren(), children) << name;
    }
    // Every group the viewport shows is walked down once.
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    for (const auto& [name, children] : c.groups)
        EXPECT_TRUE(viewport->addChild(loaded.get<Group3D>(name))) << name;
    for (const auto& [name, children] : c.groups)
        EXPECT_TRUE(viewport->removeChild(loaded.get<Group3D>(name))) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Group3D, SceneRing,
    testing::ValuesIn(std::vector<SceneRingCase>{
        {"itself", "<group3d DEF='a'><group3d USE='a'/></group3d>", "a", {{"a", 0}}},
        {"itsGrandparent",
         "<group3d DEF='a'><group3d DEF='b'><group3d USE='a'/></group3d></group3d>",
         "b",
         {{"a", 0}, {"b", 1}}},
        {"anAncestorOfOtherKinds",
         "<group3d DEF='top'><transform DEF='t'><switch DEF='s'><group3d DEF='g'><transform USE='t'/></group3d>"
         "</switch></transform></group3d>",
         "s",
         {{"top", 1}, {"t", 0}, {"s", 1}, {"g", 1}}},
    }),
    kivoCaseName);

struct CodeRingCase
{
    const char* name;
    int depth; // how far below the top the group that takes it stands
};
KIVO_NAMED_CASE(CodeRingCase)

class CodeRing : public DisplayTest, public testing::WithParamInterface<CodeRingCase>
{
};

TEST_P(CodeRing, AncestorAddedBelowItsDescendantIsRefused)
{
    std::vector<intrusive_ptr<Group3D>> chain{new Group3D};
    chain.front()->setName("top");
    for (int i = 0; i < GetParam().depth; ++i)
    {
        chain.push_back(i % 2 ? intrusive_ptr<Group3D>(new Transform) : intrusive_ptr<Group3D>(new Group3D));
        ASSERT_TRUE(chain[chain.size() - 2]->addChild(chain.back()));
    }
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    ASSERT_TRUE(viewport->addChild(chain.front()));
    const unsigned drawnBefore = chain.back()->getOsgNode()->asGroup()->getNumChildren();
    {
        LogCapture log(ERROR);
        EXPECT_FALSE(chain.back()->addChild(chain.front()));
        EXPECT_EQ(log.messages(), std::vector<std::string>{refusal("top")});
    }
    EXPECT_EQ(chain.back()->getNumChildren(), 0u);
    EXPECT_EQ(chain.back()->getOsgNode()->asGroup()->getNumChildren(), drawnBefore);
    EXPECT_EQ(chain.front()->getParents(), std::set<Node*>{viewport.get()});
    // A group the ring left alone is still shown and taken as before.
    intrusive_ptr<Group3D> leaf(new Group3D);
    EXPECT_TRUE(chain.back()->addChild(leaf));
    EXPECT_TRUE(leaf->hasViewport());
    EXPECT_TRUE(viewport->removeChild(chain.front()));
    // Under LeakSanitizer: no ring, so every group is freed.
}

INSTANTIATE_TEST_SUITE_P(Group3D, CodeRing,
                         testing::ValuesIn(std::vector<CodeRingCase>{
                             {"itself", 0}, {"child", 1}, {"deep", 12}, {"deeperThanAShortList", 40}}),
                         kivoCaseName);

class GroupRingTest : public DisplayTest
{
};

// A group shared by two parents sits below both: still one group, not a
// ring, and each parent may hold it.
TEST_F(GroupRingTest, GroupSharedByTwoParentsIsNoRing)
{
    intrusive_ptr<Group3D> top(new Group3D), left(new Group3D), right(new Group3D), shared(new Group3D);
    top->setName("top");
    ASSERT_TRUE(top->addChild(left));
    ASSERT_TRUE(top->addChild(right));
    LogCapture log(ERROR);
    EXPECT_TRUE(left->addChild(shared));
    EXPECT_TRUE(right->addChild(shared));
    EXPECT_FALSE(shared->addChild(top));
    EXPECT_EQ(log.messages(), std::vector<std::string>{refusal("top")});
}

// A child placed twice in one group and taken out once is still below it:
// the ring check must still see the group above it. A viewport that shows
// the group walks down it, and used to recurse until the stack ran out.
TEST_F(GroupRingTest, ChildPlacedTwiceAndTakenOutOnceClosesNoRing)
{
    intrusive_ptr<Group3D> top(new Group3D), twice(new Group3D);
    top->setName("top");
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    ASSERT_TRUE(viewport->addChild(top));
    ASSERT_TRUE(top->addChild(twice));
    ASSERT_TRUE(top->addChild(twice));
    ASSERT_TRUE(top->removeChild(twice));
    EXPECT_EQ(top->getNumChildren(), 1u);
    EXPECT_EQ(top->getOsgNode()->asGroup()->getNumChildren(), 1u);
    EXPECT_EQ(twice->getParents(), std::set<Node*>{top.get()});
    {
        LogCapture log(ERROR);
        EXPECT_FALSE(twice->addChild(top));
        EXPECT_EQ(log.messages(), std::vector<std::string>{refusal("top")});
    }
    EXPECT_EQ(twice->getNumChildren(), 0u);
    EXPECT_TRUE(viewport->removeChild(top));
    EXPECT_TRUE(top->removeChild(twice));
    EXPECT_TRUE(twice->getParents().empty());
}

} // namespace
} // namespace test
} // namespace kivo
