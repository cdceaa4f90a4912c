#ifndef KIVO_HOST_KIVOHOST_OSGPLUGINPATH_H
#define KIVO_HOST_KIVOHOST_OSGPLUGINPATH_H

#include <osgDB/FileUtils>

#include <string>
#include <vector>

namespace kivo
{
namespace host
{

/// The folders where this build's or this installation's osgDB plug-ins
/// (osgdb_ov, osgdb_star, ...) lie below osgPlugins-<version>, for a
/// program in programFolder: lib beside bin in the build tree, the library
/// folder of an installation.
std::vector<std::string> ownOsgPluginFolders(const std::string& programFolder);

/// Puts `own` into a library path list that osgDB made from userSetting
/// (the value of OSG_LIBRARY_PATH, or of OSG_LD_LIBRARY_PATH in its
/// absence; null when neither is set) followed by the
/// system's folders: after the user's folders, so that the user's setting
/// still wins, and before the system's. A folder already there is not
/// added again.
void insertOwnOsgPluginFolders(osgDB::FilePathList& paths, const char* userSetting,
                               const std::vector<std::string>& own);

/// Does the above for osgDB's registry of this process, with the folders of
/// the running program. The viewer plug-in reads its models through that
/// same registry, so they find the project's readers as well.
void useOwnOsgPlugins();

} // namespace host
} // namespace kivo

#endif
