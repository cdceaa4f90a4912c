#ifndef KIVO_CRYPTOGRAPHY_IO_H
#define KIVO_CRYPTOGRAPHY_IO_H

#include "Chaining.h"

#include <istream>
#include <ostream>
#include <string>

namespace kivo::cryptography::detail
{

/// Prints one library message on standard output in a single write, so
/// that messages of several threads never interleave.
void say(const std::string& text);

/// Reads from a caller's stream; a stream set to throw counts as a short read.
class StreamSource : public Source
{
public:
    explicit StreamSource(std::istream& in) : _in(in) {}
    bool read(unsigned char* buffer, std::size_t n) override;

private:
    std::istream& _in;
};

/// Writes to a caller's stream; any failed state counts as a failed write.
class StreamSink : public Sink
{
public:
    explicit StreamSink(std::ostream& out) : _out(out) {}
    bool write(const unsigned char* buffer, std::size_t n) override;

private:
    std::ostream& _out;
};

/// Reads a file descriptor, retrying interrupted and partial reads.
class FileSource : public Source
{
public:
    explicit FileSource(int fd) : _fd(fd) {}
    bool read(unsigned char* buffer, std::size_t n) override;

private:
    int _fd;
};

/// Writes a file descriptor, retrying interrupted and partial writes.
class FileSink : public Sink
{
public:
    explicit FileSink(int fd) : _fd(fd) {}
    bool write(const unsigned char* buffer, std::size_t n) override;

private:
    int _fd;
};

/// Owns a file descriptor and closes it on every way out.
class FileHandle
{
public:
    explicit FileHandle(int fd = -1) : _fd(fd) {}
    ~FileHandle() { close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    /// Closes now; false when the system reports an error (a delayed write
    /// failure shows up here on some file systems).
    bool close();

private:
    int _fd;
};

} // namespace kivo::cryptography::detail

#endif
