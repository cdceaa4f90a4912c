/*
 * Exercises a field container through real fields: constructing a field with a container as parent
 * adds it there under a role, and the tests then look it up by role mask and name, walk the input
 * and output maps, or remove it. The container holds a counted reference, so the raw field
 * pointers used here are good only while the field stays in its container or a test holds it as
 * well. Single-scenario tests share a fixture with a fresh box, while the table-driven suites
 * build their own box and fill it as the row says. Writes, routes, listeners and change marks are
 * checked on the same fields.
 */
#include "FieldTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

using namespace kivo::database;
using kivo::test::LogCapture;
using kivo::test::Plain;

namespace
{

// Exposes the protected helpers of a container for the tests.
class Box : public Plain
{
public:
    using FieldContainer::getFieldsHaveChanged;
    using FieldContainer::instanciateIfNeededNoAssign;
    using FieldContainer::needCreation;
    using FieldContainer::setFieldsHaveChanged;
};

class Container : public testing::Test
{
protected:
    void SetUp() override
    {
        // Runs again before each test of the process, so it has to bear repeated calls.
        kivo::test::initFields();
        box = new Box;
    }
    // The test framework makes a new fixture object for each test, so no field carries over from
    // one test to the next.
    boost::intrusive_ptr<Box> box;
};

// The role given to a lookup works as a mask: INPUT_OUTPUT searches both maps, a single role only
// its own.
TEST_F(Container, RolesAndMasks)
{
    new SFFloat(OUTPUT, "o", box.get());
    new SFFloat(INPUT_OUTPUT, "io", box.get());
    new SFFloat(INPUT, "i", box.get());
    EXPECT_FALSE(box->getField(INPUT, "o"));
    EXPECT_TRUE(box->getField(OUTPUT, "o"));
    EXPECT_TRUE(box->getField(INPUT_OUTPUT, "o"));
    EXPECT_TRUE(box->getField(OUTPUT, "io")) << "a field added with 3 goes among the outputs";
    EXPECT_TRUE(box->getField(INPUT, "i"));
    // An empty mask selects neither map, so even the existing input "i" is not found.
    EXPECT_FALSE(box->getField(static_cast<FieldType>(0), "i"));
    // "io" counts once, among the outputs: one input ("i") and two outputs ("o" and "io").
    EXPECT_EQ(box->inputs().size(), 1u);
    EXPECT_EQ(box->outputs().size(), 2u);
}

// Names are unique across both roles: an output is refused because an input already has its name.
TEST_F(Container, DuplicateNameIsRefused)
{
    auto* first = new SFFloat(INPUT, "speed", box.get());
    // Started after the first field is added, so the single message counted below comes from the
    // refusal.
    LogCapture capture;
    // Held by a counted pointer because the container does not take the refused field, which would
    // otherwise have no owner.
    boost::intrusive_ptr<SFInt> second(new SFInt(OUTPUT, "speed", box.get()));
    EXPECT_EQ(box->getField(INPUT_OUTPUT, "speed").get(), first);
    EXPECT_EQ(box->outputs().size(), 0u);
    EXPECT_EQ(second->getContainer(), box.get()) << "the refused field still names its container";
    ASSERT_EQ(capture.messages().size(), 1u);
    // The message is matched in two pieces around the line number, so edits that shift lines in
    // the container's source do not break the test.
    EXPECT_TRUE(capture.contains("File src/database/fields/FieldContainer (line "));
    EXPECT_TRUE(capture.contains(") kivo::database::FieldContainer::addField : Could not add field with an already "
                                 "existing name: \"speed\" ]"));
}

TEST_F(Container, AddingNullIsFatal)
{
    LogCapture capture;
    // The exception is a plain C string, not a std::exception, so a handler for the standard
    // exception types would not catch it.
    EXPECT_THROW(box->addField(INPUT, nullptr), const char*);
    EXPECT_TRUE(capture.contains("kivo::database::FieldContainer::addField : Illegal argument. ]"));
}

TEST_F(Container, RenamedFieldIsStillFoundUnderItsOldName)
{
    auto* field = new SFFloat(INPUT, "a", box.get());
    // Changes the name the field reports but not the key it is stored under, so lookups go on
    // using "a".
    field->setName("b");
    EXPECT_EQ(box->getField(INPUT_OUTPUT, "a").get(), field);
    EXPECT_FALSE(box->getField(INPUT_OUTPUT, "b"));
    EXPECT_EQ(field->getName(), "b");
}

TEST_F(Container, Removals)
{
    new SFFloat(INPUT, "x", box.get());
    new SFFloat(OUTPUT, "y", box.get());
    new SFFloat(OUTPUT, "z", box.get());
    // "x" is an input, so a removal limited to outputs leaves it alone; the call below, with both
    // roles, takes it out.
    box->removeField(OUTPUT, "x");
    EXPECT_TRUE(box->getField(INPUT, "x"));
    box->removeField(INPUT_OUTPUT, "x");
    EXPECT_FALSE(box->getField(INPUT, "x"));

    new SFFloat(INPUT, "x", box.get());
    // The kept name applies to every role in the mask: input "x" and output "z" go, and output "y"
    // stays.
    box->removeFieldsExcept(INPUT_OUTPUT, "y");
    EXPECT_EQ(box->inputs().size(), 0u);
    ASSERT_EQ(box->outputs().size(), 1u);
    EXPECT_EQ(box->outputs().begin()->first, "y");

    new SFFloat(INPUT, "w", box.get());
    // A kept name that matches nothing empties the selected role. Only inputs are selected, so "w"
    // goes and the output "y" is untouched.
    box->removeFieldsExcept(INPUT, "nothing");
    EXPECT_EQ(box->inputs().size(), 0u);
    EXPECT_EQ(box->outputs().size(), 1u);
    box->removeFields(INPUT_OUTPUT);
    EXPECT_EQ(box->outputs().size(), 0u);
}

// needCreation is more than a question: when it answers true because a field of that name has the
// wrong role, it has already removed that field.
TEST_F(Container, NeedCreationAndInstanciation)
{
    new SFFloat(INPUT, "x", box.get());
    EXPECT_FALSE(box->needCreation(INPUT, "x", SFFloat::getClassType()));
    new SFFloat(OUTPUT, "y", box.get());
    EXPECT_TRUE(box->needCreation(INPUT, "y", SFFloat::getClassType()));
    EXPECT_FALSE(box->getField(OUTPUT, "y")) << "the output of the wrong role was removed";
    EXPECT_TRUE(box->needCreation(INPUT_OUTPUT, "x", SFFloat::getClassType())) << "role 3 always replaces";

    // True means a field was made and added. The repeated call further down finds one of the same
    // role and type and returns false.
    EXPECT_TRUE(box->instanciateIfNeededNoAssign(OUTPUT, "v", SFVec3::getClassType()));
    boost::intrusive_ptr<Field> made = box->getField(OUTPUT, "v");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->getType(), SFVec3::getClassType());
    EXPECT_EQ(made->getName(), "v");
    EXPECT_EQ(made->getContainer(), box.get());
    EXPECT_FALSE(box->instanciateIfNeededNoAssign(OUTPUT, "v", SFVec3::getClassType()));

    LogCapture capture;
    // False has a second meaning here: the type is abstract and cannot be made. The lookup that
    // follows tells this from the case where the field already exists.
    EXPECT_FALSE(box->instanciateIfNeededNoAssign(OUTPUT, "abstract", SField::getClassType()));
    EXPECT_FALSE(box->getField(INPUT_OUTPUT, "abstract"));
}

TEST_F(Container, ChangedMarksOfInputsOnly)
{
    auto* in = new SFFloat(INPUT, "in", box.get());
    auto* out = new SFFloat(OUTPUT, "out", box.get());
    // Both marks are cleared by hand so that the checks do not depend on the state a new field
    // starts in.
    in->setHasChanged(false);
    out->setHasChanged(false);
    EXPECT_FALSE(box->getFieldsHaveChanged());
    out->setValue(2.0f);
    EXPECT_FALSE(box->getFieldsHaveChanged()) << "outputs are not looked at";
    in->touch();
    EXPECT_TRUE(box->getFieldsHaveChanged());
    in->setHasChanged(false);
    out->setHasChanged(false);
    // Marking covers both roles, unlike the query, which reads inputs only; hence both fields are
    // cleared first and checked after.
    box->setFieldsHaveChanged();
    EXPECT_TRUE(in->hasChanged());
    EXPECT_TRUE(out->hasChanged());
}

// A container being set up that nobody counts yet has its fields written
// without their monitors; whoever listens to one, or is routed to or from
// it, still hears of the write or refuses it as anywhere else.
TEST_F(Container, WritesWhileSetUpUnsharedStillTellListenersAndRoutes)
{
    // As a scene node: its routes do not count it.
    class Uncounted : public Plain
    {
    public:
        // With true, connecting a route could add a reference, and the use count of zero required
        // below would not hold.
        bool keptAliveByRoutes() const override { return false; }
    };
    using Journal = std::vector<std::string>;
    // Kept as a raw pointer on purpose: a temporary counted pointer would raise the count to one
    // and destroy the container on release.
    auto* fresh = new Uncounted;
    auto* quiet = new SFString(INPUT, "quiet", fresh);
    auto* heard = new SFFloat(INPUT, "heard", fresh, 0.0f);
    auto* routed = new SFFloat(INPUT, "routed", fresh, 0.0f);
    auto* feeding = new SFInt(INPUT, "feeding", fresh, 0);
    boost::intrusive_ptr<SFFloat> source(new SFFloat(OUTPUT, "source", nullptr, 7.0f));
    boost::intrusive_ptr<SFInt> fed(new SFInt(INPUT, "fed", nullptr, 0));
    // The two routes run in opposite directions: "routed" receives from the outside source, while
    // "feeding" inside the container sends to the outside "fed".
    routed->connect(source.get(), false);
    fed->connect(feeding, false);
    Journal journal;
    kivo::test::Recorder onHeard(journal, "heard"), onFed(journal, "fed");
    onHeard.listenTo(heard);
    onFed.listenTo(fed.get());
    quiet->setHasChanged(false);
    // The precondition of the whole test: nobody may count the container when the scope opens.
    ASSERT_EQ(fresh->useCount(), 0);
    {
        // Lasts to the closing brace, so the four writes happen inside it and the checks outside.
        detail::UnsharedScope scope(fresh);
        quiet->setValue("label");
        heard->setValue(2.0f);
        feeding->setValue(3);
        LogCapture capture;
        routed->setValue(1.0f);
    }
    EXPECT_EQ(quiet->getValue(), "label");
    EXPECT_TRUE(quiet->hasChanged()) << "a display polling the flag must see the write";
    // The write to "heard" reaches its listener first, then the write of 3 to "feeding" travels
    // along the route and "fed" reports it. The writes to "quiet" and "routed" add no entry.
    EXPECT_EQ(journal, (Journal{"heard", "fed"}));
    EXPECT_EQ(fed->getValue(), 3);
    // The value is still the 7 that came from the source, not the 1 written inside the scope.
    EXPECT_EQ(routed->getValue(), 7.0f) << "a routed field refuses the write";
    onHeard.stopListening(heard);
    fed->disconnect();
    routed->disconnect();
    // Takes the first counted reference, so leaving the test deletes the container. Being declared
    // last, it is released before the recorders and the outside fields, which is why the listener
    // and both routes are undone first.
    boost::intrusive_ptr<Uncounted> drop(fresh);
}

TEST_F(Container, TouchNotifiesWithoutChangingValueOrDirtyState)
{
    auto* field = new SFFloat(INPUT, "f", box.get(), 3.0f);
    std::vector<std::string> journal;
    kivo::test::Recorder a(journal, "a"), b(journal, "b");
    a.listenTo(field);
    b.listenTo(field);
    field->touch();
    // One entry for each of the two listeners; the order in which they are told is not checked.
    EXPECT_EQ(journal.size(), 2u);
    EXPECT_EQ(field->getValue(), 3.0f);
    EXPECT_FALSE(field->isDirty());
}

// A container's fields share one block: adding a field before others, past
// the block's first size, or removing one moves the entries, whose keys the
// fields read their names from. Held or not, every field keeps its name,
// is found under it, and each role lists its fields in name order.
struct MovingEntriesCase
{
    const char* name;
    std::vector<std::string> added; // "o:" adds an output
    // Written without the "o:" prefix, since the removal searches both roles.
    std::vector<std::string> removed;
    // When true, the test keeps a reference of its own, so a removed field lives on and must still
    // know its name without the entry it read it from. When false, removal destroys the field.
    bool holdFields;
};
KIVO_NAMED_CASE(MovingEntriesCase)

class MovingEntries : public testing::TestWithParam<MovingEntriesCase>
{
protected:
    void SetUp() override { kivo::test::initFields(); }
};

TEST_P(MovingEntries, FieldsKeepTheirNames)
{
    const MovingEntriesCase& row = GetParam();
    boost::intrusive_ptr<Box> box(new Box);
    std::map<std::string, boost::intrusive_ptr<Field>> held;
    std::map<std::string, Field*> fields;
    for (const std::string& entry : row.added)
    {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: "o:z" gives an output named "z", and "m" an input.
        const bool output = entry.rfind("o:", 0) == 0;
        const std::string name = output ? entry.substr(2) : entry;
        Field* field = new SFFloat(output ? OUTPUT : INPUT, name, box.get());
        fields[name] = field;
        if (row.holdFields)
            held[name] = field;
    }
    for (const std::string& name : row.removed)
    {
        box->removeField(INPUT_OUTPUT, name);
        // Without a held reference the pointer is now dangling, so it must leave the expected set
        // before the final checks use it.
        fields.erase(name);
        if (row.holdFields)
        {
            EXPECT_EQ(held[name]->getName(), name) << "a removed field still held keeps its name";
        }
    }
    std::vector<std::string> listed;
    for (const FieldContainer::FieldMap* map : {&box->inputs(), &box->outputs()})
    {
        // Starts again for each role, since order holds within a map and not across the two. The
        // strict comparison also catches a name listed twice.
        std::string previous;
        for (const auto& entry : *map)
        {
            EXPECT_LT(previous, entry.first.str());
            previous = entry.first;
            listed.push_back(entry.first);
        }
    }
    EXPECT_EQ(listed.size(), fields.size());
    // The walk above and the maps' own sizes are compared separately, so a count that disagrees
    // with the entries shows up.
    EXPECT_EQ(box->inputs().size() + box->outputs().size(), fields.size());
    for (const auto& [name, field] : fields)
    {
        EXPECT_EQ(field->getName(), name);
        EXPECT_EQ(box->getField(INPUT_OUTPUT, name).get(), field) << name;
    }
}

// In the descending rows each new name sorts before those present, so it goes in at the front. The
// removal rows take out "a", the first input, which leaves "b", "d" and "e" to keep their names,
// and "c", the only output.
INSTANTIATE_TEST_SUITE_P(
    Rows, MovingEntries,
    testing::Values(
        MovingEntriesCase{"DescendingNames", {"f", "e", "d", "c", "b", "a"}, {}, false},
        MovingEntriesCase{"DescendingNamesHeld", {"f", "e", "d", "c", "b", "a"}, {}, true},
        MovingEntriesCase{"PastTheFirstBlock", {"m", "a", "o:z", "b", "o:c", "y", "d", "x", "e", "w"}, {}, false},
        MovingEntriesCase{"PastTheFirstBlockHeld", {"m", "a", "o:z", "b", "o:c", "y", "d", "x", "e", "w"}, {}, true},
        MovingEntriesCase{"RemovalsBeforeOthers", {"a", "b", "o:c", "d", "e"}, {"a", "c"}, false},
        MovingEntriesCase{"RemovalsBeforeOthersHeld", {"a", "b", "o:c", "d", "e"}, {"a", "c"}, true},
        MovingEntriesCase{"LongNames",
                          {"a field name longer than a short string", "another quite long field name", "b"},
                          {"a field name longer than a short string"},
                          true}),
    kivoCaseName);

// Names looked up and given as parts of a longer text, which has no end
// of its own there: a table small enough to be read in turn and one that
// is searched in halves find the same, and only the exact name.
struct PartNameCase
{
    const char* name;
    // The test uses this many names from the start of its table without a bounds check, so it must
    // not exceed the 16 there.
    std::size_t fieldCount;
};
KIVO_NAMED_CASE(PartNameCase)

class PartNames : public testing::TestWithParam<PartNameCase>
{
protected:
    void SetUp() override { kivo::test::initFields(); }
};

TEST_P(PartNames, FindOnlyTheExactName)
{
    // Names that share lengths and first letters with their neighbours.
    static const char* const kNames[] = {"ab",       "ac", "ba", "abc", "size", "area", "count", "label",
                                         "position", "b",  "a",  "bb",  "abd",  "sizf", "arez",  "coun0"};
    boost::intrusive_ptr<Box> box(new Box);
    const std::size_t count = GetParam().fieldCount;
    std::map<std::string, Field*> fields;
    for (std::size_t i = 0; i < count; ++i)
    {
        // The text lives for one pass of the loop only, so a field that kept the view instead of
        // copying the name would fail the name check later on.
        const std::string text = std::string("node.") + kNames[i] + ".rest";
        // "node." is 5 characters long, so "node.size.rest" yields the view "size". Code that read
        // on to the terminator would take "size.rest" instead.
        const std::string_view part = std::string_view(text).substr(5, std::strlen(kNames[i]));
        fields[kNames[i]] = new SFFloat(INPUT, part, box.get());
    }
    for (const auto& [name, field] : fields)
    {
        // Here a letter follows the name directly: for "size" the text is "node.sizez", and
        // reading one character too many would search for "sizez".
        const std::string text = "node." + name + "z";
        EXPECT_EQ(box->getField(INPUT_OUTPUT, std::string_view(text).substr(5, name.size())).get(), field) << name;
        EXPECT_EQ(field->getName(), name);
    }
    // Near misses of the names above: the empty name, a shortened one ("siz"), lengthened ones
    // ("sizes", "countz") and one whose last letter differs in case ("positioN").
    for (const char* missing : {"", "abe", "sizes", "siz", "aa", "z", "positioN", "countz"})
        EXPECT_FALSE(box->getField(INPUT_OUTPUT, missing)) << missing;
}

INSTANTIATE_TEST_SUITE_P(Rows, PartNames,
                         testing::Values(PartNameCase{"ReadInTurn", 5}, PartNameCase{"ReadInTurnFull", 8},
                                         PartNameCase{"SearchedInHalves", 16}),
                         kivoCaseName);

// Names of most lengths that differ from a neighbour in one byte only, at
// the start, in the middle or at the end, each found only by itself.
struct LongNameCase
{
    const char* name;
    // Taken from the start of a table of 16 names, so a larger value would read past its end.
    std::size_t fieldCount;
};
KIVO_NAMED_CASE(LongNameCase)

class OneByteApart : public testing::TestWithParam<LongNameCase>
{
protected:
    void SetUp() override { kivo::test::initFields(); }
};

TEST_P(OneByteApart, FindOnlyTheExactName)
{
    // The first eight names have lengths 8, 9 and 16; lengths 5, 7, 17 and 26 occur only in the
    // row that uses all sixteen.
    static const char* const kNames[] = {"abcdefgh",
                                         "abcdefgX",
                                         "Xbcdefgh",
                                         "abcdefghi",
                                         "abcdXfghi",
                                         "abcdefghijklmnop",
                                         "abcdefghijklmnoX",
                                         "abcdefgXijklmnop",
                                         "abcdefghijklmnopq",
                                         "abcdefghXjklmnopq",
                                         "abcdefghijklmnopX",
                                         "abcde",
                                         "abXde",
                                         "abcdefg",
                                         "abcdeXg",
                                         "Xbcdefghijklmnopqrstuvwxyz"};
    boost::intrusive_ptr<Box> box(new Box);
    std::map<std::string, Field*> fields;
    for (std::size_t i = 0; i < GetParam().fieldCount; ++i)
        fields[kNames[i]] = new SFFloat(INPUT, kNames[i], box.get());
    for (const auto& [name, field] : fields)
        EXPECT_EQ(box->getField(INPUT_OUTPUT, name).get(), field) << name;
    // Each is a single byte away from a name in the full table, by a changed letter ("abcdefgY"
    // beside "abcdefgh") or by one more ("abcdefghijklmnopqr" beside the 17-letter name).
    for (const char* missing : {"abcdefgY", "abcdefghY", "abcdYfghi", "abcdefghijklmnoY", "abcdefghijklmnopY",
                                "abcdefghijklmnopqr", "Ybcdefghijklmnopqrstuvwxyz", "abcdY", "Ybcdefg"})
        EXPECT_FALSE(box->getField(INPUT_OUTPUT, missing)) << missing;
}

INSTANTIATE_TEST_SUITE_P(Rows, OneByteApart,
                         testing::Values(LongNameCase{"ReadInTurn", 8}, LongNameCase{"SearchedInHalves", 16}),
                         kivoCaseName);

// A field made outside any container names itself from the part given.
TEST_F(Container, FieldWithoutContainerCopiesThePartOfItsName)
{
    const std::string text = "source.speed.x";
    // "source." takes 7 characters, so the view covers the 5 letters of "speed", and the name must
    // stop before ".x".
    boost::intrusive_ptr<SFFloat> loose(new SFFloat(INPUT, std::string_view(text).substr(7, 5), nullptr));
    EXPECT_EQ(loose->getName(), "speed");
}

} // namespace
