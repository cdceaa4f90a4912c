// Key bindings: reading binding texts, polling keys into channels, and the
// channel status text; splitting of the engine's texts.
#include "DockingTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"
#include "Text.h"

namespace kivo
{
namespace test
{
namespace
{

struct SplitCase
{
    const char* name;
    const char* text;
    const char* separator;
    // Only the pieces the call adds; the test puts the entry that was already in the vector in
    // front of them.
    std::vector<std::string> pieces;
};
KIVO_NAMED_CASE(SplitCase)

class SplitString : public testing::TestWithParam<SplitCase>
{
};

// The vector starts with one entry to prove that splitString appends and does not clear what the
// caller already collected.
TEST_P(SplitString, KeepsEveryPiece)
{
    std::vector<std::string> pieces{"before"};
    oxv::splitString(GetParam().text, GetParam().separator, pieces);
    std::vector<std::string> expected{"before"};
    expected.insert(expected.end(), GetParam().pieces.begin(), GetParam().pieces.end());
    EXPECT_EQ(pieces, expected);
}

// n separators always give n + 1 pieces, empty ones included: "||" gives three and an empty text
// gives one. Callers must therefore expect empty pieces. A longer separator such as "<->" is
// matched as a whole.
INSTANTIATE_TEST_SUITE_P(Docking, SplitString,
                         testing::Values(SplitCase{"Empty", "", ",", {""}},
                                         SplitCase{"NoSeparator", "reset", ",", {"reset"}},
                                         SplitCase{"Inner", "init,x:1,y:2", ",", {"init", "x:1", "y:2"}},
                                         SplitCase{"EmptyInside", "a,,b", ",", {"a", "", "b"}},
                                         SplitCase{"Trailing", "a,b,", ",", {"a", "b", ""}},
                                         SplitCase{"OnlySeparators", "||", "|", {"", "", ""}},
                                         SplitCase{"LongSeparator", "a<->b", "<->", {"a", "b"}}),
                         kivoCaseName);

struct BindingCase
{
    const char* name;
    std::vector<std::string> texts; // posctrls first (replacing), then rotctrls (adding)
    std::set<int> keysDown;
    // True only if every text of the case was accepted; one refusal makes it false even when the
    // other texts were taken.
    bool accepted;
    std::size_t bindings;
    const char* status;
    // What the first poll returns, which is whether any channel value changed.
    bool changed;
};
KIVO_NAMED_CASE(BindingCase)

class Bindings : public testing::TestWithParam<BindingCase>
{
};

// Loads the texts as the engine's two fields do, the first replacing and the later ones adding,
// then polls once. The poll must come before statusText, which shows the channels the poll has
// filled.
TEST_P(Bindings, PollFeedsChannels)
{
    const BindingCase& c = GetParam();
    oxv::ControlBindings bindings;
    bool accepted = true;
    bool replace = true;
    for (const std::string& text : c.texts)
    {
        std::string error;
        // parse stands to the left of && so that it also runs after an earlier refusal. The other
        // way round, later texts would be skipped.
        accepted = bindings.parse(text, replace, error) && accepted;
        replace = false;
    }
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(bindings.bindings().size(), c.bindings);
    TestKeyState keys;
    keys.down = c.keysDown;
    EXPECT_EQ(bindings.poll(keys), c.changed);
    EXPECT_EQ(bindings.statusText(), c.status);
}

// The character values 87, 83 and 81 are the key codes written in the binding texts below.
const int W = 'W', S = 'S', Q = 'Q';

INSTANTIATE_TEST_SUITE_P(
    Docking, Bindings,
    testing::Values(
        BindingCase{"KeyDown", {"1,0,87,1,1,0"}, {W}, true, 1, " 1,1.00", true},
        BindingCase{"KeyUpEntersChannelAtZero", {"1,0,87,1,1,0"}, {}, true, 1, " 1,0.00", false},
        BindingCase{"OtherKindIsKeptButIgnored", {"3,0,87,1,1,0"}, {W}, true, 1, "", false},
        BindingCase{"TwoBindingsOnOneChannelAdd", {"1,0,87,2,1,0|1,0,83,2,2,0"}, {W, S}, true, 2, " 2,3.00", true},
        BindingCase{"OffsetWithKeyUp", {"1,0,81,3,2,0.5"}, {}, true, 1, " 3,0.50", true},
        BindingCase{"OffsetWithKeyDown", {"1,0,81,3,2,0.5"}, {Q}, true, 1, " 3,2.50", true},
        BindingCase{
            "OneKeyFeedsTwoChannels", {"1,0,87,1,-1,0", "1,0,87,4,0.25,0"}, {W}, true, 2, " 1,-1.00| 4,0.25", true},
        BindingCase{"LongItemsAreNotCut", {"1,0,87,10,-100,0"}, {W}, true, 1, "10,-100.00", true},
        BindingCase{"EmptyEntriesAreSkipped", {"|1,0,87,1,1,0|"}, {W}, true, 1, " 1,1.00", true},
        BindingCase{"BlanksAroundNumbers", {" 1, 0, 87, 1, 1.5 ,0 "}, {W}, true, 1, " 1,1.50", true},
        BindingCase{"FiveItemsRefuseTheWholeText", {"1,0,87,1,1,0|1,0,83,2,1"}, {W}, false, 0, "", false},
        BindingCase{"NumberThatDoesNotParseRefuses", {"1,0,0x57,1,1,0"}, {W}, false, 0, "", false},
        BindingCase{
            "RefusedAdditionKeepsTheOthers", {"1,0,87,1,1,0", "1,0,83,two,1,0"}, {W}, false, 1, " 1,1.00", true},
        BindingCase{"KeyCodeBeyondAByte", {"1,0,300,1,1,0"}, {}, false, 0, "", false},
        BindingCase{"HugeGain", {"1,0,87,1,1e30,0"}, {W}, false, 0, "", false}),
    kivoCaseName);

// The error quotes the refused entry and then the whole format, so the writer of a page can
// correct it from the log alone.
TEST(Bindings, RefusalNamesTheEntry)
{
    oxv::ControlBindings bindings;
    std::string error;
    EXPECT_FALSE(bindings.parse("1,0,87,1,1", true, error));
    EXPECT_EQ(error, "\"1,0,87,1,1\" is no binding (kind,reserved,key,channel,gain,offset: whole numbers, a key code "
                     "from 0 to 255 for kind 1, gain and offset within 1000)");
}

// Each poll is compared with the one before: the channel goes from nothing to 1, stays at 1, then
// drops to 0, which gives true, false, true.
TEST(Bindings, PollReportsOnlyChanges)
{
    oxv::ControlBindings bindings;
    std::string error;
    ASSERT_TRUE(bindings.parse("1,0,87,1,1,0", true, error));
    TestKeyState keys;
    keys.down = {W};
    EXPECT_TRUE(bindings.poll(keys));
    EXPECT_FALSE(bindings.poll(keys)) << "same keys, same values";
    keys.down.clear();
    EXPECT_TRUE(bindings.poll(keys));
}

// ------------------------------------------------ the engine's binding fields

class EngineBindings : public testing::Test, public DockingFixture
{
};

// posctrls replaces all bindings, including those from rotctrls, while rotctrls only adds. A page
// that sets both must therefore set posctrls first. Clearing also drops the channels, not just the
// bindings.
TEST_F(EngineBindings, EmptyPosctrlsClearsEverythingEmptyRotctrlsNothing)
{
    field<SFString>("posctrls")->setValue("1,0,87,1,1,0");
    field<SFString>("rotctrls")->setValue("1,0,83,6,1,0");
    EXPECT_EQ(engine->bindings().bindings().size(), 2u);
    field<SFString>("rotctrls")->setValue("");
    EXPECT_EQ(engine->bindings().bindings().size(), 2u);
    field<SFString>("posctrls")->setValue("");
    EXPECT_EQ(engine->bindings().bindings().size(), 0u);
    EXPECT_TRUE(engine->bindings().channels().empty());
}

// The second text has four items instead of six. Although posctrls normally replaces, the old
// binding survives, because a text is checked in full before anything is replaced.
TEST_F(EngineBindings, RefusedTextIsReportedAndKeepsTheBindings)
{
    field<SFString>("posctrls")->setValue("1,0,87,1,1,0");
    LogCapture capture;
    field<SFString>("posctrls")->setValue("1,0,83,2");
    EXPECT_EQ(engine->bindings().bindings().size(), 1u);
    EXPECT_TRUE(capture.contains("kivo::OXVEngine::parseControls : Bindings refused, nothing changed: \"1,0,83,2\" "
                                 "is no binding"));
}

TEST_F(EngineBindings, StatusIsWrittenOnChangeAndOnlyWhileRunning)
{
    field<SFString>("posctrls")->setValue("1,0,87,1,1,0");
    keys->down = {W};
    frame(21);
    EXPECT_EQ(text("channelStatus"), "") << "a stopped engine polls no keys";

    // The first running frame shows channel 1 alone: its status is written before the steps bring
    // in the other channels. Those appear once releasing the key causes the next write.
    enable(true);
    frame(21);
    EXPECT_EQ(text("channelStatus"), " 1,1.00");
    keys->down.clear();
    frame(21);
    EXPECT_EQ(text("channelStatus"), " 1,0.00| 2,0.00| 3,0.00| 4,0.00| 5,0.00| 6,0.00")
        << "the steps read channels 1 to 6, which enter the map";
    // A marker the engine would overwrite if it wrote the status on every frame. The keys are
    // unchanged, so the marker has to survive.
    field<SFString>("channelStatus")->setValue("mark");
    frame(21);
    EXPECT_EQ(text("channelStatus"), "mark") << "no change, no write";
}

} // namespace
} // namespace test
} // namespace kivo
