// Where kivohost finds the project's own osgDB plug-ins: beside itself, in
// the build tree it runs from or the installation it belongs to, so that a
// scene's encrypted models and star catalogues read without OSG_LIBRARY_PATH.
#include "OsgPluginPath.h"

#include <osgDB/FileNameUtils>
#include <osgDB/Registry>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace kivo
{
namespace host
{

std::vector<std::string> ownOsgPluginFolders(const std::string& programFolder)
{
    std::vector<std::string> folders;
    for (const char* up : {"../lib", KIVO_HOST_LIBDIR_FROM_BINDIR})
    {
        std::string folder = (std::filesystem::path(programFolder) / up).lexically_normal().string();
        if (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    return folders;
}

void insertOwnOsgPluginFolders(osgDB::FilePathList& paths, const char* userSetting, const std::vector<std::string>& own)
{
    // osgDB put the user's folders first, split as this splits them.
    osgDB::FilePathList user;
    if (userSetting)
        osgDB::convertStringPathIntoFilePathList(userSetting, user);
    auto at = paths.begin();
    for (const std::string& folder : user)
    {
        if (at == paths.end() || *at != folder)
            break;
        ++at;
    }
    for (const std::string& folder : own)
        if (std::find(paths.begin(), paths.end(), folder) == paths.end())
            at = std::next(paths.insert(at, folder));
}

void useOwnOsgPlugins()
{
    char self[PATH_MAX] = {0};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return;
    const char* user = std::getenv("OSG_LIBRARY_PATH");
    if (!user)
        user = std::getenv("OSG_LD_LIBRARY_PATH");
    insertOwnOsgPluginFolders(osgDB::Registry::instance()->getLibraryFilePathList(), user,
                              ownOsgPluginFolders(osgDB::getFilePath(std::string(self, static_cast<std::size_t>(n)))));
}

} // namespace host
} // namespace kivo
