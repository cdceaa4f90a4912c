#include "Io.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <unistd.h>

namespace kivo::cryptography::detail
{

namespace
{

/// The get and put areas of any stream buffer. Stream buffers show them to
/// their derived classes only, but a pointer to one of those members, named
/// through a derived class, is a pointer to a member of std::streambuf
/// itself and may be applied to any stream buffer.
struct Areas : std::streambuf
{
    static char* next(std::streambuf& b) { return (b.*&Areas::gptr)(); }
    static char* end(std::streambuf& b) { return (b.*&Areas::egptr)(); }
    static void take(std::streambuf& b, int n) { (b.*&Areas::gbump)(n); }
    static char* put(std::streambuf& b) { return (b.*&Areas::pptr)(); }
    static char* putEnd(std::streambuf& b) { return (b.*&Areas::epptr)(); }
    static void give(std::streambuf& b, int n) { (b.*&Areas::pbump)(n); }
};

/// Largest piece moved through an area at once: the areas count in int.
constexpr std::size_t maxArea = 1u << 30;

} // namespace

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

const unsigned char* StreamSource::peek(std::size_t n)
{
    std::streambuf* buffer = _in.rdbuf();
    if (buffer == nullptr || !_in.good() || _in.tie() != nullptr || n > maxArea)
        return nullptr;
    const char* next = Areas::next(*buffer);
    if (next == nullptr || static_cast<std::size_t>(Areas::end(*buffer) - next) < n)
        return nullptr;
    return reinterpret_cast<const unsigned char*>(next);
}

void StreamSource::consume(std::size_t n)
{
    Areas::take(*_in.rdbuf(), static_cast<int>(n));
}

unsigned char* StreamSink::room(std::size_t n)
{
    std::streambuf* buffer = _out.rdbuf();
    if (buffer == nullptr || !_out.good() || _out.tie() != nullptr || n > maxArea)
        return nullptr;
    char* next = Areas::put(*buffer);
    if (next == nullptr || static_cast<std::size_t>(Areas::putEnd(*buffer) - next) < n)
        return nullptr;
    return reinterpret_cast<unsigned char*>(next);
}

void StreamSink::commit(std::size_t n)
{
    Areas::give(*_out.rdbuf(), static_cast<int>(n));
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

bool MemorySource::read(unsigned char* buffer, std::size_t n)
{
    if (n > _left)
        return false;
    std::memcpy(buffer, _at, n);
    _at += n;
    _left -= n;
    return true;
}

bool MemorySink::write(const unsigned char* buffer, std::size_t n)
{
    if (n > _left)
        return false;
    std::memcpy(_at, buffer, n);
    _at += n;
    _left -= n;
    return true;
}

PlaintextStream::PlaintextStream() : std::stringstream(std::ios::in | std::ios::out | std::ios::binary) {}

PlaintextStream::~PlaintextStream()
{
    // The buffer lets go of the room before the room goes.
    str(std::string());
}

unsigned char* PlaintextStream::room(std::size_t length)
{
    discard();
    _room.reset(new char[length > 0 ? length : 1]); // left uninitialised: the plaintext fills it
    _roomSize = length;
    return reinterpret_cast<unsigned char*>(_room.get());
}

void PlaintextStream::adopt(std::size_t length)
{
    clear();
    if (length == 0 || length > _roomSize)
        return;
    // libstdc++'s string buffer reads and writes an array handed to setbuf,
    // and takes its content from it; the standard leaves setbuf of a string
    // buffer to each library. Where the array is not taken, the plaintext is
    // copied into the buffer's own string instead.
    rdbuf()->pubsetbuf(_room.get(), static_cast<std::streamsize>(length));
    if (rdbuf()->in_avail() != static_cast<std::streamsize>(length))
    {
        str(std::string(_room.get(), length));
        OPENSSL_cleanse(_room.get(), _roomSize);
        _room.reset();
        _roomSize = 0;
    }
    seekg(0);
    seekp(0, std::ios::end);
}

void PlaintextStream::discard()
{
    str(std::string());
    clear();
    if (_room)
        OPENSSL_cleanse(_room.get(), _roomSize);
    _room.reset();
    _roomSize = 0;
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
