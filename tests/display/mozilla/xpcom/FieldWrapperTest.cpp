/*
 * Checks the script-side wrapper of a field from both ends: text set through SetValue and read
 * back, and changes delivered to observers. The two table-driven suites feed accepted and refused
 * texts to fields of the fixture's node "N". Most other tests follow one path: a change on a field
 * posts an event to the fixture's queue, and ProcessPending on the test's thread turns it into
 * Observe calls on a NoteTaker. Such a test has to register its observer before the change and
 * pump before it counts notes.
 */
#include "XpcomTestSupport.h"

#include "LogCapture.h"
#include "NamedCase.h"

namespace
{

using namespace kivo::test;

// ------------------------------------------------------ value round trips

struct ValueCase
{
    const char* name;
    const char* field; // the field's class, which is also its name in "N"
    std::u16string text;
    std::u16string expected;
};
KIVO_NAMED_CASE(ValueCase)

class FieldValueTest : public BridgeTest, public testing::WithParamInterface<ValueCase>
{
};

TEST_P(FieldValueTest, SetValueThenGetValueGivesTheCanonicalText)
{
    const ValueCase& c = GetParam();
    std::u16string fieldName(c.field, c.field + std::char_traits<char>::length(c.field));
    ComPtr<nsIKIVOField> f = field(fieldName.c_str());
    ASSERT_TRUE(f);
    ASSERT_EQ(f->SetValue(c.text), NS_OK);
    std::u16string value, text;
    ASSERT_EQ(f->GetValue(&value), NS_OK);
    ASSERT_EQ(f->ToString(&text), NS_OK);
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(text, value);
    // The script's text and a scene file's go through the same reader.
    boost::intrusive_ptr<Node> other(new Node("other"));
    // A second node with its own set of fields lets the same text go straight through read and
    // write, with no wrapper in between, for comparison with the wrapper's result.
    addFields(other.get());
    std::istringstream in(Utf16ToUtf8(c.text));
    other->getField(INPUT_OUTPUT, c.field)->read(in);
    std::ostringstream out;
    other->getField(INPUT_OUTPUT, c.field)->write(out);
    EXPECT_EQ(Utf8ToUtf16(out.str()), value);
}

// The same sixteen numbers serve two rows of the table with opposite results: SFMatrix puts 1 2 3
// 4 in its first printed row, while MFMatrix prints 1,5,9,13 there, so it takes the numbers column
// by column.
const std::u16string kMatrix = u"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16";

// The expected texts pin down how each class writes, which differs even between relatives. SFBool
// turns false into 0, while MFBool keeps the words and ends each with a line break. SFQuat keeps
// its order, while MFQuat writes 0 0 1 0 as 0,0,0,1 with a blank after it. MFString writes a blank
// where the input had a comma, and SFString keeps its outer blanks.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldValueTest,
    testing::Values(
        ValueCase{"SFBool", "SFBool", u"false", u"0"}, ValueCase{"SFFloat", "SFFloat", u"1.5", u"1.5"},
        ValueCase{"SFDouble", "SFDouble", u"2.25", u"2.25"}, ValueCase{"SFTime", "SFTime", u"3.5", u"3.5"},
        ValueCase{"SFInt", "SFInt", u"-7", u"-7"}, ValueCase{"SFUInt", "SFUInt", u"7", u"7"},
        ValueCase{"SFMatrix", "SFMatrix", kMatrix, u"|1,2,3,4|\n|5,6,7,8|\n|9,10,11,12|\n|13,14,15,16|\n"},
        ValueCase{"SFQuat", "SFQuat", u"0 0 1 1.5", u"0 0 1 1.5"},
        // A path or node reference is a name, bound when the scene's
        // names are resolved; until then the path shows its text and
        // the node reference shows none.
        ValueCase{"SFPath", "SFPath", u"G/C", u"G/C"}, ValueCase{"SFNode", "SFNode", u"C", u"NULL"},
        ValueCase{"SFString", "SFString", u"  blanks and \u00C4 ", u"  blanks and \u00C4 "},
        ValueCase{"SFStringLoneSurrogate", "SFString", std::u16string{u'a', char16_t(0xDC00)}, u"a\uFFFD"},
        ValueCase{"SFVec2", "SFVec2", u"1 2", u"1 2"}, ValueCase{"SFVec3", "SFVec3", u"1 2.5 -3", u"1 2.5 -3"},
        ValueCase{"SFTrigger", "SFTrigger", u"", u"Touch"},
        ValueCase{"MFBool", "MFBool", u"true,false", u"true\nfalse\n"},
        ValueCase{"MFFloat", "MFFloat", u"1,2.5", u"1,2.5"}, ValueCase{"MFInt", "MFInt", u"1,2,3", u"1,2,3"},
        ValueCase{"MFMatrix", "MFMatrix", kMatrix, u"|1,5,9,13|\n|2,6,10,14|\n|3,7,11,15|\n|4,8,12,16|\n"},
        ValueCase{"MFNode", "MFNode", u"a,b", u"a,b"}, ValueCase{"MFQuat", "MFQuat", u"0 0 1 0", u"0,0,0,1 "},
        ValueCase{"MFString", "MFString", u"a,b c,\u00E9", u"a b c \u00E9 "},
        ValueCase{"MFVec2", "MFVec2", u"1 2 3 4", u"1 2 3 4 "}, ValueCase{"MFVec3", "MFVec3", u"1 2 3", u"1 2 3 "},
        ValueCase{"MFTime", "MFTime", u"1,2.5", u"1,2.5"}),
    kivoCaseName);

// --------------------------------------------------------- refused texts

struct RefusedCase
{
    const char* name;
    const char16_t* field;
    std::u16string text;
};
KIVO_NAMED_CASE(RefusedCase)

class RefusedValueTest : public BridgeTest, public testing::WithParamInterface<RefusedCase>
{
};

TEST_P(RefusedValueTest, AnswersInvalidArgAndChangesNothing)
{
    const RefusedCase& c = GetParam();
    ComPtr<nsIKIVOField> f = field(c.field);
    ComPtr<NoteTaker> taker(new NoteTaker());
    ASSERT_EQ(f->AddObserver(taker.get(), false), NS_OK);
    // Taken before the call, as the value to be found again: a refused text must not leave a
    // half-read value behind, as 1 2 could in a three-part vector.
    std::u16string before = valueOf(f.get());
    kivo::test::LogCapture log(ERROR);
    EXPECT_EQ(f->SetValue(c.text), NS_ERROR_INVALID_ARG);
    EXPECT_EQ(valueOf(f.get()), before);
    EXPECT_TRUE(log.contains("nsKIVOField::SetValue : \"" + Utf16ToUtf8(c.text) + "\" is no value for the field " +
                             Utf16ToUtf8(c.field)))
        << log.text();
    // Without this pump the count below would be 0 even if a change had been posted.
    queue.ProcessPending();
    EXPECT_EQ(taker->count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedValueTest,
    testing::Values(RefusedCase{"FloatWord", u"SFFloat", u"abc"}, RefusedCase{"FloatEmpty", u"SFFloat", u""},
                    RefusedCase{"DoubleBlank", u"SFDouble", u"   "}, RefusedCase{"IntLetter", u"SFInt", u"x1"},
                    RefusedCase{"Vec3TooShort", u"SFVec3", u"1 2"}, RefusedCase{"Vec3Words", u"SFVec3", u"a b c"},
                    RefusedCase{"Vec2NonAscii", u"SFVec2", u"\u00C4 1"}, RefusedCase{"QuatThree", u"SFQuat", u"0 0 1"},
                    RefusedCase{"MatrixShort", u"SFMatrix", u"1 0 0 0"}, RefusedCase{"TimeSign", u"SFTime", u"-"}),
    kivoCaseName);

TEST_F(BridgeTest, TextThatMatchesAProbeValueIsStillTaken)
{
    auto f = field(u"SFVec3");
    EXPECT_EQ(f->SetValue(u"1 1 1"), NS_OK);
    EXPECT_EQ(valueOf(f.get()), u"1 1 1");
    EXPECT_EQ(f->SetValue(u"2 2 2"), NS_OK);
    EXPECT_EQ(valueOf(f.get()), u"2 2 2");
    // Sets the value the field already holds. It still counts as success, so an unchanged value
    // can't be taken as the sign that a text was refused.
    EXPECT_EQ(f->SetValue(u"2 2 2"), NS_OK);
}

// ------------------------------------------------------ notifications

TEST_F(BridgeTest, ChangeIsDeliveredOnlyWhenTheUIThreadPumps)
{
    auto f = field(u"SFVec3");
    ComPtr<NoteTaker> taker(new NoteTaker());
    ASSERT_EQ(f->AddObserver(taker.get(), false), NS_OK);
    ASSERT_EQ(f->SetValue(u"1 2 3"), NS_OK);
    EXPECT_EQ(taker->count(), 0u); // posted, even from the UI thread
    EXPECT_EQ(queue.ProcessPending(), 1u);
    ASSERT_EQ(taker->count(), 1u);
    EXPECT_EQ(taker->notes[0].subject, static_cast<nsISupports*>(f.get()));
    EXPECT_EQ(taker->notes[0].topic, "N.SFVec3");
    EXPECT_TRUE(taker->notes[0].dataNull);
    EXPECT_EQ(taker->notes[0].thread, std::this_thread::get_id());
}

TEST_F(BridgeTest, DisabledNotificationPostsNothingUntilEnabledAgain)
{
    auto f = field(u"SFFloat");
    ComPtr<NoteTaker> taker(new NoteTaker());
    f->AddObserver(taker.get(), false);
    ASSERT_EQ(f->EnableNotification(false), NS_OK);
    // The value is set, but nothing is queued, and the change is not made up for later: of the two
    // calls only the one after enabling reaches the taker.
    f->SetValue(u"1");
    EXPECT_EQ(queue.Pending(), 0u);
    ASSERT_EQ(f->EnableNotification(true), NS_OK);
    f->SetValue(u"2");
    queue.ProcessPending();
    EXPECT_EQ(taker->count(), 1u);
}

TEST_F(BridgeTest, TouchNotifiesWithTheValueUnchanged)
{
    auto f = field(u"SFInt");
    // Made before there is an observer, this change leaves no note; the single one counted below
    // comes from Touch.
    f->SetValue(u"5");
    ComPtr<NoteTaker> taker(new NoteTaker());
    f->AddObserver(taker.get(), false);
    ASSERT_EQ(f->Touch(), NS_OK);
    queue.ProcessPending();
    EXPECT_EQ(taker->count(), 1u);
    EXPECT_EQ(valueOf(f.get()), u"5");
}

TEST_F(BridgeTest, TwoRegistrationsCallTheObserverTwiceFromOnePost)
{
    auto f = field(u"SFFloat");
    ComPtr<NoteTaker> taker(new NoteTaker());
    f->AddObserver(taker.get(), false);
    f->AddObserver(taker.get(), false);
    f->SetValue(u"3");
    // One change makes one post, and both registrations are served from it at delivery: 1 pending,
    // then 2 notes.
    EXPECT_EQ(queue.Pending(), 1u);
    queue.ProcessPending();
    EXPECT_EQ(taker->count(), 2u);
}

TEST_F(BridgeTest, ObservedWrapperKeepsDeliveringAfterScriptDropsIt)
{
    unsigned long created = nsKIVOField::createdCount();
    ComPtr<NoteTaker> taker(new NoteTaker());
    // The script side drops its temporary pointer to the wrapper at the end of this statement.
    // What keeps the wrapper alive is the registration, so asking for the field again finds it and
    // the count rises by 1, not 2.
    field(u"SFFloat")->AddObserver(taker.get(), false);
    auto again = field(u"SFFloat");
    EXPECT_EQ(nsKIVOField::createdCount(), created + 1); // the same wrapper lived on
    again->SetValue(u"4");
    queue.ProcessPending();
    EXPECT_EQ(taker->count(), 1u);
}

TEST_F(BridgeTest, WeakObserverThatGoesAwayIsSkipped)
{
    auto f = field(u"SFFloat");
    ComPtr<NoteTaker> taker(new NoteTaker());
    f->AddObserver(taker.get(), true);
    // Drops the only strong reference, as true asked for a weak registration. The event is still
    // posted and run, which the 1 below shows, but finds no one to call.
    taker.reset();
    f->SetValue(u"6");
    EXPECT_EQ(queue.ProcessPending(), 1u);
}

TEST_F(BridgeTest, ObserverMayObserveAnotherFieldDuringDelivery)
{
    auto f = field(u"SFFloat");
    auto g = field(u"SFInt");
    ComPtr<NoteTaker> second(new NoteTaker());
    ComPtr<NoteTaker> first(new NoteTaker());
    first->onNote = [&](const NoteTaker::Note&) { g->AddObserver(second.get(), false); };
    f->AddObserver(first.get(), false);
    f->SetValue(u"1");
    queue.ProcessPending();
    g->SetValue(u"1");
    queue.ProcessPending();
    EXPECT_EQ(second->count(), 1u);
}

TEST_F(BridgeTest, AddObserverRefusesNullAndAMissingService)
{
    auto f = field(u"SFFloat");
    EXPECT_EQ(f->AddObserver(nullptr, false), NS_ERROR_NULL_POINTER);
    SetServices(nullptr, nullptr);
    ComPtr<NoteTaker> taker(new NoteTaker());
    kivo::test::LogCapture log(ERROR);
    EXPECT_EQ(f->AddObserver(taker.get(), false), NS_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"ERROR: nsKIVOField::AddObserver : no observer service"}));
    // With no UI thread installed a change still happens; only its post is skipped.
    EXPECT_EQ(f->SetValue(u"2"), NS_OK);
    EXPECT_EQ(valueOf(f.get()), u"2");
}

TEST_F(BridgeTest, RenamedNodeKeepsTheFirstTopic)
{
    auto f = field(u"SFFloat");
    ComPtr<NoteTaker> taker(new NoteTaker());
    f->AddObserver(taker.get(), false);
    f->SetValue(u"1");
    queue.ProcessPending();
    // Both parts of the topic get new names, yet the second note carries the old topic and still
    // reaches the observer registered before the renaming.
    node->setName("Renamed");
    f->SetName(u"renamed");
    f->SetValue(u"2");
    queue.ProcessPending();
    ASSERT_EQ(taker->count(), 2u);
    EXPECT_EQ(taker->notes[1].topic, "N.SFFloat");
    std::u16string name;
    f->GetName(&name);
    EXPECT_EQ(name, u"renamed");
}

TEST_F(BridgeTest, FieldOutsideANodeGetsTheEmptyTopicAndAnErrorAtEachUse)
{
    boost::intrusive_ptr<Field> loose(new SFFloat(INPUT, "loose", nullptr));
    ComPtr<nsIKIVOField> f;
    ASSERT_EQ(FieldFactory::getSingleton()->getField(loose.get(), f.put()), NS_OK);
    ComPtr<NoteTaker> taker(new NoteTaker());
    kivo::test::LogCapture log(ERROR);
    ASSERT_EQ(f->AddObserver(taker.get(), false), NS_OK);
    f->SetValue(u"1");
    queue.ProcessPending();
    ASSERT_EQ(taker->count(), 1u);
    EXPECT_EQ(taker->notes[0].topic, "");
    const std::string line = "ERROR: nsKIVOField::constructTopicString : container is not a Node ";
    // One line comes from registering and one from the change: a topic that can't be built is
    // tried anew each time, unlike a good one, which the test above shows to be kept.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{line, line}));
}

// A change made on another thread under the global lock reaches the
// observer on the UI thread, and only when that thread pumps; changes of
// several threads arrive in the order they were made.
TEST_F(BridgeTest, ConcurrentChangesArriveOnTheUIThreadInTheirOrder)
{
    const char16_t* names[] = {u"SFFloat", u"SFInt", u"SFDouble"};
    std::vector<ComPtr<nsIKIVOField>> fields;
    ComPtr<NoteTaker> taker(new NoteTaker());
    for (const char16_t* name : names)
    {
        fields.push_back(field(name));
        fields.back()->AddObserver(taker.get(), false);
    }
    std::vector<std::string> made;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back(
            [&, t]
            {
                const char* fieldName = t == 0 ? "SFFloat" : t == 1 ? "SFInt" : "SFDouble";
                Field* target = node->getField(INPUT_OUTPUT, fieldName).get();
                for (int i = 1; i <= 200; ++i)
                {
                    // The lock covers both the change and the entry in made. Were the entry
                    // written after the unlock, another thread could slip in between, and made
                    // would no longer give the order of the changes; the vector itself could also
                    // be written by two threads at once.
                    Database::lock();
                    std::istringstream in(std::to_string(i));
                    // Goes to the field directly, not through SetValue, so the notification has to
                    // start from the field's own change.
                    target->read(in);
                    made.push_back(std::string("N.") + fieldName);
                    Database::unlock();
                }
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(taker->count(), 0u);
    queue.ProcessPending();
    // Three threads with 200 changes each make 600 notes, none merged. It is an ASSERT because the
    // loop indexes notes up to made.size().
    ASSERT_EQ(taker->count(), made.size());
    for (std::size_t i = 0; i < made.size(); ++i)
    {
        ASSERT_EQ(taker->notes[i].topic, made[i]) << i;
        ASSERT_EQ(taker->notes[i].thread, std::this_thread::get_id());
    }
}

} // namespace
