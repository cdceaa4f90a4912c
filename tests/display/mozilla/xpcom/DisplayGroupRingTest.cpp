// Page script placing a display group below itself through the node
// wrapper: an error code and the group's refusal, the groups as they were,
// and a viewport that shows them afterwards.
#include "XpcomTestSupport.h"

#include "LogCapture.h"
#include "NamedCase.h"

#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/Inits>
#include <kivo/display/3D/viewer/Viewport3D>

namespace
{

using namespace kivo::test;
using kivo::display::viz3D::Group3D;
using kivo::display::viz3D::Viewport3D;

struct ScriptRingCase
{
    const char* name;
    int depth; // how far below the top the group that takes it stands
};
KIVO_NAMED_CASE(ScriptRingCase)

class ScriptRing : public BridgeTest, public testing::WithParamInterface<ScriptRingCase>
{
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        kivo::display::viz3D::inits();
    }
};

TEST_P(ScriptRing, AddChildOfAnAncestorAnswersAnError)
{
    std::vector<boost::intrusive_ptr<Group3D>> chain{new Group3D};
    chain.front()->setName("top");
    for (int i = 0; i < GetParam().depth; ++i)
    {
        chain.push_back(new Group3D);
        ASSERT_EQ(wrap(chain[chain.size() - 2].get())->AddChild(wrap(chain.back().get()).get()), NS_OK);
    }
    boost::intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    ASSERT_TRUE(viewport->addChild(chain.front()));
    {
        LogCapture log(ERROR);
        EXPECT_EQ(wrap(chain.back().get())->AddChild(wrap(chain.front().get()).get()), NS_ERROR_FAILURE);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"ERROR: kivo::display::viz3D::Group3D::addChild : the "
                                                           "node \"top\" contains this group and cannot be placed "
                                                           "below it"});
    }
    EXPECT_EQ(chain.back()->getNumChildren(), 0u);
    for (std::size_t i = 0; i + 1 < chain.size(); ++i)
        EXPECT_EQ(chain[i]->getNumChildren(), 1u) << i;
    EXPECT_TRUE(chain.back()->hasViewport());
    EXPECT_TRUE(viewport->removeChild(chain.front()));
    EXPECT_FALSE(chain.back()->hasViewport());
}

INSTANTIATE_TEST_SUITE_P(Bridge, ScriptRing,
                         testing::ValuesIn(std::vector<ScriptRingCase>{{"itself", 0}, {"child", 1}, {"deep", 12}}),
                         kivoCaseName);

} // namespace
