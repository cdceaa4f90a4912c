#include "OutputFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::kivokey
{

namespace
{

std::string folderOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/// Gives `from` the name `to` unless `to` exists. RENAME_NOREPLACE decides it
/// in one step; file systems without it get a hard link, which is refused as
/// well when the name exists.
bool renameWithoutReplacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
    if (::link(from.c_str(), to.c_str()) != 0)
        return false;
    ::unlink(from.c_str());
    return true;
}

} // namespace

OutputFile::~OutputFile()
{
    if (_fd >= 0)
        ::close(_fd);
    if (!_committed && !_temporary.empty())
        ::unlink(_temporary.c_str());
}

bool OutputFile::create(mode_t mode, bool honourUmask, std::string& why)
{
    // A dot name, so that a file left by a killed run hides among the
    // folder's own files rather than posing as one of them.
    std::string pattern = folderOf(_path) + "/." + baseOf(_path) + ".XXXXXX";
    const int fd = ::mkostemp(&pattern[0], O_CLOEXEC);
    if (fd < 0)
    {
        why = std::strerror(errno);
        return false;
    }
    _fd = fd;
    _temporary = pattern;
    if (honourUmask)
    {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode &= ~mask;
    }
    if (::fchmod(_fd, mode) != 0)
    {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

bool OutputFile::write(const std::string& bytes, std::string& why)
{
    const char* at = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0)
    {
        const ssize_t written = ::write(_fd, at, left);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            why = std::strerror(errno);
            return false;
        }
        at += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

bool OutputFile::commit(Existing existing, bool& exists, std::string& why)
{
    exists = false;
    if (::fsync(_fd) != 0)
    {
        why = std::strerror(errno);
        return false;
    }
    const int fd = _fd;
    _fd = -1;
    if (::close(fd) != 0)
    {
        why = std::strerror(errno);
        return false;
    }
    const bool renamed = existing == Existing::Replace ? ::rename(_temporary.c_str(), _path.c_str()) == 0
                                                       : renameWithoutReplacing(_temporary, _path);
    if (!renamed)
    {
        exists = errno == EEXIST;
        why = std::strerror(errno);
        return false;
    }
    _committed = true;
    return true;
}

} // namespace kivo::kivokey
