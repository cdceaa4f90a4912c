/*
 * Checks the conversions between UTF-8 and UTF-16, above all what happens to ill-formed text. Two
 * tables fix the exact result for chosen inputs in either direction. Two loops then cover wide
 * ranges: one sends valid characters to UTF-8 and back, the other feeds in all two-byte inputs and
 * looks at the re-encoded result.
 */
#include <kivo/platform/Utf>

#include "NamedCase.h"

#include <gtest/gtest.h>

using namespace kivo::platform;

namespace
{

struct Utf8Case
{
    const char* name;
    std::string utf8;
    std::u16string utf16;
};
KIVO_NAMED_CASE(Utf8Case)

class Utf8ToUtf16Test : public testing::TestWithParam<Utf8Case>
{
};

TEST_P(Utf8ToUtf16Test, Decodes)
{
    EXPECT_EQ(Utf8ToUtf16(GetParam().utf8), GetParam().utf16);
}

// The replacement character, which stands in the expected text wherever input cannot be decoded.
const std::u16string R = u"\uFFFD";

// The number of replacements matters. A valid start that is cut short gives one, so E2 82 at the
// end becomes a single R. A byte that cannot continue the sequence before it is looked at afresh:
// in E0 80 AF, 80 may not follow E0, so E0, 80 and AF give one R each. In C3 C3 A4 the first C3 is
// replaced and the second still forms U+00E4 with A4. Strings with an embedded NUL need an
// explicit length, or they would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8ToUtf16Test,
    testing::Values(Utf8Case{"Empty", "", u""}, Utf8Case{"Ascii", "Hello 1.5", u"Hello 1.5"},
                    Utf8Case{"EmbeddedNul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
                    Utf8Case{"TwoBytes", "\xC3\xA4", u"\u00E4"}, Utf8Case{"ThreeBytes", "\xE2\x82\xAC", u"\u20AC"},
                    Utf8Case{"FourBytesBecomePair", "\xF0\x9F\x98\x80", u"\U0001F600"},
                    Utf8Case{"LargestScalar", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
                    Utf8Case{"StrayContinuation", "a\x80z", u"a" + R + u"z"},
                    Utf8Case{"TwoStrayContinuations", "\x80\xBF", R + R}, Utf8Case{"OverlongSlash", "\xC0\xAF", R + R},
                    Utf8Case{"OverlongThree", "\xE0\x80\xAF", R + R + R},
                    Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", R + R + R},
                    Utf8Case{"AboveLargestScalar", "\xF4\x90\x80\x80", R + R + R + R},
                    Utf8Case{"InvalidLeadF5", "\xF5\x80", R + R}, Utf8Case{"TruncatedAtEnd", "ab\xE2\x82", u"ab" + R},
                    Utf8Case{"TruncatedKeepsNextCharacter", "\xE2\x82z\xC3\xA4", R + u"z\u00E4"},
                    Utf8Case{"LeadThenLead", "\xC3\xC3\xA4", R + u"\u00E4"}, Utf8Case{"ByteFF", "\xFF", R}),
    kivoCaseName);

struct Utf16Case
{
    const char* name;
    std::u16string utf16;
    std::string utf8;
};
KIVO_NAMED_CASE(Utf16Case)

class Utf16ToUtf8Test : public testing::TestWithParam<Utf16Case>
{
};

TEST_P(Utf16ToUtf8Test, Encodes)
{
    EXPECT_EQ(Utf16ToUtf8(GetParam().utf16), GetParam().utf8);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Utf16ToUtf8Test,
    testing::Values(Utf16Case{"Empty", u"", ""}, Utf16Case{"Ascii", u"abc", "abc"},
                    Utf16Case{"Umlaut", u"\u00C4", "\xC3\x84"}, Utf16Case{"Euro", u"\u20AC", "\xE2\x82\xAC"},
                    Utf16Case{"PairIsFourBytes", u"\U0001F600", "\xF0\x9F\x98\x80"},
                    Utf16Case{"LoneHighAtEnd", std::u16string(u"a") + char16_t(0xD83D), "a\xEF\xBF\xBD"},
                    Utf16Case{"LoneHighBeforeText", std::u16string(1, char16_t(0xD83D)) + u"z", "\xEF\xBF\xBDz"},
                    Utf16Case{"LoneLow", std::u16string(1, char16_t(0xDE00)), "\xEF\xBF\xBD"},
                    Utf16Case{"ReversedPair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)},
                              "\xEF\xBF\xBD\xEF\xBF\xBD"},
                    Utf16Case{"HighHighLow", std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
                              "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
                    Utf16Case{"EmbeddedNul", std::u16string(u"a\0b", 3), std::string("a\0b", 3)}),
    kivoCaseName);

TEST(UtfTest, NullTextReadsAsEmpty)
{
    EXPECT_EQ(Utf16ToUtf8(static_cast<const char16_t*>(nullptr)), "");
}

TEST(UtfTest, WidenBytesGivesOneUnitPerByte)
{
    // No decoding takes place: C3 A4 becomes the units 00C3 and 00A4, where Utf8ToUtf16 would give
    // the single unit 00E4.
    EXPECT_EQ(WidenBytes("\xC3\xA4"), (std::u16string{char16_t(0xC3), char16_t(0xA4)}));
}

TEST(UtfTest, EveryScalarSurvivesTheRoundTrip)
{
    // Tests every value below 0x800 and every seventh from there on, which keeps the loop short.
    for (char32_t c = 0; c <= 0x10FFFF; c += (c < 0x800 ? 1 : 7))
    {
        // Surrogates are not characters of their own and would come back as U+FFFD, so they cannot
        // survive the trip.
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        std::u16string one;
        if (c < 0x10000)
            one.push_back(static_cast<char16_t>(c));
        else
        {
            // Splits the 20 bits above 0x10000 into two halves. For 0x1F600 the rest is 0xF600:
            // its upper part 0x3D gives D83D, its lower ten bits 0x200 give DE00.
            one.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            one.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
        std::string utf8 = Utf16ToUtf8(one);
        ASSERT_TRUE(IsUtf8(utf8)) << std::hex << unsigned(c);
        ASSERT_EQ(Utf8ToUtf16(utf8), one) << std::hex << unsigned(c);
    }
}

TEST(UtfTest, IllFormedInputNeverYieldsIllFormedOutput)
{
    // Every two-byte input: the output re-encodes to well-formed UTF-8.
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
        {
            // The brace list keeps zero bytes, so an input of two NULs still has length two.
            std::string in{static_cast<char>(a), static_cast<char>(b)};
            ASSERT_TRUE(IsUtf8(Utf16ToUtf8(Utf8ToUtf16(in)))) << a << " " << b;
        }
}

} // namespace
