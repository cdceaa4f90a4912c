// The helper's entry points and NPP calls as the host sees them: table
// checks, the values it answers, the host values it sets from "wmode", and
// the life of its objects against the instance's.
#include "HelperTestSupport.h"
#include "NamedCase.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace kivo
{
namespace test
{
namespace
{

/// The module's exports, from the same loaded copy the host uses.
struct Exports
{
    Exports()
    {
        handle = ::dlopen(KIVO_TEST_NPVOSHLP, RTLD_NOW | RTLD_LOCAL);
        getEntryPoints = reinterpret_cast<NP_GetEntryPointsFunc>(::dlsym(handle, "NP_GetEntryPoints"));
        initialize = reinterpret_cast<NP_InitializeFunc>(::dlsym(handle, "NP_Initialize"));
        describe = reinterpret_cast<NP_GetMIMEDescriptionFunc>(::dlsym(handle, "NP_GetMIMEDescription"));
    }
    // Runs even when an ASSERT ends the test early. The test's last successful initialisation used
    // a block that it then frees, so the module must be given a lasting table before anything else
    // uses it.
    ~Exports()
    {
        // The module keeps the host's own table again for the next test.
        if (initialize)
            initialize(host::HostCore::hostFunctions());
    }
    void* handle = nullptr;
    NP_GetEntryPointsFunc getEntryPoints = nullptr;
    NP_InitializeFunc initialize = nullptr;
    NP_GetMIMEDescriptionFunc describe = nullptr;
};

TEST(HelperEntry, TheEntryPointsCheckTheTablesTheyAreGiven)
{
    Exports exports;
    ASSERT_NE(exports.getEntryPoints, nullptr) << ::dlerror();
    EXPECT_EQ(exports.getEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    NPPluginFuncs table;
    // The fill gives version and reserved wrong values to begin with, so finding 16 and null
    // afterwards proves that the call wrote them.
    std::memset(&table, 0xAB, sizeof(table));
    // The size ends where setvalue begins, which makes the table one entry too short.
    table.size = offsetof(NPPluginFuncs, setvalue);
    EXPECT_EQ(exports.getEntryPoints(&table), NPERR_INVALID_FUNCTABLE_ERROR) << "short of the last entry";
    table.size = sizeof(table);
    ASSERT_EQ(exports.getEntryPoints(&table), NPERR_NO_ERROR);
    EXPECT_EQ(table.version, 16);
    EXPECT_EQ(table.reserved, nullptr);
    // The entries have different function types, so they are cast to void* to fit in one list.
    for (void* entry : {reinterpret_cast<void*>(table.newp), reinterpret_cast<void*>(table.destroy),
                        reinterpret_cast<void*>(table.setwindow), reinterpret_cast<void*>(table.newstream),
                        reinterpret_cast<void*>(table.destroystream), reinterpret_cast<void*>(table.asfile),
                        reinterpret_cast<void*>(table.writeready), reinterpret_cast<void*>(table.write),
                        reinterpret_cast<void*>(table.print), reinterpret_cast<void*>(table.event),
                        reinterpret_cast<void*>(table.urlnotify), reinterpret_cast<void*>(table.getvalue),
                        reinterpret_cast<void*>(table.setvalue)})
        EXPECT_NE(entry, nullptr);
    // The three parts between the colons are the MIME type, the file suffix and the description.
    EXPECT_STREQ(exports.describe(), "application/mozilla-vos3d-helper-plugin:vos:npvoshlp");

    ASSERT_NE(exports.initialize, nullptr);
    EXPECT_EQ(exports.initialize(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    // The changes go into copies, because the host's own table is shared with the other tests.
    NPNetscapeFuncs newer = *host::HostCore::hostFunctions();
    // The high byte is the major version and the low byte the minor one, so this is 1.0, a major
    // version the module must refuse.
    newer.version = (1 << 8) | 0;
    EXPECT_EQ(exports.initialize(&newer), NPERR_INCOMPATIBLE_VERSION_ERROR);
    NPNetscapeFuncs shorter = *host::HostCore::hostFunctions();
    // Here setproperty falls just outside the stated size. The block below is one pointer longer
    // and is accepted, so the two calls pin down the smallest length the module takes.
    shorter.size = offsetof(NPNetscapeFuncs, setproperty);
    EXPECT_EQ(exports.initialize(&shorter), NPERR_INVALID_FUNCTABLE_ERROR);
    // A table exactly as long as the host says, in a block of that size:
    // reading past it is caught by AddressSanitizer.
    const std::size_t size = offsetof(NPNetscapeFuncs, setproperty) + sizeof(void*);
    void* block = std::malloc(size);
    std::memcpy(block, host::HostCore::hostFunctions(), size);
    // The copied bytes still state the host's full size, so the field is overwritten with the
    // block's real length; otherwise the module would be told of entries that are not there.
    const auto shortSize = static_cast<uint16_t>(size);
    std::memcpy(static_cast<char*>(block) + offsetof(NPNetscapeFuncs, size), &shortSize, sizeof(shortSize));
    EXPECT_EQ(exports.initialize(static_cast<NPNetscapeFuncs*>(block)), NPERR_NO_ERROR);
    // Nothing calls into the module between this and the destructor of exports, which replaces the
    // table.
    std::free(block);
}

class HelperInstance : public testing::Test
{
protected:
    HelperInstance() : page("entry")
    {
        // The prefix is set before the host is built, so it is in place for whatever the host or
        // its instances start.
        useOwnIpcPrefix("entry");
        hostPtr.reset(new HelperHost((page.path() / "storage").string()));
    }
    ~HelperInstance() override { hostPtr.reset(); }

    // Declared before hostPtr, so the folder outlives the host that has its storage path inside
    // it.
    TempFolder page;
    std::unique_ptr<HelperHost> hostPtr;
};

TEST_F(HelperInstance, GetValueAnswersNameDescriptionAndOneScriptableObject)
{
    host::Instance* instance = hostPtr->addInstance(page.path().string());
    ASSERT_NE(instance, nullptr);
    // Calls through this table go straight to the module, without the host's own handling in
    // between.
    const NPPluginFuncs& f = hostPtr->module->funcs;
    const char* text = nullptr;
    ASSERT_EQ(f.getvalue(instance->npp(), NPPVpluginNameString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "NPRuntimeTest");
    ASSERT_EQ(f.getvalue(instance->npp(), NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
    EXPECT_STREQ(text, "NPRuntime scriptability API test plugin");
    void* other = nullptr;
    // Whether it has a window is something this plug-in tells the host through setvalue, not
    // something it answers here, so the query is an error.
    EXPECT_EQ(f.getvalue(instance->npp(), NPPVpluginWindowBool, &other), NPERR_GENERIC_ERROR);
    EXPECT_EQ(f.getvalue(nullptr, NPPVpluginNameString, &text), NPERR_INVALID_INSTANCE_ERROR);

    NPObject* first = hostPtr->core.scriptableObject(instance);
    ASSERT_NE(first, nullptr);
    // Each request hands the caller a reference of its own to the same object. The count therefore
    // rises by one for the second request, and both references are released at the end.
    uint32_t count = first->referenceCount;
    NPObject* second = hostPtr->core.scriptableObject(instance);
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->referenceCount, count + 1);
    EXPECT_NE(first, hostPtr->windowHelper()) << "the published object is another one";
    EXPECT_TRUE(HelperHost::call(first, "showView", {}));
    hostTable().releaseobject(second);
    hostTable().releaseobject(first);
}

TEST_F(HelperInstance, TheOtherCallsAnswerAsStubs)
{
    host::Instance* instance = hostPtr->addInstance(page.path().string());
    ASSERT_NE(instance, nullptr);
    const NPPluginFuncs& f = hostPtr->module->funcs;
    // A null instance must be refused before the other arguments are looked at, as they are null
    // too. With a real instance, a null window gives the generic error instead.
    EXPECT_EQ(f.newp(nullptr, nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.destroy(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.setwindow(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.setwindow(instance->npp(), nullptr), NPERR_GENERIC_ERROR);
    EXPECT_EQ(f.writeready(instance->npp(), nullptr), 0x0FFFFFFF);
    char bytes[10] = {0};
    // Answering the full length tells the host that all 10 bytes were consumed, so it does not
    // offer them again.
    EXPECT_EQ(f.write(instance->npp(), nullptr, 0, 10, bytes), 10);
    EXPECT_EQ(f.newstream(instance->npp(), nullptr, nullptr, 0, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(f.destroystream(instance->npp(), nullptr, NPRES_DONE), NPERR_NO_ERROR);
    EXPECT_EQ(f.event(instance->npp(), nullptr), 0);
}

struct WmodeCase
{
    const char* name;
    std::vector<std::pair<std::string, std::string>> attributes;
    // The host values the helper is expected to set, in order, each as a variable and its value.
    std::vector<std::pair<int, bool>> calls;
    bool windowless;
    bool transparent;
};
KIVO_NAMED_CASE(WmodeCase)

class HelperWmode : public HelperInstance, public testing::WithParamInterface<WmodeCase>
{
};

TEST_P(HelperWmode, AsksTheHostForWhatTheEmbedSays)
{
    const WmodeCase& c = GetParam();
    host::Instance* instance = hostPtr->addInstance(page.path().string(), c.attributes);
    ASSERT_NE(instance, nullptr);
    std::vector<std::pair<int, bool>> calls;
    // Turned into plain pairs, the calls can be compared as a whole list, so a missing, extra or
    // swapped call fails the test.
    for (const auto& call : instance->setValueCalls())
        calls.emplace_back(static_cast<int>(call.variable), call.value);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(instance->windowless(), c.windowless);
    EXPECT_EQ(instance->transparent(), c.transparent);
}

// Both known values of wmode switch the window off first and then state the transparency, false
// for opaque and true for transparent. Any other value, or a name not in lower case, counts as
// absent: the helper sets nothing and stays windowed.
const WmodeCase kWmodes[] = {
    {"Opaque", {{"wmode", "opaque"}}, {{NPPVpluginWindowBool, false}, {NPPVpluginTransparentBool, false}}, true, false},
    {"Transparent",
     {{"id", "h"}, {"wmode", "transparent"}},
     {{NPPVpluginWindowBool, false}, {NPPVpluginTransparentBool, true}},
     true,
     true},
    {"Absent", {{"id", "h"}}, {}, false, false},
    {"OtherValue", {{"wmode", "x"}}, {}, false, false},
    {"NameInCapitals", {{"WMODE", "opaque"}}, {}, false, false},
};

INSTANTIATE_TEST_SUITE_P(Embeds, HelperWmode, testing::ValuesIn(kWmodes), kivoCaseName);

TEST_F(HelperInstance, ThePublishedObjectAnswersFalseOnceItsInstanceIsGone)
{
    host::Instance* instance = hostPtr->addInstance(page.path().string());
    NPObject* helper = hostPtr->windowHelper();
    ASSERT_NE(helper, nullptr);
    EXPECT_TRUE(HelperHost::call(helper, "showView", {}));
    hostPtr->core.destroyInstance(instance);
    // The page still holds the object; the host refuses calls on it, and the
    // object itself, called past the host, refuses them too.
    ASSERT_EQ(hostPtr->windowHelper(), helper);
    // First the way through the host, then the object's own class functions, which the host cannot
    // stop.
    EXPECT_FALSE(HelperHost::call(helper, "showView", {}));
    NPVariant result = voidArg();
    EXPECT_FALSE(helper->_class->invoke(helper, id("showView"), nullptr, 0, &result));
    EXPECT_FALSE(helper->_class->invokeDefault(helper, nullptr, 0, &result));
    EXPECT_FALSE(helper->_class->invoke(helper, id("getCursor"), nullptr, 0, &result));
}

TEST_F(HelperInstance, AnObjectOfADestroyedInstanceNeverLooksAtItsInstanceAgain)
{
    // An instance handle of the test's own, whose memory is reused after
    // destruction as a host may reuse it.
    NPP_t handle{};
    const NPPluginFuncs& f = hostPtr->module->funcs;
    // The zeroed handle belongs to the test and the host does not know it, so the test itself must
    // call destroy.
    ASSERT_EQ(f.newp(nullptr, &handle, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
    NPObject* object = nullptr;
    // The reference received here belongs to the test. It keeps the object's memory valid after
    // the instance is destroyed, until the release at the end.
    ASSERT_EQ(f.getvalue(&handle, NPPVpluginScriptableNPObject, &object), NPERR_NO_ERROR);
    ASSERT_NE(object, nullptr);
    NPVariant result = voidArg();
    EXPECT_TRUE(object->_class->invoke(object, id("showView"), nullptr, 0, &result));
    ASSERT_EQ(f.destroy(&handle, nullptr), NPERR_NO_ERROR);
    // Address 1 is not null but cannot be read. An object that still followed the handle to its
    // instance would crash here, whereas one that was cut off at destruction just answers false.
    handle.pdata = reinterpret_cast<void*>(static_cast<uintptr_t>(1));
    EXPECT_FALSE(object->_class->invoke(object, id("showView"), nullptr, 0, &result));
    EXPECT_FALSE(object->_class->invoke(object, id("getCursor"), nullptr, 0, &result));
    // The made-up pointer is taken out before the release, so that freeing the object cannot run
    // into it.
    handle.pdata = nullptr;
    hostTable().releaseobject(object);
}

TEST_F(HelperInstance, EachInstanceKeepsItsOwnWindowObjectReference)
{
    NPObject* window = hostPtr->core.windowObject();
    ASSERT_NE(window, nullptr);
    // The count without any instance is the baseline. If it were 1, it would go to 3 with both
    // instances, to 2 after the first is destroyed and back to 1 after the second.
    const uint32_t alone = window->referenceCount;
    host::Instance* first = hostPtr->addInstance(page.path().string());
    host::Instance* second = hostPtr->addInstance(page.path().string());
    EXPECT_EQ(window->referenceCount, alone + 2);
    // Asked for after both instances were added, so it is the object the second one published, and
    // it must survive the end of the first.
    NPObject* secondHelper = hostPtr->windowHelper();
    ASSERT_NE(secondHelper, nullptr);
    hostPtr->core.destroyInstance(first);
    EXPECT_EQ(window->referenceCount, alone + 1) << "the first gives back its own reference only";
    EXPECT_TRUE(HelperHost::call(secondHelper, "showView", {})) << "the second's object still works";
    hostPtr->core.destroyInstance(second);
    EXPECT_EQ(window->referenceCount, alone);
}

TEST_F(HelperInstance, TheWindowObjectHoldsPropertiesOfEveryKind)
{
    NPObject* window = hostPtr->core.windowObject();
    // Taken before the first property is set, so that the comparison at the end covers the memory
    // of the stored string and of the copy handed out.
    long before = host::HostCore::memoryBalance();
    const std::string text = "kept";
    NPVariant value = stringArg(text);
    ASSERT_TRUE(hostTable().setproperty(nullptr, window, id("note"), &value));
    value = intArg(7);
    ASSERT_TRUE(hostTable().setproperty(nullptr, window, id("number"), &value));
    NPVariant got;
    ASSERT_TRUE(hostTable().getproperty(nullptr, window, id("note"), &got));
    EXPECT_EQ(HelperHost::text(got), "kept");
    // The string handed out by getproperty belongs to the caller and is released after its text
    // has been compared. The integer read next holds no memory and needs no release.
    hostTable().releasevariantvalue(&got);
    ASSERT_TRUE(hostTable().getproperty(nullptr, window, id("number"), &got));
    EXPECT_EQ(got.type, NPVariantType_Int32);
    EXPECT_EQ(got.value.intValue, 7);
    EXPECT_FALSE(hostTable().getproperty(nullptr, window, id("absent"), &got));
    // Removing the string property must free the stored text. The number stays on the window
    // object, and the balance is still expected to be level, as an integer has no memory of its
    // own.
    EXPECT_TRUE(window->_class->removeProperty(window, id("note")));
    EXPECT_FALSE(window->_class->hasProperty(window, id("note")));
    EXPECT_EQ(host::HostCore::memoryBalance(), before);
}

} // namespace
} // namespace test
} // namespace kivo
