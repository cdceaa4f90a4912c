// Kept free of the rest of this library: the launcher, which links no
// library of the system, compiles this one source into itself.
#include <kivo/platform/RegularFile>

#include <kivo/basic/WholeFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo
{
namespace platform
{

namespace
{

class Descriptor
{
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor()
    {
        if (_fd >= 0)
            ::close(_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

FileRead answer(FileReadStatus status, std::string reason)
{
    FileRead read;
    read.status = status;
    read.reason = std::move(reason);
    return read;
}

} // namespace

std::string sizeInWords(std::size_t bytes)
{
    const std::size_t kb = 1024, mb = kb * 1024;
    if (bytes >= mb && bytes % mb == 0)
        return std::to_string(bytes / mb) + " MB";
    if (bytes >= kb && bytes % kb == 0)
        return std::to_string(bytes / kb) + " KB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

FileRead readRegularFile(const std::string& path, std::size_t limit, std::string* bytes)
{
    bytes->clear();
    // Without O_NONBLOCK, opening a FIFO would wait for a writer for ever.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0)
        return answer(FileReadStatus::CannotOpen, std::strerror(errno));
    struct stat info;
    if (::fstat(file.get(), &info) != 0)
        return answer(FileReadStatus::CannotOpen, std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        return answer(FileReadStatus::NotRegular, std::strerror(EISDIR));
    if (!S_ISREG(info.st_mode) || basic::isPseudoFileSystem(file.get()))
        return answer(FileReadStatus::NotRegular, "not a regular file");
    if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > limit)
        return answer(FileReadStatus::TooLarge, "larger than " + sizeInWords(limit));
    // A file that grows while it is read ends where it ended when opened.
    std::string data(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t got = 0;
    while (got < data.size())
    {
        ssize_t n = ::read(file.get(), &data[got], data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return answer(FileReadStatus::ReadFailed, std::strerror(errno));
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    *bytes = std::move(data);
    return answer(FileReadStatus::Ok, std::string());
}

} // namespace platform
} // namespace kivo
