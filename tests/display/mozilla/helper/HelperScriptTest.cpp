// The "vos3dhelper" object's methods: what each answers for the arguments
// it is given, and that arguments of the wrong type are refused unread.
#include "HelperTestSupport.h"
#include "NamedCase.h"

#include <kivo/platform/NamedEvent>

#include <functional>
#include <thread>

namespace kivo
{
namespace test
{
namespace
{

// Calls the helper's script methods through a test host and checks the answer, the type of the
// result and the effects left behind. The fixture gives each test its own page folder, host,
// instance and helper object. Single calls are rows of kCalls, run by one parameterised test that
// also checks that host memory balances. The later tests make several calls on one helper, because
// the screen grab event and the render lock keep their state between calls. The lock tests then
// open the same named mutex and try it from a second thread.
class HelperScriptObject : public testing::Test
{
protected:
    HelperScriptObject() : page("script")
    {
        // Set before the host is made, so the prefix is in place when the helper is loaded.
        useOwnIpcPrefix("script");
        // Only the path is given; the fixture does not create the storage folder.
        hostPtr.reset(new HelperHost((page.path() / "storage").string()));
        instance = hostPtr->addInstance(page.path().string());
        helper = hostPtr->windowHelper();
    }
    ~HelperScriptObject() override
    {
        // The host is torn down before the named objects it may have used are removed.
        hostPtr.reset();
        platform::NamedMutex::remove("vos3d_rendering_locker");
        platform::NamedEvent::remove("vos3d_screengrab_event");
    }

    TempFolder page;
    std::unique_ptr<HelperHost> hostPtr;
    // Owned by the host, like helper; the last test destroys it early, while the host lives on.
    host::Instance* instance = nullptr;
    NPObject* helper = nullptr;
};

// One call with its expected answer and result type.
struct CallCase
{
    const char* name;
    const char* method;
    std::function<std::vector<NPVariant>()> args;
    bool answer;
    // The type after the call. Refused rows expect Void as well, so a refusal must not leave the
    // result as it was.
    NPVariantType resultType;
};
KIVO_NAMED_CASE(CallCase)

class HelperMethodCalls : public HelperScriptObject, public testing::WithParamInterface<CallCase>
{
};

TEST_P(HelperMethodCalls, AnswerAndResult)
{
    ASSERT_NE(helper, nullptr);
    const CallCase& c = GetParam();
    // Taken before the arguments are built, so anything the call allocates and nobody frees shows
    // as a difference at the end.
    long before = host::HostCore::memoryBalance();
    NPVariant result = voidArg();
    // Null is a type no row expects. A row that expects Void therefore passes only if the call
    // really set the result.
    result.type = NPVariantType_Null;
    EXPECT_EQ(HelperHost::call(helper, c.method, c.args(), &result), c.answer);
    EXPECT_EQ(result.type, c.resultType);
    // Must come before the balance is compared, since a result may hold host memory that is freed
    // here.
    hostTable().releasevariantvalue(&result);
    EXPECT_EQ(host::HostCore::memoryBalance(), before);
    // WrongWriteFileData gives the good path "5" with a number as the data, so this file would
    // appear if that write went through.
    EXPECT_FALSE(fs::exists(page.path() / "storage" / "5")) << "nothing written for refused arguments";
}

// Lives as long as the program, so an argument may point into it while the call runs.
const std::string kScriptText = "text";
const std::string kFive = "5";

// Shared by the rows that pass nothing; it converts to the row's std::function like the lambdas
// do.
std::vector<NPVariant> noArguments()
{
    return {};
}

// The rows named "Wrong..." give a type the method cannot read: the answer
// is false and (run under AddressSanitizer) nothing is read as another type.
const CallCase kCalls[] = {
    {"ShowViewWithAnything", "showView",
     [] {
         // Neither value is a type the method could need, yet the call succeeds: showView does not
         // check what it is given.
         return std::vector<NPVariant>{intArg(1), nullArg()};
     },
     true, NPVariantType_Void},
    {"SetPagerPriorityWithOne", "setPagerPriority", [] { return std::vector<NPVariant>{intArg(1)}; }, false,
     NPVariantType_Void},
    {"SetPagerPriorityWithTwo", "setPagerPriority",
     [] {
         // Two arguments are enough whatever their types; a void second one passes, while the row
         // above fails on the count alone.
         return std::vector<NPVariant>{intArg(1), voidArg()};
     },
     true, NPVariantType_Void},
    {"WriteFileWithOne", "writeFile", [] { return std::vector<NPVariant>{stringArg(kScriptText)}; }, false,
     NPVariantType_Void},
    {"WrongWriteFileNumbers", "writeFile",
     [] {
         return std::vector<NPVariant>{intArg(5), intArg(6)};
     },
     false, NPVariantType_Void},
    {"WrongWriteFileData", "writeFile",
     [] {
         // The path is good and only the data is wrong, so a helper that checked the path alone
         // would fail this row.
         return std::vector<NPVariant>{doubleArg(5), stringArg(kFive)};
     },
     false, NPVariantType_Void},
    {"WrongWriteFilePath", "writeFile",
     [] {
         // The reverse of the row above: good data with a path that is no string.
         return std::vector<NPVariant>{stringArg(kScriptText), boolArg(true)};
     },
     false, NPVariantType_Void},
    {"ReadFileWithNone", "readFile", noArguments, false, NPVariantType_Void},
    {"WrongReadFilePath", "readFile", [] { return std::vector<NPVariant>{intArg(5)}; }, false, NPVariantType_Void},
    {"WrongReadFileNull", "readFile", [] { return std::vector<NPVariant>{nullArg()}; }, false, NPVariantType_Void},
    {"GetCursor", "getCursor", noArguments, true, NPVariantType_Int32},
    {"SetCursorWithNone", "setCursor", noArguments, false, NPVariantType_Void},
    {"SetCursorWithADouble", "setCursor", [] { return std::vector<NPVariant>{doubleArg(1)}; }, true,
     NPVariantType_Void},
    {"WrongSetCursorText", "setCursor", [] { return std::vector<NPVariant>{stringArg(kScriptText)}; }, false,
     NPVariantType_Void},
    {"WrongSetCursorNotANumber", "setCursor", [] { return std::vector<NPVariant>{doubleArg(0.0 / 0.0)}; }, false,
     NPVariantType_Void},
    {"CheckScreenGrabWithNone", "checkScreenGrab", noArguments, false, NPVariantType_Void},
    {"CheckScreenGrabAtOnce", "checkScreenGrab", [] { return std::vector<NPVariant>{intArg(0)}; }, true,
     NPVariantType_Int32},
    {"CheckScreenGrabWithADouble", "checkScreenGrab", [] { return std::vector<NPVariant>{doubleArg(0)}; }, true,
     NPVariantType_Int32},
    {"WrongCheckScreenGrabTime", "checkScreenGrab", [] { return std::vector<NPVariant>{stringArg(kScriptText)}; },
     false, NPVariantType_Void},
    {"WrongCheckScreenGrabSet", "checkScreenGrab",
     [] {
         // The first argument is a valid wait, which leaves the number in place of the boolean as
         // the only cause.
         return std::vector<NPVariant>{intArg(0), intArg(1)};
     },
     false, NPVariantType_Void},
    {"RenderLockWithNone", "renderLock", noArguments, false, NPVariantType_Void},
    {"RenderLockReleaseNotHeld", "renderLock", [] { return std::vector<NPVariant>{boolArg(false)}; }, true,
     NPVariantType_Void},
    {"WrongRenderLockNumber", "renderLock", [] { return std::vector<NPVariant>{intArg(1)}; }, false,
     NPVariantType_Void},
    {"EnableRightClickWithTwo", "enableRightClick",
     [] {
         // Two numbers are accepted although a single number is refused below. The types matter
         // with one argument, a boolean, and with four, the edges.
         return std::vector<NPVariant>{intArg(1), intArg(2)};
     },
     true, NPVariantType_Void},
    {"WrongEnableRightClickNumber", "enableRightClick", [] { return std::vector<NPVariant>{intArg(5)}; }, false,
     NPVariantType_Void},
    {"WrongEnableRightClickEdges", "enableRightClick",
     [] {
         // Four arguments select the edges. The first is text and the last an object, so the call
         // is refused whichever end is checked first.
         return std::vector<NPVariant>{stringArg(kScriptText), intArg(1), intArg(2), objectArg(nullptr)};
     },
     false, NPVariantType_Void},
    {"UnknownMethod", "deleteEverything", noArguments, false, NPVariantType_Void},
};

INSTANTIATE_TEST_SUITE_P(Calls, HelperMethodCalls, testing::ValuesIn(kCalls), kivoCaseName);

// Names must match exactly: "ShowView" differs from a real method only in its first letter, and
// the empty name matches nothing. A method added to the helper needs its name in the first list.
TEST_F(HelperScriptObject, HasMethodIsTrueForTheNineNamesOnly)
{
    ASSERT_NE(helper, nullptr);
    for (const char* name : {"showView", "enableRightClick", "setPagerPriority", "writeFile", "readFile", "getCursor",
                             "setCursor", "checkScreenGrab", "renderLock"})
        EXPECT_TRUE(helper->_class->hasMethod(helper, id(name))) << name;
    for (const char* name : {"ShowView", "toString", "vos3dhelper", ""})
        EXPECT_FALSE(helper->_class->hasMethod(helper, id(name))) << name;
}

TEST_F(HelperScriptObject, TheDefaultMethodAnswersItsTextInHostMemory)
{
    ASSERT_NE(helper, nullptr);
    // Taken before the call so that the text's allocation can be seen coming and going.
    long before = host::HostCore::memoryBalance();
    NPVariant result = voidArg();
    ASSERT_TRUE(helper->_class->invokeDefault(helper, nullptr, 0, &result));
    EXPECT_EQ(HelperHost::text(result), "default method return val");
    // The 25 characters of the text, without a terminating NUL.
    EXPECT_EQ(result.value.stringValue.UTF8Length, 25u);
    // One more for a text of 25 bytes: the balance counts blocks and not bytes, and the caller
    // holds this one until it releases it.
    EXPECT_EQ(host::HostCore::memoryBalance(), before + 1);
    hostTable().releasevariantvalue(&result);
    EXPECT_EQ(host::HostCore::memoryBalance(), before);
}

// The calls build on each other and cannot be reordered: each answer shows the state the previous
// call left.
TEST_F(HelperScriptObject, TheScreenGrabEventIsSetAndResetByTheSecondArgument)
{
    ASSERT_NE(helper, nullptr);
    auto check = [&](std::vector<NPVariant> args)
    {
        NPVariant result = voidArg();
        EXPECT_TRUE(HelperHost::call(helper, "checkScreenGrab", std::move(args), &result));
        // -1 is neither of the two real answers, so a result of the wrong type fails the
        // comparison at the call.
        return result.type == NPVariantType_Int32 ? result.value.intValue : -1;
    };
    EXPECT_EQ(check({intArg(0)}), 0);
    EXPECT_EQ(check({intArg(0), boolArg(true)}), 0) << "the answer is the state before the set";
    // Answers 1 because the previous call set the event; setting it again changes nothing.
    EXPECT_EQ(check({intArg(0), boolArg(true)}), 1) << "left signalled";
    // Also shows that a check without a second argument leaves the event signalled, since the next
    // call still finds it set.
    EXPECT_EQ(check({intArg(-7)}), 1) << "a negative wait is no error";
    // Answers 1, the state before the reset; the last check then finds 0.
    EXPECT_EQ(check({intArg(0), boolArg(false)}), 1);
    EXPECT_EQ(check({intArg(0)}), 0);
}

// The second request must not add another hold. If it did, the single release would leave the
// mutex taken and the other thread would fail to get it.
TEST_F(HelperScriptObject, RenderLockTwiceWaitsOnceAndReleasesOnce)
{
    ASSERT_NE(helper, nullptr);
    EXPECT_TRUE(HelperHost::call(helper, "renderLock", {boolArg(true)}));
    EXPECT_TRUE(HelperHost::call(helper, "renderLock", {boolArg(true)}));
    EXPECT_TRUE(HelperHost::call(helper, "renderLock", {boolArg(false)}));
    // One release gave it back: another thread takes it at once.
    auto other = platform::NamedMutex::open("vos3d_rendering_locker");
    ASSERT_NE(other, nullptr);
    // Starts as Failed, so the final check can pass only if the thread really got the lock.
    platform::NamedMutex::Result taken = platform::NamedMutex::Failed;
    // Uses a second thread because a mutex may let the thread that holds it lock it again, which
    // would hide a hold left behind. The join also makes it safe to read taken afterwards.
    std::thread(
        [&]
        {
            // A wait of 0 only tries: a mutex still held shows up as a failure here and not as a
            // delay.
            taken = other->lock(0);
            // Unlocks on the thread that locked, and only if it got the lock, so nothing stays
            // held for the fixture's cleanup.
            if (taken == platform::NamedMutex::Acquired)
                other->unlock();
        })
        .join();
    EXPECT_EQ(taken, platform::NamedMutex::Acquired);
}

TEST_F(HelperScriptObject, TheLockHeldAtDestructionIsGivenBack)
{
    ASSERT_NE(helper, nullptr);
    EXPECT_TRUE(HelperHost::call(helper, "renderLock", {boolArg(true)}));
    // No release was asked for, so only the end of the instance can give the lock back. The host
    // itself is still alive here.
    hostPtr->core.destroyInstance(instance);
    auto other = platform::NamedMutex::open("vos3d_rendering_locker");
    ASSERT_NE(other, nullptr);
    platform::NamedMutex::Result taken = platform::NamedMutex::Failed;
    std::thread(
        [&]
        {
            // Tries without waiting, so the lock must already be free when destroyInstance
            // returns.
            taken = other->lock(0);
            if (taken == platform::NamedMutex::Acquired)
                other->unlock();
        })
        .join();
    EXPECT_EQ(taken, platform::NamedMutex::Acquired);
}

} // namespace
} // namespace test
} // namespace kivo
