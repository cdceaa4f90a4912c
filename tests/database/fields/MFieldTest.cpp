/*
 * Checks fields that hold a list of values: which calls announce a change to listeners, which set
 * the changed mark alone, and how a list behaves once it is routed from another field. Recorders
 * write what they hear into a Journal, so comparing it shows both the events and their order. A
 * dirty list is computed by its container on a read, and a routed list is read from its source
 * until disconnect() leaves a copy behind.
 */
#include "FieldTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

using namespace kivo::database;
using kivo::test::LogCapture;
using kivo::test::Recorder;
using Journal = std::vector<std::string>;

namespace
{

class MultiField : public testing::Test
{
protected:
    void SetUp() override { kivo::test::initFields(); }
};

TEST_F(MultiField, NewFieldsAreEmptyOrHoldTheirFirstValue)
{
    boost::intrusive_ptr<MFFloat> empty(new MFFloat(OUTPUT, "e", nullptr));
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_TRUE(empty->empty());
    EXPECT_TRUE(empty->hasChanged());
    boost::intrusive_ptr<MFFloat> one(new MFFloat(OUTPUT, "o", nullptr, 2.5f));
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0], 2.5f);
}

TEST_F(MultiField, PushAnnouncesTheAppendedValueBeforeThePlainChange)
{
    Journal journal;
    boost::intrusive_ptr<MFInt> field(new MFInt);
    boost::intrusive_ptr<MFInt> child(new MFInt);
    child->connect(field.get(), false);
    child->setHasChanged(false);
    Recorder a(journal, "a"), b(journal, "b");
    a.listenTo(field.get());
    b.listenTo(field.get());
    Journal lastSeen;
    // Runs for both events of both listeners: 7 is already the last stored value when the push
    // event arrives, and the routed child is not marked dirty at any of these moments.
    auto check = [&](CallbackEvent* event)
    {
        if (auto* push = dynamic_cast<MFieldCallbackEvent*>(event))
        {
            EXPECT_EQ(push->getType(), MFieldCallbackEvent::PUSH);
            EXPECT_EQ(push->getPosition(), -1);
            EXPECT_EQ((*field)[field->size() - 1], 7);
            EXPECT_EQ(static_cast<CallbackEvent*>(push)->getType(), Object::getClassType());
        }
        EXPECT_FALSE(child->connected().isDirty());
    };
    a.onEvent = check;
    b.onEvent = check;
    field->push(7, true);
    Callback* ca = a.getCallback(0);
    Callback* cb = b.getCallback(0);
    // Listeners are told in the address order of their callbacks, not in order of registration, so
    // the expected journal depends on how the two pointers compare. In both orders the two push
    // events precede the two plain ones.
    Journal expected =
        std::less<Callback*>()(ca, cb) ? Journal{"a:push", "b:push", "a", "b"} : Journal{"b:push", "a:push", "b", "a"};
    EXPECT_EQ(journal, expected);
    EXPECT_EQ(child->size(), 1u);

    journal.clear();
    field->setHasChanged(false);
    field->push(8, false);
    EXPECT_TRUE(journal.empty());
    EXPECT_FALSE(field->hasChanged());
}

TEST_F(MultiField, Set1ValueSendsPlainEventsOnlyOnAChange)
{
    Journal journal;
    boost::intrusive_ptr<MFFloat> field(new MFFloat(INPUT, "", nullptr, 1.0f));
    Recorder recorder(journal, "r");
    recorder.listenTo(field.get());
    // Writing 1 over 1 is silent and 2 over 1 gives the first entry. The two NaN writes give the
    // second and third, because NaN is unequal even to itself; for the same reason contains()
    // misses it, while -0 finds the stored 0.
    field->set1Value(0, 1.0f);
    EXPECT_TRUE(journal.empty());
    field->set1Value(0, 2.0f);
    EXPECT_EQ(journal, Journal{"r"});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    field->set1Value(0, nan);
    field->set1Value(0, nan);
    EXPECT_EQ(journal.size(), 3u) << "NaN over NaN is a change every time";
    EXPECT_FALSE(field->contains(nan));
    field->set1Value(0, 0.0f);
    EXPECT_TRUE(field->contains(-0.0f));
}

TEST_F(MultiField, OutOfBoundsIsFatalAndLeavesTheMonitorFree)
{
    boost::intrusive_ptr<MFInt> field(new MFInt);
    LogCapture capture;
    EXPECT_THROW(field->set1Value(0, 3), const char*);
    EXPECT_THROW((*field)[0], const char*);
    EXPECT_TRUE(capture.contains("kivo::database::MFieldTemplate<int,class kivo::database::MFInt>::set1Value : Out of "
                                 "bounds (index=0, size=0) ]"));
    EXPECT_TRUE(capture.contains("kivo::database::MFieldTemplate<int,class kivo::database::MFInt>::operator [] : Out "
                                 "of bounds (index=0, size=0) ]"));
    // If a throw had left the monitor held, this push from another thread would block and join()
    // would hang. A push from the test's own thread might not show that.
    std::thread other([&] { field->push(1, true); });
    other.join();
    EXPECT_EQ(field->size(), 1u);
}

TEST_F(MultiField, RemovalsAreSilentButMarkTheFieldChanged)
{
    Journal journal;
    boost::intrusive_ptr<MFInt> field(new MFInt);
    for (int v : {1, 2, 1})
        field->push(v, true);
    Recorder recorder(journal, "r");
    recorder.listenTo(field.get());
    field->setHasChanged(false);
    // The first match goes, so {1, 2, 1} becomes {2, 1}, and the second call leaves {2}. The third
    // call and removeAt(5) find nothing to remove, yet the mark set by the second call stays.
    EXPECT_TRUE(field->remove(1));
    EXPECT_EQ(field->storedValues(), (std::vector<int>{2, 1}));
    EXPECT_TRUE(field->hasChanged()) << "a display polling the mark must redraw";
    field->setHasChanged(false);
    EXPECT_TRUE(field->remove(1));
    EXPECT_FALSE(field->remove(1));
    EXPECT_FALSE(field->removeAt(5));
    EXPECT_TRUE(field->hasChanged());
    field->setHasChanged(false);
    // One value is left, so index 1 is the first one past the end.
    EXPECT_FALSE(field->removeAt(1));
    EXPECT_FALSE(field->hasChanged()) << "nothing removed, nothing changed";
    EXPECT_TRUE(field->removeAt(0));
    EXPECT_TRUE(field->hasChanged());
    field->push(4, false);
    field->setHasChanged(false);
    field->clear();
    EXPECT_TRUE(field->hasChanged());
    EXPECT_TRUE(journal.empty());
}

TEST_F(MultiField, RoutedFieldReadsItsSourceAndRefusesWrites)
{
    boost::intrusive_ptr<MFString> source(new MFString), routed(new MFString);
    source->push("a", true);
    source->push("b", true);
    routed->connect(source.get(), false);
    EXPECT_EQ(routed->size(), 2u);
    EXPECT_TRUE(routed->empty()) << "empty() answers the field's own list";
    EXPECT_EQ((*routed)[1], "b");
    EXPECT_TRUE(routed->contains("a"));
    LogCapture capture;
    routed->push("c", true);
    routed->set1Value(0, "z");
    EXPECT_FALSE(routed->remove("a"));
    EXPECT_FALSE(routed->removeAt(0));
    routed->clear();
    const char* prefix = "kivo::database::MFieldTemplate<class std::basic_string<char,struct "
                         "std::char_traits<char>,class std::allocator<char> >,class kivo::database::MFString>::";
    for (const char* expected : {"push : A connected MFieldTemplate cannot push a value. ]",
                                 "set1Value : A connected MFieldTemplate cannot set a value. ]",
                                 "remove : A connected MFieldTemplate cannot remove a value. ]",
                                 "removeAt : A connected MFieldTemplate cannot remove a value. ]",
                                 "clear : A connected MFieldTemplate cannot clear its values. ]"})
        EXPECT_TRUE(capture.contains(std::string(prefix) + expected)) << expected;
    // Each refused write logs exactly one message, and the source keeps its two values, which
    // makes 2 the first index out of range for the routed field.
    EXPECT_EQ(capture.messages().size(), 5u);
    EXPECT_EQ(source->size(), 2u);
    EXPECT_THROW((*routed)[2], const char*);
}

TEST_F(MultiField, SizeDoesNotRecomputeButReadsDo)
{
    class Lister : public FieldContainer
    {
    public:
        Lister() { list = new MFInt(OUTPUT, "list", this); }
        bool updateField(IConnectedField* field) override
        {
            if (field != &list->connected())
                return false;
            ++computations;
            list->push(42, false);
            return true;
        }
        MFInt* list;
        int computations = 0;
    };
    boost::intrusive_ptr<Lister> lister(new Lister);
    // This container has no input whose change would mark the list, so the test marks it by hand.
    // size() then answers from the 0 stored values, while contains() has updateField() run first.
    lister->list->setDirty(true);
    EXPECT_EQ(lister->list->size(), 0u);
    EXPECT_EQ(lister->computations, 0);
    EXPECT_TRUE(lister->list->contains(42));
    EXPECT_EQ(lister->computations, 1);
}

TEST_F(MultiField, DisconnectCopiesTheSourceList)
{
    boost::intrusive_ptr<MFVec3> source(new MFVec3), routed(new MFVec3);
    source->push(kivo::basic::Vec3(1, 2, 3), true);
    routed->connect(source.get(), false);
    // From here on the list is read from the field's own storage, which was empty until the route
    // ended.
    routed->disconnect();
    ASSERT_EQ(routed->size(), 1u);
    EXPECT_EQ((*routed)[0], kivo::basic::Vec3(1, 2, 3));
}

} // namespace
