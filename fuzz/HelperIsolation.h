// A fuzz run's own helper storage and named objects, removed at exit, so
// that runs in parallel and tests never share them.
#ifndef KIVO_FUZZ_HELPERISOLATION_H
#define KIVO_FUZZ_HELPERISOLATION_H

#include <kivo/platform/NamedEvent>
#include <kivo/platform/NamedMutex>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace kivo::fuzz
{

/// Points the helper plug-in at a storage folder and a named-object prefix
/// of this process, both named after `tag`; returns the folder.
inline std::filesystem::path isolateHelper(const std::string& tag)
{
    const std::string pid = std::to_string(::getpid());
    std::filesystem::path storage = std::filesystem::temp_directory_path() / ("kivo_fuzz_" + tag + "_" + pid);
    std::filesystem::create_directories(storage);
    ::setenv("KIVO_HELPER_STORAGE", storage.c_str(), 1);
    ::setenv("KIVO_IPC_PREFIX", ("kivofuzz" + tag + pid + "_").c_str(), 1);
    std::atexit(
        []
        {
            platform::NamedMutex::remove("vos3d_rendering_locker");
            platform::NamedEvent::remove("vos3d_screengrab_event");
            std::error_code ignored;
            std::filesystem::remove_all(std::getenv("KIVO_HELPER_STORAGE"), ignored);
        });
    return storage;
}

} // namespace kivo::fuzz

#endif
