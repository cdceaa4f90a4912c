/*
 * Loads a scene plug-in by type name: the name becomes a file name, the search folders are looked
 * through for it, and the library's dynobj_register function is called. load returns true once
 * that function has run, whatever number it gives back; a library or function not found is logged
 * and gives false.
 */
#include <kivo/database/core/Type>
#include <kivo/basic/ListEntries>
#include <kivo/basic/Log>

#include "../../loader/LogText.h"

#include <prlink.h>

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kivo
{
namespace database
{

namespace
{

// The folders searched for scene plug-ins: those of KIVO_PLUGIN_PATH, then
// the folder that holds this library.
std::vector<std::string> pluginDirectories()
{
    std::vector<std::string> directories;
    if (const char* path = std::getenv("KIVO_PLUGIN_PATH"))
    {
        kivo::basic::forEachListEntry(path, ":",
                                      [&directories](const std::string& entry) { directories.push_back(entry); });
    }
    Dl_info info;
    // dladdr reports the file that contains the code of load itself, which is how the library
    // finds its own folder. A file name without a slash stands for the current folder.
    if (dladdr(reinterpret_cast<void*>(&DynamicLoader::load), &info) && info.dli_fname)
    {
        std::string self(info.dli_fname);
        std::size_t slash = self.rfind('/');
        directories.push_back(slash == std::string::npos ? std::string(".") : self.substr(0, slash));
    }
    return directories;
}

// The first plug-in file whose name matches, ignoring case, in the search
// folders; only absolute or folder-relative paths are ever handed to the
// dynamic linker, never a bare name it would search for itself.
std::string findPlugin(const std::string& fileName)
{
    for (const std::string& directory : pluginDirectories())
    {
        DIR* dir = opendir(directory.c_str());
        // A folder that cannot be opened is passed over, and the search goes on with the next.
        if (!dir)
            continue;
        std::string match;
        while (dirent* entry = readdir(dir))
        {
            if (strcasecmp(entry->d_name, fileName.c_str()) == 0)
            {
                match = directory + "/" + entry->d_name;
                break;
            }
        }
        closedir(dir);
        if (!match.empty())
        {
            // An absolute folder gives an absolute match; otherwise realpath resolves it. Should
            // that fail, match still contains the slash added above, so the linker takes it as a
            // path.
            if (match[0] != '/')
            {
                char* absolute = realpath(match.c_str(), nullptr);
                if (absolute)
                {
                    match = absolute;
                    std::free(absolute);
                }
            }
            return match;
        }
    }
    return std::string();
}

} // namespace

bool DynamicLoader::load(const char* name)
{
    const std::string typeName(name ? name : "");
    const std::string fileName = "kivoPLG_" + typeName + ".so";

    std::string path;
    // For Sound the file is kivoPLG_Sound.so. A name that is no valid class name never reaches the
    // folder search and ends as a library not found.
    if (Type::isValidClassName(typeName))
        path = findPlugin(fileName);
    PRLibrary* library = path.empty() ? nullptr : PR_LoadLibrary(path.c_str());
    if (!library)
    {
        KIVO_LOG_AT(CRITICAL, "src/database/system/posix/DynamicLoader")
            << "kivo::database::DynamicLoader::load : Could not find library: " << detail::rawSceneText(fileName)
            << endl;
        return false;
    }

    typedef int (*RegisterFunction)();
    RegisterFunction entry = reinterpret_cast<RegisterFunction>(PR_FindFunctionSymbol(library, "dynobj_register"));
    if (!entry)
    {
        KIVO_LOG_AT(CRITICAL, "src/database/system/posix/DynamicLoader")
            << "kivo::database::DynamicLoader::load : Could not find symbol: " << detail::rawSceneText(typeName) << "->"
            << "dynobj_register"
            << "() in library: " << detail::rawSceneText(fileName) << endl;
        return false;
    }
    // The library stays loaded, since what it registered may point into its code.
    entry();
    return true;
}

} // namespace database
} // namespace kivo
