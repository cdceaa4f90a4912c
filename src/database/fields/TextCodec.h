// Number and word conversions behind the text forms of the field classes.
//
// Every conversion here is independent of the process locale and of the
// locale of the caller's stream: a '.' is always the decimal point, the
// blanks are those of the classic locale, and nothing is cut at a fixed
// length. Two families of number readers exist because the field classes
// take numbers in two ways:
// - as the standard stream extraction does (single-value fields, MFTime):
//   the characters that can belong to a number are taken and the whole of
//   them must convert, so "1e" is no number;
// - as the C conversions atof, atoi and sscanf("%f") do (the other
//   multi-value fields): the longest number at the start of the text is
//   taken and what follows it is ignored, so "1e" is 1.
#ifndef KIVO_SRC_DATABASE_FIELDS_TEXTCODEC_H
#define KIVO_SRC_DATABASE_FIELDS_TEXTCODEC_H

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <istream>
#include <limits>
#include <locale.h>
#include <stdlib.h>
#include <streambuf>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace kivo
{
namespace database
{
namespace text
{

/// The blanks of the classic locale: space, tab, new line, vertical tab,
/// form feed and carriage return.
inline bool isBlank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline const char* skipBlanks(const char* p, const char* last)
{
    while (p != last && isBlank(*p))
        ++p;
    return p;
}

inline bool allBlank(const char* p, const char* last)
{
    return skipBlanks(p, last) == last;
}

// ------------------------------------------------------------ conversions

namespace detail
{

/// The "C" locale, for the rare numbers whose magnitude does not fit the
/// type: there the C library tells an overflow from an underflow exactly.
inline locale_t cLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

template <typename T> bool convertOutOfRange(const std::string& number, T& value)
{
    static_assert(std::is_same<T, float>::value || std::is_same<T, double>::value, "a float or a double");
    locale_t locale = cLocale();
    if (!locale)
        return false;
    if constexpr (std::is_same<T, float>::value)
        value = strtof_l(number.c_str(), nullptr, locale);
    else
        value = strtod_l(number.c_str(), nullptr, locale);
    return true;
}

} // namespace detail

/// The longest floating-point number at the start of [first, last), after
/// leading blanks, as strtof and strtod read it in the "C" locale: an
/// optional sign, then a decimal number, a hexadecimal one after "0x", or
/// inf or nan. A magnitude too large gives an infinity, one too small zero.
/// Answers the end of the number, or null when the text starts with none.
template <typename T> const char* scanNumber(const char* first, const char* last, T& value)
{
    const char* p = skipBlanks(first, last);
    const char* start = p;
    bool negative = false;
    if (p != last && (*p == '+' || *p == '-'))
    {
        negative = *p == '-';
        ++p;
    }
    // from_chars would take a second '-' itself; the C grammar has one sign.
    if (p == last || *p == '+' || *p == '-')
        return nullptr;

    T magnitude = 0;
    std::from_chars_result result;
    if (last - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
    {
        if (p + 2 != last && (p[2] == '+' || p[2] == '-'))
            result = std::from_chars_result{p + 2, std::errc::invalid_argument};
        else
            result = std::from_chars(p + 2, last, magnitude, std::chars_format::hex);
        // "0x" without hexadecimal digits is the number 0 followed by text.
        if (result.ec == std::errc::invalid_argument)
        {
            value = negative ? -T(0) : T(0);
            return p + 1;
        }
    }
    else
    {
        result = std::from_chars(p, last, magnitude, std::chars_format::general);
        if (result.ec == std::errc::invalid_argument)
            return nullptr;
    }
    if (result.ec == std::errc::result_out_of_range)
    {
        if (!detail::convertOutOfRange(std::string(start, result.ptr), value))
            return nullptr;
        return result.ptr;
    }
    value = negative ? -magnitude : magnitude;
    return result.ptr;
}

/// The integer at the start of [first, last) as atoi reads it: leading
/// blanks, an optional sign, decimal digits; 0 when there are none. A value
/// beyond the range of int is clamped to its nearer end (atoi leaves that
/// undefined).
inline int scanInt(const char* first, const char* last)
{
    const char* p = skipBlanks(first, last);
    bool negative = false;
    if (p != last && (*p == '+' || *p == '-'))
    {
        negative = *p == '-';
        ++p;
    }
    const long long limit = negative ? -static_cast<long long>(std::numeric_limits<int>::min())
                                     : static_cast<long long>(std::numeric_limits<int>::max());
    long long magnitude = 0;
    for (; p != last && *p >= '0' && *p <= '9'; ++p)
    {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > limit)
            magnitude = limit + 1; // saturated: keeps consuming digits without overflowing
    }
    if (magnitude > limit)
        magnitude = limit;
    return static_cast<int>(negative ? -magnitude : magnitude);
}

// ------------------------------------------------- the stream extraction

/// Where the characters of a number come from: the caller's stream buffer
/// or a piece of text in memory.
struct StreamCursor
{
    std::streambuf* buffer;
    bool atEnd = false;
    int peek()
    {
        int c = buffer->sgetc();
        if (c == std::char_traits<char>::eof())
        {
            atEnd = true;
            return -1;
        }
        return c;
    }
    void advance() { buffer->sbumpc(); }
};

struct TextCursor
{
    const char* p;
    const char* last;
    bool atEnd = false;
    int peek()
    {
        if (p == last)
        {
            atEnd = true;
            return -1;
        }
        return static_cast<unsigned char>(*p);
    }
    void advance() { ++p; }
};

namespace detail
{

inline bool isDigit(int c)
{
    return c >= '0' && c <= '9';
}

/// The characters the standard extraction of a floating-point value
/// accepts, in its order: a sign, digits with one '.', then after at least
/// one digit an 'e' or 'E' with an optional sign and more digits.
/// The token is any sink of characters with +=: a string that keeps
/// them, or a counter where they are known to stay in the text in place.
template <class Cursor, class Token> void takeFloatingToken(Cursor& in, Token& token)
{
    int c = in.peek();
    if (c == '+' || c == '-')
    {
        token += static_cast<char>(c);
        in.advance();
        c = in.peek();
    }
    bool mantissa = false, point = false, exponent = false;
    while (c >= 0)
    {
        if (isDigit(c))
        {
            token += static_cast<char>(c);
            mantissa = true;
        }
        else if (c == '.' && !point && !exponent)
        {
            token += '.';
            point = true;
        }
        else if ((c == 'e' || c == 'E') && !exponent && mantissa)
        {
            token += 'e';
            exponent = true;
            in.advance();
            c = in.peek();
            if (c == '+' || c == '-')
                token += static_cast<char>(c);
            else
                continue; // look at this character again as a digit
        }
        else
            break;
        in.advance();
        c = in.peek();
    }
}

/// The characters the standard extraction of a decimal integer accepts:
/// a sign, then digits.
template <class Cursor, class Token> void takeIntegerToken(Cursor& in, Token& token)
{
    int c = in.peek();
    if (c == '+' || c == '-')
    {
        token += static_cast<char>(c);
        in.advance();
        c = in.peek();
    }
    while (isDigit(c))
    {
        token += static_cast<char>(c);
        in.advance();
        c = in.peek();
    }
}

/// The powers of ten that T holds exactly, and the largest mantissa whose
/// every integer T holds exactly.
template <typename T> struct ExactDecimal;
template <> struct ExactDecimal<float>
{
    static constexpr int kLargestPower = 10;
    static constexpr std::uint64_t kLargestMantissa = std::uint64_t(1) << 24;
    static float power(int exponent)
    {
        static constexpr float kPowers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
        return kPowers[exponent];
    }
};
template <> struct ExactDecimal<double>
{
    static constexpr int kLargestPower = 22;
    static constexpr std::uint64_t kLargestMantissa = std::uint64_t(1) << 53;
    static double power(int exponent)
    {
        static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        return kPowers[exponent];
    }
};

/// The decimal numbers of scene files, most of a few digits, converted
/// without the general algorithm: when the digits form an integer that T
/// holds exactly and the power of ten is one T holds exactly, one product
/// or quotient of the two, rounded once, is the correctly rounded value
/// (Clinger's fast path). The number is read as the standard extraction
/// takes its characters: one sign, digits with one '.', then after a
/// digit an 'e' or 'E' with an optional sign and at least one digit.
/// Answers where those characters end, with the value; null, with the
/// value untouched, when this road does not decide (no digit, too many, a
/// magnitude or power beyond the exact ones, or a platform that computes
/// with more precision than T): the general road then reads the same text,
/// so the value is the same bit for bit.
template <typename T> const char* scanExactDecimal(const char* first, const char* last, T& value)
{
#if defined(FLT_EVAL_METHOD) && FLT_EVAL_METHOD == 0
    const char* p = first;
    bool negative = false;
    if (p != last && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    // Every digit goes into the mantissa, leading zeros too: more than the
    // 19 that surely fit leave the number to the general road.
    std::uint64_t mantissa = 0;
    const char* digits = p;
    for (; p != last && static_cast<unsigned>(*p - '0') < 10; ++p)
        mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    std::ptrdiff_t count = p - digits;
    std::ptrdiff_t fractionDigits = 0;
    if (p != last && *p == '.')
    {
        const char* fraction = ++p;
        for (; p != last && static_cast<unsigned>(*p - '0') < 10; ++p)
            mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
        fractionDigits = p - fraction;
    }
    count += fractionDigits;
    if (count == 0 || count > 19)
        return nullptr;
    // The power of ten the mantissa is to be scaled by.
    int exponent = -static_cast<int>(fractionDigits);
    if (p != last && (*p == 'e' || *p == 'E'))
    {
        ++p;
        bool negativeExponent = false;
        if (p != last && (*p == '+' || *p == '-'))
            negativeExponent = *p++ == '-';
        if (p == last || *p < '0' || *p > '9')
            return nullptr;
        int written = 0;
        for (; p != last && *p >= '0' && *p <= '9'; ++p)
        {
            written = written * 10 + (*p - '0');
            if (written > 1000)
                return nullptr;
        }
        exponent += negativeExponent ? -written : written;
    }
    if (mantissa == 0)
    {
        value = negative ? -T(0) : T(0);
        return p;
    }
    if (mantissa > ExactDecimal<T>::kLargestMantissa || exponent > ExactDecimal<T>::kLargestPower ||
        exponent < -ExactDecimal<T>::kLargestPower)
        return nullptr;
    const T magnitude = static_cast<T>(mantissa);
    const T result =
        exponent >= 0 ? magnitude * ExactDecimal<T>::power(exponent) : magnitude / ExactDecimal<T>::power(-exponent);
    value = negative ? -result : result;
    return p;
#else
    (void)first;
    (void)last;
    (void)value;
    return nullptr;
#endif
}

/// The whole of [first, last), which holds no '+', by the short road.
template <typename T> bool convertExactDecimal(const char* first, const char* last, T& value)
{
    T result;
    const char* end = scanExactDecimal(first, last, result);
    if (!end || end != last)
        return false;
    value = result;
    return true;
}

/// The whole token must be one number; an overflow fails, an underflow
/// gives zero or a denormal, as the standard extraction has it.
template <typename T> bool convertFloatingToken(std::string_view token, T& value)
{
    const char* first = token.data();
    const char* last = first + token.size();
    if (first != last && *first == '+')
        ++first;
    if (first == last || *first == '+')
        return false;
    if (convertExactDecimal(first, last, value))
        return true;
    T result = 0;
    std::from_chars_result converted = std::from_chars(first, last, result, std::chars_format::general);
    if (converted.ptr != last)
        return false;
    if (converted.ec == std::errc::result_out_of_range)
    {
        if (!convertOutOfRange(std::string(token), result) || std::isinf(result))
            return false;
    }
    else if (converted.ec != std::errc())
        return false;
    value = result;
    return true;
}

/// Digits as a magnitude, saturating well above every 32-bit value.
inline bool integerMagnitude(std::string_view token, bool& negative, unsigned long long& magnitude)
{
    std::size_t at = 0;
    negative = false;
    if (at < token.size() && (token[at] == '+' || token[at] == '-'))
        negative = token[at++] == '-';
    if (at == token.size())
        return false;
    magnitude = 0;
    for (; at < token.size(); ++at)
    {
        magnitude = magnitude * 10 + static_cast<unsigned long long>(token[at] - '0');
        if (magnitude > (1ull << 40))
            magnitude = 1ull << 40;
    }
    return true;
}

inline bool convertIntegerToken(std::string_view token, int& value)
{
    bool negative;
    unsigned long long magnitude;
    if (!integerMagnitude(token, negative, magnitude))
        return false;
    const unsigned long long limit = negative ? 2147483648ull : 2147483647ull;
    if (magnitude > limit)
        return false;
    value = negative ? static_cast<int>(-static_cast<long long>(magnitude)) : static_cast<int>(magnitude);
    return true;
}

/// As the standard extraction of an unsigned value: a '-' negates modulo
/// 2^32, so "-1" is 4294967295.
inline bool convertIntegerToken(std::string_view token, unsigned int& value)
{
    bool negative;
    unsigned long long magnitude;
    if (!integerMagnitude(token, negative, magnitude))
        return false;
    if (magnitude > std::numeric_limits<unsigned int>::max())
        return false;
    const unsigned int bits = static_cast<unsigned int>(magnitude);
    value = negative ? 0u - bits : bits;
    return true;
}

template <class Cursor, class Token> void takeToken(Cursor& in, Token& token, float*)
{
    takeFloatingToken(in, token);
}
template <class Cursor, class Token> void takeToken(Cursor& in, Token& token, double*)
{
    takeFloatingToken(in, token);
}
template <class Cursor, class Token> void takeToken(Cursor& in, Token& token, int*)
{
    takeIntegerToken(in, token);
}
template <class Cursor, class Token> void takeToken(Cursor& in, Token& token, unsigned int*)
{
    takeIntegerToken(in, token);
}
inline bool convertToken(std::string_view token, float& value)
{
    return convertFloatingToken(token, value);
}
inline bool convertToken(std::string_view token, double& value)
{
    return convertFloatingToken(token, value);
}
inline bool convertToken(std::string_view token, int& value)
{
    return convertIntegerToken(token, value);
}
inline bool convertToken(std::string_view token, unsigned int& value)
{
    return convertIntegerToken(token, value);
}

/// A decimal integer of at most nine digits, which int holds whatever
/// they are, read as the standard extraction takes its characters: one
/// sign, then digits. Null, with the value untouched, when there is no
/// digit or more digits follow: the general road decides those.
inline const char* scanShortInteger(const char* first, const char* last, int& value)
{
    const char* p = first;
    bool negative = false;
    if (p != last && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    const char* digits = p;
    int magnitude = 0;
    for (; p != last && *p >= '0' && *p <= '9' && p - digits < 9; ++p)
        magnitude = magnitude * 10 + (*p - '0');
    if (p == digits || (p != last && *p >= '0' && *p <= '9'))
        return nullptr;
    value = negative ? -magnitude : magnitude;
    return p;
}

inline const char* scanShort(const char* first, const char* last, float& value)
{
    return scanExactDecimal(first, last, value);
}
inline const char* scanShort(const char* first, const char* last, double& value)
{
    return scanExactDecimal(first, last, value);
}
inline const char* scanShort(const char* first, const char* last, int& value)
{
    return scanShortInteger(first, last, value);
}
inline const char* scanShort(const char*, const char*, unsigned int&)
{
    return nullptr;
}

/// What the stream's sentry does before an extraction: a stream not in
/// the good state fails at once; blanks are skipped unless skipws is off,
/// and a stream that ends among them fails.
inline std::streambuf* startExtraction(std::istream& stream)
{
    if (!stream.good() || !stream.rdbuf())
    {
        stream.setstate(std::ios_base::failbit);
        return nullptr;
    }
    if (stream.tie())
        stream.tie()->flush();
    std::streambuf* buffer = stream.rdbuf();
    if (stream.flags() & std::ios_base::skipws)
    {
        const int eof = std::char_traits<char>::eof();
        int c = buffer->sgetc();
        while (c != eof && isBlank(static_cast<char>(c)))
            c = buffer->snextc();
        if (c == eof)
        {
            stream.setstate(std::ios_base::eofbit | std::ios_base::failbit);
            return nullptr;
        }
    }
    return buffer;
}

} // namespace detail

/// Extracts one value from the stream as the standard extraction of its
/// type does, with '.' as the decimal point whatever the stream's locale.
/// On failure the stream is left failed, the value untouched, and false
/// is answered. The stream is left just after the characters taken.
template <typename T> bool extract(std::istream& stream, T& value)
{
    std::streambuf* buffer = detail::startExtraction(stream);
    if (!buffer)
        return false;
    std::string token;
    StreamCursor in{buffer};
    try
    {
        detail::takeToken(in, token, static_cast<T*>(nullptr));
    }
    catch (...)
    {
        stream.setstate(std::ios_base::badbit);
        return false;
    }
    std::ios_base::iostate state = in.atEnd ? std::ios_base::eofbit : std::ios_base::goodbit;
    const bool converted = detail::convertToken(token, value);
    if (!converted)
        state |= std::ios_base::failbit;
    if (state != std::ios_base::goodbit)
        stream.setstate(state);
    return converted;
}

/// The same extraction from a piece of text in memory: leading blanks are
/// skipped; what follows the number is ignored.
template <typename T> bool extract(const char* first, const char* last, T& value)
{
    TextCursor in{skipBlanks(first, last), last};
    std::string token;
    detail::takeToken(in, token, static_cast<T*>(nullptr));
    return detail::convertToken(token, value);
}

namespace detail
{

/// The extraction's number at start, measured first, then converted where
/// it lies: every character the token takes is the text's next one (an
/// 'E' is kept as 'e', which converts alike), so none is copied.
template <typename T> [[gnu::noinline]] const char* takeMeasuredNumber(const char* start, const char* last, T& value)
{
    struct Length
    {
        std::size_t size = 0;
        Length& operator+=(char)
        {
            ++size;
            return *this;
        }
    };
    TextCursor in{start, last};
    Length token;
    takeToken(in, token, static_cast<T*>(nullptr));
    return convertToken(std::string_view(start, token.size), value) ? in.p : nullptr;
}

} // namespace detail

/// The next number of a text in memory, as the standard extraction takes
/// it from a stream over the same text: leading blanks, then the longest
/// run of characters the extraction accepts, which must convert whole.
/// Answers where the number ends, or null, with the value untouched, when
/// none is there. Short numbers are converted as they are read; the others
/// are measured, then converted.
template <typename T> inline const char* takeNumber(const char* first, const char* last, T& value)
{
    const char* start = skipBlanks(first, last);
    if (const char* end = detail::scanShort(start, last, value))
        return end;
    return detail::takeMeasuredNumber(start, last, value);
}

/// Extracts one blank-delimited word, of any length. False, with the
/// stream failed and the word empty, when there is none.
inline bool extractWord(std::istream& stream, std::string& word)
{
    word.clear();
    std::streambuf* buffer = detail::startExtraction(stream);
    if (!buffer)
        return false;
    const int eof = std::char_traits<char>::eof();
    try
    {
        int c = buffer->sgetc();
        while (c != eof && !isBlank(static_cast<char>(c)))
        {
            word += static_cast<char>(c);
            c = buffer->snextc();
        }
        if (c == eof)
            stream.setstate(std::ios_base::eofbit);
    }
    catch (...)
    {
        stream.setstate(std::ios_base::badbit);
        return false;
    }
    if (word.empty())
    {
        stream.setstate(std::ios_base::failbit);
        return false;
    }
    return true;
}

/// Appends everything left in the stream to text and leaves the stream at
/// its end.
inline void appendRest(std::istream& stream, std::string& text)
{
    if (!stream.good() || !stream.rdbuf())
    {
        stream.setstate(std::ios_base::failbit);
        return;
    }
    std::streambuf* buffer = stream.rdbuf();
    try
    {
        for (;;)
        {
            // A string buffer tells how much it holds: one copy, no growth.
            std::streamsize expected = buffer->in_avail();
            if (expected < 0)
                break;
            // Asked before room is made: most buffers hold their whole
            // text, and the next read finds its end.
            if (expected == 0)
            {
                if (buffer->sgetc() == std::char_traits<char>::eof())
                    break;
                expected = 4096;
            }
            const std::size_t old = text.size();
            text.resize(old + static_cast<std::size_t>(expected));
            const std::streamsize got = buffer->sgetn(&text[old], expected);
            text.resize(old + static_cast<std::size_t>(got > 0 ? got : 0));
            if (got <= 0)
                break;
        }
    }
    catch (...)
    {
        stream.setstate(std::ios_base::badbit);
        return;
    }
    stream.setstate(std::ios_base::eofbit);
}

/// Where the extraction's number at first ends, whether or not it
/// converts: the blanks before it and the characters it takes.
template <typename T> const char* numberExtent(const char* first, const char* last)
{
    struct Skip
    {
        Skip& operator+=(char) { return *this; }
    };
    TextCursor in{skipBlanks(first, last), last};
    Skip token;
    detail::takeToken(in, token, static_cast<T*>(nullptr));
    return in.p;
}

/// The end of the blank-delimited word at first, after leading blanks.
inline const char* wordEnd(const char* first, const char* last)
{
    const char* p = skipBlanks(first, last);
    while (p != last && !isBlank(*p))
        ++p;
    return p;
}

/// The end of the line at first: its new line is taken and not kept.
inline const char* lineEnd(const char* first, const char* last)
{
    const char* p = first;
    while (p != last && *p != '\n')
        ++p;
    return p;
}

/// What a field's text reader did with a text: whether it set a value,
/// and where the part of the text it reads ends.
struct Taken
{
    bool value;
    const char* end;
};

/// A text reader's answer for a text in memory.
template <class Take> bool readText(std::string_view source, Take take)
{
    return take(source.data(), source.data() + source.size()).value;
}

/// A text reader over the rest of a stream: the rest is read out, and
/// what the reader leaves of it is given back by seeking to it, so the
/// stream stands where the reader stopped. A text without a value leaves
/// the stream failed.
template <class Take> void readStream(std::istream& stream, Take take)
{
    std::string body;
    appendRest(stream, body);
    const char* first = body.data();
    const Taken taken = take(first, first + body.size());
    const std::size_t left = body.size() - static_cast<std::size_t>(taken.end - first);
    if (left != 0 && !stream.bad() && stream.rdbuf())
    {
        stream.clear();
        if (stream.rdbuf()->pubseekoff(-static_cast<std::streamoff>(left), std::ios_base::cur, std::ios_base::in) ==
            std::streampos(std::streamoff(-1)))
            stream.setstate(std::ios_base::eofbit);
    }
    if (!taken.value)
        stream.setstate(std::ios_base::failbit);
}

/// A field class's read() and readText(), both through the one reader of
/// its text form, take(Class&, first, last), which answers a Taken.
#define KIVO_FIELD_TEXT_READERS(Class)                                                                                 \
    void Class::read(std::istream& stream)                                                                             \
    {                                                                                                                  \
        text::readStream(stream, [this](const char* first, const char* last) { return take(*this, first, last); });    \
    }                                                                                                                  \
    bool Class::readText(std::string_view source)                                                                      \
    {                                                                                                                  \
        return text::readText(source,                                                                                  \
                              [this](const char* first, const char* last) { return take(*this, first, last); });       \
    }

// ------------------------------------------------------------- writing

/// How the stream's numeric insertion would format a floating-point
/// value: its precision (6 by default) in the general, fixed or scientific
/// notation that its flags choose.
class NumberStyle
{
public:
    /// printf's %g: the shortest of fixed and scientific with 6 significant
    /// digits, as a default-formatted stream writes numbers.
    NumberStyle() : _format(std::chars_format::general), _precision(6) {}

    explicit NumberStyle(const std::ios_base& stream)
    {
        std::streamsize precision = stream.precision();
        if (precision < 0)
            precision = 6;
        // Far beyond any digit a double holds; bounds the buffer below.
        if (precision > 1000)
            precision = 1000;
        _precision = static_cast<int>(precision);
        const std::ios_base::fmtflags field = stream.flags() & std::ios_base::floatfield;
        if (field == std::ios_base::fixed)
            _format = std::chars_format::fixed;
        else if (field == std::ios_base::scientific)
            _format = std::chars_format::scientific;
        else
            _format = std::chars_format::general;
    }

    /// Appends the value (a float passes exactly as a double, as the
    /// stream's insertion of a float does).
    void append(std::string& out, double value) const
    {
        char local[64];
        std::to_chars_result written = std::to_chars(local, local + sizeof local, value, _format, _precision);
        if (written.ec == std::errc())
        {
            out.append(local, written.ptr);
            return;
        }
        // Fixed notation of a large value or a large precision.
        const std::size_t old = out.size();
        out.resize(old + 400 + static_cast<std::size_t>(_precision));
        written = std::to_chars(&out[old], &out[0] + out.size(), value, _format, _precision);
        out.resize(written.ec == std::errc() ? static_cast<std::size_t>(written.ptr - out.data()) : old);
    }

private:
    std::chars_format _format;
    int _precision;
};

template <typename Integer> void appendInteger(std::string& out, Integer value)
{
    char local[24];
    std::to_chars_result written = std::to_chars(local, local + sizeof local, value);
    out.append(local, written.ptr);
}

/// Hands a text to the stream in one write; with flush, as std::endl
/// would have left it.
inline void put(std::ostream& stream, const std::string& out, bool flush = false)
{
    if (!out.empty())
        stream.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (flush)
        stream.flush();
}

} // namespace text
} // namespace database
} // namespace kivo

#endif
