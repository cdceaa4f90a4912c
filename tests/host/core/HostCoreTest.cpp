// The host core's scripting calls that page script uses beside the table's:
// an object's default call, and the reason a plug-in gives for a refusal.
#include <kivo/host/HostCore>

#include <gtest/gtest.h>

#include <cstddef>

#include <string>

namespace kivo
{
namespace test
{
namespace
{

using host::HostCore;

// Calls HostCore both through the plug-in function table and directly. One test makes two objects
// and counts here how often a default call reaches the class's function; the other sets reasons
// through the table and takes them back, which relies on HostCore keeping the last one between
// calls.
int gDefaultCalls = 0;

// Answers with the argument count, so a result of 2 shows that count and result both got through.
bool answerDefault(NPObject*, const NPVariant*, uint32_t count, NPVariant* result)
{
    ++gDefaultCalls;
    result->type = NPVariantType_Int32;
    result->value.intValue = static_cast<int32_t>(count);
    return true;
}

TEST(HostCoreScriptingTest, TheDefaultCallReachesOnlyAClassThatHasOne)
{
    NPClass callable{};
    callable.structVersion = NP_CLASS_STRUCT_VERSION;
    callable.invokeDefault = answerDefault;
    // Differs from callable only in its invokeDefault, which stays null.
    NPClass plain{};
    plain.structVersion = NP_CLASS_STRUCT_VERSION;
    NPNetscapeFuncs* table = HostCore::hostFunctions();
    NPObject* one = table->createobject(nullptr, &callable);
    NPObject* other = table->createobject(nullptr, &plain);
    ASSERT_TRUE(one && other);
    NPVariant args[2] = {};
    NPVariant result;
    result.type = NPVariantType_Null;
    gDefaultCalls = 0;
    EXPECT_TRUE(HostCore::invokeDefault(one, args, 2, &result));
    EXPECT_EQ(result.type, NPVariantType_Int32);
    EXPECT_EQ(result.value.intValue, 2);
    // Reset so that the Void expected below can only come from the refused call.
    result.type = NPVariantType_Null;
    EXPECT_FALSE(HostCore::invokeDefault(other, args, 2, &result));
    EXPECT_EQ(result.type, NPVariantType_Void);
    EXPECT_FALSE(HostCore::invokeDefault(nullptr, args, 0, &result));
    EXPECT_EQ(gDefaultCalls, 1);
    // Releases the reference createobject gave, while the classes on the stack still exist.
    table->releaseobject(one);
    table->releaseobject(other);
}

TEST(HostCoreScriptingTest, AReasonIsTakenOnceAndBounded)
{
    NPNetscapeFuncs* table = HostCore::hostFunctions();
    ASSERT_GE(table->size, offsetof(NPNetscapeFuncs, setexception) + sizeof(table->setexception));
    ASSERT_NE(table->setexception, nullptr);
    // Drops any reason left from before.
    HostCore::takeException();
    table->setexception(nullptr, "first");
    // Replaces "first", which is never returned.
    table->setexception(nullptr, "no such file: a.txt");
    EXPECT_EQ(HostCore::takeException(), "no such file: a.txt");
    EXPECT_EQ(HostCore::takeException(), "");
    table->setexception(nullptr, nullptr);
    EXPECT_EQ(HostCore::takeException(), "");
    table->setexception(nullptr, std::string(5000, 'x').c_str());
    EXPECT_EQ(HostCore::takeException(), std::string(1024, 'x'));
}

} // namespace
} // namespace test
} // namespace kivo
