#include "EngineTestSupport.h"
#include "NamedCase.h"

#include <kivo/database/engines/ConverterFactory>
#include <kivo/database/engines/Interpolators>
#include <kivo/database/engines/TimeEngine>

#include <memory>
#include <vector>

namespace
{

/// An engine made outside the database: doubles its input, stored with
/// setValue (or setComputedValue), and answers as told.
class DoublingEngine : public Engine
{
public:
    explicit DoublingEngine(bool answer, bool computed = false) : _answer(answer), _computed(computed)
    {
        KIVOScopedLock guard(this);
        in = new SFFloat(INPUT, "in", this, 0.0f);
        out = new SFFloat(OUTPUT, "out", this, 0.0f);
        startWithInputsFrom();
    }
    bool updateField(IConnectedField* field) override
    {
        if (field != &out->connected())
            return false;
        EvaluationLock hold(this);
        if (_computed)
            out->setComputedValue(2.0f * in->getValue());
        else
            out->setValue(2.0f * in->getValue());
        return _answer;
    }
    SFFloat* in;
    SFFloat* out;

private:
    bool _answer;
    bool _computed;
};

/// A listener of one field, counting what it hears; its callback may be
/// declared to only mark, and may read the field when told.
class Ear : public Listener
{
public:
    Ear(SFFloat* field, bool marksOnly, bool reads) : _field(field), _reads(reads)
    {
        Callback* callback = registerCallback(&Ear::heard);
        callback->setMarksOnly(marksOnly);
        registerCbInput(callback, field, nullptr);
    }
    ~Ear() override { unregisterCbInput(getCallback(&Ear::heard), _field); }
    void setMarksOnly(bool marksOnly) { getCallback(&Ear::heard)->setMarksOnly(marksOnly); }

    int count = 0;
    float read = -1.0f;

private:
    static void heard(Listener* listener, CallbackEvent*, void*)
    {
        Ear* self = static_cast<Ear*>(listener);
        ++self->count;
        if (self->_reads)
            self->read = self->_field->getValue();
    }
    SFFloat* _field;
    bool _reads;
};

enum class Chain
{
    Converter,       // clock, time-to-float converter
    PluginEngine,    // float source, an engine made outside the database
    PluginAnswersNo, // the same, which stores a new value and answers false
    PluginComputed,  // the same, storing with setComputedValue and answering false
    Interpolator     // clock, converter, float interpolator from 0 to 1
};

enum class Where
{
    Output,   // the recomputed output itself
    RouteEnd, // a field routed from it
    RouteTail // a field routed from that one
};

struct ProducedCase
{
    const char* name;
    Chain chain;
    Where where;
    bool marksOnly;
    bool reads;
    int heardPerChange;
};
KIVO_NAMED_CASE(ProducedCase)

// One change of the chain's source, then a read through the end of a route
// from the recomputed output. A listener that only marks hears the mark and
// not the value produced after it; any other hears both, and nothing hears
// the engine's own store of the value a second time. One that reads when
// told of the mark gets the new value there and hears nothing more.
const ProducedCase kProducedRows[] = {
    {"ListenerOnOutput", Chain::Converter, Where::Output, false, false, 2},
    {"ListenerOnRouteEnd", Chain::Converter, Where::RouteEnd, false, false, 2},
    {"ListenerBelowRouteEnd", Chain::Converter, Where::RouteTail, false, false, 2},
    {"MarkingOnOutput", Chain::Converter, Where::Output, true, false, 1},
    {"MarkingOnRouteEnd", Chain::Converter, Where::RouteEnd, true, false, 1},
    {"MarkingBelowRouteEnd", Chain::Converter, Where::RouteTail, true, false, 1},
    {"ReaderOnOutput", Chain::Converter, Where::Output, false, true, 1},
    {"ReaderOnRouteEnd", Chain::Converter, Where::RouteEnd, false, true, 1},
    {"PluginListenerOnOutput", Chain::PluginEngine, Where::Output, false, false, 2},
    {"PluginMarkingOnRouteEnd", Chain::PluginEngine, Where::RouteEnd, true, false, 1},
    {"PluginNoAnswerListenerOnOutput", Chain::PluginAnswersNo, Where::Output, false, false, 2},
    {"PluginNoAnswerListenerOnRouteEnd", Chain::PluginAnswersNo, Where::RouteEnd, false, false, 2},
    {"ComputedStoreListenerOnOutput", Chain::PluginComputed, Where::Output, false, false, 2},
    {"ComputedStoreListenerOnRouteEnd", Chain::PluginComputed, Where::RouteEnd, false, false, 2},
    {"ComputedStoreMarkingOnRouteEnd", Chain::PluginComputed, Where::RouteEnd, true, false, 1},
    {"ComputedStoreReaderOnOutput", Chain::PluginComputed, Where::Output, false, true, 1},
    {"InterpolatedListenerOnOutput", Chain::Interpolator, Where::Output, false, false, 2},
    {"InterpolatedListenerOnRouteEnd", Chain::Interpolator, Where::RouteEnd, false, false, 2},
    {"InterpolatedMarkingOnRouteEnd", Chain::Interpolator, Where::RouteEnd, true, false, 1},
};

class ProducedValue : public kivo::test::EngineTestWithParam<ProducedCase>
{
};

TEST_P(ProducedValue, EachListenerHearsTheChangeAsItsKindShould)
{
    const ProducedCase& row = GetParam();
    boost::intrusive_ptr<SFTime> clock(new SFTime(OUTPUT, "clock", nullptr, 0.0));
    boost::intrusive_ptr<SFFloat> source(new SFFloat(OUTPUT, "source", nullptr, 0.0f));
    std::vector<boost::intrusive_ptr<Engine>> engines;
    SFFloat* output = nullptr;
    switch (row.chain)
    {
    case Chain::Converter:
    case Chain::Interpolator:
    {
        boost::intrusive_ptr<Engine> convert(ConverterFactory::create(SFTime::getClassType(), SFFloat::getClassType()));
        ASSERT_TRUE(convert);
        convert->getField(INPUT, "in")->connectSameType(clock.get(), true);
        engines.push_back(convert);
        output = fieldOf<SFFloat>(convert.get(), "out");
        if (row.chain == Chain::Interpolator)
        {
            boost::intrusive_ptr<Interpolator> interpolator(Interpolator::createInstance(SFFloat::getClassType()));
            ASSERT_TRUE(interpolator);
            fieldOf<SFFloat>(interpolator.get(), "next")->setValue(1.0f);
            interpolator->getField(INPUT, "alpha")->connectSameType(output, true);
            engines.push_back(interpolator);
            output = fieldOf<SFFloat>(interpolator.get(), "out");
        }
        break;
    }
    case Chain::PluginEngine:
    case Chain::PluginAnswersNo:
    case Chain::PluginComputed:
    {
        boost::intrusive_ptr<DoublingEngine> doubler(
            new DoublingEngine(row.chain == Chain::PluginEngine, row.chain == Chain::PluginComputed));
        doubler->in->connectSameType(source.get(), true);
        engines.push_back(doubler);
        output = doubler->out;
        break;
    }
    }
    ASSERT_NE(output, nullptr);
    boost::intrusive_ptr<SFFloat> end(new SFFloat(INPUT, "end", nullptr, -5.0f));
    end->connectSameType(output, true);
    boost::intrusive_ptr<SFFloat> tail(new SFFloat(INPUT, "tail", nullptr, -5.0f));
    tail->connectSameType(end.get(), true);
    SFFloat* heard = row.where == Where::Output ? output : row.where == Where::RouteEnd ? end.get() : tail.get();
    tail->getValue();
    Ear ear(heard, row.marksOnly, row.reads);

    for (int change = 1; change <= 3; ++change)
    {
        const float value = 0.25f * static_cast<float>(change);
        if (row.chain != Chain::Converter && row.chain != Chain::Interpolator)
            source->setValue(value);
        else
            clock->setValue(value);
        const float expected = row.chain != Chain::Converter && row.chain != Chain::Interpolator ? 2.0f * value : value;
        EXPECT_EQ(tail->getValue(), expected) << "change " << change;
        EXPECT_EQ(end->getValue(), expected) << "change " << change;
        EXPECT_EQ(ear.count, row.heardPerChange * change) << "change " << change;
        if (row.reads)
        {
            EXPECT_EQ(ear.read, expected) << "change " << change;
        }
        // Read again, nothing more is told.
        tail->getValue();
        EXPECT_EQ(ear.count, row.heardPerChange * change) << "change " << change;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ProducedValue, testing::ValuesIn(kProducedRows), kivoCaseName);

class ProducedChain : public EngineTest
{
};

// An engine fed by a computed output hears it once per change: its output
// is marked once and computed once however often the chain is read.
TEST_F(ProducedChain, EngineFedByAComputedOutputIsMarkedOncePerChange)
{
    boost::intrusive_ptr<SFTime> clock(new SFTime(OUTPUT, "clock", nullptr, 0.0));
    boost::intrusive_ptr<Engine> convert(ConverterFactory::create(SFTime::getClassType(), SFFloat::getClassType()));
    ASSERT_TRUE(convert);
    convert->getField(INPUT, "in")->connectSameType(clock.get(), true);
    boost::intrusive_ptr<Interpolator> interpolator(Interpolator::createInstance(SFFloat::getClassType()));
    ASSERT_TRUE(interpolator);
    fieldOf<SFFloat>(interpolator.get(), "next")->setValue(4.0f);
    interpolator->getField(INPUT, "alpha")->connectSameType(convert->getField(OUTPUT, "out").get(), true);
    SFFloat* out = fieldOf<SFFloat>(interpolator.get(), "out");
    out->getValue();
    Ear marks(out, true, false);
    clock->setValue(0.5);
    EXPECT_EQ(marks.count, 1);
    // The converter's output, produced while the interpolator computes,
    // does not mark the interpolator's output again.
    EXPECT_EQ(out->getValue(), 2.0f);
    EXPECT_FALSE(out->isDirty());
    EXPECT_EQ(marks.count, 1);
    // Read first from the converter's side: the interpolator's output is
    // still dirty and still computes the new value.
    clock->setValue(0.75);
    EXPECT_EQ(fieldOf<SFFloat>(convert.get(), "out")->getValue(), 0.75f);
    EXPECT_TRUE(out->isDirty());
    EXPECT_EQ(out->getValue(), 3.0f);
    EXPECT_EQ(marks.count, 2);
}

// A listener switched between marking only and not while attached is told
// as its new kind says from the next change on, alone on its field or
// beside others; the field's answer for all its listeners follows each
// switch, attach and detach.
TEST_F(ProducedChain, ListenerSwitchedWhileAttachedIsToldAsItsNewKind)
{
    for (const bool beside : {false, true})
    {
        SCOPED_TRACE(beside ? "beside another" : "alone");
        boost::intrusive_ptr<SFTime> clock(new SFTime(OUTPUT, "clock", nullptr, 0.0));
        boost::intrusive_ptr<Engine> convert(ConverterFactory::create(SFTime::getClassType(), SFFloat::getClassType()));
        ASSERT_TRUE(convert);
        convert->getField(INPUT, "in")->connectSameType(clock.get(), true);
        boost::intrusive_ptr<SFFloat> end(new SFFloat(INPUT, "end", nullptr, -5.0f));
        end->connectSameType(fieldOf<SFFloat>(convert.get(), "out"), true);
        end->getValue();
        std::unique_ptr<Ear> other(beside ? new Ear(end.get(), true, false) : nullptr);
        Ear ear(end.get(), true, false);
        EXPECT_TRUE(end->onlyMarkingCallbacks());

        double time = 0.0;
        auto change = [&](int heard)
        {
            const int before = ear.count;
            const int otherBefore = other ? other->count : 0;
            time += 0.25;
            clock->setValue(time);
            EXPECT_EQ(end->getValue(), static_cast<float>(time));
            EXPECT_EQ(ear.count - before, heard) << "at " << time;
            if (other)
            {
                EXPECT_EQ(other->count - otherBefore, 1) << "at " << time;
            }
        };
        change(1);
        ear.setMarksOnly(false);
        EXPECT_FALSE(end->onlyMarkingCallbacks());
        change(2);
        ear.setMarksOnly(true);
        EXPECT_TRUE(end->onlyMarkingCallbacks());
        change(1);
        {
            Ear plain(end.get(), false, false);
            EXPECT_FALSE(end->onlyMarkingCallbacks());
            change(1);
            EXPECT_EQ(plain.count, 2);
        }
        EXPECT_TRUE(end->onlyMarkingCallbacks());
        change(1);
    }
}

} // namespace
