/*
 * Checks when a class enters the type registry and which type its instances report. Four local
 * classes cover the ways to declare one: registered by the first instance, registered only through
 * init(), derived with no declaration, and derived with its own. The parameterized suite runs
 * inits() before each case, then compares the type of a new object with the answer of the class's
 * static getter. The two tests of late registration need their class to be untouched when they
 * start, since neither removes the entry it causes.
 */
#include <kivo/database/Inits>
#include <kivo/database/core/Registration>
#include <kivo/database/core/Type>
#include <kivo/database/engines/Functions>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>
#include <kivo/database/nodes/Group>
#include <kivo/database/nodes/Node>

#include <gtest/gtest.h>

#include "NamedCase.h"

#include <boost/intrusive_ptr.hpp>

using namespace kivo::database;

namespace
{

/// Declared and registered, but registered by nobody before its first
/// instance is made.
class LateNode : public Node
{
    KIVO_DECLARE_TYPE()
};

KIVO_REGISTER_TYPE_AS(LateNode, Node, "registrationTestLateNode", new LateNode)

/// The same, registered only by its init().
class LateExplicitNode : public Node
{
    KIVO_DECLARE_EXPLICIT_TYPE()
};

KIVO_REGISTER_TYPE_AS(LateExplicitNode, Node, "registrationTestLateExplicitNode", new LateExplicitNode)

/// Derives from a registered class without an entry of its own.
class PlainGroup : public Group
{
};

/// The same, with an entry of its own.
class DeclaredGroup : public Group
{
    KIVO_DECLARE_TYPE()
};

KIVO_REGISTER_TYPE_AS(DeclaredGroup, Group, "registrationTestDeclaredGroup", new DeclaredGroup)

// The member that gives an instance its type takes no room.
static_assert(sizeof(DeclaredGroup) == sizeof(PlainGroup), "the instance's type costs no bytes");

// The expected type is held as a function, not as a Type*, because the table is set up before
// inits() has run. The getter is called only in the test body, when the types exist.
struct MadeCase
{
    const char* name;
    Object* (*make)();
    Type* (*expected)();
};
KIVO_NAMED_CASE(MadeCase)

const MadeCase kMade[] = {
    {"Node", [] { return static_cast<Object*>(new Node); }, &Node::getClassType},
    {"Group", [] { return static_cast<Object*>(new Group); }, &Group::getClassType},
    {"DeclaredGroup", [] { return static_cast<Object*>(new DeclaredGroup); }, &DeclaredGroup::getClassType},
    {"PlainGroupReportsItsBase", [] { return static_cast<Object*>(new PlainGroup); }, &Group::getClassType},
    {"SFFloat", [] { return static_cast<Object*>(new SFFloat); }, &SFFloat::getClassType},
    {"MFVec3", [] { return static_cast<Object*>(new MFVec3); }, &MFVec3::getClassType},
    {"SFNode", [] { return static_cast<Object*>(new SFNode); }, &SFNode::getClassType},
    {"SFTrigger", [] { return static_cast<Object*>(new SFTrigger); }, &SFTrigger::getClassType},
    {"Engine", [] { return static_cast<Object*>(new TimeIntFunction); }, &TimeIntFunction::getClassType},
};

class RegistrationMade : public testing::TestWithParam<MadeCase>
{
protected:
    void SetUp() override { inits(); }
};

TEST_P(RegistrationMade, AnInstanceReportsTheTypeOfTheClassItWasMadeAs)
{
    boost::intrusive_ptr<Object> made(GetParam().make());
    // An instance of an unregistered class reports a null type, so without this check the
    // comparison below could pass with null on both sides.
    ASSERT_NE(GetParam().expected(), nullptr);
    EXPECT_EQ(made->getType(), GetParam().expected());
    EXPECT_TRUE(made->isInstanceOf(GetParam().expected()));
}

INSTANTIATE_TEST_SUITE_P(Classes, RegistrationMade, testing::ValuesIn(kMade), kivoCaseName);

TEST(Registration, TheFirstInstanceMadeRegistersItsClass)
{
    inits();
    // This lookup must not register the class itself, or the test could not tell that the instance
    // made next did it.
    ASSERT_EQ(Type::checkTypeOfClass("registrationTestLateNode"), nullptr);
    boost::intrusive_ptr<Node> made(new LateNode);
    Type* registered = Type::checkTypeOfClass("registrationTestLateNode");
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(LateNode::getClassType(), registered);
    EXPECT_EQ(made->getType(), registered);
    EXPECT_TRUE(registered->isSubClassOf(Node::getClassType()));
}

TEST(Registration, AnExplicitTypeIsRegisteredOnlyByItsInit)
{
    inits();
    boost::intrusive_ptr<Node> early(new LateExplicitNode);
    EXPECT_EQ(Type::checkTypeOfClass("registrationTestLateExplicitNode"), nullptr);
    EXPECT_EQ(early->getType(), nullptr);
    LateExplicitNode::init();
    boost::intrusive_ptr<Node> late(new LateExplicitNode);
    ASSERT_NE(LateExplicitNode::getClassType(), nullptr);
    EXPECT_EQ(late->getType(), LateExplicitNode::getClassType());
    // Registration does not reach back: an instance made before init() keeps its null type, while
    // one made afterwards gets the registered type.
    EXPECT_EQ(early->getType(), nullptr);
}

} // namespace
