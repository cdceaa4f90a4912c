#ifndef KIVO_HOST_KIVOHOST_SNAPSHOTFILE_H
#define KIVO_HOST_KIVOHOST_SNAPSHOTFILE_H

#include <string>

namespace osg
{
class Image;
}

namespace kivo
{
namespace host
{

/// The name a page's script gives to kivohost.snapshot(), made a path in
/// `folder` (the page's folder, or that of --snapshot): relative names
/// count from there, and a name that leaves it (through "..", an absolute
/// path elsewhere or a link to a folder outside) is refused, as is one
/// that exists already (a picture never replaces a file, nor follows a
/// link). False with the reason in `why`.
bool snapshotPathInFolder(const std::string& folder, const std::string& given, std::string* path, std::string* why);

/// Whether a picture can be written at `path`, found out before anything
/// is drawn: an image writer for its extension, a folder that takes a new
/// file, and no folder of that name. False with the system's reason.
bool canWritePicture(const std::string& path, std::string* why);

/// Writes the picture whole through a temporary file beside `path`, so that
/// no half-written file is ever seen: renamed over `path` when `replace`,
/// else linked to it, which fails on any file or link of that name.
bool writePicture(const osg::Image& picture, const std::string& path, bool replace, std::string* why);

} // namespace host
} // namespace kivo

#endif
