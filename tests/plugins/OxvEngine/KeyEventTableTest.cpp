// The key state fed by the viewer's key events: osgGA symbols to Windows
// virtual-key codes, both sides of a modifier, and focus loss.
#include "KeyEventTable.h"
#include <kivo/platform/KeyState>
#include "KeySymbolCase.h"

#include <osgGA/GUIEventAdapter>

#include <gtest/gtest.h>

#include <memory>

namespace kivo
{
namespace test
{
namespace
{

typedef osgGA::GUIEventAdapter Key;

// Each case runs as a test of its own, named by the case, so a wrong mapping shows up by key.
class KeySymbols : public testing::TestWithParam<KeySymbolCase>
{
};

TEST_P(KeySymbols, MapToVirtualKeys)
{
    EXPECT_EQ(oxv::virtualKeyOfSymbol(GetParam().symbol), GetParam().virtualKey);
}

// The expected codes pin three rules. A shifted symbol gives the code of its unshifted key on a US
// layout, so '!' gives '1' and ':' gives 0xBA like ';'. Return and keypad Enter share 0x0D, while
// left and right modifiers keep codes of their own. A symbol with no Windows counterpart gives 0.
INSTANTIATE_TEST_SUITE_P(
    Docking, KeySymbols,
    testing::Values(KeySymbolCase{"LowerCaseLetter", Key::KEY_W, 'W'}, KeySymbolCase{"ShiftedLetter", 'W', 'W'},
                    KeySymbolCase{"Digit", Key::KEY_7, '7'}, KeySymbolCase{"ShiftedDigit", '!', '1'},
                    KeySymbolCase{"ShiftedZero", ')', '0'}, KeySymbolCase{"Space", Key::KEY_Space, 0x20},
                    KeySymbolCase{"Semicolon", Key::KEY_Semicolon, 0xBA}, KeySymbolCase{"Colon", ':', 0xBA},
                    KeySymbolCase{"Quote", Key::KEY_Quote, 0xDE}, KeySymbolCase{"KeypadDigit", Key::KEY_KP_4, 0x64},
                    KeySymbolCase{"KeypadAdd", Key::KEY_KP_Add, 0x6B}, KeySymbolCase{"Return", Key::KEY_Return, 0x0D},
                    KeySymbolCase{"KeypadEnter", Key::KEY_KP_Enter, 0x0D},
                    KeySymbolCase{"Escape", Key::KEY_Escape, 0x1B}, KeySymbolCase{"Left", Key::KEY_Left, 0x25},
                    KeySymbolCase{"PageDown", Key::KEY_Page_Down, 0x22}, KeySymbolCase{"F1", Key::KEY_F1, 0x70},
                    KeySymbolCase{"F12", Key::KEY_F12, 0x7B}, KeySymbolCase{"LeftShift", Key::KEY_Shift_L, 0xA0},
                    KeySymbolCase{"RightAlt", Key::KEY_Alt_R, 0xA5},
                    KeySymbolCase{"KeypadEqualHasNone", Key::KEY_KP_Equal, 0},
                    KeySymbolCase{"SuperHasNone", Key::KEY_Super_L, 0}),
    kivoCaseName);

TEST(KeyEventTable, FollowsDownAndUp)
{
    oxv::KeyEventTable keys;
    keys.keyDown(Key::KEY_W);
    EXPECT_TRUE(keys.isKeyDown('W'));
    keys.keyUp('W'); // released with Shift held: the same key
    EXPECT_FALSE(keys.isKeyDown('W'));
}

// 0x10 is Shift of either side and 0xA0 is left Shift alone. Releasing the left one must clear
// 0xA0 but leave 0x10 down, because the right one is still held; a single shared flag would fail
// here.
TEST(KeyEventTable, ModifierIsDownWhileEitherSideIs)
{
    oxv::KeyEventTable keys;
    keys.keyDown(Key::KEY_Shift_L);
    keys.keyDown(Key::KEY_Shift_R);
    keys.keyUp(Key::KEY_Shift_L);
    EXPECT_TRUE(keys.isKeyDown(0x10));
    EXPECT_FALSE(keys.isKeyDown(0xA0));
    keys.keyUp(Key::KEY_Shift_R);
    EXPECT_FALSE(keys.isKeyDown(0x10));
    keys.keyDown(Key::KEY_Control_R);
    EXPECT_TRUE(keys.isKeyDown(0x11));
}

// A key let go while another window has the focus sends no release here, so it would stay down for
// good unless focus loss clears the table. 0x12 is Alt of either side, so the combined codes must
// clear too.
TEST(KeyEventTable, FocusLossReleasesEveryKey)
{
    oxv::KeyEventTable keys;
    keys.keyDown(Key::KEY_W);
    keys.keyDown(Key::KEY_Alt_L);
    keys.focusLost();
    EXPECT_FALSE(keys.isKeyDown('W'));
    EXPECT_FALSE(keys.isKeyDown(0x12));
}

// -1 and 256 lie just outside the range 0 to 255, so both ends of the range check are covered.
TEST(KeyEventTable, CodesOutsideAByteAreUp)
{
    oxv::KeyEventTable keys;
    EXPECT_FALSE(keys.isKeyDown(-1));
    EXPECT_FALSE(keys.isKeyDown(256));
}

TEST(ProcessKeyState, AnswersWhatTheProcessKeyStateHolds)
{
    // The engine's default keys are the process's: what the display fed
    // into the event table, or a provider set in its place.
    oxv::ProcessKeyState keys;
    // This table belongs to the whole process. The test empties it again below, or 'W' would still
    // be down for tests that run later.
    kivo::platform::keys::eventTable().setKeyDown('W', true);
    EXPECT_TRUE(keys.isKeyDown('W'));
    kivo::platform::keys::eventTable().clear();
    EXPECT_FALSE(keys.isKeyDown('W'));
    auto replacement = std::make_shared<kivo::platform::KeyTable>();
    replacement->setKeyDown(oxv::virtualKeyOfSymbol(Key::KEY_Up), true);
    kivo::platform::keys::setProvider(replacement);
    EXPECT_TRUE(keys.isKeyDown(0x26));
    // Passing null takes the replacement out, and answers come from the event table again. That
    // table was cleared above, so Up (0x26) reads as released although the replacement still holds
    // it down.
    kivo::platform::keys::setProvider(nullptr);
    EXPECT_FALSE(keys.isKeyDown(0x26));
}

} // namespace
} // namespace test
} // namespace kivo
