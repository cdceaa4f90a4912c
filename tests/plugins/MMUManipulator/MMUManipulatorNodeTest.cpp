// The manoeuvring-unit node: its type, fields and defaults, the field
// callbacks that reach the manipulator, and refills that act on every write.
#include "LogCapture.h"
#include "ManipulatorTestSupport.h"
#include "NamedCase.h"

#include <MMUManipulatorNode.h>

#include <kivo/database/Inits>
#include <kivo/database/core/Type>
#include <kivo/display/3D/Inits>

#include <gtest/gtest.h>

#include <osgViewer/Viewer>

#include <boost/intrusive_ptr.hpp>

#include <cmath>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kivo
{
namespace test
{
namespace
{

using namespace kivo::database;
using boost::intrusive_ptr;
using kivo::display::viz3D::MMUManipulator;
using kivo::display::viz3D::MMUManipulatorNode;

// Each test gets a fresh node and reaches its manipulator in two ways: through the node's fields
// and directly through unit. Most tests write on one side and read the result on the other.
class MMUNodeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Both inits run again before every test, so they have to tolerate repeated calls within
        // one process.
        kivo::database::inits();
        kivo::display::viz3D::inits();
        node = new MMUManipulatorNode;
        unit = node->getMMUManipulator();
    }

    intrusive_ptr<MMUManipulatorNode> node;
    // Not owned here. It stays valid only while the node, or a reference a test takes itself,
    // keeps the manipulator alive.
    MMUManipulator* unit = nullptr;
};

TEST_F(MMUNodeTest, RegisteredUnderNodeAsMMUManipulator)
{
    // The lookup uses the lower-case spelling and the creation below uses the mixed-case one. Both
    // must lead to the same type, whose own name keeps the capitals.
    Type* type = Type::checkTypeOfClass("mmumanipulator");
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type->getName(), "MMUManipulator");
    EXPECT_EQ(type->getParentType(), Node::getClassType());
    EXPECT_EQ(node->getType(), type);
    intrusive_ptr<Object> made(Type::createInstanceOfClass("MMUManipulator"));
    MMUManipulatorNode* madeNode = dynamic_cast<MMUManipulatorNode*>(made.get());
    ASSERT_NE(madeNode, nullptr);
    EXPECT_NE(dynamic_cast<MMUManipulator*>(madeNode->getMatrixManipulator()), nullptr);
    EXPECT_NE(dynamic_cast<kivo::display::viz3D::InnerPlayListManipulator*>(madeNode->getEventHandler()), nullptr);
}

// One row per field. The declared direction is part of the contract, because a scene can only
// write inputs and read outputs.
struct FieldCase
{
    const char* name;
    FieldType role;
    // The default exactly as Field::write prints it. The comparison is on strings, so a change of
    // number formatting fails the row just as a changed default does.
    std::string text;
};
KIVO_NAMED_CASE(FieldCase)

class MMUNodeFieldTest : public MMUNodeTest, public ::testing::WithParamInterface<FieldCase>
{
};

TEST_P(MMUNodeFieldTest, FieldHasItsRoleAndDefault)
{
    const FieldCase& c = GetParam();
    intrusive_ptr<Field> field = node->getField(c.role, c.name);
    ASSERT_NE(field, nullptr);
    // The same name must not be found in the opposite direction. For example, "power" exists as an
    // output only, so asking for it as an input gives null, and the writable counterpart is
    // "powerIn".
    EXPECT_EQ(node->getField(c.role == INPUT ? OUTPUT : INPUT, c.name), nullptr);
    std::ostringstream text;
    field->write(text);
    EXPECT_EQ(text.str(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, MMUNodeFieldTest,
    ::testing::Values(FieldCase{"headRotation", OUTPUT, "0 0 1 0"}, FieldCase{"power", OUTPUT, "1"},
                      FieldCase{"powerIn", INPUT, "0"}, FieldCase{"powerConsumption", INPUT, "0.1"},
                      FieldCase{"oxygenIn", INPUT, "0"}, FieldCase{"oxygen", OUTPUT, "1"},
                      FieldCase{"oxygenConsumption", INPUT, "0.02"}, FieldCase{"deltaPosition", INPUT, "0 0 0"},
                      FieldCase{"maxRadius", INPUT, "0"}, FieldCase{"autoComputeHomePosition", INPUT, "1"},
                      FieldCase{"intersectTraversalMask", INPUT, "1"}),
    kivoCaseName);

TEST_F(MMUNodeTest, RatesAndRadiusFollowTheirFields)
{
    // Exact comparison works because the defaults are the same float literals, copied and never
    // calculated with.
    EXPECT_EQ(unit->getPowerConsumption(), 0.1f);
    EXPECT_EQ(unit->getOxygenConsumption(), 0.02f);
    EXPECT_EQ(unit->getMaxRadius(), 0.0f);
    node->powerConsumption->setValue(0.5f);
    node->oxygenConsumption->setValue(-0.25f); // copied unchanged
    node->maxRadius->setValue(100.0f);
    node->intersectTraversalMask->setValue(4);
    EXPECT_EQ(unit->getPowerConsumption(), 0.5f);
    EXPECT_EQ(unit->getOxygenConsumption(), -0.25f);
    EXPECT_EQ(unit->getMaxRadius(), 100.0f);
    EXPECT_EQ(unit->getIntersectTraversalMask(), 4u);
}

TEST_F(MMUNodeTest, SuppliesAndHeadShowInTheOutputs)
{
    // The output follows the value the manipulator keeps, not the one it was given: -3 is raised
    // to 0 before the field shows it.
    unit->setPower(-3.0f);
    EXPECT_EQ(node->power->getValue(), 0.0f);
    unit->setOxygen(0.25f);
    EXPECT_EQ(node->oxygen->getValue(), 0.25f);
    ASSERT_TRUE(unit->setHeadRotation(osg::Quat(0.3, osg::Vec3d(0, 1, 0))));
    const kivo::basic::Quat shown = node->headRotation->getValue();
    // The field holds the inverse of the rotation that was set. For 0.3 radians about Y the y
    // component given is sin(0.15), about 0.149, so the field shows about -0.149, while w stays at
    // cos(0.15).
    const osg::Quat inverse = osg::Quat(0.3, osg::Vec3d(0, 1, 0)).inverse();
    EXPECT_NEAR(shown[1], inverse.y(), 1e-6);
    EXPECT_NEAR(shown[3], inverse.w(), 1e-6);
    unit->setHeadRotation(osg::Quat(0.7, osg::Vec3d(0, 1, 0))); // refused: the field keeps the last accepted
    EXPECT_NEAR(node->headRotation->getValue()[1], inverse.y(), 1e-6);
}

// A row supplies three steps for one field: write it, use up what it gave, and tell whether the
// manipulator holds the written amount.
struct RefillCase
{
    const char* name;
    std::function<void(MMUManipulatorNode&)> write;
    std::function<void(MMUManipulator&)> spend;
    std::function<bool(MMUManipulator&)> refilled;
};
KIVO_NAMED_CASE(RefillCase)

class MMURefillTest : public MMUNodeTest, public ::testing::WithParamInterface<RefillCase>
{
};

// The second write carries the value the field already holds. A field that called back only on a
// change would pass the first check and fail the last one. The check after spending proves that
// the state really moved away in between.
TEST_P(MMURefillTest, TheSameValueWrittenAgainActsAgain)
{
    const RefillCase& c = GetParam();
    LogCapture log(WARNING);
    c.write(*node);
    EXPECT_TRUE(c.refilled(*unit));
    c.spend(*unit);
    EXPECT_FALSE(c.refilled(*unit));
    c.write(*node);
    EXPECT_TRUE(c.refilled(*unit));
    EXPECT_EQ(log.text(), "");
}

// In the first row power goes to 0.75, is spent down to 0.1, and must be 0.75 again after the
// second write. The amounts can be represented exactly as floats, so == is enough. For
// deltaPosition the refilled quantity is the velocity, and stop() spends it.
INSTANTIATE_TEST_SUITE_P(
    Fields, MMURefillTest,
    ::testing::Values(RefillCase{"powerIn", [](MMUManipulatorNode& n) { n.powerIn->setValue(0.75f); },
                                 [](MMUManipulator& u) { u.setPower(0.1f); },
                                 [](MMUManipulator& u) { return u.getPower() == 0.75f; }},
                      RefillCase{"oxygenIn", [](MMUManipulatorNode& n) { n.oxygenIn->setValue(1.0f); },
                                 [](MMUManipulator& u) { u.setOxygen(0.5f); },
                                 [](MMUManipulator& u) { return u.getOxygen() == 1.0f; }},
                      RefillCase{"deltaPosition",
                                 [](MMUManipulatorNode& n) { n.deltaPosition->setValue(kivo::basic::Vec3(0, 0, -2)); },
                                 [](MMUManipulator& u) { u.stop(); },
                                 [](MMUManipulator& u) { return u.getVelocity() == osg::Vec3f(0, 0, -2); }}),
    kivoCaseName);

TEST_F(MMUNodeTest, RefillsTakeTheirValueThroughTheManipulatorsRules)
{
    node->powerIn->setValue(-2.0f);
    EXPECT_EQ(unit->getPower(), 0.0f);
    EXPECT_EQ(node->power->getValue(), 0.0f);
    // The input keeps what was written, and the output shows what the manipulator made of it. For
    // a valid value such as 0.5 the two agree.
    node->powerIn->setValue(0.5f);
    EXPECT_EQ(node->power->getValue(), 0.5f);
    EXPECT_EQ(node->powerIn->getValue(), 0.5f);
    // "Not a number" is no supply and no velocity.
    node->powerIn->setValue(std::nanf(""));
    EXPECT_EQ(unit->getPower(), 0.0f);
    // A moving unit is needed first, otherwise the zero expected below would hold even if the
    // write had been ignored.
    unit->setVelocity(osg::Vec3f(0, 0, -1));
    node->deltaPosition->setValue(kivo::basic::Vec3(std::nanf(""), 0, 0));
    EXPECT_EQ(unit->getVelocity(), osg::Vec3f(0, 0, 0));
}

// One row writes the same value as text and from code. Several rows may share a field, so the test
// name and the field name are kept apart.
struct WriteCase
{
    const char* name;
    const char* field;
    // Serves as input and as expected output, so it must be spelled the way the field prints it:
    // "0.75", not "0.750".
    const char* text;
    std::function<void(MMUManipulatorNode&)> write;
    // Must be false in the state that refresh() sets up. Otherwise the refusal step could not tell
    // an ignored write from an accepted one.
    std::function<bool(MMUManipulator&)> taken;
};
KIVO_NAMED_CASE(WriteCase)

class MMUWriteTest : public MMUNodeTest, public ::testing::WithParamInterface<WriteCase>
{
protected:
    /// Supplies full and a velocity that no row writes.
    void refresh()
    {
        unit->setPower(1.0f);
        unit->setOxygen(1.0f);
        unit->setVelocity(osg::Vec3f(1, 2, 3));
    }
    std::string shown(Field& field)
    {
        std::ostringstream text;
        field.write(text);
        return text.str();
    }
};

// The same field goes through readText, a stream, setValue and finally a text it must refuse.
// refresh() comes before each step, so no step can pass on the effect of the one before it.
TEST_P(MMUWriteTest, EveryWayOfWritingIsTakenAndReadsBack)
{
    const WriteCase& c = GetParam();
    intrusive_ptr<Field> field = node->getField(INPUT, c.field);
    ASSERT_NE(field, nullptr);
    LogCapture log(WARNING);
    // As a page writes it: the first write, also of the field's default.
    refresh();
    // In the zero rows this write equals the field's default, so nothing changes in the field
    // itself. It must still act, here by taking power from 1 to 0.
    ASSERT_TRUE(field->readText(c.text));
    EXPECT_TRUE(c.taken(*unit));
    EXPECT_EQ(shown(*field), c.text);
    // As a key action writes it.
    refresh();
    std::istringstream in(c.text);
    field->read(in);
    EXPECT_TRUE(c.taken(*unit));
    EXPECT_EQ(shown(*field), c.text);
    // From code.
    refresh();
    c.write(*node);
    EXPECT_TRUE(c.taken(*unit));
    EXPECT_EQ(shown(*field), c.text);
    // Text that holds no value is refused and takes nothing.
    refresh();
    EXPECT_FALSE(field->readText("none"));
    EXPECT_FALSE(c.taken(*unit));
    EXPECT_EQ(shown(*field), c.text);
    // The refusal names the class that parses the value, so the expected prefix depends on the
    // field: SFVec3 for deltaPosition and SFFloat for the two supplies.
    const std::string refusal = std::string("kivo::database::") +
                                (std::string(c.field) == "deltaPosition" ? "SFVec3" : "SFFloat") +
                                "::read : Wrong type in the value of the field";
    EXPECT_TRUE(log.contains(refusal)) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Fields, MMUWriteTest,
    ::testing::Values(WriteCase{"PowerInZero", "powerIn", "0", [](MMUManipulatorNode& n) { n.powerIn->setValue(0.0f); },
                                [](MMUManipulator& u) { return u.getPower() == 0.0f; }},
                      WriteCase{"OxygenInZero", "oxygenIn", "0",
                                [](MMUManipulatorNode& n) { n.oxygenIn->setValue(0.0f); },
                                [](MMUManipulator& u) { return u.getOxygen() == 0.0f; }},
                      WriteCase{"DeltaPositionZero", "deltaPosition", "0 0 0",
                                [](MMUManipulatorNode& n) { n.deltaPosition->setValue(kivo::basic::Vec3(0, 0, 0)); },
                                [](MMUManipulator& u) { return u.getVelocity() == osg::Vec3f(0, 0, 0); }},
                      WriteCase{"PowerInRefill", "powerIn", "0.75",
                                [](MMUManipulatorNode& n) { n.powerIn->setValue(0.75f); },
                                [](MMUManipulator& u) { return u.getPower() == 0.75f; }},
                      WriteCase{"DeltaPositionRefill", "deltaPosition", "0 0 -2",
                                [](MMUManipulatorNode& n) { n.deltaPosition->setValue(kivo::basic::Vec3(0, 0, -2)); },
                                [](MMUManipulator& u) { return u.getVelocity() == osg::Vec3f(0, 0, -2); }}),
    kivoCaseName);

TEST_F(MMUNodeTest, RoutedRefillActsWhenItsSourceChanges)
{
    // The source starts at 0, so both values sent later are real changes. They also differ from
    // the full supply of 1, which shows that the route delivered them.
    intrusive_ptr<SFFloat> source(new SFFloat(OUTPUT, "supply", nullptr, 0.0f));
    node->oxygenIn->connect(source.get(), false);
    LogCapture log(WARNING);
    source->setValue(0.5f);
    EXPECT_EQ(unit->getOxygen(), 0.5f);
    EXPECT_EQ(node->oxygenIn->getValue(), 0.5f); // a routed field is left as its source has it
    source->setValue(0.25f);
    EXPECT_EQ(unit->getOxygen(), 0.25f);
    EXPECT_EQ(log.text(), "");
}

TEST_F(MMUNodeTest, SceneAttributesRefillOnLoad)
{
    // The second instance comes from the type factory, not from the fixture. Its outputs must show
    // its own supplies, so each node needs a manipulator of its own.
    intrusive_ptr<Object> made(Type::createInstanceOfClass("MMUManipulator"));
    MMUManipulatorNode* other = static_cast<MMUManipulatorNode*>(made.get());
    other->powerIn->setValue(0.3f);
    other->oxygenIn->setValue(0.6f);
    EXPECT_EQ(other->power->getValue(), 0.3f);
    EXPECT_EQ(other->oxygen->getValue(), 0.6f);
}

TEST_F(MMUNodeTest, ManipulatorKeptAfterTheNodeWritesNoField)
{
    // Both references must be taken before the node is released: this one keeps the manipulator
    // alive, the next keeps the output field readable.
    osg::ref_ptr<MMUManipulator> kept(unit); // as a viewport's key switch would
    intrusive_ptr<SFFloat> power(node->power);
    node = nullptr;
    kept->setPower(0.25f);
    kept->setHeadRotation(osg::Quat(0.1, osg::Vec3d(0, 1, 0)));
    EXPECT_EQ(kept->getPower(), 0.25f);
    // The field stays at its default of 1 although the manipulator now holds 0.25, so its link to
    // the fields must end together with the node.
    EXPECT_EQ(power->getValue(), 1.0f);
}

TEST_F(MMUNodeTest, EventsReachTheManipulatorThroughTheNodesHandler)
{
    osg::ref_ptr<osgViewer::Viewer> viewer = new osgViewer::Viewer;
    osgGA::GUIEventHandler* handler = node->getEventHandler();
    // The right press activates the unit. Without it the key below would add no thrust and the
    // frames would drain nothing.
    EXPECT_TRUE(handler->handle(*makeEvent(EA::PUSH, 0, 0, 0.0, EA::RIGHT_MOUSE_BUTTON), *viewer));
    EXPECT_TRUE(unit->isActive());
    EXPECT_TRUE(handler->handle(*keyEvent(EA::KEYDOWN, 'e'), *viewer));
    // The first frame only starts the clock, and the second makes a step of one second. Frames
    // report false even though the unit acts on them.
    EXPECT_FALSE(handler->handle(*makeEvent(EA::FRAME, 0, 0, 0.0), *viewer));
    EXPECT_FALSE(handler->handle(*makeEvent(EA::FRAME, 0, 0, 1.0), *viewer));
    // One press of e gives a thrust of 0.1. Over one second at a consumption of 0.1 that costs
    // 0.01 of power, leaving 0.99, while oxygen falls by 0.02 whatever the thrust.
    EXPECT_NEAR(node->power->getValue(), 1.0f - 0.1f * 0.1f, 1e-6);
    EXPECT_NEAR(node->oxygen->getValue(), 0.98f, 1e-6);
    EXPECT_LT(unit->getPosition().z(), 0.0);
}

} // namespace
} // namespace test
} // namespace kivo
