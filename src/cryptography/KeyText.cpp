/*
 * Handles key text in two independent ways. parseHexKey packs hexadecimal digits into key bytes,
 * while convertKey scrambles or unscrambles 32 characters by shifting each one and interleaving
 * the two halves. Both directions of convertKey use the same offset tables, so changing an offset
 * stops texts encoded earlier from decoding.
 */
#include <kivo/basic/Ascii>
#include "KeyText.h"

#include <kivo/cryptography/Aes>

#include <openssl/crypto.h>

#include <cstring>

namespace kivo::cryptography
{

namespace detail
{

HexKey parseHexKey(std::string_view digits, unsigned char* bytes, std::size_t& count)
{
    std::size_t n = 0;
    for (const char c : digits)
    {
        if (c == '\0')
            break;
        const int value = kivo::basic::ascii::hexValue(c);
        if (value < 0)
            return HexKey::NotHexadecimal;
        // Checked before the store, so a 65th digit never reaches bytes[32].
        if (n == 64)
            return HexKey::TooLong;
        // The high digit overwrites the whole byte, so old content does not matter: '3' then 'a'
        // gives 0x30, then 0x3a.
        if (n % 2 == 0)
            bytes[n / 2] = static_cast<unsigned char>(value << 4);
        else
            bytes[n / 2] = static_cast<unsigned char>(bytes[n / 2] | value);
        ++n;
    }
    // Leaves 32, 48 and 64. On failure count stays unset, though bytes may already hold digits.
    if (n < 32 || n % 16 != 0)
        return HexKey::BadLength;
    count = n / 2;
    return HexKey::Ok;
}

} // namespace detail

namespace
{

// The scramble's offsets. Decoding adds them, encoding subtracts them in
// reverse order. They are small enough that a stored key made from
// hexadecimal digits stays printable.
constexpr int quarterShift[4] = {3, -2, 5, -4}; // by position modulo 4
constexpr int oddShift = 2;                     // first half, to odd positions
constexpr int evenShift = -3;                   // second half, to even positions
constexpr int thirdShift[3] = {1, -2, 4};       // by position modulo 3

constexpr std::size_t keyTextLength = 32;

inline unsigned char shifted(unsigned char c, int by)
{
    return static_cast<unsigned char>(c + by); // modulo 256
}

} // namespace

std::string Aes::convertKey(const char* text, char mode)
{
    // strnlen looks at 32 characters at most, so longer text needs no terminator and its tail is
    // ignored.
    if (text == nullptr || ::strnlen(text, keyTextLength) < keyTextLength)
        return std::string();

    unsigned char a[keyTextLength];
    unsigned char b[keyTextLength];
    std::string result(keyTextLength, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(text);
    const std::size_t half = keyTextLength / 2;

    // Any mode other than 'e' decodes.
    if (mode == 'e')
    {
        for (std::size_t j = 0; j < keyTextLength; ++j)
            b[j] = shifted(in[j], -thirdShift[j % 3]);
        for (std::size_t k = 0; k < half; ++k)
        {
            a[k] = shifted(b[2 * k + 1], -oddShift);
            a[half + k] = shifted(b[2 * k], -evenShift);
        }
        for (std::size_t i = 0; i < keyTextLength; ++i)
            result[i] = static_cast<char>(shifted(a[i], -quarterShift[i % 4]));
    }
    else
    {
        for (std::size_t i = 0; i < keyTextLength; ++i)
            a[i] = shifted(in[i], quarterShift[i % 4]);
        // The first half lands on odd positions, the second on even ones. A '0' at index 0 became
        // '3' above, turns into '5' at index 1 here, and ends as '3'.
        for (std::size_t k = 0; k < half; ++k)
        {
            b[2 * k + 1] = shifted(a[k], oddShift);
            b[2 * k] = shifted(a[half + k], evenShift);
        }
        for (std::size_t j = 0; j < keyTextLength; ++j)
            result[j] = static_cast<char>(shifted(b[j], thirdShift[j % 3]));
    }
    OPENSSL_cleanse(a, sizeof a);
    OPENSSL_cleanse(b, sizeof b);
    return result;
}

} // namespace kivo::cryptography
