// The host table a plug-in module takes in NP_Initialize, calls that
// answer an error code where their body threw, and the calls on the
// module's own instance in pdata.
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
    // Passes null to takeHostTable in place of the block; the other fields still describe the
    // block the test builds.
    bool nullTable;
    uint16_t version;
    // Both the size the table claims and the number of bytes it really has.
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
    // This entry lies past setproperty, so a host table of just the needed length does not reach
    // it.
    full.releasevariantvalue = [](NPVariant*) {};
    // The table lies in a block of exactly its size: reading past it is
    // caught by AddressSanitizer.
    void* block = std::malloc(c.size);
    std::memcpy(block, &full, c.size);
    NPNetscapeFuncs copy;
    // Filled with a pattern so that untouched memory shows: the 16-bit size then reads 0xABAB, and
    // an entry the call failed to clear is not null.
    std::memset(&copy, 0xAB, sizeof(copy));
    // The length needed is passed in, so a host table may be shorter than this build's struct as
    // long as it reaches setproperty.
    EXPECT_EQ(takeHostTable(c.nullTable ? nullptr : static_cast<NPNetscapeFuncs*>(block), kNeeded, copy), c.expected);
    std::free(block);
    if (c.expected != NPERR_NO_ERROR)
    {
        EXPECT_EQ(copy.size, 0xABAB) << "a refused table leaves the copy as it was";
        return;
    }
    EXPECT_EQ(copy.size, c.size);
    EXPECT_EQ(copy.geturl, &hostGetURL);
    // With a size of kNeeded, releasevariantvalue has to be cleared rather than left at the fill
    // pattern, so a module can test an entry for null before calling it.
    if (c.size < sizeof(NPNetscapeFuncs))
        EXPECT_EQ(copy.releasevariantvalue, nullptr) << "an entry past the host's table is null";
    else
        EXPECT_NE(copy.releasevariantvalue, nullptr);
}

// The major version is the high byte: 16 is major 0, minor 16, and 0x0110 is major 1, minor 16,
// which is refused. OneEntryShort ends just before setproperty, one pointer short of the needed
// length; ExactlyAsLongAsNeeded is the shortest table that is accepted.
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
    // The handler for a throw may be left out.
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
    // An int is thrown here, so guarded has to catch more than std::exception. The error value is
    // the caller's choice and need not be an NPError.
    EXPECT_EQ(guarded<int16_t>(0, []() -> int16_t { throw 42; }), 0);
}

/// A module's own instance: counts how many are alive and may throw when
/// it is used or wound down.
struct OwnInstance
{
    // Shared by all tests in the process, so a test that compares it sets it to zero first.
    static int alive;
    bool throws = false;
    OwnInstance() { ++alive; }
    ~OwnInstance() { --alive; }
    // With copying deleted, a body that took its instance by value would not compile, and the
    // count cannot be upset by copies.
    OwnInstance(const OwnInstance&) = delete;
    OwnInstance& operator=(const OwnInstance&) = delete;
};
int OwnInstance::alive = 0;

/// A call on the module's instance: whether the host's and the module's
/// instance are there and whether the body (or the winding down) throws;
/// the answer, whether the body ran, and for a teardown whether the
/// instance was deleted and pdata cleared.
struct InstanceCase
{
    const char* name;
    // When false, the call gets a null NPP, whatever the other fields say.
    bool hostInstance;
    bool ownInstance;
    // Copied into the instance; it has an effect just when the body is reached.
    bool throws;
    NPError expected;
    bool ran;
    bool deleted;
};
KIVO_NAMED_CASE(InstanceCase)

class InstanceCallTest : public testing::TestWithParam<InstanceCase>
{
};

// Uses the same kind of row as the calls but a table of its own, because a missing module instance
// is an error for a call and a success for a teardown.
class DestroyInstanceTest : public testing::TestWithParam<InstanceCase>
{
};

TEST_P(InstanceCallTest, ChecksBothInstancesAndAnswersTheBodysResult)
{
    const InstanceCase& c = GetParam();
    NPP_t host{};
    // Lives on the stack, as callInstance uses the instance without taking it over.
    OwnInstance own;
    own.throws = c.throws;
    host.pdata = c.ownInstance ? &own : nullptr;
    int runs = 0, thrown = 0;
    NPError answer = callInstance<OwnInstance>(
        c.hostInstance ? &host : nullptr,
        [&](OwnInstance& called) -> NPError
        {
            // Makes sure the body gets the very object in pdata.
            EXPECT_EQ(&called, &own);
            ++runs;
            if (called.throws)
                throw std::runtime_error("inside the plug-in");
            // A value different from the errors expected for missing instances and throws, so
            // seeing it in the answer proves that the body's own result was passed on.
            return NPERR_OUT_OF_MEMORY_ERROR;
        },
        [&] { ++thrown; });
    EXPECT_EQ(answer, c.expected);
    EXPECT_EQ(runs, c.ran ? 1 : 0);
    // A throw is reported once, and not at all when the body was not reached.
    EXPECT_EQ(thrown, c.throws && c.ran ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, InstanceCallTest,
    testing::Values(InstanceCase{"NoHostInstance", false, true, false, NPERR_INVALID_INSTANCE_ERROR, false, false},
                    InstanceCase{"NoOwnInstance", true, false, false, NPERR_GENERIC_ERROR, false, false},
                    InstanceCase{"BodyAnswers", true, true, false, NPERR_OUT_OF_MEMORY_ERROR, true, false},
                    InstanceCase{"BodyThrows", true, true, true, NPERR_GENERIC_ERROR, true, false}),
    kivoCaseName);

TEST(InstanceCall, WithoutAnOnThrowAThrowIsTheGenericError)
{
    NPP_t host{};
    OwnInstance own;
    host.pdata = &own;
    EXPECT_EQ(callInstance<OwnInstance>(&host, [](OwnInstance&) -> NPError { throw 42; }), NPERR_GENERIC_ERROR);
}

TEST_P(DestroyInstanceTest, WindsDownThenDeletesAndClearsPdata)
{
    const InstanceCase& c = GetParam();
    OwnInstance::alive = 0;
    NPP_t host{};
    // On the heap because destroyInstance deletes it when the teardown succeeds.
    OwnInstance* own = new OwnInstance;
    own->throws = c.throws;
    // In NoOwnInstance the object exists but is not attached, so it must still be alive
    // afterwards.
    host.pdata = c.ownInstance ? own : nullptr;
    int ended = 0, thrown = 0;
    NPError answer = destroyInstance<OwnInstance>(
        c.hostInstance ? &host : nullptr,
        [&](OwnInstance& ending)
        {
            ++ended;
            if (ending.throws)
                throw std::runtime_error("while winding down");
        },
        [&] { ++thrown; });
    EXPECT_EQ(answer, c.expected);
    EXPECT_EQ(ended, c.ran ? 1 : 0);
    EXPECT_EQ(thrown, c.throws && c.ran ? 1 : 0);
    EXPECT_EQ(OwnInstance::alive, c.deleted ? 0 : 1);
    if (c.deleted)
        EXPECT_EQ(host.pdata, nullptr);
    else
    {
        EXPECT_EQ(host.pdata, c.ownInstance ? own : nullptr) << "pdata keeps what it held";
        // Whatever the teardown left alive still belongs to the test, including the object that
        // was not attached.
        delete own;
    }
}

// A second teardown, with pdata already null, is a success with nothing to do. When winding down
// throws, the answer is the generic error, and the instance stays alive and in pdata.
INSTANTIATE_TEST_SUITE_P(
    Teardown, DestroyInstanceTest,
    testing::Values(InstanceCase{"NoHostInstance", false, true, false, NPERR_INVALID_INSTANCE_ERROR, false, false},
                    InstanceCase{"NoOwnInstance", true, false, false, NPERR_NO_ERROR, false, false},
                    InstanceCase{"OwnInstance", true, true, false, NPERR_NO_ERROR, true, true},
                    InstanceCase{"WindingDownThrows", true, true, true, NPERR_GENERIC_ERROR, true, false}),
    kivoCaseName);

TEST(HandOverCalls, WritesTheVersionAndEveryCallButTheReservedEntry)
{
    EXPECT_EQ(handOverCalls(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr),
              NPERR_INVALID_FUNCTABLE_ERROR);
    // What the table should hold: the module's calls, the host's size, this
    // build's version, and the reserved entry as the host left it.
    NPPluginFuncs expected;
    // Zeroed, as is the table below, so that entries the test does not set compare equal in the
    // memcmp at the end.
    std::memset(&expected, 0, sizeof(expected));
    expected.size = sizeof(expected);
    expected.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    // Its address alone matters: a recognizable pointer that handOverCalls has to leave in the
    // reserved entry.
    int marker = 0;
    expected.reserved = &marker;
    // Every entry gets a lambda of its own and so a distinct address, which makes a call stored
    // under the wrong entry show up in the comparison.
    expected.newp = [](NPMIMEType, NPP, uint16_t, int16_t, char**, char**, NPSavedData*) -> NPError
    { return NPERR_NO_ERROR; };
    expected.destroy = [](NPP, NPSavedData**) -> NPError { return NPERR_NO_ERROR; };
    expected.setwindow = [](NPP, NPWindow*) -> NPError { return NPERR_NO_ERROR; };
    expected.newstream = [](NPP, NPMIMEType, NPStream*, NPBool, uint16_t*) -> NPError { return NPERR_NO_ERROR; };
    expected.destroystream = [](NPP, NPStream*, NPReason) -> NPError { return NPERR_NO_ERROR; };
    expected.asfile = [](NPP, NPStream*, const char*) {};
    expected.writeready = [](NPP, NPStream*) -> int32_t { return 0; };
    expected.write = [](NPP, NPStream*, int32_t, int32_t, void*) -> int32_t { return 0; };
    expected.print = [](NPP, NPPrint*) {};
    expected.event = [](NPP, void*) -> int16_t { return 0; };
    expected.urlnotify = [](NPP, const char*, NPReason, void*) {};
    expected.getvalue = [](NPP, NPPVariable, void*) -> NPError { return NPERR_NO_ERROR; };
    expected.setvalue = [](NPP, NPNVariable, void*) -> NPError { return NPERR_NO_ERROR; };

    NPPluginFuncs table;
    std::memset(&table, 0, sizeof(table));
    // The host fills in size and reserved before the call; the version is left at zero, so the
    // check below shows that handOverCalls wrote it.
    table.size = sizeof(table);
    table.reserved = &marker;
    ASSERT_EQ(handOverCalls(&table, expected.newp, expected.destroy, expected.setwindow, expected.newstream,
                            expected.destroystream, expected.asfile, expected.writeready, expected.write,
                            expected.print, expected.event, expected.urlnotify, expected.getvalue, expected.setvalue),
              NPERR_NO_ERROR);
    EXPECT_EQ(table.size, expected.size);
    EXPECT_EQ(table.version, expected.version);
    // The entries, from the first call to the last.
    const std::size_t entries = offsetof(NPPluginFuncs, newp);
    // Compares from newp to the end of the struct in one go, the reserved entry included. Size and
    // version lie before newp and were checked above.
    EXPECT_EQ(std::memcmp(&table.newp, &expected.newp, sizeof(table) - entries), 0);
}

} // namespace
