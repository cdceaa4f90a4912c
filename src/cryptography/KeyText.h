#ifndef KIVO_CRYPTOGRAPHY_KEYTEXT_H
#define KIVO_CRYPTOGRAPHY_KEYTEXT_H

#include <cstddef>
#include <string_view>

namespace kivo::cryptography::detail
{

enum class HexKey
{
    Ok,
    NotHexadecimal,
    TooLong,
    BadLength
};

/// Parses hexadecimal key digits, two to a byte, high nibble first, up to the
/// text's end or its first zero character. Accepts 32, 48 or 64 digits;
/// `bytes` receives the key (room for 32) and `count` its length.
HexKey parseHexKey(std::string_view digits, unsigned char* bytes, std::size_t& count);

} // namespace kivo::cryptography::detail

#endif
