/*
 * Turns the name a script gives into a path inside one folder, tests whether a picture can be
 * written at a path, and writes an encoded picture there whole. The checks compare real paths,
 * with links and ".." resolved, and report failure as false with a reason in `why`. The check that
 * a name is free can be outdated by the time of writing, so writePicture() without `replace`
 * enforces it again when it links the finished file to its name. Image writers are chosen by file
 * extension, both in the early test and in the write.
 */
#include "SnapshotFile.h"

#include <kivo/basic/WholeFile>

#include <osg/Image>
#include <osgDB/FileNameUtils>
#include <osgDB/Registry>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo
{
namespace host
{

namespace
{

// "pics/a.png" gives "pics", "a.png" gives "." and "/a.png" gives "/", so the result can be opened
// as a folder in each case.
std::string folderPart(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string namePart(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool failed(std::string* why, const std::string& text)
{
    *why = text;
    return false;
}

bool realFolder(const std::string& folder, std::string* real, std::string* why)
{
    char resolved[PATH_MAX];
    if (!::realpath(folder.c_str(), resolved))
        return failed(why, std::strerror(errno));
    *real = resolved;
    return true;
}

// The extension is lowered first, so "A.PNG" finds the writer for "png". Null means no extension
// or no plugin for it, and callers must test for that.
osgDB::ReaderWriter* writerFor(const std::string& path)
{
    std::string extension = osgDB::getLowerCaseFileExtension(path);
    return extension.empty() ? nullptr : osgDB::Registry::instance()->getReaderWriterForExtension(extension);
}

} // namespace

bool snapshotPathInFolder(const std::string& folder, const std::string& given, std::string* path, std::string* why)
{
    if (given.empty())
        return failed(why, "no file name");
    std::string base;
    // The new text is built from the old `why` before failed() assigns it, so the system's reason
    // is kept at its end.
    if (!realFolder(folder, &base, why))
        return failed(why, "the folder " + folder + ": " + *why);
    std::string joined = given[0] == '/' ? given : folder + "/" + given;
    std::string name = namePart(joined);
    if (name.empty() || name == "." || name == "..")
        return failed(why, "names no file");
    std::string real;
    // The folder part alone is resolved, because the file itself must not exist yet. That folder
    // does have to exist.
    if (!realFolder(folderPart(joined), &real, why))
        return false;
    // The slash after the base keeps siblings out: with base "/home/a", "/home/ab" does not match
    // "/home/a/". The root is a case of its own, as adding a slash would give "//".
    bool inside = real == base || (base == "/" ? real[0] == '/' : real.compare(0, base.size() + 1, base + "/") == 0);
    if (!inside)
        return failed(why, "outside " + base + ", where the page's pictures go");
    *path = real + "/" + name;
    struct stat info;
    // lstat() looks at the name itself, so a link whose target is missing counts as existing too.
    if (::lstat(path->c_str(), &info) == 0)
        return failed(why, "exists already");
    return true;
}

bool canWritePicture(const std::string& path, std::string* why)
{
    if (!writerFor(path))
        return failed(why, "no image writer for the extension of " + namePart(path));
    struct stat info;
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return failed(why, std::strerror(EISDIR));
    std::string probe = folderPart(path) + "/.kivohost-XXXXXX";
    std::vector<char> name(probe.begin(), probe.end());
    name.push_back('\0');
    // Creating a real file tests permissions, a read-only file system and free entries at once. It
    // is removed again straight away.
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        return failed(why, std::strerror(errno));
    ::close(fd);
    ::unlink(name.data());
    // Replacing a file by rename needs rights on the folder alone, so a read-only file is looked
    // for separately.
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0)
        return failed(why, std::strerror(errno));
    return true;
}

bool writePicture(const osg::Image& picture, const std::string& path, bool replace, std::string* why)
{
    osgDB::ReaderWriter* writer = writerFor(path);
    if (!writer)
        return failed(why, "no image writer for the extension of " + namePart(path));
    // The picture is encoded in memory first, so a failing image writer leaves no file behind.
    std::ostringstream encoded(std::ios::out | std::ios::binary);
    osgDB::ReaderWriter::WriteResult result = writer->writeImage(picture, encoded);
    if (!result.success())
        return failed(why, result.message().empty() ? "the image writer failed" : result.message());
    if (replace)
        return kivo::basic::writeFileWhole(path, encoded.str(), 0644, *why);
    // A new file only: the temporary file is linked to the name, which
    // fails if anything of that name appeared in the meantime.
    std::string temp = path + ".tmp-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0)
        return failed(why, std::string("cannot create a file beside it: ") + std::strerror(errno));
    // mkstemp() creates the file for its owner alone. This gives it the mode an ordinary new file
    // would have: with a umask of 027, 0640.
    bool ok = ::fchmod(fd, 0644 & ~kivo::basic::currentUmask()) == 0;
    const std::string bytes = encoded.str();
    std::size_t done = 0;
    while (ok && done < bytes.size())
    {
        // One call may write less than asked, so the loop goes on from `done`. An interrupted call
        // is repeated, and a count of 0 ends the loop as a failure, since it could otherwise spin
        // forever.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on closing, so this result counts as well.
    if (::close(fd) != 0)
        ok = false;
    if (!ok)
        *why = std::string("cannot write: ") + std::strerror(errno ? errno : EIO);
    else if (::link(name.data(), path.c_str()) != 0)
    {
        ok = false;
        *why = errno == EEXIST ? "exists already" : std::strerror(errno);
    }
    ::unlink(name.data());
    return ok;
}

} // namespace host
} // namespace kivo
