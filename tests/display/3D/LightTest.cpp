// Lights without GL: the process-wide light numbers, colours and
// positions, reference frames, and switching a global light on in the
// other light nodes of its viewports.
#include "DisplayTest.h"
#include "SceneKindsSupport.h"

#include <kivo/display/3D/nodes/Light>
#include <kivo/display/3D/viewer/Viewport3D>

#include <set>
#include <thread>

using kivo::basic::Vec3;

namespace kivo
{
namespace test
{
namespace
{

// The tests write fields, run updateAt on the light's OSG node and read the GL state after it, so
// a change is checked once an update has carried it over.
class LightTest : public DisplayTest
{
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        // The table belongs to the process; every test starts with all free.
        Light::initialise();
    }
    // Reads the node's own state set, not what it inherits from parents. A node without a state
    // set answers INHERIT, the same value OSG gives for a mode that was not set, so callers need
    // not tell the two apart. Number 2 asks for GL_LIGHT0 + 2, that is GL_LIGHT2.
    static osg::StateAttribute::GLModeValue modeIn(Node3D* node, int number)
    {
        osg::StateSet* state = node->getOsgNode()->getStateSet();
        if (!state)
            return osg::StateAttribute::INHERIT;
        return state->getMode(GL_LIGHT0 + number);
    }
};

TEST_F(LightTest, SevenNumbersThenAnErrorAndAFreedNumberIsTakenAgain)
{
    LogCapture log;
    std::vector<intrusive_ptr<Light>> lights;
    // The vector keeps the lights alive and their numbers taken. Numbers 1 to 7 go out in order,
    // as 0 belongs to the head-light, and the eighth light finds none.
    for (int i = 0; i < 8; ++i)
        lights.emplace_back(new Light);
    for (int i = 0; i < 7; ++i)
    {
        EXPECT_TRUE(lights[i]->holdsNumber());
        EXPECT_EQ(lights[i]->getLightNumber(), i + 1);
        EXPECT_EQ(lights[i]->getLightSource()->getLight()->getLightNum(), i + 1);
    }
    EXPECT_FALSE(lights[7]->holdsNumber());
    // Without a number the source carries no light, not one under the head-light's number 0.
    EXPECT_EQ(lights[7]->getLightSource()->getLight(), nullptr);
    EXPECT_EQ(lights[7]->getOsgLight()->getLightNum(), 0);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"ERROR: kivo::display::viz3D::Light::findANumber : Light: you "
                                                       "can't create more than 8 lights."});

    // Drops the last reference, and the light's end gives its number back; index 2 holds number 3.
    lights[2] = nullptr;
    EXPECT_FALSE(Light::isNumberInUse(3));
    // The eighth tries again when on is flagged and true.
    lights[7]->on->setValue(false);
    lights[7]->on->setValue(true);
    // The retry happens in this update and finds 3, the one number that is free.
    updateAt(lights[7]->getOsgNode(), 0.0);
    EXPECT_EQ(lights[7]->getLightNumber(), 3);
    EXPECT_TRUE(Light::isNumberInUse(3));
}

TEST_F(LightTest, ALightSwitchesItsOwnNumberOnInItsSubtree)
{
    intrusive_ptr<Light> first(new Light);
    intrusive_ptr<DirectionalLight> second(new DirectionalLight);
    ASSERT_EQ(second->getLightNumber(), 2);
    // The light source first recorded number 0 (the head-light); what hangs
    // under the light must see the number it really holds.
    EXPECT_EQ(modeIn(second.get(), 2), osg::StateAttribute::ON);
    EXPECT_EQ(modeIn(second.get(), 0), osg::StateAttribute::INHERIT);

    second->on->setValue(false);
    updateAt(second->getOsgNode(), 0.0);
    EXPECT_FALSE(second->holdsNumber());
    // Outside a viewport the mode is removed rather than set to OFF, so state from above applies
    // again.
    EXPECT_EQ(modeIn(second.get(), 2), osg::StateAttribute::INHERIT);
    first = nullptr; // frees 1
    second->on->setValue(true);
    updateAt(second->getOsgNode(), 0.0);
    // Both 1 and 2 are free at this point, so getting 1 shows that the lowest free number is
    // taken, and the mode moves with it.
    EXPECT_EQ(second->getLightNumber(), 1);
    EXPECT_EQ(modeIn(second.get(), 1), osg::StateAttribute::ON);
}

TEST_F(LightTest, LightsMadeOnSeveralThreadsNeverShareANumber)
{
    // Sized up front so that each thread writes its own slot without moving the others; what the
    // threads compete for is the number table.
    std::vector<intrusive_ptr<Light>> lights(7);
    std::vector<std::thread> threads;
    for (int i = 0; i < 7; ++i)
        threads.emplace_back([&lights, i] { lights[i] = new Light; });
    for (std::thread& thread : threads)
        thread.join();
    // A set drops duplicates, so two lights with the same number would leave fewer than seven
    // entries.
    std::set<int> numbers;
    for (const auto& light : lights)
        numbers.insert(light->getLightNumber());
    EXPECT_EQ(numbers, (std::set<int>{1, 2, 3, 4, 5, 6, 7}));
}

// Ambient is colour times ambientIntensity and diffuse is colour times intensity, independent of
// each other: orange (1, 0.5, 0) with 0.2 and 0.5 gives ambient (0.2, 0.1, 0) and diffuse (0.5,
// 0.25, 0). Alpha stays 1 even when both factors are 0.
struct ColourCase
{
    const char* name;
    Vec3 colour;
    float ambientIntensity;
    float intensity;
    osg::Vec4 ambient;
    osg::Vec4 diffuse;
};
KIVO_NAMED_CASE(ColourCase)

const ColourCase kColourCases[] = {
    {"Defaults", Vec3(0.8f, 0.8f, 0.8f), 1.0f, 1.0f, {0.8f, 0.8f, 0.8f, 1}, {0.8f, 0.8f, 0.8f, 1}},
    {"OrangeDimmed", Vec3(1.0f, 0.5f, 0.0f), 0.2f, 0.5f, {0.2f, 0.1f, 0, 1}, {0.5f, 0.25f, 0, 1}},
    {"Dark", Vec3(1.0f, 1.0f, 1.0f), 0.0f, 0.0f, {0, 0, 0, 1}, {0, 0, 0, 1}},
};

class LightColourTest : public LightTest, public ::testing::WithParamInterface<ColourCase>
{
};

TEST_P(LightColourTest, AmbientDiffuseAndSpecularFollowColourAndIntensities)
{
    const ColourCase& c = GetParam();
    intrusive_ptr<Light> light(new Light);
    light->color->setValue(c.colour);
    light->ambientIntensity->setValue(c.ambientIntensity);
    light->intensity->setValue(c.intensity);
    updateAt(light->getOsgNode(), 0.0);
    const osg::Light* gl = light->getLightSource()->getLight();
    for (int i = 0; i < 4; ++i)
    {
        // Compared with a tolerance, since float products need not match the literals bit for bit.
        EXPECT_NEAR(gl->getAmbient()[i], c.ambient[i], 1e-6) << i;
        EXPECT_NEAR(gl->getDiffuse()[i], c.diffuse[i], 1e-6) << i;
        // Specular has no column of its own in the cases: it must equal the diffuse colour.
        EXPECT_NEAR(gl->getSpecular()[i], c.diffuse[i], 1e-6) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LightColourTest, ::testing::ValuesIn(kColourCases), kivoCaseName);

TEST_F(LightTest, DirectionalAndPointDefaults)
{
    intrusive_ptr<DirectionalLight> directional(new DirectionalLight);
    intrusive_ptr<PointLight> point(new PointLight);
    // The fourth component tells the two kinds apart in OpenGL: w = 0 makes xyz a direction, w = 1
    // makes it a place.
    EXPECT_EQ(directional->getLightSource()->getLight()->getPosition(), osg::Vec4(0, 0, -1, 0));
    // Kept across the update below, so the later checks also rely on the light being changed in
    // place and not replaced.
    const osg::Light* gl = point->getLightSource()->getLight();
    EXPECT_EQ(gl->getPosition(), osg::Vec4(0, 0, -1, 1));
    EXPECT_FLOAT_EQ(gl->getConstantAttenuation(), 1.0f);
    EXPECT_FLOAT_EQ(gl->getLinearAttenuation(), 0.8f);
    EXPECT_FLOAT_EQ(gl->getQuadraticAttenuation(), 0.8f);
    EXPECT_STREQ(point->getType()->getName(), "Pointlight");

    point->position->setValue(Vec3(1, 2, 3));
    point->linearAttenuation->setValue(0.0f);
    directional->direction->setValue(Vec3(1, 0, 0));
    updateAt(point->getOsgNode(), 0.0);
    updateAt(directional->getOsgNode(), 0.0);
    EXPECT_EQ(gl->getPosition(), osg::Vec4(1, 2, 3, 1));
    EXPECT_FLOAT_EQ(gl->getLinearAttenuation(), 0.0f);
    EXPECT_EQ(directional->getLightSource()->getLight()->getPosition(), osg::Vec4(1, 0, 0, 0));
}

struct FrameCase
{
    const char* name;
    const char* text;
    osg::LightSource::ReferenceFrame frame;
};
KIVO_NAMED_CASE(FrameCase)

const FrameCase kFrameCases[] = {
    {"Absolute", "ABSOLUTE", osg::LightSource::ABSOLUTE_RF},
    {"LowerCaseIsRelative", "absolute", osg::LightSource::RELATIVE_RF},
    {"Relative", "RELATIVE", osg::LightSource::RELATIVE_RF},
    {"AnythingElseIsRelative", "WORLD", osg::LightSource::RELATIVE_RF},
};

class LightFrameTest : public LightTest, public ::testing::WithParamInterface<FrameCase>
{
};

// The comparison is case-sensitive and falls back quietly: "absolute" and "WORLD" both give a
// relative frame with nothing in the log.
TEST_P(LightFrameTest, OnlyTheExactWordMakesTheFrameAbsolute)
{
    LogCapture log;
    intrusive_ptr<Light> light(new Light);
    light->referenceFrame->setValue(GetParam().text);
    updateAt(light->getOsgNode(), 0.0);
    EXPECT_EQ(light->getLightSource()->getReferenceFrame(), GetParam().frame);
    EXPECT_TRUE(log.messages().empty()) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Cases, LightFrameTest, ::testing::ValuesIn(kFrameCases), kivoCaseName);

TEST_F(LightTest, AGlobalLightIsSwitchedOnInTheOtherLightNodesOnlyAfterAChange)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<Light> shining(new Light);
    intrusive_ptr<Light> other(new Light);
    viewport->addChild(shining);
    viewport->addChild(other);
    ASSERT_EQ(viewport->getLightList().size(), 2u);
    // Remembered here because the light gives its number up when it is switched off further down.
    const int number = shining->getLightNumber();
    updateAt(shining->getOsgNode(), 0.0);
    EXPECT_EQ(modeIn(other.get(), number), osg::StateAttribute::INHERIT); // nothing changed since joining

    shining->global->setValue(false);
    // Leaves global at true but marks the field as changed, which is what the update reacts to.
    shining->global->setValue(true);
    updateAt(shining->getOsgNode(), 0.0);
    EXPECT_EQ(modeIn(other.get(), number), osg::StateAttribute::ON);
    EXPECT_EQ(modeIn(shining.get(), number), osg::StateAttribute::ON);

    // Off: switched off in every light node of the viewport, the number freed.
    shining->on->setValue(false);
    updateAt(shining->getOsgNode(), 0.0);
    EXPECT_EQ(modeIn(other.get(), number), osg::StateAttribute::OFF);
    EXPECT_FALSE(shining->holdsNumber());
    EXPECT_FALSE(Light::isNumberInUse(number));
    viewport->removeChild(shining);
    viewport->removeChild(other);
}

// A lamp switched off and on again: switching off left its number off in
// every light node of the viewport, so taking a number again must switch it
// on there, or the lamp would stay dark wherever another light hangs.
TEST_F(LightTest, AGlobalLightTurnedOnAgainShinesInTheOtherLightNodes)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<PointLight> lamp(new PointLight);
    intrusive_ptr<Light> other(new Light);
    viewport->addChild(lamp);
    viewport->addChild(other);
    const int number = lamp->getLightNumber();

    lamp->on->setValue(false);
    updateAt(lamp->getOsgNode(), 0.0);
    ASSERT_EQ(modeIn(other.get(), number), osg::StateAttribute::OFF);

    lamp->on->setValue(true);
    updateAt(lamp->getOsgNode(), 0.0);
    ASSERT_TRUE(lamp->holdsNumber());
    // Asks the lamp for its number again, since switching on takes a free one that need not be the
    // old one.
    EXPECT_EQ(modeIn(other.get(), lamp->getLightNumber()), osg::StateAttribute::ON);
    EXPECT_EQ(modeIn(lamp.get(), lamp->getLightNumber()), osg::StateAttribute::ON);

    // A light that is not global still lights only its own subtree.
    lamp->global->setValue(false);
    // The other light still has the mode ON from the step before. The next update has to set it
    // back to OFF there, though global is already false, and when the lamp then takes number 1
    // again it must leave that OFF alone.
    lamp->on->setValue(false);
    updateAt(lamp->getOsgNode(), 0.0);
    lamp->on->setValue(true);
    updateAt(lamp->getOsgNode(), 0.0);
    EXPECT_EQ(modeIn(other.get(), lamp->getLightNumber()), osg::StateAttribute::OFF);
    viewport->removeChild(lamp);
    viewport->removeChild(other);
}

// Standard output belongs to the host and its page: a light joins the
// viewport's list without a word there.
TEST_F(LightTest, AddingToAViewportListsItAndPrintsNothing)
{
    intrusive_ptr<Viewport3D> viewport(new Viewport3D);
    intrusive_ptr<PointLight> light(new PointLight);
    light->setName("lamp");
    ::testing::internal::CaptureStdout();
    // Capturing starts after both nodes are made, so it is the joining itself that is watched.
    viewport->addChild(light);
    // Fetching the text also ends the capture, so output from the later checks goes to the real
    // standard output again.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(viewport->getLightList().contains(light.get()));
    viewport->removeChild(light);
}

} // namespace
} // namespace test
} // namespace kivo
