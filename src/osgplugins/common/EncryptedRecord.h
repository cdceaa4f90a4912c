#ifndef KIVO_OSGPLUGINS_COMMON_ENCRYPTEDRECORD_H
#define KIVO_OSGPLUGINS_COMMON_ENCRYPTEDRECORD_H

#include <osg/ref_ptr>
#include <osgDB/Options>

#include <cstddef>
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
    explicit ByteInput(const std::string& bytes) : std::istream(nullptr), _buffer(bytes.data(), bytes.size())
    {
        rdbuf(&_buffer);
    }

private:
    ByteInputBuffer _buffer;
};

/// Decrypts one stream-form record from the current position of `in` into
/// `plain` with the process-wide key. False with `why` set on failure; the
/// plaintext of a failed record is never handed on.
bool decrypt(std::istream& in, std::string& plain, std::string& why);

/// Writes the whole of `plain` (from its start; it must be seekable) as
/// one stream-form record to `out`.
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

/// Writes `bytes` to `path` through a temporary file beside it that is
/// renamed over `path` only when complete, so a failure never leaves a
/// half-written file nor harms one that was there.
bool writeFileWhole(const std::string& path, const std::string& bytes, std::string& why);

} // namespace kivo::display::viz3D::record

#endif
