// An application's start-page files from the input: its preferences text,
// its chrome manifest and a chrome URL, split at the input's first two NUL
// bytes. Whatever they hold, a file the URL resolves to lies inside the
// folder of its package.
#include "StartPage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

using namespace kivo;

namespace
{

/// The next part of the input up to a NUL byte (or its end).
std::string part(const char*& at, const char* end)
{
    const char* start = at;
    while (at != end && *at != '\0')
        ++at;
    std::string out(start, at);
    if (at != end)
        ++at;
    return out;
}

bool inside(const std::string& file, const std::string& folder)
{
    const std::string normal = std::filesystem::path(file).lexically_normal().string();
    std::string base = std::filesystem::path(folder).lexically_normal().string();
    if (base.empty() || base.back() != '/')
        base += '/';
    return normal.compare(0, base.size(), base) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* at = reinterpret_cast<const char*>(data);
    const char* end = at + size;
    const std::string prefs = part(at, end);
    const std::string manifest = part(at, end);
    std::string url = part(at, end);

    std::string error;
    host::Preference preference;
    host::readPreferences(prefs, "/app/defaults/preferences/prefs.js", "toolkit.defaultChromeURI", &preference, &error);
    std::map<std::string, std::string> packages;
    if (!host::readChromeManifest(manifest, "/app/chrome/chrome.manifest", "/app/chrome", &packages, &error))
        return 0;
    for (const std::string& asked : {url, preference.value})
    {
        std::string file;
        std::string why;
        if (!host::chromeContentFile(asked, packages, "/app/chrome/chrome.manifest", &file, &why))
            continue;
        bool contained = false;
        for (const auto& package : packages)
            contained = contained || inside(file, package.second);
        if (!contained)
            std::abort();
    }
    return 0;
}
