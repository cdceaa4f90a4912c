// The display library's registration: every kind by its scene-file name
// (in any letter case), its parent and its class; a second registration
// changes nothing; kinds that scenes never name stay unregistered.
#include "DisplayTest.h"

#include <kivo/database/core/Type>
#include <kivo/database/nodes/Group>
#include <kivo/database/nodes/User>
#include <kivo/display/3D/nodes/ActionList>
#include <kivo/display/3D/nodes/Animation>
#include <kivo/display/3D/nodes/Avatar>
#include <kivo/display/3D/nodes/CameraNode>
#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/nodes/HUDImage>
#include <kivo/display/3D/nodes/HUDText>
#include <kivo/display/3D/nodes/Inline>
#include <kivo/display/3D/nodes/KeyHandlerNode>
#include <kivo/display/3D/nodes/LOD>
#include <kivo/display/3D/nodes/Light>
#include <kivo/display/3D/nodes/ManipulatorNodes>
#include <kivo/display/3D/nodes/PickHandlerNode>
#include <kivo/display/3D/nodes/PolygonOffset>
#include <kivo/display/3D/nodes/Portal>
#include <kivo/display/3D/nodes/ProximitySensor>
#include <kivo/display/3D/nodes/Switch>
#include <kivo/display/3D/nodes/Text>
#include <kivo/display/3D/nodes/ToggleButton>
#include <kivo/display/3D/nodes/TouchSensor>
#include <kivo/display/3D/nodes/Transform>
#include <kivo/display/3D/nodes/Viewpoint>
#include <kivo/display/3D/viewer/Viewport3D>

#include <algorithm>
#include <cctype>

namespace kivo
{
namespace test
{
namespace
{

// One row of the table. Both type names are compared letter by letter with the registered ones, so
// they must be spelled exactly as registered, including uneven forms such as Pointlight. Only the
// lookup ignores case.
struct KindCase
{
    // Becomes part of the test's name, so it must be unique in the table and hold only characters
    // that GoogleTest allows there.
    const char* name;
    const char* typeName;
    const char* parent;
    // A pointer to an instance of the template below. It lets rows of one plain struct each test
    // for a different C++ class.
    bool (*isClass)(Object*);
};
KIVO_NAMED_CASE(KindCase)

template <class T> bool is(Object* object)
{
    // The cast also succeeds for classes derived from T, so by itself it does not prove the exact
    // kind. The comparison of getType() in the test closes that gap.
    return dynamic_cast<T*>(object) != nullptr;
}

// Takes the text by value and changes that copy. The callers pass the global ::toupper and
// ::tolower, which fit the plain function pointer without a choice between overloads.
std::string changeCase(std::string text, int (*change)(int))
{
    // The parameter is an unsigned char because the C case functions are undefined for negative
    // values other than EOF, which a plain char could produce.
    std::transform(text.begin(), text.end(), text.begin(), [&](unsigned char c) { return change(c); });
    return text;
}

class RegistrationTest : public DisplayTest, public ::testing::WithParamInterface<KindCase>
{
};

// Checks a kind from its name to a living object: the lookup, the parent, then an instance. The
// fatal assertions stand before each pointer that is used next, so a missing kind fails its own
// row and does not crash the whole run.
TEST_P(RegistrationTest, KindIsFoundByItsNameInAnyCase)
{
    const KindCase& c = GetParam();
    Type* type = Type::checkTypeOfClass(c.typeName);
    ASSERT_NE(type, nullptr) << c.typeName;
    EXPECT_STREQ(type->getName(), c.typeName);
    // Pointers are compared, not names: NODE3D and node3d must lead to the very Type object that
    // Node3D gave, not to a second entry with an equal name.
    EXPECT_EQ(Type::checkTypeOfClass(changeCase(c.typeName, ::toupper)), type);
    EXPECT_EQ(Type::checkTypeOfClass(changeCase(c.typeName, ::tolower)), type);
    ASSERT_NE(type->getParentType(), nullptr);
    EXPECT_STREQ(type->getParentType()->getName(), c.parent);
    // The smart pointer takes the new instance at once, so it is released even if an assertion
    // below ends the test early.
    boost::intrusive_ptr<Object> made(type->createInstance());
    ASSERT_TRUE(made);
    EXPECT_TRUE(c.isClass(made.get()));
    // The instance must report the type it was created from. A class that inherited its parent's
    // type by mistake would pass the cast above but fail here.
    EXPECT_EQ(made->getType(), type);
}

// Every display kind, with its scene-file name and parent.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RegistrationTest,
    ::testing::Values(
        KindCase{"Node3D", "Node3D", "Node", &is<Node3D>}, KindCase{"Group3D", "group3d", "Node3D", &is<Group3D>},
        KindCase{"Inline", "inline", "Node3D", &is<Inline>},
        KindCase{"Viewpoint", "viewpoint", "Node3D", &is<Viewpoint>},
        KindCase{"RelativeViewpoint", "relativeviewpoint", "Node3D", &is<RelativeViewpoint>},
        KindCase{"User3D", "User3D", "User", &is<User3D>}, KindCase{"Avatar", "avatar", "Node", &is<Avatar>},
        KindCase{"Text", "text", "Node3D", &is<Text>}, KindCase{"HUDText", "HUDText", "Node3D", &is<HUDText>},
        KindCase{"HUDImage", "HUDImage", "Node3D", &is<HUDImage>},
        KindCase{"Viewport3D", "viewport3d", "group", &is<Viewport3D>},
        KindCase{"Transform", "transform", "group3d", &is<Transform>},
        KindCase{"Place", "place", "transform", &is<Place>}, KindCase{"Switch", "switch", "group3d", &is<Switch>},
        KindCase{"LOD", "LOD", "group3d", &is<LOD>},
        KindCase{"PolygonOffset", "PolygonOffset", "group3d", &is<PolygonOffset>},
        KindCase{"CameraNode", "CameraNode", "group3d", &is<CameraNode>},
        KindCase{"PostRender", "PostRender", "group3d", &is<PostRender>},
        KindCase{"Light", "light", "group3d", &is<Light>},
        KindCase{"DirectionalLight", "directionallight", "light", &is<DirectionalLight>},
        KindCase{"PointLight", "Pointlight", "light", &is<PointLight>},
        KindCase{"ControlPoint", "controlpoint", "Node3D", &is<ControlPoint>},
        KindCase{"AnimationPath", "animationpath", "group3d", &is<AnimationPath>},
        KindCase{"Animation", "animation", "transform", &is<Animation>},
        KindCase{"Portal", "portal", "group3d", &is<Portal>}, KindCase{"Room", "room", "transform", &is<Room>},
        KindCase{"Door", "door", "animation", &is<Door>},
        KindCase{"FlyManipulator", "FlyManipulator", "Node", &is<FlyManipulatorNode>},
        KindCase{"LookThroughManipulator", "LookThroughManipulator", "Node", &is<LookThroughManipulatorNode>},
        KindCase{"TrackballManipulator", "TrackballManipulator", "Node", &is<TrackballManipulatorNode>},
        KindCase{"ViewpointManipulator", "ViewpointManipulator", "Node", &is<ViewpointManipulatorNode>},
        KindCase{"TouchSensor", "touchsensor", "transform", &is<TouchSensor>},
        KindCase{"ToggleButton", "togglebutton", "touchsensor", &is<ToggleButton>},
        KindCase{"ProximitySensor", "proximitysensor", "Node3D", &is<ProximitySensor>},
        KindCase{"PickHandler", "PickHandler", "Node", &is<PickHandlerNode>},
        KindCase{"KeyHandler", "KeyHandler", "Node", &is<KeyHandlerNode>},
        KindCase{"ActionList", "ActionList", "Node", &is<ActionList>}),
    kivoCaseName);

// A separate fixture without a parameter, since GoogleTest ties a fixture with parameters to
// TEST_P and these checks need to run only once.
class RegistryTest : public DisplayTest
{
};

TEST_F(RegistryTest, SecondRegistrationChangesNothing)
{
    // The count is taken before the extra call, so the kinds must already be registered when the
    // test body starts. Only direct children of Node3D are counted; kinds further down, such as
    // those below group3d, are not covered by this number.
    std::size_t below = Node3D::getClassType()->getChilds().size();
    kivo::display::viz3D::inits();
    EXPECT_EQ(Node3D::getClassType()->getChilds().size(), below);
}

TEST_F(RegistryTest, KindsScenesNeverNameAreNotRegistered)
{
    // The lookup answers an unknown name with null and does not create an entry, so asking here
    // leaves the registry as it was.
    EXPECT_EQ(Type::checkTypeOfClass("CameraConfig"), nullptr);
    EXPECT_EQ(Type::checkTypeOfClass("DeviceHandler"), nullptr);
}

} // namespace
} // namespace test
} // namespace kivo
