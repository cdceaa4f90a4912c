// Calls the helper plug-in's script object, as page script would, with
// arguments taken from the input: each step is a method number, an argument
// count and the arguments (a type byte, then a byte for booleans and
// numbers or a length byte and that many bytes for texts). The storage is a
// folder of this run, emptied after every input; waits are always zero, so
// no input waits for another process.
#include "FuzzInput.h"
#include "HelperIsolation.h"

#include <kivo/host/HostCore>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using namespace kivo;

using Input = fuzz::FuzzInput;

const char* const kMethods[] = {"showView",  "enableRightClick", "setPagerPriority", "writeFile",  "readFile",
                                "getCursor", "setCursor",        "checkScreenGrab",  "renderLock", "unknownMethod"};

struct Fixture
{
    host::HostCore core;
    NPObject* helper = nullptr;
    std::filesystem::path storage;

    Fixture()
    {
        storage = fuzz::isolateHelper("helper");
        std::string error;
        if (!core.loadPlugin(KIVO_FUZZ_NPVOSHLP, &error))
            std::abort();
        if (!core.createInstance("application/mozilla-vos3d-helper-plugin", {}, storage.string(), &error))
            std::abort();
        NPNetscapeFuncs* npn = host::HostCore::hostFunctions();
        NPVariant value;
        if (!npn->getproperty(nullptr, core.windowObject(), npn->getstringidentifier("vos3dhelper"), &value) ||
            value.type != NPVariantType_Object)
            std::abort();
        helper = value.value.objectValue;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture* fixture = new Fixture;
    NPNetscapeFuncs* npn = host::HostCore::hostFunctions();
    Input in{data, size};
    int steps = 0;
    while (!in.empty() && ++steps < 64)
    {
        std::size_t method = in.byte() % (sizeof(kMethods) / sizeof(kMethods[0]));
        std::size_t count = in.byte() % 6;
        std::vector<std::string> texts(count);
        std::vector<NPVariant> args(count);
        for (std::size_t i = 0; i < count; ++i)
        {
            NPVariant& arg = args[i];
            arg.value.objectValue = nullptr;
            switch (in.byte() % 7)
            {
            case 0:
                arg.type = NPVariantType_Void;
                break;
            case 1:
                arg.type = NPVariantType_Null;
                break;
            case 2:
                arg.type = NPVariantType_Bool;
                arg.value.boolValue = in.byte() & 1;
                break;
            case 3:
                arg.type = NPVariantType_Int32;
                arg.value.intValue = static_cast<int8_t>(in.byte());
                break;
            case 4:
                arg.type = NPVariantType_Double;
                arg.value.doubleValue = static_cast<int8_t>(in.byte()) / 3.0;
                break;
            case 5:
                texts[i] = in.text();
                arg.type = NPVariantType_String;
                arg.value.stringValue.UTF8Characters = texts[i].data();
                arg.value.stringValue.UTF8Length = static_cast<uint32_t>(texts[i].size());
                break;
            default:
                // An object of the page: the helper's own.
                arg.type = NPVariantType_Object;
                arg.value.objectValue = fixture->helper;
                break;
            }
        }
        // A wait would block for up to 10 s on an event no one sets.
        if (method == 7 && count > 0 && (args[0].type == NPVariantType_Int32 || args[0].type == NPVariantType_Double))
        {
            args[0].type = NPVariantType_Int32;
            args[0].value.intValue = 0;
        }
        NPVariant result;
        npn->invoke(nullptr, fixture->helper, npn->getstringidentifier(kMethods[method]), args.data(),
                    static_cast<uint32_t>(count), &result);
        npn->releasevariantvalue(&result);
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(fixture->storage, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    return 0;
}
