#ifndef KIVO_CRYPTOGRAPHY_IO_H
#define KIVO_CRYPTOGRAPHY_IO_H

#include "Chaining.h"

#include <istream>
#include <memory>
#include <ostream>
#include <sstream>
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
    /// Within the stream buffer's get area, when the stream is good and
    /// tied to no other.
    const unsigned char* peek(std::size_t n) override;
    void consume(std::size_t n) override;

private:
    std::istream& _in;
};

/// Writes to a caller's stream; any failed state counts as a failed write.
class StreamSink : public Sink
{
public:
    explicit StreamSink(std::ostream& out) : _out(out) {}
    bool write(const unsigned char* buffer, std::size_t n) override;
    /// Within the stream buffer's put area, when the stream is good and
    /// tied to no other.
    unsigned char* room(std::size_t n) override;
    void commit(std::size_t n) override;

private:
    std::ostream& _out;
};

/// Reads bytes held in memory; a read past their end fails.
class MemorySource : public Source
{
public:
    MemorySource(const unsigned char* bytes, std::size_t size) : _at(bytes), _left(size) {}
    bool read(unsigned char* buffer, std::size_t n) override;

private:
    const unsigned char* _at;
    std::size_t _left;
};

/// Writes into memory of a known size; a write past its end fails.
class MemorySink : public Sink
{
public:
    MemorySink(unsigned char* memory, std::size_t size) : _at(memory), _left(size) {}
    bool write(const unsigned char* buffer, std::size_t n) override;
    unsigned char* room(std::size_t n) override { return n <= _left ? _at : nullptr; }
    void commit(std::size_t n) override
    {
        _at += n;
        _left -= n;
    }

private:
    unsigned char* _at;
    std::size_t _left;
};

/// The string stream that `decrypt_file` returns. It owns the memory of the
/// plaintext and lends it to its own string buffer, so the plaintext is
/// written once, where the stream reads it. Copied into the buffer's own
/// string instead, a large plaintext would cost a second allocation, a
/// second first touch of every page and a copy.
class PlaintextStream : public std::stringstream
{
public:
    PlaintextStream();
    ~PlaintextStream() override;
    PlaintextStream(const PlaintextStream&) = delete;
    PlaintextStream& operator=(const PlaintextStream&) = delete;

    /// Room for `length` bytes of plaintext, not yet part of the stream.
    unsigned char* room(std::size_t length);
    /// Makes the `length` bytes of the room the whole content of the stream,
    /// read from the start; what is written to it goes after them, as for a
    /// string stream that was written the plaintext.
    void adopt(std::size_t length);
    /// Leaves the stream empty, its room wiped and freed.
    void discard();

private:
    std::unique_ptr<char[]> _room;
    std::size_t _roomSize = 0;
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
