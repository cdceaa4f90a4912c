/*
 * Runs the arithmetic engines through their fields: a test sets inputs and then reads the output,
 * and that read makes the engine compute if the output is dirty. Tables of rows drive the
 * parameterized suites, while single tests cover defaults, inputs that do not trigger a
 * computation, and how VectorNormEngine notices a new vector. Errors are logged during the read,
 * so a capture has to start before it. A failed operation leaves the previous output in place,
 * which is why some suites first compute a known value.
 */
#include "EngineTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <kivo/database/engines/ArithmeticEngines>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using kivo::basic::Quat;
using kivo::basic::Vec3;
using kivo::test::LogCapture;
using Messages = std::vector<std::string>;

namespace
{

const float kInf = std::numeric_limits<float>::infinity();

// ------------------------------------------------------- EngineConstantOp

struct ConstantOpCase
{
    const char* name;
    const char* op;
    float constant;
    float in;
    float out;
    const char* message; // NULL: none
};
KIVO_NAMED_CASE(ConstantOpCase)

// Each row starts from an engine whose "out" was computed as 1 + 1 = 2, so
// that a failed operation shows the value it keeps.
const ConstantOpCase kConstantOpRows[] = {
    {"Add", "add", 1.0f, 5.0f, 6.0f, nullptr},
    {"Sub", "sub", 1.5f, 5.0f, 3.5f, nullptr},
    {"Mul", "mul", -2.0f, 5.0f, -10.0f, nullptr},
    {"Div", "div", 4.0f, 5.0f, 1.25f, nullptr},
    {"DivideByZeroKeepsOut", "div", 0.0f, 5.0f, 2.0f,
     "ERROR: kivo::database::EngineConstantOp::updateField : Divide by zero."},
    {"DivideByNegativeZeroKeepsOut", "div", -0.0f, 5.0f, 2.0f,
     "ERROR: kivo::database::EngineConstantOp::updateField : Divide by zero."},
    {"OperatorIsCaseSensitive", "ADD", 1.0f, 5.0f, 2.0f,
     "ERROR: kivo::database::EngineConstantOp::updateField : Unknown operation (ADD)"},
    {"EmptyOperator", "", 1.0f, 5.0f, 2.0f,
     "ERROR: kivo::database::EngineConstantOp::updateField : Unknown operation ()"},
    {"LargeValueRoundsToFloat", "add", 1.0f, 16777216.0f, 16777216.0f, nullptr},
};

class ArithmeticConstantOp : public EngineTestWithParam<ConstantOpCase>
{
};

TEST_P(ArithmeticConstantOp, Result)
{
    const ConstantOpCase& row = GetParam();
    boost::intrusive_ptr<EngineConstantOp> engine(new EngineConstantOp);
    SFFloat* in = fieldOf<SFFloat>(engine.get(), "in");
    SFFloat* out = fieldOf<SFFloat>(engine.get(), "out");
    in->setValue(1.0f);
    // This read is what runs the engine. It leaves a stored 2 and a clean output, which the row
    // then has to make dirty again.
    ASSERT_EQ(out->getValue(), 2.0f);

    fieldOf<SFString>(engine.get(), "op")->setValue(row.op);
    fieldOf<SFFloat>(engine.get(), "constant")->setValue(row.constant);
    // Set last, because "op" and "constant" do not make "out" dirty by themselves. The "Sub" row
    // then gives 5 - 1.5 = 3.5.
    in->setValue(row.in);
    LogCapture capture;
    // Negative zero compares equal to zero, so both division rows keep the 2. In the last row
    // 16777216 is 2^24, above which a float cannot hold every whole number, so adding 1 rounds
    // back to the same value.
    EXPECT_EQ(out->getValue(), row.out);
    EXPECT_EQ(capture.messages(), row.message ? Messages{row.message} : Messages{});
}

INSTANTIATE_TEST_SUITE_P(Rows, ArithmeticConstantOp, testing::ValuesIn(kConstantOpRows), kivoCaseName);

// -------------------------------------------------------------- EngineOp

struct OpCase
{
    const char* name;
    const char* op;
    float in1;
    float in2;
    float out;
    const char* message;
};
KIVO_NAMED_CASE(OpCase)

const OpCase kOpRows[] = {
    {"Add", "add", 1.0f, 3.0f, 4.0f, nullptr},
    {"Sub", "sub", 1.0f, 3.0f, -2.0f, nullptr},
    {"Mul", "mul", 2.0f, 3.0f, 6.0f, nullptr},
    {"Div", "div", 1.0f, 4.0f, 0.25f, nullptr},
    {"DivideByZeroKeepsOut", "div", 1.0f, 0.0f, 2.0f, "ERROR: kivo::database::EngineOp::updateField : Divide by zero."},
    {"UnknownOperatorIsSilent", "ADD", 2.0f, 2.0f, 2.0f, nullptr},
};

class ArithmeticOp : public EngineTestWithParam<OpCase>
{
};

TEST_P(ArithmeticOp, Result)
{
    const OpCase& row = GetParam();
    boost::intrusive_ptr<EngineOp> engine(new EngineOp);
    SFFloat* in1 = fieldOf<SFFloat>(engine.get(), "in1");
    SFFloat* in2 = fieldOf<SFFloat>(engine.get(), "in2");
    SFFloat* out = fieldOf<SFFloat>(engine.get(), "out");
    in1->setValue(1.0f);
    in2->setValue(1.0f);
    // Gives the engine a known result to keep when the row's operation fails.
    ASSERT_EQ(out->getValue(), 2.0f);

    fieldOf<SFString>(engine.get(), "op")->setValue(row.op);
    in1->setValue(row.in1);
    in2->setValue(row.in2);
    LogCapture capture;
    // The "ADD" row expects the kept 2, whereas falling back to addition would give 2 + 2 = 4.
    // Unlike EngineConstantOp, this engine logs nothing for an unknown operator, but it does log a
    // division by zero.
    EXPECT_EQ(out->getValue(), row.out);
    EXPECT_EQ(capture.messages(), row.message ? Messages{row.message} : Messages{});
}

INSTANTIATE_TEST_SUITE_P(Rows, ArithmeticOp, testing::ValuesIn(kOpRows), kivoCaseName);

// ------------------------------------------------ fields that are not heard

class ArithmeticEngine : public EngineTest
{
};

TEST_F(ArithmeticEngine, FreshConstantOpAddsOne)
{
    boost::intrusive_ptr<EngineConstantOp> engine(new EngineConstantOp);
    fieldOf<SFFloat>(engine.get(), "in")->setValue(5.0f);
    EXPECT_EQ(fieldOf<SFString>(engine.get(), "op")->getValue(), "add");
    EXPECT_EQ(fieldOf<SFFloat>(engine.get(), "constant")->getValue(), 1.0f);
    EXPECT_EQ(fieldOf<SFFloat>(engine.get(), "out")->getValue(), 6.0f);
}

// Kept as scenes know it: "op" and "constant" are read at the next change
// of "in", not listened to.
TEST_F(ArithmeticEngine, ConstantAndOpAloneDoNotDirtyOut)
{
    boost::intrusive_ptr<EngineConstantOp> engine(new EngineConstantOp);
    SFFloat* in = fieldOf<SFFloat>(engine.get(), "in");
    SFFloat* out = fieldOf<SFFloat>(engine.get(), "out");
    in->setValue(5.0f);
    ASSERT_EQ(out->getValue(), 6.0f);
    // Attached after the first read, so it counts only what the two settings below cause.
    ChangeCounter heard(out);
    fieldOf<SFFloat>(engine.get(), "constant")->setValue(10.0f);
    fieldOf<SFString>(engine.get(), "op")->setValue("mul");
    EXPECT_FALSE(out->isDirty());
    EXPECT_EQ(heard.count, 0);
    EXPECT_EQ(out->getValue(), 6.0f);
    // This change makes "out" dirty, and both waiting settings now take effect: 2 * 10 = 20. With
    // the old ones it would be 2 + 1 = 3.
    in->setValue(2.0f);
    EXPECT_EQ(out->getValue(), 20.0f);
}

TEST_F(ArithmeticEngine, OpAloneDoesNotDirtyEngineOp)
{
    boost::intrusive_ptr<EngineOp> engine(new EngineOp);
    SFFloat* out = fieldOf<SFFloat>(engine.get(), "out");
    fieldOf<SFFloat>(engine.get(), "in1")->setValue(3.0f);
    // "in2" has not been set and counts as 0, so the sum is 3 + 0.
    ASSERT_EQ(out->getValue(), 3.0f);
    fieldOf<SFString>(engine.get(), "op")->setValue("sub");
    EXPECT_FALSE(out->isDirty());
    // Either input makes "out" dirty, and the new operator is picked up with it: 3 - 1 = 2.
    fieldOf<SFFloat>(engine.get(), "in2")->setValue(1.0f);
    EXPECT_EQ(out->getValue(), 2.0f);
}

TEST_F(ArithmeticEngine, FieldsInCreationOrder)
{
    boost::intrusive_ptr<EngineConstantOp> constantOp(new EngineConstantOp);
    // The inputs are "op", "constant" and "in".
    EXPECT_EQ(constantOp->inputs().size(), 3u);
    EXPECT_EQ(constantOp->outputs().size(), 1u);
    boost::intrusive_ptr<EngineOp> op(new EngineOp);
    EXPECT_EQ(op->inputs().size(), 3u);
    EXPECT_EQ(fieldOf<SFString>(op.get(), "op")->getValue(), "add");
}

// ------------------------------------------------------ the other engines

struct VectorCase
{
    const char* name;
    const char* typeName;
    // Field names with the values to set. Fields not named keep their defaults, so an empty list
    // tests the engine as it is created.
    std::vector<std::pair<const char*, float>> inputs;
    Vec3 out;
};
KIVO_NAMED_CASE(VectorCase)

const VectorCase kVectorRows[] = {
    {"ConstructFromThree", "VectorConstruct", {{"in1", 1.0f}, {"in2", 2.0f}, {"in3", 3.0f}}, Vec3(1.0f, 2.0f, 3.0f)},
    {"ConstructDefaults", "VectorConstruct", {}, Vec3(0.0f, 0.0f, 0.0f)},
    {"TestLineAtZero", "_DEBUG_EngineTest", {}, Vec3(2.591f, -1.611f, -4.937f)},
    {"TestLineInThousandths",
     "_DEBUG_EngineTest",
     {{"in", 1000.0f}},
     Vec3(2.591f, -1.611f, static_cast<float>(1.0 - static_cast<double>(4.937f)))},
    {"TestCircleAtZero", "_DEBUG_EngineTest2", {}, Vec3(0.70710678f, 0.0f, -0.70710678f)},
};

class ArithmeticVector : public EngineTestWithParam<VectorCase>
{
};

TEST_P(ArithmeticVector, Result)
{
    const VectorCase& row = GetParam();
    // Created by its registered name, so one test body serves different engine classes. Each needs
    // SFFloat inputs and an SFVec3 called "out".
    boost::intrusive_ptr<Engine> engine = kivo::test::createByName<Engine>(row.typeName);
    for (const auto& input : row.inputs)
        fieldOf<SFFloat>(engine.get(), input.first)->setValue(input.second);
    // In the thousandths row an input of 1000 counts as 1, so only z moves: 1 - 4.937 = -3.937.
    Vec3 out = fieldOf<SFVec3>(engine.get(), "out")->getValue();
    for (int i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(out[i], row.out[i]) << "component " << i;
}

INSTANTIATE_TEST_SUITE_P(Rows, ArithmeticVector, testing::ValuesIn(kVectorRows), kivoCaseName);

TEST_F(ArithmeticEngine, MeanOfTwo)
{
    boost::intrusive_ptr<EngineMean> engine(new EngineMean);
    fieldOf<SFFloat>(engine.get(), "in1")->setValue(1.0f);
    fieldOf<SFFloat>(engine.get(), "in2")->setValue(2.0f);
    EXPECT_EQ(fieldOf<SFFloat>(engine.get(), "out")->getValue(), 1.5f);
}

TEST_F(ArithmeticEngine, TestCircleIsUnitLength)
{
    boost::intrusive_ptr<_DEBUG_EngineTest2> engine(new _DEBUG_EngineTest2);
    // A thousand times pi/2, since the input is taken in thousandths: a quarter of the way round
    // from the point in the "TestCircleAtZero" row.
    fieldOf<SFFloat>(engine.get(), "in")->setValue(1570.7963f);
    Vec3 out = fieldOf<SFVec3>(engine.get(), "out")->getValue();
    // The tolerance is absolute because a relative one is of no use around zero. With x near 0 and
    // y near 0.7071, the unit length below also fixes the size of z at about 0.7071.
    EXPECT_NEAR(out.x(), 0.0f, 1e-6f);
    EXPECT_NEAR(out.y(), 0.70710678f, 1e-6f);
    EXPECT_NEAR(out.length(), 1.0f, 1e-6f);
}

struct RotationCase
{
    const char* name;
    // Need not have unit length: the row about Z uses length 2 and still expects a plain quarter
    // turn.
    Vec3 axis;
    float angle;
    // In the order x, y, z, w. The axis is scaled by the sine of half the angle and w is its
    // cosine, so a quarter turn gives 0.70710678 for both.
    Quat out;
};
KIVO_NAMED_CASE(RotationCase)

const RotationCase kRotationRows[] = {
    {"QuarterTurnAboutZ", Vec3(0.0f, 0.0f, 2.0f), 1.5707964f, Quat(0.0f, 0.0f, 0.70710678f, 0.70710678f)},
    {"HalfTurnAboutX", Vec3(1.0f, 0.0f, 0.0f), 3.1415927f, Quat(1.0f, 0.0f, 0.0f, 0.0f)},
    {"NoAngle", Vec3(0.0f, 1.0f, 0.0f), 0.0f, Quat(0.0f, 0.0f, 0.0f, 1.0f)},
    {"ZeroAxisIsNoRotation", Vec3(0.0f, 0.0f, 0.0f), 1.0f, Quat(0.0f, 0.0f, 0.0f, 1.0f)},
};

class ArithmeticRotation : public EngineTestWithParam<RotationCase>
{
};

TEST_P(ArithmeticRotation, Result)
{
    const RotationCase& row = GetParam();
    boost::intrusive_ptr<RotationConstruct> engine(new RotationConstruct);
    fieldOf<SFVec3>(engine.get(), "in1")->setValue(row.axis);
    fieldOf<SFFloat>(engine.get(), "in2")->setValue(row.angle);
    // A zero axis has no direction, and scaling it to unit length would divide by zero. The engine
    // is expected to answer the identity rotation instead.
    Quat out = fieldOf<SFQuat>(engine.get(), "out")->getValue();
    // The angles are rounded to float, so the cosine for the half turn is only close to 0 and
    // cannot be compared exactly.
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(out[i], row.out[i], 1e-6f) << "component " << i;
}

INSTANTIATE_TEST_SUITE_P(Rows, ArithmeticRotation, testing::ValuesIn(kRotationRows), kivoCaseName);

// ------------------------------------------------------- VectorNormEngine

struct NormCase
{
    const char* name;
    Vec3 vector;
    float norm;
};
KIVO_NAMED_CASE(NormCase)

const NormCase kNormRows[] = {
    {"ThreeFourFive", Vec3(3.0f, 4.0f, 0.0f), 5.0f},           {"Zero", Vec3(0.0f, 0.0f, 0.0f), 0.0f},
    {"Diagonal", Vec3(1.0f, 1.0f, 1.0f), std::sqrt(3.0f)},     {"Negative", Vec3(0.0f, -2.0f, 0.0f), 2.0f},
    {"SquareBeyondFloatRange", Vec3(1e20f, 0.0f, 0.0f), kInf},
};

class ArithmeticNorm : public EngineTestWithParam<NormCase>
{
};

TEST_P(ArithmeticNorm, Result)
{
    const NormCase& row = GetParam();
    boost::intrusive_ptr<VectorNormEngine> engine(new VectorNormEngine);
    fieldOf<SFVec3>(engine.get(), "vector")->setValue(row.vector);
    // Compared exactly. For 1e20 the square is 1e40, beyond the largest float of about 3.4e38, so
    // infinity is expected although the length itself would fit.
    EXPECT_EQ(fieldOf<SFFloat>(engine.get(), "norm")->getValue(), row.norm);
}

INSTANTIATE_TEST_SUITE_P(Rows, ArithmeticNorm, testing::ValuesIn(kNormRows), kivoCaseName);

TEST_F(ArithmeticEngine, NormFirstEvaluationComputesTheDefault)
{
    boost::intrusive_ptr<VectorNormEngine> engine(new VectorNormEngine);
    SFFloat* norm = fieldOf<SFFloat>(engine.get(), "norm");
    // A value the engine would not produce from the default vector, so that the 0 below proves a
    // computation took place.
    norm->setValue(9.0f);
    // Makes "norm" dirty, so that the next read runs the engine and does not just return the 9.
    FieldContainer::dirtyOutputs(engine.get());
    EXPECT_EQ(norm->getValue(), 0.0f) << "a new \"vector\" counts as changed";
}

// Kept: an evaluation without a new "vector" leaves "norm" as it is, even
// when "norm" was given another value in between.
TEST_F(ArithmeticEngine, NormWithoutNewVectorKeepsNorm)
{
    boost::intrusive_ptr<VectorNormEngine> engine(new VectorNormEngine);
    SFVec3* vector = fieldOf<SFVec3>(engine.get(), "vector");
    SFFloat* norm = fieldOf<SFFloat>(engine.get(), "norm");
    vector->setValue(Vec3(3.0f, 4.0f, 0.0f));
    ASSERT_EQ(norm->getValue(), 5.0f);
    EXPECT_FALSE(vector->hasChanged()) << "the evaluation clears the flag of an unrouted \"vector\"";
    norm->setValue(7.0f);
    // Evaluates directly, without waiting for "norm" to become dirty. It reports success even
    // though it leaves the value alone, and a new computation would have put the 5 back.
    EXPECT_TRUE(engine->updateField(&norm->connected()));
    EXPECT_EQ(norm->getValue(), 7.0f);
}

// The norm used to follow the changed flag of "vector", which a routed field
// answers for its source: once another reader had cleared the source's
// flag, the new vector went unseen.
TEST_F(ArithmeticEngine, RoutedVectorIsNotMissedWhenItsSourceFlagIsCleared)
{
    boost::intrusive_ptr<SFVec3> source(new SFVec3(OUTPUT, "position", nullptr));
    boost::intrusive_ptr<VectorNormEngine> engine(new VectorNormEngine);
    SFVec3* vector = fieldOf<SFVec3>(engine.get(), "vector");
    SFFloat* norm = fieldOf<SFFloat>(engine.get(), "norm");
    vector->connectSameType(source.get(), true);

    source->setValue(Vec3(3.0f, 4.0f, 0.0f));
    // Uses up the first vector, so the 10 below can come only from the second one.
    EXPECT_EQ(norm->getValue(), 5.0f);
    source->setValue(Vec3(6.0f, 8.0f, 0.0f));
    source->setHasChanged(false); // a display node copied the value and cleared the flag
    // The length of (6, 8, 0) is 10. An engine that trusted the cleared flag would keep the 5.
    EXPECT_EQ(norm->getValue(), 10.0f);
}

TEST_F(ArithmeticEngine, RoutedVectorKeepsNormWithoutNewVector)
{
    boost::intrusive_ptr<SFVec3> source(new SFVec3(OUTPUT, "position", nullptr));
    boost::intrusive_ptr<VectorNormEngine> engine(new VectorNormEngine);
    SFFloat* norm = fieldOf<SFFloat>(engine.get(), "norm");
    fieldOf<SFVec3>(engine.get(), "vector")->connectSameType(source.get(), true);
    source->setValue(Vec3(0.0f, 0.0f, 2.0f));
    ASSERT_EQ(norm->getValue(), 2.0f);
    // The source may have other readers that still need its flag, so the engine clears only the
    // flag of a vector that is not routed.
    EXPECT_TRUE(source->hasChanged()) << "the engine does not clear its source's flag";
    norm->setValue(7.0f);
    engine->updateField(&norm->connected());
    // The source's flag is still set, so the flag alone would make the engine compute 2 again.
    // That the 7 stays shows it remembers having used this vector already.
    EXPECT_EQ(norm->getValue(), 7.0f);
}

} // namespace
