// The host table a plug-in module takes in NP_Initialize, and calls that
// answer an error code where their body threw.
#include <kivo/platform/NpapiEntry>

#include "NamedCase.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

using namespace kivo::platform;

namespace
{

/// The host's one call a test can tell apart.
NPError hostGetURL(NPP, const char*, const char*)
{
    return NPERR_NO_ERROR;
}

/// A table whose entries run to setproperty, as long as the module needs.
constexpr std::size_t kNeeded = offsetof(NPNetscapeFuncs, setproperty) + sizeof(void*);

struct HostTableCase
{
    const char* name;
    bool nullTable;
    uint16_t version;
    std::size_t size;
    NPError expected;
};
KIVO_NAMED_CASE(HostTableCase)

class HostTableTest : public testing::TestWithParam<HostTableCase>
{
};

TEST_P(HostTableTest, CopiesOnlyAGoodTableAndOnlyAsFarAsItReaches)
{
    const HostTableCase& c = GetParam();
    NPNetscapeFuncs full;
    std::memset(&full, 0, sizeof(full));
    full.version = c.version;
    full.size = static_cast<uint16_t>(c.size);
    full.geturl = hostGetURL;
    full.releasevariantvalue = [](NPVariant*) {};
    // The table lies in a block of exactly its size: reading past it is
    // caught by AddressSanitizer.
    void* block = std::malloc(c.size);
    std::memcpy(block, &full, c.size);
    NPNetscapeFuncs copy;
    std::memset(&copy, 0xAB, sizeof(copy));
    EXPECT_EQ(takeHostTable(c.nullTable ? nullptr : static_cast<NPNetscapeFuncs*>(block), kNeeded, copy), c.expected);
    std::free(block);
    if (c.expected != NPERR_NO_ERROR)
    {
        EXPECT_EQ(copy.size, 0xABAB) << "a refused table leaves the copy as it was";
        return;
    }
    EXPECT_EQ(copy.size, c.size);
    EXPECT_EQ(copy.geturl, &hostGetURL);
    if (c.size < sizeof(NPNetscapeFuncs))
        EXPECT_EQ(copy.releasevariantvalue, nullptr) << "an entry past the host's table is null";
    else
        EXPECT_NE(copy.releasevariantvalue, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostTableTest,
    testing::Values(HostTableCase{"NullTable", true, 16, sizeof(NPNetscapeFuncs), NPERR_INVALID_FUNCTABLE_ERROR},
                    HostTableCase{"MajorVersionOne", false, 0x0110, sizeof(NPNetscapeFuncs),
                                  NPERR_INCOMPATIBLE_VERSION_ERROR},
                    HostTableCase{"OneEntryShort", false, 16, kNeeded - sizeof(void*), NPERR_INVALID_FUNCTABLE_ERROR},
                    HostTableCase{"ExactlyAsLongAsNeeded", false, 16, kNeeded, NPERR_NO_ERROR},
                    HostTableCase{"FullTable", false, 16, sizeof(NPNetscapeFuncs), NPERR_NO_ERROR}),
    kivoCaseName);

TEST(Guarded, AnswersTheBodysResult)
{
    bool thrown = false;
    EXPECT_EQ(guarded<int>(
                  -1, [] { return 7; }, [&] { thrown = true; }),
              7);
    EXPECT_FALSE(thrown);
    EXPECT_EQ(guarded<int>(-1, [] { return 8; }), 8);
}

TEST(Guarded, AnswersTheErrorWhereTheBodyThrew)
{
    int calls = 0;
    EXPECT_EQ(
        guarded<NPError>(
            NPERR_GENERIC_ERROR, []() -> NPError { throw std::runtime_error("inside the plug-in"); }, [&] { ++calls; }),
        NPERR_GENERIC_ERROR);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(guarded<int16_t>(0, []() -> int16_t { throw 42; }), 0);
}

} // namespace
