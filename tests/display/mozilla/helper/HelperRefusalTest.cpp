// Why the helper refuses a call: every call it answers false tells the
// host the reason through setexception (when the host's table has it),
// naming the path as script gave it for the file methods and never a
// file's content.
#include "HelperTestSupport.h"
#include "NamedCase.h"

#include <kivo/platform/NamedEvent>

#include <fstream>
#include <functional>

namespace kivo
{
namespace test
{
namespace
{

// Calls the helper object through a test host in ways it must refuse, and compares the recorded
// messages with the exact text expected. The fixture makes a page folder, a storage root, a folder
// outside that root and a host for each test, and a derived fixture can pick another function
// table for the host. The parameterised test takes one row of kRefusals, prepares the folders if
// the row asks for it, makes the call and expects one message. The other tests cover calls that
// succeed, property access, an object whose instance has been destroyed, and a table without
// setexception.
const char* const kSecret = "the secret content";

class HelperRefusal : public testing::Test
{
protected:
    // The table is a parameter so that a derived fixture can change what the host offers and keep
    // the rest of the setup. root and outside are siblings in the page folder, so a path that
    // climbs out of root is still inside the page folder.
    explicit HelperRefusal(HelperHost::Table table = HelperHost::WithSetException)
        : page("refusal"), root(page.path() / "root"), outside(page.path() / "outside")
    {
        // Set before the host is made, so the prefix is already in place when the helper is
        // loaded.
        useOwnIpcPrefix("refusal");
        fs::create_directories(root);
        fs::create_directories(outside);
        // The link rows point at this file, so their refusal cannot be explained by a missing
        // target.
        std::ofstream(outside / "secret") << kSecret;
        hostPtr.reset(new HelperHost(root.string(), table));
        instance = hostPtr->addInstance(page.path().string());
        helper = hostPtr->windowHelper();
    }
    ~HelperRefusal() override
    {
        // The host goes first, so the named mutex and event are removed only after it has been
        // torn down.
        hostPtr.reset();
        platform::NamedMutex::remove("vos3d_rendering_locker");
        platform::NamedEvent::remove("vos3d_screengrab_event");
    }

    // Must stay declared before root and outside: members are initialised in declaration order,
    // and both are built from this folder's path.
    TempFolder page;
    fs::path root;
    fs::path outside;
    std::unique_ptr<HelperHost> hostPtr;
    // This pointer and helper come from the host and are not freed here; neither may be used once
    // hostPtr is reset.
    host::Instance* instance = nullptr;
    NPObject* helper = nullptr;
};

// One refused call and the message it must cause.
struct RefusalCase
{
    const char* name;
    const char* method;
    // A function, so the argument values are built when the test runs and not when the table is
    // initialised.
    std::function<std::vector<NPVariant>()> args;
    // Runs after the fixture has made both folders and before the call; null leaves the folders as
    // they are.
    void (*prepare)(const fs::path& root, const fs::path& outside);
    // Compared as a whole, so a change to the helper's wording has to be made here too.
    std::string reason;
};
KIVO_NAMED_CASE(RefusalCase)

class HelperRefusalReasons : public HelperRefusal, public testing::WithParamInterface<RefusalCase>
{
};

// Comparing the whole list with a single entry catches a missing message, a wrong one, and the
// same reason told twice.
TEST_P(HelperRefusalReasons, TheHostIsToldWhyOnce)
{
    ASSERT_NE(helper, nullptr);
    const RefusalCase& c = GetParam();
    if (c.prepare)
        c.prepare(root, outside);
    // Void from the start, so the release below has a defined value to work on even if the refused
    // call leaves it alone.
    NPVariant result = voidArg();
    EXPECT_FALSE(HelperHost::call(helper, c.method, c.args(), &result));
    hostTable().releasevariantvalue(&result);
    EXPECT_EQ(ExceptionRecord::messages(), std::vector<std::string>{c.reason});
}

// An NPVariant string is a pointer and a length. These strings live as long as the program, so
// arguments may point into them for the whole call.
const std::string kData = "data";
const std::string kOutsidePath = "../secret";
const std::string kAbsolutePath = "/etc/kivo_helper_never";
const std::string kMissing = "never-written";
const std::string kWithNewline = "a\nb";
const std::string kSecretName = "secret";
const std::string kFolder = "folder";
const std::string kHuge = "huge";
const std::string kText = "text";

void linkToTheSecret(const fs::path& root, const fs::path& outside)
{
    // The name inside root is the plain "secret", with nothing suspicious in its text; only
    // following the link shows that it leads out.
    fs::create_symlink(outside / "secret", root / "secret");
}

void aFolder(const fs::path& root, const fs::path&)
{
    fs::create_directories(root / "folder");
}

void aHugeFile(const fs::path& root, const fs::path&)
{
    // Sparse: no disk is used.
    {
        // resize_file needs a file that already exists, and the inner scope closes the stream
        // before the size changes.
        std::ofstream(root / "huge");
    }
    // 64 << 20 is 67108864, the limit quoted in the expected reason, so this file is exactly one
    // byte too large.
    fs::resize_file(root / "huge", (64u << 20) + 1);
}

// Each row has one thing wrong with it. Arguments are counted from 1 in the messages, and paths
// are quoted as the caller gave them, except that a control character shows as a question mark.
const RefusalCase kRefusals[] = {
    {"WriteFileWithOneArgument", "writeFile", [] { return std::vector<NPVariant>{stringArg(kData)}; }, nullptr,
     "needs the data and a path"},
    {"WriteFileDataNotAString", "writeFile",
     [] {
         // The second argument is a proper string, so only the first can be the cause.
         return std::vector<NPVariant>{intArg(5), stringArg(kData)};
     },
     nullptr, "argument 1 is not a string (the data)"},
    {"WriteFilePathNotAString", "writeFile",
     [] {
         return std::vector<NPVariant>{stringArg(kData), boolArg(true)};
     },
     nullptr, "argument 2 is not a string (the path)"},
    {"ReadFileWithoutPath", "readFile", [] { return std::vector<NPVariant>{}; }, nullptr, "needs a path"},
    {"ReadFilePathNotAString", "readFile", [] { return std::vector<NPVariant>{nullArg()}; }, nullptr,
     "argument 1 is not a string (the path)"},
    {"RenderLockWithoutArgument", "renderLock", [] { return std::vector<NPVariant>{}; }, nullptr, "needs a boolean"},
    {"RenderLockNotABoolean", "renderLock", [] { return std::vector<NPVariant>{intArg(1)}; }, nullptr,
     "argument 1 is not a boolean"},
    {"CheckScreenGrabWithoutWait", "checkScreenGrab", [] { return std::vector<NPVariant>{}; }, nullptr,
     "needs a wait in milliseconds"},
    {"CheckScreenGrabWaitNotANumber", "checkScreenGrab", [] { return std::vector<NPVariant>{stringArg(kText)}; },
     nullptr, "argument 1 is not a 32-bit integer (the wait in milliseconds)"},
    {"CheckScreenGrabSetNotABoolean", "checkScreenGrab",
     [] {
         // A wait of 0 is accepted, so the check gets as far as the second argument, where the
         // number 1 does not pass for true.
         return std::vector<NPVariant>{intArg(0), intArg(1)};
     },
     nullptr, "argument 2 is not a boolean"},
    {"SetCursorWithoutNumber", "setCursor", [] { return std::vector<NPVariant>{}; }, nullptr, "needs a number"},
    {"SetCursorNotANumber", "setCursor", [] { return std::vector<NPVariant>{voidArg()}; }, nullptr,
     "argument 1 is not a 32-bit integer"},
    {"EnableRightClickNotABoolean", "enableRightClick", [] { return std::vector<NPVariant>{intArg(1)}; }, nullptr,
     "argument 1 is not a boolean"},
    {"EnableRightClickEdgeTooLarge", "enableRightClick",
     [] {
         // With four arguments the method wants integers. A double can serve as one if its value
         // fits, but 1e12 is far above 2147483647, and the message must point at position 3
         // although positions 1, 2 and 4 are fine.
         return std::vector<NPVariant>{intArg(0), intArg(0), doubleArg(1e12), intArg(0)};
     },
     nullptr, "argument 3 is not a 32-bit integer"},
    {"SetPagerPriorityWithOneArgument", "setPagerPriority", [] { return std::vector<NPVariant>{intArg(1)}; }, nullptr,
     "needs two arguments"},
    {"NoSuchMethod", "noSuchMethod", [] { return std::vector<NPVariant>{}; }, nullptr, "the helper has no such method"},
    {"ReadAMissingFile", "readFile", [] { return std::vector<NPVariant>{stringArg(kMissing)}; }, nullptr,
     "\"never-written\" cannot be opened: No such file or directory"},
    {"WriteOutsideTheStorage", "writeFile",
     [] {
         // The fixture puts no file of this name beside root, so the reason must come from the
         // path itself and not from a failed lookup.
         return std::vector<NPVariant>{stringArg(kData), stringArg(kOutsidePath)};
     },
     nullptr, "the path \"../secret\" leaves the storage folder"},
    {"ReadOutsideTheStorage", "readFile", [] { return std::vector<NPVariant>{stringArg(kOutsidePath)}; }, nullptr,
     "the path \"../secret\" leaves the storage folder"},
    {"WriteAnAbsolutePath", "writeFile",
     [] {
         return std::vector<NPVariant>{stringArg(kData), stringArg(kAbsolutePath)};
     },
     nullptr, "the path \"/etc/kivo_helper_never\" is absolute; paths are relative to the storage folder"},
    {"ReadThroughALinkThatLeadsOut", "readFile", [] { return std::vector<NPVariant>{stringArg(kSecretName)}; },
     linkToTheSecret, "the path \"secret\" is a link that leads out of the storage folder"},
    {"WriteThroughALinkThatLeadsOut", "writeFile",
     [] {
         // The link's target exists, so a write that followed it would overwrite a file outside
         // root. The message names the link and not where it leads.
         return std::vector<NPVariant>{stringArg(kData), stringArg(kSecretName)};
     },
     linkToTheSecret, "the path \"secret\" is a link that leads out of the storage folder"},
    {"ReadAFolder", "readFile", [] { return std::vector<NPVariant>{stringArg(kFolder)}; }, aFolder,
     "\"folder\" is not a regular file"},
    {"WriteOverAFolder", "writeFile",
     [] {
         return std::vector<NPVariant>{stringArg(kData), stringArg(kFolder)};
     },
     aFolder, "\"folder\" is not a regular file"},
    {"ReadAFileTooLarge", "readFile", [] { return std::vector<NPVariant>{stringArg(kHuge)}; }, aHugeFile,
     "\"huge\" is larger than 67108864 bytes"},
    {"ControlCharactersOfThePathShowAsQuestionMarks", "readFile",
     [] { return std::vector<NPVariant>{stringArg(kWithNewline)}; }, nullptr,
     "\"a?b\" cannot be opened: No such file or directory"},
};

// Every row becomes a test with its own fixture, so a link or folder made for one row is not there
// for the next.
INSTANTIATE_TEST_SUITE_P(Calls, HelperRefusalReasons, testing::ValuesIn(kRefusals), kivoCaseName);

TEST_F(HelperRefusal, ACallThatIsAnsweredTellsNothing)
{
    ASSERT_NE(helper, nullptr);
    // Comes first because the read below needs this file.
    EXPECT_TRUE(HelperHost::call(helper, "writeFile", {stringArg(kData), stringArg(kText)}));
    NPVariant result = voidArg();
    EXPECT_TRUE(HelperHost::call(helper, "readFile", {stringArg(kText)}, &result));
    hostTable().releasevariantvalue(&result);
    // An event that is not set is an answer and not a refusal, so this call must leave no message
    // either.
    EXPECT_TRUE(HelperHost::call(helper, "checkScreenGrab", {intArg(0)}));
    EXPECT_TRUE(ExceptionRecord::messages().empty());
}

// Reading and writing are refused with the same text, so the list must hold it twice, once for
// each call.
TEST_F(HelperRefusal, PropertiesAreRefusedWithTheReason)
{
    ASSERT_NE(helper, nullptr);
    NPVariant value = voidArg();
    EXPECT_FALSE(hostTable().getproperty(nullptr, helper, id("anything"), &value));
    NPVariant number = intArg(1);
    EXPECT_FALSE(hostTable().setproperty(nullptr, helper, id("anything"), &number));
    EXPECT_EQ(ExceptionRecord::messages(),
              (std::vector<std::string>{"the object has no properties", "the object has no properties"}));
}

TEST_F(HelperRefusal, AnObjectWhoseInstanceIsGoneSaysSo)
{
    ASSERT_NE(helper, nullptr);
    // The object is still called after this, so the test depends on it outliving its instance.
    hostPtr->core.destroyInstance(instance);
    // Called past the host, which refuses calls on the object itself.
    NPVariant result = voidArg();
    EXPECT_FALSE(helper->_class->invoke(helper, id("showView"), nullptr, 0, &result));
    EXPECT_FALSE(helper->_class->invokeDefault(helper, nullptr, 0, &result));
    EXPECT_EQ(ExceptionRecord::messages(),
              (std::vector<std::string>{"the helper's instance is gone", "the helper's instance is gone"}));
}

class HelperRefusalInAnOlderHost : public HelperRefusal
{
protected:
    // Only the table differs; folders, instance and helper are set up by the base as usual.
    HelperRefusalInAnOlderHost() : HelperRefusal(HelperHost::OlderWithoutSetException) {}
};

TEST_F(HelperRefusalInAnOlderHost, TheHelperLoadsAndRefusesWithoutTellingWhy)
{
    // Checked before the helper, so a module that failed to load is reported as that and not as a
    // missing object.
    ASSERT_NE(hostPtr->module, nullptr) << "a table that ends before setexception is taken";
    ASSERT_NE(helper, nullptr);
    // The same kinds of call as in kRefusals: the answer must still be false when there is no way
    // to tell the reason.
    EXPECT_FALSE(HelperHost::call(helper, "readFile", {stringArg(kMissing)}));
    EXPECT_FALSE(HelperHost::call(helper, "renderLock", {}));
    EXPECT_TRUE(ExceptionRecord::messages().empty()) << "the table's setexception lies past its size";
}

} // namespace
} // namespace test
} // namespace kivo
