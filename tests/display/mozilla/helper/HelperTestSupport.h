// The helper plug-in in the windowless host: a fixture that loads
// npvoshlp.so, makes an instance on a page of its own (storage in a
// temporary folder, named objects under a prefix of this run) and calls the
// "vos3dhelper" object that the instance publishes on the page's window.
#ifndef KIVO_TESTS_HELPERTESTSUPPORT_H
#define KIVO_TESTS_HELPERTESTSUPPORT_H

#include <kivo/host/HostCore>
#include <kivo/platform/NamedEvent>
#include <kivo/platform/NamedMutex>

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kivo
{
namespace test
{

namespace fs = std::filesystem;

inline NPNetscapeFuncs& hostTable()
{
    return *host::HostCore::hostFunctions();
}

inline NPIdentifier id(const char* name)
{
    return hostTable().getstringidentifier(name);
}

inline NPVariant intArg(int32_t value)
{
    NPVariant v;
    v.type = NPVariantType_Int32;
    v.value.intValue = value;
    return v;
}

inline NPVariant doubleArg(double value)
{
    NPVariant v;
    v.type = NPVariantType_Double;
    v.value.doubleValue = value;
    return v;
}

inline NPVariant boolArg(bool value)
{
    NPVariant v;
    v.type = NPVariantType_Bool;
    v.value.boolValue = value;
    return v;
}

inline NPVariant voidArg()
{
    NPVariant v;
    v.type = NPVariantType_Void;
    v.value.intValue = 0;
    return v;
}

inline NPVariant nullArg()
{
    NPVariant v;
    v.type = NPVariantType_Null;
    v.value.intValue = 0;
    return v;
}

/// A string variant over text that the caller keeps alive.
inline NPVariant stringArg(const std::string& text)
{
    NPVariant v;
    v.type = NPVariantType_String;
    v.value.stringValue.UTF8Characters = text.data();
    v.value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
    return v;
}

inline NPVariant objectArg(NPObject* object)
{
    NPVariant v;
    v.type = NPVariantType_Object;
    v.value.objectValue = object;
    return v;
}

/// A temporary folder for a page and its storage, removed at the end.
class TempFolder
{
public:
    explicit TempFolder(const std::string& name)
        : _path(fs::temp_directory_path() / ("kivohelper_" + name + "_" + std::to_string(::getpid())))
    {
        fs::remove_all(_path);
        fs::create_directories(_path);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        fs::remove_all(_path, ignored);
    }
    const fs::path& path() const { return _path; }

private:
    fs::path _path;
};

/// The reasons the helper gave the host's setexception, in order.
class ExceptionRecord
{
public:
    static void record(NPObject*, const char* message)
    {
        std::lock_guard<std::mutex> hold(mutex());
        all().push_back(message ? message : "(null)");
    }
    static std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> hold(mutex());
        return all();
    }
    static void clear()
    {
        std::lock_guard<std::mutex> hold(mutex());
        all().clear();
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& all()
    {
        static std::vector<std::string> messages;
        return messages;
    }
};

/// A host with the helper loaded and one page.
class HelperHost
{
public:
    /// Whether the table the helper is given reaches setexception: an older
    /// host's ends before it.
    enum Table
    {
        WithSetException,
        OlderWithoutSetException
    };

    /// storage: KIVO_HELPER_STORAGE for the instances (empty: unset, so the
    /// page's own "storage" folder is used). The host's setexception
    /// records into ExceptionRecord, emptied here.
    explicit HelperHost(const std::string& storage, Table table = WithSetException)
    {
        if (storage.empty())
            ::unsetenv("KIVO_HELPER_STORAGE");
        else
            ::setenv("KIVO_HELPER_STORAGE", storage.c_str(), 1);
        core.setReporter([this](const std::string& message) { reports.push_back(message); });
        ExceptionRecord::clear();
        NPNetscapeFuncs& funcs = hostTable();
        previousSetException = funcs.setexception;
        funcs.setexception = &ExceptionRecord::record;
        const uint16_t fullSize = funcs.size;
        if (table == OlderWithoutSetException)
            funcs.size = static_cast<uint16_t>(offsetof(NPNetscapeFuncs, setexception));
        std::string error;
        module = core.loadPlugin(KIVO_TEST_NPVOSHLP, &error);
        funcs.size = fullSize;
        EXPECT_NE(module, nullptr) << error;
    }

    ~HelperHost()
    {
        if (published)
            hostTable().releaseobject(published);
        hostTable().setexception = previousSetException;
    }

    host::Instance* addInstance(const std::string& pageFolder,
                                const std::vector<std::pair<std::string, std::string>>& attributes = {})
    {
        std::string error;
        host::Instance* made =
            core.createInstance("application/mozilla-vos3d-helper-plugin", attributes, pageFolder, &error);
        EXPECT_NE(made, nullptr) << error;
        return made;
    }

    /// The object on the window now (with a reference this host keeps).
    NPObject* windowHelper()
    {
        if (published)
            hostTable().releaseobject(published);
        published = nullptr;
        NPVariant value;
        if (!hostTable().getproperty(nullptr, core.windowObject(), id("vos3dhelper"), &value))
            return nullptr;
        if (value.type == NPVariantType_Object)
            published = value.value.objectValue;
        else
            hostTable().releasevariantvalue(&value);
        return published;
    }

    /// Calls a method of an object; the result goes to *result (released
    /// by the caller) or is released here.
    static bool call(NPObject* object, const char* method, std::vector<NPVariant> args, NPVariant* result = nullptr)
    {
        NPVariant own = voidArg();
        NPVariant* out = result ? result : &own;
        bool answered =
            hostTable().invoke(nullptr, object, id(method), args.data(), static_cast<uint32_t>(args.size()), out);
        if (!result)
            hostTable().releasevariantvalue(&own);
        return answered;
    }

    static std::string text(const NPVariant& v)
    {
        return v.type == NPVariantType_String
                   ? std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length)
                   : std::string("(no string)");
    }

    /// Removes the named objects of this test's prefix once the host (and
    /// so every helper instance) is gone: declared first, it goes last.
    struct NamedObjectsRemoval
    {
        ~NamedObjectsRemoval()
        {
            platform::NamedMutex::remove("vos3d_rendering_locker");
            platform::NamedEvent::remove("vos3d_screengrab_event");
        }
    } removal;
    host::HostCore core;
    host::PluginModule* module = nullptr;
    NPObject* published = nullptr;
    std::vector<std::string> reports;
    NPN_SetExceptionProcPtr previousSetException = nullptr;
};

/// A prefix for the named objects of this run, so no other run shares them.
inline void useOwnIpcPrefix(const std::string& test)
{
    ::setenv("KIVO_IPC_PREFIX", ("kivohelper" + std::to_string(::getpid()) + test + "_").c_str(), 1);
}

} // namespace test
} // namespace kivo

#endif
