/*
 * Translates key symbols into Windows virtual-key codes and answers whether a key is down. Queries
 * in the keys namespace go to the provider set by setProvider or, while none is set, to one
 * process-wide KeyTable filled through setKeyDown. The table's flags are independent atomics, so
 * threads may read and write them without a lock; a mutex guards only the choice of provider. Zero
 * means "no key" throughout: the translation returns it for unknown symbols and the table ignores
 * it.
 */
#include <kivo/platform/KeyState>

#include <mutex>

namespace kivo
{
namespace platform
{

namespace
{

// The key symbols the display hands over are X11 keysyms (OpenSceneGraph
// uses the same values); the core keeps its own copy so that it builds
// without OpenSceneGraph. A platform test checks them against osgGA's.
struct Key
{
    enum Symbol
    {
        KEY_Space = 0x20,
        KEY_BackSpace = 0xFF08,
        KEY_Tab = 0xFF09,
        KEY_Return = 0xFF0D,
        KEY_Pause = 0xFF13,
        KEY_Escape = 0xFF1B,
        KEY_Home = 0xFF50,
        KEY_Left = 0xFF51,
        KEY_Up = 0xFF52,
        KEY_Right = 0xFF53,
        KEY_Down = 0xFF54,
        KEY_Page_Up = 0xFF55,
        KEY_Page_Down = 0xFF56,
        KEY_End = 0xFF57,
        KEY_Insert = 0xFF63,
        KEY_KP_Tab = 0xFF89,
        KEY_KP_Enter = 0xFF8D,
        KEY_KP_Multiply = 0xFFAA,
        KEY_KP_Add = 0xFFAB,
        KEY_KP_Separator = 0xFFAC,
        KEY_KP_Subtract = 0xFFAD,
        KEY_KP_Decimal = 0xFFAE,
        KEY_KP_Divide = 0xFFAF,
        // Only the ends of the keypad digits, and of F1 to F24 below, are named; the keys between
        // follow in order and are reached by offset.
        KEY_KP_0 = 0xFFB0,
        KEY_KP_9 = 0xFFB9,
        KEY_F1 = 0xFFBE,
        KEY_F24 = 0xFFD5,
        KEY_Shift_L = 0xFFE1,
        KEY_Shift_R = 0xFFE2,
        KEY_Control_L = 0xFFE3,
        KEY_Control_R = 0xFFE4,
        KEY_Caps_Lock = 0xFFE5,
        KEY_Alt_L = 0xFFE9,
        KEY_Alt_R = 0xFFEA,
        KEY_Delete = 0xFFFF
    };
};

// Windows virtual-key codes that the table needs by name.
enum VirtualKey
{
    VkBack = 0x08,
    VkTab = 0x09,
    VkReturn = 0x0D,
    // Shift, Control and Menu without a side are for queries: the translation returns only the
    // left and right codes, and KeyTable::isKeyDown combines those.
    VkShift = 0x10,
    VkControl = 0x11,
    VkMenu = 0x12,
    VkPause = 0x13,
    VkCapital = 0x14,
    VkEscape = 0x1B,
    VkSpace = 0x20,
    VkPrior = 0x21,
    VkNext = 0x22,
    VkEnd = 0x23,
    VkHome = 0x24,
    VkLeft = 0x25,
    VkUp = 0x26,
    VkRight = 0x27,
    VkDown = 0x28,
    VkInsert = 0x2D,
    VkDelete = 0x2E,
    VkNumpad0 = 0x60,
    VkMultiply = 0x6A,
    VkAdd = 0x6B,
    VkSeparator = 0x6C,
    VkSubtract = 0x6D,
    VkDecimal = 0x6E,
    VkDivide = 0x6F,
    VkF1 = 0x70,
    VkLShift = 0xA0,
    VkRShift = 0xA1,
    VkLControl = 0xA2,
    VkRControl = 0xA3,
    VkLMenu = 0xA4,
    VkRMenu = 0xA5
};

/// US punctuation, unshifted and shifted, on its key.
int virtualKeyOfCharacter(int c)
{
    // Letter keys carry the code of their capital, so 'a' (0x61) and 'A' both give 0x41.
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 'A';
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return c;
    // The position in the string is the digit on the same key: '!' stands at 1 and gives '1', ')'
    // at 0 gives '0'.
    static const char* const shiftedDigits = ")!@#$%^&*(";
    for (int digit = 0; digit < 10; ++digit)
        if (c == shiftedDigits[digit])
            return '0' + digit;
    // Both characters of a key lead to the same code, so ';' and ':' each give 0xBA.
    static const struct
    {
        char plain, shifted;
        int key;
    } punctuation[] = {{';', ':', 0xBA},  {'=', '+', 0xBB}, {',', '<', 0xBC}, {'-', '_', 0xBD},
                       {'.', '>', 0xBE},  {'/', '?', 0xBF}, {'`', '~', 0xC0}, {'[', '{', 0xDB},
                       {'\\', '|', 0xDC}, {']', '}', 0xDD}, {'\'', '"', 0xDE}};
    for (const auto& entry : punctuation)
        if (c == entry.plain || c == entry.shifted)
            return entry.key;
    // Not reached for 0x21 to 0x7E, which the tests above cover completely.
    return 0;
}

} // namespace

int virtualKeyOfKeySymbol(int keySymbol)
{
    // Handled apart because virtualKeyOfCharacter has no entry for a space and would return 0.
    if (keySymbol == Key::KEY_Space)
        return VkSpace;
    if (keySymbol > Key::KEY_Space && keySymbol < 0x7F)
        return virtualKeyOfCharacter(keySymbol);
    // Keypad 7 is 0xFFB7, 7 past KEY_KP_0, and becomes 0x60 + 7 = 0x67.
    if (keySymbol >= Key::KEY_KP_0 && keySymbol <= Key::KEY_KP_9)
        return VkNumpad0 + (keySymbol - Key::KEY_KP_0);
    // F5 is 0xFFC2, 4 past KEY_F1, and becomes 0x70 + 4 = 0x74; F24 ends the run at 0x87.
    if (keySymbol >= Key::KEY_F1 && keySymbol <= Key::KEY_F24)
        return VkF1 + (keySymbol - Key::KEY_F1);
    switch (keySymbol)
    {
    case Key::KEY_BackSpace:
        return VkBack;
    // The main and keypad versions of Tab, and of Return below, share a code, so a query cannot
    // tell them apart.
    case Key::KEY_Tab:
    case Key::KEY_KP_Tab:
        return VkTab;
    case Key::KEY_Return:
    case Key::KEY_KP_Enter:
        return VkReturn;
    case Key::KEY_Pause:
        return VkPause;
    case Key::KEY_Caps_Lock:
        return VkCapital;
    case Key::KEY_Escape:
        return VkEscape;
    case Key::KEY_Page_Up:
        return VkPrior;
    case Key::KEY_Page_Down:
        return VkNext;
    case Key::KEY_End:
        return VkEnd;
    case Key::KEY_Home:
        return VkHome;
    case Key::KEY_Left:
        return VkLeft;
    case Key::KEY_Up:
        return VkUp;
    case Key::KEY_Right:
        return VkRight;
    case Key::KEY_Down:
        return VkDown;
    case Key::KEY_Insert:
        return VkInsert;
    case Key::KEY_Delete:
        return VkDelete;
    case Key::KEY_KP_Multiply:
        return VkMultiply;
    case Key::KEY_KP_Add:
        return VkAdd;
    case Key::KEY_KP_Separator:
        return VkSeparator;
    case Key::KEY_KP_Subtract:
        return VkSubtract;
    case Key::KEY_KP_Decimal:
        return VkDecimal;
    case Key::KEY_KP_Divide:
        return VkDivide;
    // The side is kept, so that releasing one Shift does not clear the other while it is held.
    case Key::KEY_Shift_L:
        return VkLShift;
    case Key::KEY_Shift_R:
        return VkRShift;
    case Key::KEY_Control_L:
        return VkLControl;
    case Key::KEY_Control_R:
        return VkRControl;
    case Key::KEY_Alt_L:
        return VkLMenu;
    case Key::KEY_Alt_R:
        return VkRMenu;
    default:
        return 0;
    }
}

KeyTable::KeyTable()
{
    // Stored explicitly, since before C++20 a default-constructed atomic has no defined value.
    for (auto& key : _down)
        key.store(false, std::memory_order_relaxed);
}

void KeyTable::setKeyDown(int virtualKey, bool down)
{
    // Codes outside 1 to 255 are ignored, so the 0 of an untranslated symbol can be passed
    // straight in. Relaxed order is enough for a lone flag, but it orders no other data between
    // threads.
    if (virtualKey > 0 && virtualKey < 256)
        _down[virtualKey].store(down, std::memory_order_relaxed);
}

// Clears key by key, not in one step: a concurrent reader may see some keys already up and others
// still down.
void KeyTable::clear()
{
    for (auto& key : _down)
        key.store(false, std::memory_order_relaxed);
}

bool KeyTable::isKeyDown(int virtualKey)
{
    switch (virtualKey)
    {
    // Answered from the two sides alone; the slot of the sideless code is not read. The inner
    // calls end in the default case, so the recursion is one level deep.
    case VkShift:
        return isKeyDown(VkLShift) || isKeyDown(VkRShift);
    case VkControl:
        return isKeyDown(VkLControl) || isKeyDown(VkRControl);
    case VkMenu:
        return isKeyDown(VkLMenu) || isKeyDown(VkRMenu);
    default:
        // The range tests come first and keep a bad code from indexing the array.
        return virtualKey > 0 && virtualKey < 256 && _down[virtualKey].load(std::memory_order_relaxed);
    }
}

namespace keys
{

namespace
{

// A function-local static is built on first use, so the mutex is ready even for calls made during
// static initialisation.
std::mutex& providerMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Returns a reference to the shared slot itself, so hold providerMutex for as long as it is used.
std::shared_ptr<KeyState>& chosen()
{
    static std::shared_ptr<KeyState> state;
    return state;
}

} // namespace

KeyTable& eventTable()
{
    static KeyTable table;
    return table;
}

// The caller gets a share in the provider, which keeps it alive even if setProvider replaces it
// meanwhile.
std::shared_ptr<KeyState> provider()
{
    {
        std::lock_guard<std::mutex> guard(providerMutex());
        if (chosen())
            return chosen();
    }
    // The table lives as long as the process: a non-owning handle.
    return std::shared_ptr<KeyState>(std::shared_ptr<KeyState>(), &eventTable());
}

void setProvider(std::shared_ptr<KeyState> state)
{
    std::lock_guard<std::mutex> guard(providerMutex());
    // Null brings back the event table. The replaced provider may be destroyed here with the mutex
    // held, so its destructor must not call provider or setProvider.
    chosen() = std::move(state);
}

bool isKeyDown(int virtualKey)
{
    // The query runs after the mutex is released, so a slow provider does not hold up setProvider.
    return provider()->isKeyDown(virtualKey);
}

} // namespace keys

} // namespace platform
} // namespace kivo
