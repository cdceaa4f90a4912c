/*
 * Checks the platform layer's status codes and interface ids against literal values. The codes are
 * compared with their published numbers, their success or failure class and their names; the ids
 * are parsed from text, taken apart into fields and written back. Two tables drive parameterized
 * tests, and plain tests cover what does not fit a row.
 */
#include <kivo/platform/nsError>
#include <kivo/platform/nsID>
#include <kivo/platform/nsIObserver>
#include <kivo/platform/WeakReference>

#include "NamedCase.h"

#include <gtest/gtest.h>

using namespace kivo::platform;

namespace
{

struct CodeCase
{
    // Serves twice: as the name of the test case and as the text nsresultName must answer.
    const char* name;
    nsresult code;
    // Written as a plain number in the table, so a changed constant fails here instead of being
    // compared with itself.
    uint32_t published;
    bool failure;
};
KIVO_NAMED_CASE(CodeCase)

class StatusCodeTest : public testing::TestWithParam<CodeCase>
{
};

TEST_P(StatusCodeTest, HasThePublishedValueAndName)
{
    const CodeCase& c = GetParam();
    EXPECT_EQ(c.code, c.published);
    EXPECT_EQ(NS_FAILED(c.code), c.failure);
    // Both macros are checked, as they have to be exact opposites. In the table, NS_OK is 0 and
    // the failure codes all have the top bit set.
    EXPECT_EQ(NS_SUCCEEDED(c.code), !c.failure);
    EXPECT_STREQ(nsresultName(c.code), c.name);
}

INSTANTIATE_TEST_SUITE_P(Table, StatusCodeTest,
                         testing::Values(CodeCase{"NS_OK", NS_OK, 0u, false},
                                         CodeCase{"NS_ERROR_NOT_IMPLEMENTED", NS_ERROR_NOT_IMPLEMENTED, 0x80004001u,
                                                  true},
                                         CodeCase{"NS_ERROR_NO_INTERFACE", NS_ERROR_NO_INTERFACE, 0x80004002u, true},
                                         CodeCase{"NS_ERROR_NULL_POINTER", NS_ERROR_NULL_POINTER, 0x80004003u, true},
                                         CodeCase{"NS_ERROR_FAILURE", NS_ERROR_FAILURE, 0x80004005u, true},
                                         CodeCase{"NS_ERROR_NOT_AVAILABLE", NS_ERROR_NOT_AVAILABLE, 0x80040111u, true},
                                         CodeCase{"NS_ERROR_OUT_OF_MEMORY", NS_ERROR_OUT_OF_MEMORY, 0x8007000eu, true},
                                         CodeCase{"NS_ERROR_INVALID_ARG", NS_ERROR_INVALID_ARG, 0x80070057u, true},
                                         CodeCase{"NS_ERROR_UNEXPECTED", NS_ERROR_UNEXPECTED, 0x8000ffffu, true}),
                         kivoCaseName);

// The table's tests are registered as Table/StatusCodeTest, so this plain test forms a suite of
// its own. The code is one the table does not name.
TEST(StatusCodeTest, UnnamedCodeShowsInHex)
{
    EXPECT_STREQ(nsresultName(0x80001234u), "0x80001234");
}

struct IdCase
{
    const char* name;
    // May be null, which TryParse has to refuse like any malformed text.
    const char* text;
    bool valid;
};
KIVO_NAMED_CASE(IdCase)

class IdParseTest : public testing::TestWithParam<IdCase>
{
};

TEST_P(IdParseTest, ParsesOnlyTheRegistryForm)
{
    nsID id{};
    EXPECT_EQ(nsID::TryParse(GetParam().text, id), GetParam().valid);
}

// Braces must come as a pair or not at all, and hex digits may be of either case. TooShort has 11
// digits in its last group instead of 12. MisplacedDash has the same length as Braced, so a check
// of length alone would let it through.
INSTANTIATE_TEST_SUITE_P(Table, IdParseTest,
                         testing::Values(IdCase{"Braced", "{7cb5b7a1-07d7-11d3-bde2-000064657374}", true},
                                         IdCase{"Bare", "7cb5b7a1-07d7-11d3-bde2-000064657374", true},
                                         IdCase{"UpperCase", "{D07F5192-E3D1-11D2-8ACD-00105A1B8860}", true},
                                         IdCase{"Null", nullptr, false}, IdCase{"Empty", "", false},
                                         IdCase{"MissingBrace", "{7cb5b7a1-07d7-11d3-bde2-000064657374", false},
                                         IdCase{"TooShort", "{7cb5b7a1-07d7-11d3-bde2-00006465737}", false},
                                         IdCase{"TrailingText", "{7cb5b7a1-07d7-11d3-bde2-000064657374}x", false},
                                         IdCase{"MisplacedDash", "{7cb5b7a1-07d711d3--bde2-000064657374}", false},
                                         IdCase{"NotHex", "{7cb5b7g1-07d7-11d3-bde2-000064657374}", false}),
                         kivoCaseName);

TEST(IdTest, LayoutAndTextFollowTheRegistryForm)
{
    // Parsing happens at compile time, which is what lets the static_assert below read the fields.
    constexpr nsID id = nsID::parse("{9188bc86-f92e-11d2-81ef-0060083a0bcf}");
    static_assert(id.m0 == 0x9188bc86u && id.m1 == 0xf92e && id.m2 == 0x11d2, "fields in order");
    // The last two groups, 81ef and 0060083a0bcf, fill the eight bytes of m3 in the order they are
    // written: 0x81 comes first and 0xcf last.
    EXPECT_EQ(id.m3[0], 0x81);
    EXPECT_EQ(id.m3[7], 0xcf);
    EXPECT_EQ(id.ToString(), "{9188bc86-f92e-11d2-81ef-0060083a0bcf}");
    EXPECT_EQ(nsISupports::kIID.ToString(), "{00000000-0000-0000-c000-000000000046}");
    // The two interfaces have similar names; this pair of checks fails if their ids are exchanged.
    EXPECT_TRUE(nsISupportsWeakReference::kIID.Equals(id));
    EXPECT_FALSE(nsIWeakReference::kIID.Equals(id));
    // The table above parses this same id in upper case; as text it comes out in lower case and
    // with braces.
    EXPECT_EQ(nsIObserverService::kIID.ToString(), "{d07f5192-e3d1-11d2-8acd-00105a1b8860}");
}

} // namespace
