#include "FileStorage.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kivo
{
namespace helper
{

namespace
{

// Files written by one build are read by another: these three must never
// change.
constexpr uint32_t kKeyStart = 2166136261u;
constexpr uint32_t kKeyMultiplier = 16777619u;

/// The keystream: a linear congruential generator whose state belongs to
/// one scramble alone.
class Keystream
{
public:
    explicit Keystream(uint32_t seed) : _state(seed) {}
    unsigned char next()
    {
        _state = _state * 214013u + 2531011u;
        return static_cast<unsigned char>((_state >> 16) & 0x7FFFu);
    }

private:
    uint32_t _state;
};

/// How many 16-bit units the path needs; -1 when it holds a byte or
/// character that the conversion cannot carry: a NUL, a character outside
/// the Basic Multilingual Plane (which would end the path early and name
/// another file), or bytes that are no UTF-8.
long utf16Units(const std::string& path)
{
    long units = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(path.data());
    const auto* end = p + path.size();
    while (p < end)
    {
        unsigned char c = *p;
        std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
        if (c == 0 || length == 0 || static_cast<std::size_t>(end - p) < length)
            return -1;
        uint32_t code = length == 1 ? c : length == 2 ? (c & 0x1Fu) : (c & 0x0Fu);
        for (std::size_t i = 1; i < length; ++i)
        {
            if ((p[i] & 0xC0) != 0x80)
                return -1;
            code = (code << 6) | (p[i] & 0x3Fu);
        }
        if ((length == 2 && code < 0x80) || (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))))
            return -1;
        p += length;
        ++units;
    }
    return units;
}

/// The path as a log line may show it: control bytes (and, in text that is
/// no UTF-8, every byte above ASCII) as '?', and no more than 120 bytes.
std::string printable(const std::string& path, bool utf8)
{
    std::string shown;
    for (char c : path.substr(0, 120))
    {
        auto byte = static_cast<unsigned char>(c);
        shown += byte < 0x20 || byte == 0x7F || (!utf8 && byte >= 0x80) ? '?' : c;
    }
    return path.size() > 120 ? shown + "..." : shown;
}

bool refuse(std::string* error, const std::string& why)
{
    if (error)
        *error = why;
    return false;
}

std::string realPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return std::string();
    std::string out = resolved;
    std::free(resolved);
    return out;
}

/// The folder as lstat sees its last part itself rather than what a link
/// there leads to: without a trailing '/' or "/.".
std::string unfollowed(std::string folder)
{
    for (;;)
    {
        if (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        else if (folder.size() > 2 && folder.compare(folder.size() - 2, 2, "/.") == 0)
            folder.resize(folder.size() - 2);
        else
            return folder;
    }
}

struct Usage
{
    std::size_t files = 0;
    unsigned long long bytes = 0;
};

/// The regular files below the folder and their bytes, links not followed;
/// the count stops once it passes the file limit, where no write is let in
/// anyway, so a crowded folder costs no more than that.
Usage measure(const std::string& folder)
{
    namespace fs = std::filesystem;
    Usage usage;
    std::error_code failed;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, failed), end;
    for (; !failed && it != end; it.increment(failed))
    {
        std::error_code ignored;
        if (!it->is_symlink(ignored) && it->is_regular_file(ignored))
        {
            ++usage.files;
            uintmax_t size = it->file_size(ignored);
            usage.bytes += size == static_cast<uintmax_t>(-1) ? 0 : size;
        }
        if (usage.files > FileStorage::kMaxFiles)
            break;
    }
    return usage;
}

/// An advisory lock on the storage folder itself, held by one write from
/// measuring the folder to putting its file in place: without it two
/// writers, in one process or in several, each measure the folder before the
/// other's file is there and together pass the limits. Each write opens the
/// folder anew, so writes of one process exclude each other as well.
class FolderLock
{
public:
    /// False, with errno set, when the folder cannot be opened or locked;
    /// EWOULDBLOCK when another writer held it for the whole wait. flock has
    /// no timed form, so the wait asks again: at most every 2 ms, which
    /// costs a few thousand calls over the whole wait and lets writers of
    /// one page follow each other almost as closely as a blocking wait.
    bool take(const std::string& folder)
    {
        _fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (_fd < 0)
            return false;
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + FileStorage::kLockWait;
        std::chrono::microseconds pause(100);
        for (;;)
        {
            if (::flock(_fd, LOCK_EX | LOCK_NB) == 0)
                return true;
            if (errno == EINTR)
                continue;
            const Clock::time_point now = Clock::now();
            if (errno != EWOULDBLOCK || now >= deadline)
                return false;
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::microseconds(2000));
        }
    }
    ~FolderLock()
    {
        if (_fd >= 0)
            ::close(_fd); // and with it the lock
    }

private:
    int _fd = -1;
};

bool inside(const std::string& path, const std::string& root)
{
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                            (root == "/" || path[root.size()] == '/'));
}

} // namespace

void scramble(unsigned char* bytes, std::size_t size, const std::string& key)
{
    uint32_t h = kKeyStart;
    for (char c : key)
        h = (h * kKeyMultiplier) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c)));
    Keystream stream(h);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] ^= stream.next();
}

std::string keyOf(const std::string& path)
{
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool FileStorage::resolve(const std::string& path, bool forWriting, std::string* resolved, std::string* realRoot,
                          std::string* error) const
{
    long units = utf16Units(path);
    const std::string quoted = "the path \"" + printable(path, units >= 0) + "\"";
    if (units < 0)
        return refuse(error, quoted + " holds characters that a stored file name cannot carry");
    if (units > 999)
        return refuse(error, quoted + " is longer than 999 characters");
    std::string relative = path;
    for (char& c : relative)
        if (c == '\\')
            c = '/';
    if (relative.empty())
        return refuse(error, "an empty path");
    if (relative[0] == '/')
        return refuse(error, quoted + " is absolute; paths are relative to the storage folder");
    std::size_t slash = relative.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return refuse(error, quoted + " names no file");
    if (_root.empty())
        return refuse(error, quoted + " cannot be used: there is no storage folder");
    if (forWriting && ::mkdir(_root.c_str(), 0700) != 0 && errno != EEXIST)
    {
        const std::string why = std::strerror(errno);
        return refuse(error, quoted + " cannot be used: the storage folder \"" + _root + "\" cannot be made: " + why);
    }
    // The folder itself must not be a link: whoever could replace it with
    // one would send every file elsewhere. Links on the way to it are the
    // installation's own choice.
    struct stat info;
    if (::lstat(unfollowed(_root).c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return refuse(error, quoted + " cannot be used: the storage folder \"" + _root +
                                 "\" is a link; it must be a folder of its own");
    std::string root = realPath(_root);
    if (root.empty())
        return refuse(error, quoted + " cannot be used: the storage folder \"" + _root + "\" is not there");
    std::string parent = folder.empty() ? root : realPath(root + "/" + folder);
    if (parent.empty())
        return refuse(error, quoted + " is in no folder of the storage folder");
    if (!inside(parent, root))
        return refuse(error, quoted + " leaves the storage folder");
    std::string target = parent + "/" + name;
    if (::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
    {
        // A link may only lead to another file of the storage.
        std::string real = realPath(target);
        if (real.empty() || !inside(real, root) || real == root)
            return refuse(error, quoted + " is a link that leads out of the storage folder");
        target = real;
    }
    *resolved = target;
    *realRoot = root;
    return true;
}

bool FileStorage::writeFile(const std::string& data, const std::string& path, std::string* error) const
{
    const std::string shown = printable(path, utf16Units(path) >= 0);
    // Checked before anything is touched: what could never be read back
    // is not stored.
    if (data.size() > kMaxFileSize)
        return refuse(error,
                      "the data for \"" + shown + "\" is larger than " + std::to_string(kMaxFileSize) + " bytes");
    std::string target, root;
    if (!resolve(path, true, &target, &root, error))
        return false;
    FolderLock lock;
    if (!lock.take(root))
    {
        if (errno == EWOULDBLOCK)
            return refuse(error, "\"" + shown + "\" cannot be written: the storage folder \"" + _root +
                                     "\" is busy: another writer has held it for " + std::to_string(kLockWait.count()) +
                                     " s");
        const std::string why = std::strerror(errno);
        return refuse(error, "\"" + shown + "\" cannot be written: the storage folder \"" + _root +
                                 "\" cannot be locked: " + why);
    }
    struct stat info;
    bool replacing = ::lstat(target.c_str(), &info) == 0;
    if (replacing && !S_ISREG(info.st_mode))
        return refuse(error, "\"" + shown + "\" is not a regular file");
    Usage usage = measure(root);
    // The file replaced makes room for the new one.
    std::size_t files = usage.files + (replacing ? 0 : 1);
    unsigned long long old = replacing ? static_cast<unsigned long long>(info.st_size) : 0;
    unsigned long long total = (usage.bytes > old ? usage.bytes - old : 0) + data.size();
    if (files > kMaxFiles)
        return refuse(error, "\"" + shown + "\" cannot be stored: the storage folder would hold more than " +
                                 std::to_string(kMaxFiles) + " files");
    if (total > kMaxTotalSize)
        return refuse(error, "\"" + shown + "\" cannot be stored: the storage folder would hold more than " +
                                 std::to_string(kMaxTotalSize) + " bytes");
    std::vector<unsigned char> bytes(data.begin(), data.end());
    scramble(bytes.data(), bytes.size(), keyOf(path));
    // Written beside the file and renamed over it: a reader sees the old
    // file or the new one whole, never a half-written one, and two writers
    // at once leave one of their files.
    std::size_t slash = target.rfind('/');
    std::string temporary = target.substr(0, slash + 1) + "." + target.substr(slash + 1) + ".XXXXXX";
    int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0)
        return refuse(error, "\"" + shown + "\" cannot be written: " + std::strerror(errno));
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size())
    {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    int why = errno;
    if (::close(fd) != 0 && ok)
    {
        ok = false;
        why = errno;
    }
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0)
    {
        ok = false;
        why = errno;
    }
    if (!ok)
    {
        ::unlink(temporary.c_str());
        return refuse(error, "\"" + shown + "\" cannot be written: " + std::strerror(why));
    }
    return true;
}

bool FileStorage::readFile(const std::string& path, void* (*alloc)(uint32_t), char** bytes, uint32_t* size,
                           std::string* error) const
{
    std::string target, root;
    if (!resolve(path, false, &target, &root, error))
        return false;
    const std::string shown = printable(path, true);
    // Opened without waiting (a pipe would block the page) and checked on
    // the open file, so nothing can be swapped in between.
    int fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return refuse(error, "\"" + shown + "\" cannot be opened: " + std::strerror(errno));
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        ::close(fd);
        return refuse(error, "\"" + shown + "\" is not a regular file");
    }
    if (static_cast<unsigned long long>(info.st_size) > kMaxFileSize)
    {
        ::close(fd);
        return refuse(error, "\"" + shown + "\" is larger than " + std::to_string(kMaxFileSize) + " bytes");
    }
    auto length = static_cast<uint32_t>(info.st_size);
    char* block = static_cast<char*>(alloc(length));
    if (!block)
    {
        ::close(fd);
        return refuse(error, "no memory for \"" + shown + "\"");
    }
    uint32_t done = 0;
    while (done < length)
    {
        ssize_t n = ::read(fd, block + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the file shrank: what was there is the content
        done += static_cast<uint32_t>(n);
    }
    ::close(fd);
    scramble(reinterpret_cast<unsigned char*>(block), done, keyOf(path));
    *bytes = block;
    *size = done;
    return true;
}

} // namespace helper
} // namespace kivo
