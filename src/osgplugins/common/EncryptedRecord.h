#ifndef KIVO_OSGPLUGINS_COMMON_ENCRYPTEDRECORD_H
#define KIVO_OSGPLUGINS_COMMON_ENCRYPTEDRECORD_H

#include <osg/Notify>
#include <osg/ref_ptr>
#include <osgDB/FileNameUtils>
#include <osgDB/FileUtils>
#include <osgDB/Options>
#include <osgDB/ReaderWriter>

#include <cstddef>
#include <exception>
#include <fstream>
#include <istream>
#include <streambuf>
#include <string>

namespace kivo::display::viz3D::record
{

/// Reads bytes held elsewhere without copying them; seekable, as the inner
/// readers may rewind.
class ByteInputBuffer : public std::streambuf
{
public:
    ByteInputBuffer(const char* data, std::size_t size);

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
};

class ByteInput : public std::istream
{
public:
    explicit ByteInput(const std::string& bytes) : ByteInput(bytes, bytes.size()) {}
    /// The first `size` bytes only.
    ByteInput(const std::string& bytes, std::size_t size) : std::istream(nullptr), _buffer(bytes.data(), size)
    {
        rdbuf(&_buffer);
    }

private:
    ByteInputBuffer _buffer;
};

/// Reads a file descriptor it owns from its current place; not seekable.
class FileInputBuffer : public std::streambuf
{
public:
    explicit FileInputBuffer(int fd) : _fd(fd) {}
    ~FileInputBuffer() override;
    FileInputBuffer(const FileInputBuffer&) = delete;
    FileInputBuffer& operator=(const FileInputBuffer&) = delete;

protected:
    int_type underflow() override;

private:
    int _fd;
    char _piece[64 * 1024];
};

class FileInput : public std::istream
{
public:
    explicit FileInput(int fd) : std::istream(nullptr), _buffer(fd) { rdbuf(&_buffer); }

private:
    FileInputBuffer _buffer;
};

/// Opens the file at `path` for a read of its record: a regular file only,
/// as a FIFO, a device or a kernel's pseudo file could keep the open or the
/// read waiting, or never end. The open descriptor, or -1 with `why` set.
int openRecordFile(const std::string& path, std::string& why);

/// Decrypts the rest of `in`, one stream-form record and its integrity
/// trailer where it has one, into `plain` with the process-wide key. A
/// trailer is checked before anything else is looked at; `authentic` then
/// tells the caller the bytes are the writer's own. A record must end where
/// the trailer starts, or where the input ends. False with `why` set on
/// failure; the plaintext of a failed record is never handed on.
bool decrypt(std::istream& in, std::string& plain, std::string& why, bool& authentic);

/// Writes the whole of `plain` (from its start; it must be seekable) as
/// one stream-form record and its integrity trailer to `out`.
bool encrypt(std::istream& plain, std::ostream& out, std::string& why);

/// A shallow copy of the caller's options, or new default options.
osg::ref_ptr<osgDB::Options> localOptions(const osgDB::Options* options);

/// Whether `plain` starts the way the "ive" writer starts every file: its
/// byte-order mark, little endian, and a format version it knows. A wrong
/// key or a damaged record is caught here instead of in the "ive" parser.
bool looksLikeIve(const std::string& plain);

/// Whether `plain` is a DDS file whose header is sane: the magic, the
/// header size and image dimensions that the bytes present can back. Keeps
/// garbled data from making the "dds" reader allocate for a giant image.
bool looksLikeDds(const std::string& plain, std::string& why);

/// What a failure message names first: the file in quotes, or nothing for
/// a stream.
std::string subject(const std::string& file);

/// Logs "Error reading file: " with the message at `level` and returns the
/// failure carrying that message.
osgDB::ReaderWriter::ReadResult readFailure(osg::NotifySeverity level, const std::string& file, const std::string& why);

/// Logs "Error writing file: " with the message and returns a write error.
osgDB::ReaderWriter::WriteResult writeFailure(const std::string& file, const std::string& why);

/// Runs `read`; anything it throws becomes a logged read failure, so no
/// exception ever leaves a plug-in for OpenSceneGraph's registry.
template <typename Read>
osgDB::ReaderWriter::ReadResult guardedRead(osg::NotifySeverity level, const std::string& file, Read read)
{
    try
    {
        return read();
    }
    catch (const std::exception& e)
    {
        return readFailure(level, file, std::string("unexpected failure: ") + e.what());
    }
    catch (...)
    {
        return readFailure(level, file, "unexpected failure");
    }
}

/// Runs `write`; anything it throws becomes a logged write failure.
template <typename Write> osgDB::ReaderWriter::WriteResult guardedWrite(const std::string& file, Write write)
{
    try
    {
        return write();
    }
    catch (const std::exception& e)
    {
        return writeFailure(file, std::string("unexpected failure: ") + e.what());
    }
    catch (...)
    {
        return writeFailure(file, "unexpected failure");
    }
}

/// What the encrypted formats' plug-ins share: the one extension they
/// answer to, the level their read failures are reported at, and read entry
/// points that let nothing thrown reach OpenSceneGraph's registry.
class EncryptedReaderWriter : public osgDB::ReaderWriter
{
public:
    EncryptedReaderWriter(const char* extension, const char* description, osg::NotifySeverity failureLevel)
        : _extension(extension), _failureLevel(failureLevel)
    {
        supportsExtension(extension, description);
    }

    bool acceptsExtension(const std::string& extension) const override
    {
        return osgDB::equalCaseInsensitive(extension, _extension);
    }

    ReadResult readObject(const std::string& file, const Options* options) const override
    {
        return readGuarded(file, options);
    }
    ReadResult readObject(std::istream& in, const Options* options) const override { return readGuarded(in, options); }

protected:
    /// Reads the file `file` names, open as `in` and found at `found`.
    virtual ReadResult readOpened(std::istream& in, const std::string& found, const std::string& file,
                                  const Options* options) const = 0;
    /// Reads one record from `in`; `file` names it in messages, or is empty.
    virtual ReadResult readStream(std::istream& in, const Options* options, const std::string& file) const = 0;

    ReadResult readGuarded(const std::string& file, const Options* options) const
    {
        return guardedRead(_failureLevel, file, [&] { return readFile(file, options); });
    }
    ReadResult readGuarded(std::istream& in, const Options* options) const
    {
        return guardedRead(_failureLevel, std::string(), [&] { return readStream(in, options, std::string()); });
    }

    ReadResult readFailure(const std::string& file, const std::string& why) const
    {
        return record::readFailure(_failureLevel, file, why);
    }

private:
    ReadResult readFile(const std::string& file, const Options* options) const
    {
        if (!acceptsExtension(osgDB::getLowerCaseFileExtension(file)))
            return ReadResult::FILE_NOT_HANDLED;
        // Looked up along the caller's paths too, as every other file is, so
        // an encrypted one named relative to its scene is found like a plain
        // one.
        const std::string found = osgDB::findDataFile(file, options, osgDB::CASE_SENSITIVE);
        if (found.empty())
            return ReadResult::FILE_NOT_FOUND;
        // A file that exists but does not open is an error, not "not
        // handled", which would send the registry to other readers.
        std::string why;
        const int fd = openRecordFile(found, why);
        if (fd < 0)
            return readFailure(file, why);
        FileInput in(fd);
        return readOpened(in, found, file, options);
    }

    std::string _extension;
    osg::NotifySeverity _failureLevel;
};

/// Writes `bytes` to `path` through a temporary file beside it that is
/// renamed over `path` only when complete, so a failure never leaves a
/// half-written file nor harms one that was there.
bool writeFileWhole(const std::string& path, const std::string& bytes, std::string& why);

} // namespace kivo::display::viz3D::record

#endif
