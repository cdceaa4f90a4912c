/*
 * Maps a key code to the character its key types by range checks and a switch, keeping no state;
 * the engine's "getkeyname" command answers with the result.
 */
#include "KeyNames.h"

namespace kivo
{
namespace oxv
{

char keyCharacter(int virtualKey)
{
    // These codes equal the ASCII characters, so 65 comes back as 'A'.
    if ((virtualKey >= 'A' && virtualKey <= 'Z') || (virtualKey >= '0' && virtualKey <= '9'))
        return static_cast<char>(virtualKey);
    // Shifts the keypad onto the digits: 0x65 gives '0' + 5, so '5'.
    if (virtualKey >= 0x60 && virtualKey <= 0x69) // numeric keypad 0 to 9
        return static_cast<char>('0' + (virtualKey - 0x60));
    switch (virtualKey)
    {
    case 0x08: // backspace
        return '\b';
    case 0x09: // tab
        return '\t';
    case 0x0D: // enter
        return '\r';
    case 0x1B: // escape
        return 0x1B;
    case 0x20: // space
        return ' ';
    case 0x6A: // keypad multiply
        return '*';
    case 0x6B: // keypad add
        return '+';
    case 0x6D: // keypad subtract
        return '-';
    case 0x6E: // keypad decimal
        return '.';
    case 0x6F: // keypad divide
        return '/';
    case 0xBA:
        return ';';
    case 0xBB:
        return '=';
    case 0xBC:
        return ',';
    case 0xBD:
        return '-';
    case 0xBE:
        return '.';
    case 0xBF:
        return '/';
    case 0xC0:
        return '`';
    case 0xDB:
        return '[';
    case 0xDC:
        return '\\';
    case 0xDD:
        return ']';
    case 0xDE:
        return '\'';
    // Zero tells the caller there is no character, as for 0x6C.
    default:
        return 0;
    }
}

} // namespace oxv
} // namespace kivo
