/*
 * Converts between UTF-8 and UTF-16 and checks UTF-8 for validity. Both directions go through
 * single code points: one is decoded, then appended in the other encoding. Ill-formed input does
 * not fail a conversion but comes out as U+FFFD, while IsUtf8 uses the same decoder and stops at
 * the first error.
 */
#include <kivo/platform/Utf>

#include <cstdint>

namespace kivo
{
namespace platform
{

namespace
{

constexpr char32_t kReplacement = 0xFFFD;

// Above U+FFFF the value less 0x10000 is split into two halves of 10 bits: U+1F600 leaves 0xF600,
// which gives D83D and DE00.
void appendUtf16(std::u16string& out, char32_t c)
{
    if (c < 0x10000)
    {
        out.push_back(static_cast<char16_t>(c));
    }
    else
    {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

// The lead byte carries the length and the top bits, and each later byte carries 6 more: U+20AC
// becomes E2 82 AC. Callers must not pass a surrogate, as it would be encoded like any other
// value.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80)
    {
        out.push_back(static_cast<char>(c));
    }
    else if (c < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    else if (c < 0x10000)
    {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    else
    {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

/// Decodes one character at text[i], advancing i. An ill-formed sequence is
/// replaced as a whole "maximal subpart" (the lead byte and the continuation
/// bytes that were valid so far), so a bad byte never swallows the good
/// character after it. Answers false for an ill-formed sequence.
bool decodeUtf8(std::string_view text, std::size_t& i, char32_t& c)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // The caller guarantees i < text.size(). The lead byte is consumed even when it is bad, so a
    // loop over the text always moves on.
    unsigned char lead = byte(i++);
    if (lead < 0x80)
    {
        c = lead;
        return true;
    }
    int needed;
    unsigned char low = 0x80, high = 0xBF; // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        needed = 1;
        c = lead & 0x1F;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        needed = 2;
        c = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0; // overlong
        else if (lead == 0xED)
            high = 0x9F; // surrogates
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        needed = 3;
        c = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90; // overlong
        else if (lead == 0xF4)
            high = 0x8F; // above U+10FFFF
    }
    else
    {
        // Lands here for a stray continuation byte (80 to BF), for C0 and C1, which could only
        // start overlong forms, and for F5 and above, which would pass U+10FFFF.
        c = kReplacement;
        return false;
    }
    for (int k = 0; k < needed; ++k)
    {
        if (i >= text.size())
        {
            c = kReplacement;
            return false;
        }
        unsigned char next = byte(i);
        // The offending byte is not consumed and is read next as a lead byte: E2 82 41 gives one
        // U+FFFD and then the letter A.
        if (next < low || next > high)
        {
            c = kReplacement;
            return false;
        }
        // Only the second byte can have narrower bounds; later ones take the full range.
        low = 0x80;
        high = 0xBF;
        c = (c << 6) | (next & 0x3F);
        ++i;
    }
    return true;
}

} // namespace

void Utf8ToUtf16(std::string_view utf8, std::u16string& out)
{
    out.clear();
    // Enough for any input: no sequence yields more UTF-16 units than it has bytes, the longest
    // being 4 bytes for 2 units.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size())
    {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80)
        {
            out.push_back(b);
            ++i;
            continue;
        }
        char32_t c;
        // The result can be ignored because c already holds U+FFFD after a failure.
        decodeUtf8(utf8, i, c);
        appendUtf16(out, c);
    }
}

std::u16string Utf8ToUtf16(std::string_view utf8)
{
    std::u16string out;
    Utf8ToUtf16(utf8, out);
    return out;
}

void Utf16ToUtf8(std::u16string_view utf16, std::string& out)
{
    out.clear();
    // Only a lower bound: a single unit can take up to 3 bytes, so the string may still grow.
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i)
    {
        char32_t unit = utf16[i];
        if (unit < 0x80)
        {
            out.push_back(static_cast<char>(unit));
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF)
        {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600. The extra step of i
            // skips the low half.
            appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
            ++i;
        }
        else if (unit >= 0xD800 && unit <= 0xDFFF)
        {
            appendUtf8(out, kReplacement); // a lone surrogate
        }
        else
        {
            appendUtf8(out, unit);
        }
    }
}

std::string Utf16ToUtf8(std::u16string_view utf16)
{
    std::string out;
    Utf16ToUtf8(utf16, out);
    return out;
}

std::string Utf16ToUtf8(const char16_t* utf16)
{
    // A null pointer must be caught here, since a string_view cannot be built from one.
    return utf16 ? Utf16ToUtf8(std::u16string_view(utf16)) : std::string();
}

std::u16string WidenBytes(std::string_view bytes)
{
    std::u16string out;
    out.reserve(bytes.size());
    // Without the cast, a signed char such as 0xE9 would widen to 0xFFE9 and not to 0x00E9.
    for (char b : bytes)
        out.push_back(static_cast<unsigned char>(b));
    return out;
}

// Judges by the decoder's answer and not by the character, so a properly encoded U+FFFD (EF BF BD)
// counts as valid. Empty text is valid too.
bool IsUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        char32_t c;
        if (!decodeUtf8(text, i, c))
            return false;
    }
    return true;
}

} // namespace platform
} // namespace kivo
