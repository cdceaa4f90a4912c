/*
 * Cuts strings at a separator, reads numbers that must fill the whole string, and prints floats
 * with two decimals. Both readers narrow the text through one trimming helper before from_chars
 * parses it, and both formatters pad what one to_chars helper returns. No state is shared, so
 * calls may come in any order.
 */
#include "Text.h"

#include <charconv>
#include <cmath>

namespace kivo
{
namespace oxv
{

void splitString(const std::string& text, const std::string& separator, std::vector<std::string>& pieces)
{
    // An empty separator would be found at start again and again without moving it, so the loop
    // would never end.
    if (separator.empty())
    {
        pieces.push_back(text);
        return;
    }
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t end = text.find(separator, start);
        if (end == std::string::npos)
        {
            pieces.push_back(text.substr(start));
            return;
        }
        // "a,,b" cut at "," gives "a", "" and "b".
        pieces.push_back(text.substr(start, end - start));
        start = end + separator.size();
    }
}

namespace
{

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/// The text without surrounding blanks and without one leading '+', which
/// from_chars does not take.
void trimmed(const std::string& text, const char*& first, const char*& last)
{
    first = text.data();
    last = first + text.size();
    while (first < last && blank(*first))
        ++first;
    while (last > first && blank(last[-1]))
        --last;
    // "+5" becomes "5", but "+-5" keeps its plus so that from_chars refuses it instead of reading
    // -5.
    if (last - first > 1 && *first == '+' && first[1] != '-' && first[1] != '+')
        ++first;
}

} // namespace

bool readFloat(const std::string& text, float& value)
{
    const char* first;
    const char* last;
    trimmed(text, first, last);
    if (first == last)
        return false;
    float parsed = 0.0f;
    const auto result = std::from_chars(first, last, parsed, std::chars_format::general);
    // Parsing stops without an error at the first unusable character, so the pointer test is what
    // refuses "1.5x"; from_chars also accepts "inf" and "nan", which isfinite turns away.
    if (result.ec != std::errc() || result.ptr != last || !std::isfinite(parsed))
        return false;
    value = parsed;
    return true;
}

bool readInt(const std::string& text, int& value)
{
    const char* first;
    const char* last;
    trimmed(text, first, last);
    if (first == last)
        return false;
    int parsed = 0;
    const auto result = std::from_chars(first, last, parsed, 10);
    if (result.ec != std::errc() || result.ptr != last)
        return false;
    value = parsed;
    return true;
}

namespace
{

std::string fixed2(float value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 2);
    if (result.ec != std::errc())
        return "nan";
    return std::string(buffer, result.ptr);
}

} // namespace

std::string formatFixed7(float value)
{
    std::string digits = fixed2(value);
    if (digits.empty() || digits[0] != '-')
        digits.insert(digits.begin(), ' ');
    // 3.14159 arrives here as " 3.14" and gets two more blanks; 1234.5 gives " 1234.50", eight
    // characters, and is not cut.
    if (digits.size() < 7)
        digits.insert(digits.begin(), 7 - digits.size(), ' ');
    return digits;
}

std::string formatChannel(int channel, float value)
{
    std::string text = std::to_string(channel);
    if (text.size() < 2)
        text.insert(text.begin(), ' ');
    text += ',';
    text += fixed2(value);
    return text;
}

} // namespace oxv
} // namespace kivo
