// The process's key state: the event table answers until another provider
// is set, and setting none gives the table back.
#include "NamedCase.h"

#include <kivo/platform/KeyState>

#include <gtest/gtest.h>
#include <osgGA/GUIEventAdapter>

#include <memory>

namespace
{

using namespace kivo::platform;

class OnlyKeyA final : public KeyState
{
public:
    bool isKeyDown(int virtualKey) override { return virtualKey == 'A'; }
};

class KeyStateTest : public testing::Test
{
protected:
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

    keys::setProvider(std::make_shared<OnlyKeyA>());
    EXPECT_FALSE(keys::isKeyDown('W'));
    EXPECT_TRUE(keys::isKeyDown('A'));

    keys::setProvider(nullptr);
    EXPECT_TRUE(keys::isKeyDown('W'));
    keys::eventTable().clear();
    EXPECT_FALSE(keys::isKeyDown('W'));
}

TEST_F(KeyStateTest, ModifierKeysAnswerForEitherSide)
{
    keys::eventTable().setKeyDown(0xA3, true); // right Control
    EXPECT_TRUE(keys::isKeyDown(0x11));
    EXPECT_FALSE(keys::isKeyDown(0x10));
}

// The core keeps its own copy of the key symbols (it builds without
// OpenSceneGraph): every symbol it knows, named as osgGA names it, finds
// its virtual key.
typedef osgGA::GUIEventAdapter Key;

struct SymbolCase
{
    const char* name;
    int symbol;
    int virtualKey;
};
KIVO_NAMED_CASE(SymbolCase)

class KeySymbolTable : public testing::TestWithParam<SymbolCase>
{
};

TEST_P(KeySymbolTable, OsgSymbolFindsItsVirtualKey)
{
    EXPECT_EQ(virtualKeyOfKeySymbol(GetParam().symbol), GetParam().virtualKey);
}

INSTANTIATE_TEST_SUITE_P(
    Symbols, KeySymbolTable,
    testing::Values(
        SymbolCase{"Space", Key::KEY_Space, 0x20}, SymbolCase{"BackSpace", Key::KEY_BackSpace, 0x08},
        SymbolCase{"Tab", Key::KEY_Tab, 0x09}, SymbolCase{"KeypadTab", Key::KEY_KP_Tab, 0x09},
        SymbolCase{"Return", Key::KEY_Return, 0x0D}, SymbolCase{"KeypadEnter", Key::KEY_KP_Enter, 0x0D},
        SymbolCase{"Pause", Key::KEY_Pause, 0x13}, SymbolCase{"CapsLock", Key::KEY_Caps_Lock, 0x14},
        SymbolCase{"Escape", Key::KEY_Escape, 0x1B}, SymbolCase{"PageUp", Key::KEY_Page_Up, 0x21},
        SymbolCase{"PageDown", Key::KEY_Page_Down, 0x22}, SymbolCase{"End", Key::KEY_End, 0x23},
        SymbolCase{"Home", Key::KEY_Home, 0x24}, SymbolCase{"Left", Key::KEY_Left, 0x25},
        SymbolCase{"Up", Key::KEY_Up, 0x26}, SymbolCase{"Right", Key::KEY_Right, 0x27},
        SymbolCase{"Down", Key::KEY_Down, 0x28}, SymbolCase{"Insert", Key::KEY_Insert, 0x2D},
        SymbolCase{"Delete", Key::KEY_Delete, 0x2E}, SymbolCase{"Keypad0", Key::KEY_KP_0, 0x60},
        SymbolCase{"Keypad9", Key::KEY_KP_9, 0x69}, SymbolCase{"KeypadMultiply", Key::KEY_KP_Multiply, 0x6A},
        SymbolCase{"KeypadAdd", Key::KEY_KP_Add, 0x6B}, SymbolCase{"KeypadSeparator", Key::KEY_KP_Separator, 0x6C},
        SymbolCase{"KeypadSubtract", Key::KEY_KP_Subtract, 0x6D},
        SymbolCase{"KeypadDecimal", Key::KEY_KP_Decimal, 0x6E}, SymbolCase{"KeypadDivide", Key::KEY_KP_Divide, 0x6F},
        SymbolCase{"F1", Key::KEY_F1, 0x70}, SymbolCase{"F24", Key::KEY_F24, 0x87},
        SymbolCase{"ShiftLeft", Key::KEY_Shift_L, 0xA0}, SymbolCase{"ShiftRight", Key::KEY_Shift_R, 0xA1},
        SymbolCase{"ControlLeft", Key::KEY_Control_L, 0xA2}, SymbolCase{"ControlRight", Key::KEY_Control_R, 0xA3},
        SymbolCase{"AltLeft", Key::KEY_Alt_L, 0xA4}, SymbolCase{"AltRight", Key::KEY_Alt_R, 0xA5}),
    kivoCaseName);

} // namespace
