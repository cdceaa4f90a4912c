// The process's key state: the event table answers until another provider
// is set, and setting none gives the table back.
#include "KeySymbolCase.h"

#include <kivo/platform/KeyState>

#include <gtest/gtest.h>
#include <osgGA/GUIEventAdapter>

#include <memory>

namespace
{

using namespace kivo::platform;

// Answers differently from the event table for both keys the test asks about, which shows who gave
// the answer.
class OnlyKeyA final : public KeyState
{
public:
    bool isKeyDown(int virtualKey) override { return virtualKey == 'A'; }
};

class KeyStateTest : public testing::Test
{
protected:
    // Provider and table belong to the process, not to the test. Resetting them here also covers a
    // test that ended early on a failed check.
    void TearDown() override
    {
        keys::setProvider(nullptr);
        keys::eventTable().clear();
    }
};

TEST_F(KeyStateTest, EventTableAnswersUntilAnotherProviderIsSet)
{
    keys::eventTable().setKeyDown('W', true);
    EXPECT_TRUE(keys::isKeyDown('W'));
    EXPECT_FALSE(keys::isKeyDown('A'));

    // W is still down in the table, but the table is no longer asked: W now reads as up and A as
    // down.
    keys::setProvider(std::make_shared<OnlyKeyA>());
    EXPECT_FALSE(keys::isKeyDown('W'));
    EXPECT_TRUE(keys::isKeyDown('A'));

    // The table kept its state while the other provider answered, so W is down again without a new
    // key event.
    keys::setProvider(nullptr);
    EXPECT_TRUE(keys::isKeyDown('W'));
    keys::eventTable().clear();
    EXPECT_FALSE(keys::isKeyDown('W'));
}

TEST_F(KeyStateTest, ModifierKeysAnswerForEitherSide)
{
    // Setting the right-hand key must make the side-neutral Control code 0x11 read as down, while
    // the neutral Shift code 0x10 stays up.
    keys::eventTable().setKeyDown(0xA3, true); // right Control
    EXPECT_TRUE(keys::isKeyDown(0x11));
    EXPECT_FALSE(keys::isKeyDown(0x10));
}

// The core keeps its own copy of the key symbols (it builds without
// OpenSceneGraph): every symbol it knows, named as osgGA names it, finds
// its virtual key.
typedef osgGA::GUIEventAdapter Key;

// Each row pairs a symbol taken from osgGA's own enumeration with the Windows virtual key expected
// for it, so a wrong number in the core's copy fails under that key's name.
class KeySymbolTable : public testing::TestWithParam<KeySymbolCase>
{
};

TEST_P(KeySymbolTable, OsgSymbolFindsItsVirtualKey)
{
    EXPECT_EQ(virtualKeyOfKeySymbol(GetParam().symbol), GetParam().virtualKey);
}

// Some pairs of symbols share one virtual key: Tab and the keypad's Tab both give 0x09, Return and
// the keypad's Enter both give 0x0D. Shift, Control and Alt keep their sides apart, from 0xA0 to
// 0xA5. For runs of keys the table holds the two ends: the keypad digits go from 0x60 to 0x69, and
// F1 to F24 from 0x70 to 0x70 + 23 = 0x87.
INSTANTIATE_TEST_SUITE_P(
    Symbols, KeySymbolTable,
    testing::Values(
        KeySymbolCase{"Space", Key::KEY_Space, 0x20}, KeySymbolCase{"BackSpace", Key::KEY_BackSpace, 0x08},
        KeySymbolCase{"Tab", Key::KEY_Tab, 0x09}, KeySymbolCase{"KeypadTab", Key::KEY_KP_Tab, 0x09},
        KeySymbolCase{"Return", Key::KEY_Return, 0x0D}, KeySymbolCase{"KeypadEnter", Key::KEY_KP_Enter, 0x0D},
        KeySymbolCase{"Pause", Key::KEY_Pause, 0x13}, KeySymbolCase{"CapsLock", Key::KEY_Caps_Lock, 0x14},
        KeySymbolCase{"Escape", Key::KEY_Escape, 0x1B}, KeySymbolCase{"PageUp", Key::KEY_Page_Up, 0x21},
        KeySymbolCase{"PageDown", Key::KEY_Page_Down, 0x22}, KeySymbolCase{"End", Key::KEY_End, 0x23},
        KeySymbolCase{"Home", Key::KEY_Home, 0x24}, KeySymbolCase{"Left", Key::KEY_Left, 0x25},
        KeySymbolCase{"Up", Key::KEY_Up, 0x26}, KeySymbolCase{"Right", Key::KEY_Right, 0x27},
        KeySymbolCase{"Down", Key::KEY_Down, 0x28}, KeySymbolCase{"Insert", Key::KEY_Insert, 0x2D},
        KeySymbolCase{"Delete", Key::KEY_Delete, 0x2E}, KeySymbolCase{"Keypad0", Key::KEY_KP_0, 0x60},
        KeySymbolCase{"Keypad9", Key::KEY_KP_9, 0x69}, KeySymbolCase{"KeypadMultiply", Key::KEY_KP_Multiply, 0x6A},
        KeySymbolCase{"KeypadAdd", Key::KEY_KP_Add, 0x6B},
        KeySymbolCase{"KeypadSeparator", Key::KEY_KP_Separator, 0x6C},
        KeySymbolCase{"KeypadSubtract", Key::KEY_KP_Subtract, 0x6D},
        KeySymbolCase{"KeypadDecimal", Key::KEY_KP_Decimal, 0x6E},
        KeySymbolCase{"KeypadDivide", Key::KEY_KP_Divide, 0x6F}, KeySymbolCase{"F1", Key::KEY_F1, 0x70},
        KeySymbolCase{"F24", Key::KEY_F24, 0x87}, KeySymbolCase{"ShiftLeft", Key::KEY_Shift_L, 0xA0},
        KeySymbolCase{"ShiftRight", Key::KEY_Shift_R, 0xA1}, KeySymbolCase{"ControlLeft", Key::KEY_Control_L, 0xA2},
        KeySymbolCase{"ControlRight", Key::KEY_Control_R, 0xA3}, KeySymbolCase{"AltLeft", Key::KEY_Alt_L, 0xA4},
        KeySymbolCase{"AltRight", Key::KEY_Alt_R, 0xA5}),
    kivoCaseName);

} // namespace
