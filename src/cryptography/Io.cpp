#include "Io.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace kivo::cryptography::detail
{

void say(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

bool StreamSource::read(unsigned char* buffer, std::size_t n)
{
    try
    {
        _in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(n));
        return static_cast<std::size_t>(_in.gcount()) == n;
    }
    catch (const std::ios_base::failure&)
    {
        return false;
    }
}

bool StreamSink::write(const unsigned char* buffer, std::size_t n)
{
    try
    {
        _out.write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(n));
        return !_out.fail();
    }
    catch (const std::ios_base::failure&)
    {
        return false;
    }
}

bool FileSource::read(unsigned char* buffer, std::size_t n)
{
    std::size_t done = 0;
    while (done < n)
    {
        const ssize_t got = ::read(_fd, buffer + done, n - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false; // error, or the file ended before its measured size
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool FileSink::write(const unsigned char* buffer, std::size_t n)
{
    std::size_t done = 0;
    while (done < n)
    {
        const ssize_t put = ::write(_fd, buffer + done, n - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

bool FileHandle::close()
{
    if (_fd < 0)
        return true;
    const int fd = _fd;
    _fd = -1;
    // Linux releases the descriptor even when close reports EINTR: no retry.
    return ::close(fd) == 0;
}

} // namespace kivo::cryptography::detail
