/*
 * Checks the behaviour engines share: lookup by name, input callbacks, routing of sources into
 * inputs, lazy computation of outputs, and the locks and references an evaluation takes. Small
 * engines defined here make this visible by counting, failing or recording inside updateField().
 * The common path is that an input change marks "out" dirty and tells its listeners, and the next
 * read of "out" calls updateField() to compute it. The last tests change an engine's set of fields
 * between or during evaluations and check that nothing stays locked or referenced too long.
 */
#include "EngineTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <kivo/database/engines/ArithmeticEngines>
#include <kivo/database/engines/Converters>
#include <kivo/database/engines/Functions>
#include <kivo/database/engines/Interpolators>
#include <kivo/database/engines/TimeEngine>

#include <gmock/gmock.h>

#include <functional>
#include <memory>

using kivo::test::LogCapture;
using testing::MatchesRegex;

namespace
{

/// EngineMean that counts its evaluations of "out".
class CountingMean : public EngineMean
{
public:
    using EngineMean::EngineMean;
    // Only a request the base class has answered counts as a computation; a refusal for another
    // field leaves the counter alone.
    bool updateField(IConnectedField* field) override
    {
        bool result = EngineMean::updateField(field);
        if (result)
            ++computations;
        return result;
    }
    int computations = 0;
};

/// An engine that computes nothing: its dirty output asks Engine in vain.
class Bare : public Engine
{
public:
    // The output is marked dirty here so that the first read has to ask for an evaluation, which
    // this class does not override.
    Bare()
    {
        out = new SFFloat(OUTPUT, "out", this);
        FieldContainer::dirtyOutputs(this);
    }
    SFFloat* out;
};

// Makes the inherited callback public so that a test can call it directly with a listener of its
// own choice.
class ExposedEngine : public EngineMean
{
public:
    using Engine::cbFunction;
};

/// Listens to its inputs with a function of its own as well.
class OwnCallback : public EngineMean
{
public:
    // Runs after the EngineMean constructor, so the inputs to listen to already exist and the base
    // class has its own callback in place.
    OwnCallback() { listenToInputs(&OwnCallback::heard); }
    static void heard(Listener*, CallbackEvent*, void* data)
    {
        lastData = data;
        ++calls;
    }
    // Static because the callback is a static function without an instance to write to. The values
    // outlive an engine, so a test must reset them before it relies on them.
    inline static void* lastData = nullptr;
    inline static int calls = 0;
};

// Supplies the two overrides with trivial bodies so that a DataSource can be constructed; no test
// here opens it.
class LocalSource : public DataSource
{
public:
    LocalSource(Node* parent, const std::string& name) : DataSource(parent, name) {}
    bool openSource() override { return true; }
    void closeSource() override {}
};

class EngineBase : public EngineTest
{
};

// Engine is registered as a type but has no creator function, so asking for an instance gives null
// and one error line instead of an exception.
TEST_F(EngineBase, RegisteredAbstractUnderNode)
{
    Type* engine = Type::checkTypeOfClass("Engine");
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine, Engine::getClassType());
    EXPECT_EQ(engine->getParentType(), Node::getClassType());
    LogCapture capture;
    EXPECT_EQ(engine->createInstance(), nullptr);
    EXPECT_THAT(capture.messages(), testing::ElementsAre("ERROR: kivo::database::Type::createInstance : Instance "
                                                         "creator function for: Engine type hasn't been set, exiting"));
}

TEST_F(EngineBase, FindInstanceByExactName)
{
    boost::intrusive_ptr<EngineMean> mean(new EngineMean);
    mean->setName("meanOfTwo");
    EXPECT_EQ(Engine::findInstance("meanOfTwo"), mean);
    EXPECT_EQ(Engine::findInstance("MeanOfTwo"), nullptr) << "names compare case-sensitively";
    EXPECT_EQ(Engine::findInstance("nobody"), nullptr);
}

TEST_F(EngineBase, FindInstanceTakesAReferenceForTheCaller)
{
    boost::intrusive_ptr<EngineMean> mean(new EngineMean);
    mean->setName("held");
    // Taken while only the test's pointer holds the engine, so the lookup must raise the count by
    // exactly one for as long as its result lives.
    long before = mean->useCount();
    boost::intrusive_ptr<Engine> found = Engine::findInstance("held");
    EXPECT_EQ(mean->useCount(), before + 1);
}

// With two equal names the choice depends on the address, not on which engine was created or named
// first.
TEST_F(EngineBase, SameNameGivesTheLowerAddress)
{
    boost::intrusive_ptr<EngineMean> a(new EngineMean), b(new EngineMean);
    a->setName("twin");
    b->setName("twin");
    // std::less orders unrelated pointers reliably, which the built-in comparison does not
    // promise. The cast gives both branches of the conditional a common type.
    Engine* lower = std::less<Engine*>()(a.get(), b.get()) ? static_cast<Engine*>(a.get()) : b.get();
    EXPECT_EQ(Engine::findInstance("twin").get(), lower);
}

TEST_F(EngineBase, DestroyedEngineIsNotFound)
{
    boost::intrusive_ptr<EngineMean> mean(new EngineMean);
    mean->setName("shortLived");
    mean.reset();
    EXPECT_EQ(Engine::findInstance("shortLived"), nullptr);
}

TEST_F(EngineBase, UnnamedEnginesAreFoundByTheEmptyName)
{
    boost::intrusive_ptr<EngineMean> mean(new EngineMean);
    // Checks the name and not the identity: another unnamed engine at a lower address would be an
    // equally valid answer.
    boost::intrusive_ptr<Engine> found = Engine::findInstance("");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getName(), "");
}

TEST_F(EngineBase, EngineWithParentStaysOutOfTheRepository)
{
    boost::intrusive_ptr<LocalSource> source(new LocalSource(nullptr, "parented"));
    EXPECT_EQ(Engine::findInstance("parented"), nullptr);
}

// An engine that nobody holds yet is being built: handing it out would let
// the finder's reference destroy it under its maker.
TEST_F(EngineBase, EngineNobodyHoldsIsNotHandedOut)
{
    // A plain pointer on purpose, so the reference count is still zero during the first lookup.
    // Once the smart pointer below takes the first reference, the same name is found.
    auto* loose = new EngineMean;
    loose->setName("loose");
    EXPECT_EQ(Engine::findInstance("loose"), nullptr);
    boost::intrusive_ptr<EngineMean> held(loose);
    EXPECT_EQ(Engine::findInstance("loose"), held);
}

TEST_F(EngineBase, CallbackOnAListenerThatIsNoEngineIsFatal)
{
    Listener stranger;
    LogCapture capture;
    // Caught by hand and not with EXPECT_THROW, because the thrown text is compared as well. What
    // is thrown is a C string, not a std::exception.
    try
    {
        ExposedEngine::cbFunction(&stranger, nullptr, nullptr);
        FAIL() << "a FATAL line throws";
    }
    catch (const char* text)
    {
        EXPECT_STREQ(text, "Fatal error output in kivoLogStream.");
    }
    ASSERT_EQ(capture.messages().size(), 1u);
    // The pattern accepts any line number, so edits to the engine source do not break the test.
    EXPECT_THAT(capture.messages()[0],
                MatchesRegex("FATAL: File src/database/engines/Engine \\(line [0-9]+\\) kivo::database::Engine::"
                             "cbFunction : received illegal argument \\(the listener is not an Engine\\)\\."));
}

TEST_F(EngineBase, OwnInputCallbackGetsNoUserData)
{
    boost::intrusive_ptr<OwnCallback> engine(new OwnCallback);
    OwnCallback::calls = 0;
    // Set to a non-null address first, so that the null found afterwards must have been written by
    // the callback.
    OwnCallback::lastData = &OwnCallback::calls;
    fieldOf<SFFloat>(engine.get(), "in1")->setValue(4.0f);
    EXPECT_EQ(OwnCallback::calls, 1);
    EXPECT_EQ(OwnCallback::lastData, nullptr);
    // With in1 at 4 and in2 at its default 0 the mean is 2, so listening with an extra function
    // has not replaced the callback that marks "out" dirty.
    EXPECT_EQ(fieldOf<SFFloat>(engine.get(), "out")->getValue(), 2.0f) << "the engine's own callback still runs";
}

// The failure shows only when the output is read, not at construction. The exception is a
// std::string here, unlike the C string of a fatal log line.
TEST_F(EngineBase, EngineWithoutComputationFailsItsFirstEvaluation)
{
    boost::intrusive_ptr<Bare> bare(new Bare);
    LogCapture capture;
    EXPECT_THROW(bare->out->getValue(), std::string);
    EXPECT_TRUE(capture.contains("kivo::database::FieldContainer::updateField : A dirty Field needs to update but its "
                                 "container was unable to do it."));
}

TEST_F(EngineBase, TemplateFieldsInCreationOrderWithDefaults)
{
    boost::intrusive_ptr<VectorConstruct> vector(new VectorConstruct);
    EXPECT_EQ(vector->inputs().size(), 3u);
    EXPECT_EQ(vector->outputs().size(), 1u);
    for (const char* name : {"in1", "in2", "in3"})
        EXPECT_EQ(fieldOf<SFFloat>(vector.get(), name)->getValue(), 0.0f) << name;
    // Reading the inputs above must not have triggered a computation.
    EXPECT_TRUE(fieldOf<SFVec3>(vector.get(), "out")->isDirty()) << "the first read computes \"out\"";
}

TEST_F(EngineBase, SourcesAreRoutedIntoTheInputs)
{
    boost::intrusive_ptr<SFFloat> a(new SFFloat(OUTPUT, "a", nullptr, 1.0f));
    boost::intrusive_ptr<SFFloat> b(new SFFloat(OUTPUT, "b", nullptr, 2.0f));
    boost::intrusive_ptr<CountingMean> mean(new CountingMean(a.get(), b.get()));
    SFFloat* in1 = fieldOf<SFFloat>(mean.get(), "in1");
    EXPECT_TRUE(in1->isConnected());
    EXPECT_EQ(in1->getValue(), 1.0f) << "a routed input reports its source's value";
    EXPECT_EQ(fieldOf<SFFloat>(mean.get(), "out")->getValue(), 1.5f);
    // The change is made at the source and never at the engine, yet the next read gives (1 + 4) /
    // 2 = 2.5 instead of the earlier 1.5.
    b->setValue(4.0f);
    EXPECT_EQ(fieldOf<SFFloat>(mean.get(), "out")->getValue(), 2.5f);
}

TEST_F(EngineBase, OutputIsComputedOnceWhenRead)
{
    boost::intrusive_ptr<CountingMean> mean(new CountingMean);
    SFFloat* in1 = fieldOf<SFFloat>(mean.get(), "in1");
    SFFloat* out = fieldOf<SFFloat>(mean.get(), "out");
    EXPECT_EQ(mean->computations, 0) << "nothing is computed before a read";
    out->getValue();
    out->getValue();
    EXPECT_EQ(mean->computations, 1);
    // Five changes with no read between them; only the last value counts, so the mean is (5 + 0) /
    // 2 = 2.5.
    for (int i = 1; i <= 5; ++i)
        in1->setValue(static_cast<float>(i));
    EXPECT_EQ(mean->computations, 1) << "changes only mark \"out\" dirty";
    EXPECT_EQ(out->getValue(), 2.5f);
    EXPECT_EQ(mean->computations, 2) << "any number of changes costs one computation";
}

TEST_F(EngineBase, InputChangeTellsTheOutputsListeners)
{
    boost::intrusive_ptr<EngineMean> mean(new EngineMean);
    SFFloat* out = fieldOf<SFFloat>(mean.get(), "out");
    // Brings "out" up to date first, so the input change below takes it from clean to dirty. The
    // counter is attached afterwards and does not see this read.
    out->getValue();
    ChangeCounter counter(out);
    fieldOf<SFFloat>(mean.get(), "in2")->setValue(3.0f);
    EXPECT_EQ(counter.count, 1);
    // Telling the listeners must not compute the value; that waits for a read.
    EXPECT_TRUE(out->isDirty());
}

// A direct request to compute a field that is not the output, with the answer expected from
// updateField().
struct NotOutCase
{
    const char* name;
    const char* typeName;
    const char* field;
    bool answer;
};
KIVO_NAMED_CASE(NotOutCase)

// Template engines refuse to compute a field that is not their "out"; the
// engines with state answer every request.
const NotOutCase kNotOutRows[] = {
    {"EngineMeanInput", "EngineMean", "in1", false},
    {"EngineConstantOpOp", "EngineConstantOp", "op", false},
    {"ConverterInput", "Converter_SFFloat_SFInt", "in", false},
    {"InterpolatorAlpha", "Interpolator_SFFloat", "alpha", false},
    {"TimeEngineInput", "TimeEngine", "speed", true},
    {"VectorNormInput", "VectorNormEngine", "vector", true},
    {"TimeIntFunctionInput", "TimeIntFunction", "index", true},
};

class EngineBaseNotOut : public kivo::test::EngineTestWithParam<NotOutCase>
{
};

TEST_P(EngineBaseNotOut, UpdateFieldOfAnotherField)
{
    const NotOutCase& row = GetParam();
    boost::intrusive_ptr<Engine> engine = kivo::test::createByName<Engine>(row.typeName);
    // INPUT_OUTPUT lets the row name a field without saying which side it is on.
    boost::intrusive_ptr<Field> field = engine->getField(INPUT_OUTPUT, row.field);
    ASSERT_TRUE(field);
    // Called directly, so the answer does not depend on whether the field is dirty.
    EXPECT_EQ(engine->updateField(&field->connected()), row.answer);
}

INSTANTIATE_TEST_SUITE_P(Rows, EngineBaseNotOut, testing::ValuesIn(kNotOutRows), kivoCaseName);

// An evaluation holds the engine and each of its fields, as the container
// has them at that moment, and lets every one go afterwards; a field taken
// out of the engine is not kept by it.
class LockProbe : public Engine
{
public:
    LockProbe()
    {
        KIVOScopedLock guard(this);
        in = new SFFloat(INPUT, "in", this, 0.0f);
        spare = new SFFloat(INPUT, "spare", this, 0.0f);
        out = new SFFloat(OUTPUT, "out", this, 0.0f);
        startWithInputsFrom();
    }
    // Records which fields the current thread holds while the evaluation lock is in force, then
    // computes in + 1. The lock ends with the function, after "out" has been set.
    bool updateField(IConnectedField* field) override
    {
        if (field != &out->connected())
            return false;
        EvaluationLock hold(this);
        // Keeps only the latest evaluation, so the test sees the second one and not a mixture of
        // both.
        held.clear();
        // Inputs come before outputs, each in the order of its map, and the rows list the names in
        // that same order. A plus sign marks a held field, a minus sign one that is not.
        for (const FieldMap* map : {&inputs(), &outputs()})
            for (const auto& entry : *map)
                held.push_back(entry.first.str() + (entry.second->heldByThisThread() ? "+" : "-"));
        if (addDuringEvaluation)
        {
            // Cleared first so that just one evaluation adds the field. The addition follows the
            // recording, so "late" first appears in the record of the next evaluation, where it
            // must be held too.
            addDuringEvaluation = false;
            new SFFloat(INPUT, "late", this, 0.0f);
        }
        out->setValue(in->getValue() + 1.0f);
        return true;
    }

    SFFloat* in;
    SFFloat* spare;
    SFFloat* out;
    std::vector<std::string> held;
    bool addDuringEvaluation = false;
};

// A change to the engine's fields and what the following evaluation must hold. A list kept from
// the first evaluation would miss "extra" or "late", or still contain "spare".
struct EvaluationHoldCase
{
    const char* name;
    std::function<void(LockProbe&)> change; // between two evaluations
    std::vector<std::string> held;          // during the second
};
KIVO_NAMED_CASE(EvaluationHoldCase)

const EvaluationHoldCase kEvaluationHoldRows[] = {
    {"FieldsMadeWithTheEngine", [](LockProbe&) {}, {"in+", "spare+", "out+"}},
    {"InputAddedAfterTheFirstEvaluation",
     [](LockProbe& probe) { new SFFloat(INPUT, "extra", &probe, 0.0f); },
     {"extra+", "in+", "spare+", "out+"}},
    {"InputRemovedAfterTheFirstEvaluation",
     [](LockProbe& probe) { probe.removeField(INPUT, "spare"); },
     {"in+", "out+"}},
    {"InputAddedDuringTheFirstEvaluation", [](LockProbe&) {}, {"in+", "late+", "spare+", "out+"}},
};

class EngineEvaluationHold : public kivo::test::EngineTestWithParam<EvaluationHoldCase>
{
};

TEST_P(EngineEvaluationHold, HoldsTheEnginesFieldsAndLetsThemGo)
{
    const EvaluationHoldCase& row = GetParam();
    boost::intrusive_ptr<LockProbe> probe(new LockProbe);
    // The test's own reference keeps the field alive after a row removes it, so its lock and count
    // can still be examined.
    boost::intrusive_ptr<Field> spare(probe->spare);
    // Chosen by row name because the flag must be set before the first evaluation, while the row's
    // change function runs only after it.
    probe->addDuringEvaluation = std::string(row.name) == "InputAddedDuringTheFirstEvaluation";
    probe->in->setValue(1.0f);
    EXPECT_EQ(probe->out->getValue(), 2.0f);
    row.change(*probe);
    // A new input value is needed to make "out" dirty again; without it the next read would not
    // evaluate and the record would be that of the first run.
    probe->in->setValue(2.0f);
    EXPECT_EQ(probe->out->getValue(), 3.0f);
    EXPECT_EQ(probe->held, row.held);
    // Nothing stays held once the evaluation is over.
    EXPECT_FALSE(probe->heldByThisThread());
    for (const FieldContainer::FieldMap* map : {&probe->inputs(), &probe->outputs()})
        for (const auto& entry : *map)
            EXPECT_FALSE(entry.second->heldByThisThread()) << entry.first;
    // Checked on its own, since a removed field is no longer in the maps walked above.
    EXPECT_FALSE(spare->heldByThisThread());
    // Only the test keeps a field taken out of the engine.
    if (!probe->getField(INPUT, "spare"))
    {
        // Neither the engine's map nor a list left from an evaluation may still refer to the
        // removed field.
        EXPECT_EQ(spare->useCount(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, EngineEvaluationHold, testing::ValuesIn(kEvaluationHoldRows), kivoCaseName);

// An input taken out of the engine while routed still hears its source,
// and only the engine's list of its fields, made by an evaluation before,
// keeps it alive. Its change makes that list again, which lets the input
// go while the marks are carried through it: the walk got there without a
// reference of its own (the engine's input callback only marks), so it
// must take one before the old list goes. Under ASan: no use of the freed
// input.
TEST_F(EngineBase, InputHeldOnlyByTheStaleFieldListIsMarkedThrough)
{
    boost::intrusive_ptr<LockProbe> probe(new LockProbe);
    boost::intrusive_ptr<SFFloat> source(new SFFloat(OUTPUT, "source", nullptr, 0.0f));
    probe->spare->connect(source.get(), false);
    // This evaluation, run while "spare" is still part of the engine, builds the field list that
    // later holds the last reference to it.
    probe->in->setValue(1.0f);
    EXPECT_EQ(probe->out->getValue(), 2.0f);
    probe->removeField(INPUT, "spare");
    EXPECT_EQ(source->getChildCount(), 1u) << "the stale list still holds the input";
    source->setValue(5.0f);
    EXPECT_EQ(source->getChildCount(), 0u) << "the input went with the old list";
    // The output depends on "in" alone, so it is still 1 + 1 = 2 whatever the source sent, and the
    // engine can be evaluated after the input is gone.
    EXPECT_EQ(probe->out->getValue(), 2.0f);
}

} // namespace
