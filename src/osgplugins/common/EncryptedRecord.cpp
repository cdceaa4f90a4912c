/*
 * Reads an encrypted record from a stream into plain bytes and writes one back. On the way in, the
 * input is drained into memory, the singleton Aes judges the trailer, and what remains must match
 * the record's own length field before it is deciphered. On the way out, the record is built in
 * memory first, because the trailer is computed over all its bytes. Around this sit stream buffers
 * over memory and over a descriptor, and checks that decrypted bytes look like the expected
 * format. Reasons for failure travel as text in `why`, which the last two functions turn into log
 * lines and osgDB results.
 */
#include "EncryptedRecord.h"

#include <kivo/basic/StringSink>
#include <kivo/basic/WholeFile>
#include <kivo/cryptography/Aes>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::display::viz3D::record
{

using kivo::cryptography::Aes;

namespace
{

// Needs four readable bytes, which both callers check first. The lowest byte comes first: 10 01 00
// 00 (hex) gives 0x110, that is 272.
std::uint32_t lengthOf(const char* bytes)
{
    // Through plain char, a byte of 0x80 or more could turn negative and spoil the bits above it.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

/// What is left in `in`, read in pieces (the caller's stream may know no
/// size); false on a read error. An endless input (a pipe, a device) stops
/// a little past the record and trailer its length field announces: what
/// lies beyond is damage however long it is, and is not worth memory.
bool readRest(std::istream& in, std::string& bytes)
{
    std::streambuf* buffer = in.rdbuf();
    if (buffer == nullptr || !in.good())
        return false;
    char piece[64 * 1024];
    // Until the length field has been read, one piece is the most that is taken.
    std::uint64_t limit = sizeof piece;
    while (bytes.size() < limit)
    {
        const std::uint64_t want = std::min<std::uint64_t>(sizeof piece, limit - bytes.size());
        const std::streamsize got = buffer->sgetn(piece, static_cast<std::streamsize>(want));
        if (got <= 0)
            break;
        bytes.append(piece, static_cast<std::size_t>(got));
        // Runs once: the new limit is above one piece, so the comparison fails from then on. The
        // sum is made in 64 bits, so a length near 4 GiB does not wrap. The extra piece lets
        // surplus bytes in, so that decrypt can see and report them.
        if (bytes.size() >= 4 && limit == sizeof piece)
            limit = 20u + std::uint64_t(lengthOf(bytes.data())) + Aes::trailerSize + sizeof piece;
    }
    // Reading straight from the buffer leaves the stream's state alone, so the end is marked by
    // hand.
    in.setstate(std::ios::eofbit);
    return true;
}

} // namespace

// Copies nothing: the bytes must outlive the buffer.
ByteInputBuffer::ByteInputBuffer(const char* data, std::size_t size)
{
    char* begin = const_cast<char*>(data); // only ever read
    setg(begin, begin, begin + size);
}

// Moves the read position within the bytes; a target outside them answers -1 and leaves the
// position as it was. The end itself is allowed: with 100 bytes, -20 from the end gives 80, and 0
// from the end gives 100.
ByteInputBuffer::pos_type ByteInputBuffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                                   std::ios_base::openmode which)
{
    if (!(which & std::ios_base::in))
        return pos_type(off_type(-1));
    const off_type size = egptr() - eback();
    const off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::end ? size : gptr() - eback();
    const off_type target = base + off;
    if (target < 0 || target > size)
        return pos_type(off_type(-1));
    setg(eback(), eback() + target, egptr());
    return pos_type(target);
}

ByteInputBuffer::pos_type ByteInputBuffer::seekpos(pos_type pos, std::ios_base::openmode which)
{
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

// The buffer owns its descriptor; a negative one means there is nothing to close.
FileInputBuffer::~FileInputBuffer()
{
    if (_fd >= 0)
        ::close(_fd);
}

// Each refill overwrites the piece from its start, so earlier bytes cannot be put back afterwards.
// A read error ends the input just as the end of the file does.
FileInputBuffer::int_type FileInputBuffer::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    for (;;)
    {
        const ssize_t got = ::read(_fd, _piece, sizeof _piece);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return traits_type::eof();
        setg(_piece, _piece, _piece + got);
        // The conversion keeps a byte of 0xFF distinct from the end-of-file value.
        return traits_type::to_int_type(_piece[0]);
    }
}

// On success the caller owns the descriptor; on failure it gets -1, and nothing stays open.
int openRecordFile(const std::string& path, std::string& why)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
    {
        why = "the file cannot be opened";
        return -1;
    }
    struct stat info
    {
    };
    // The checks look at the open descriptor, not the path, so they hold for the very file that
    // will be read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || kivo::basic::isPseudoFileSystem(fd))
    {
        ::close(fd);
        why = "not a regular file";
        return -1;
    }
    // Of the flags it was opened with, only O_NONBLOCK can be changed
    // afterwards: clearing all that can be leaves the others as they are.
    ::fcntl(fd, F_SETFL, 0);
    return fd;
}

// `plain` is empty after any failure. `authentic` is set before the length checks and the
// deciphering, so it counts only together with a true result. A record without a trailer may still
// succeed, with `authentic` false.
bool decrypt(std::istream& in, std::string& plain, std::string& why, bool& authentic)
{
    plain.clear();
    authentic = false;
    std::string bytes;
    if (!readRest(in, bytes))
    {
        why = std::string("the record does not decrypt: ") + Aes::describe(Aes::Status::ReadError);
        return false;
    }
    Aes* aes = Aes::getSingleton();
    std::size_t record = bytes.size();
    switch (aes->checkTrailer(bytes.data(), bytes.size()))
    {
    case Aes::Trailer::Absent:
        break;
    case Aes::Trailer::Authentic:
        // The length checks below count the record alone, without its trailer.
        record -= Aes::trailerSize;
        authentic = true;
        break;
    case Aes::Trailer::Forged:
        why =
            "the file is damaged or was encrypted with another content key (the key in use: " + aes->keySource() + ")";
        return false;
    case Aes::Trailer::Unchecked:
        why = std::string("the record does not decrypt: ") + Aes::describe(Aes::lastStatus());
        return false;
    }
    // The record is as long as its length field says, to the byte: a short
    // one is cut off, and bytes after it belong to no record.
    const std::uint64_t expected = record >= 4 ? 20u + std::uint64_t(lengthOf(bytes.data())) : 0u;
    // Comes before the comparisons because `expected` is 0 when there is no length field to read.
    if (record < 4)
    {
        why = std::string("the record does not decrypt: ") + Aes::describe(Aes::Status::ReadError);
        return false;
    }
    // With a length field of 100, 120 bytes are expected: 110 are reported here as too few, 125
    // below as 5 too many.
    if (record < expected)
    {
        why = "the record does not decrypt: it announces " + std::to_string(expected) + " bytes but the file holds " +
              std::to_string(record);
        return false;
    }
    if (record > expected)
    {
        why = "the file is damaged: " + std::to_string(record - expected) + " byte(s) follow its encrypted record";
        return false;
    }
    // By now `expected` equals the bytes really held, so a false length field cannot ask for a
    // huge reservation.
    plain.reserve(expected - 20u);
    ByteInput cipher(bytes, record);
    kivo::basic::StringSinkBuffer sinkBuffer(plain);
    std::ostream sink(&sinkBuffer);
    if (!aes->decrypt(cipher, sink))
    {
        // Drops whatever reached the sink before the failure.
        plain.clear();
        why = std::string("the record does not decrypt: ") + Aes::describe(Aes::lastStatus());
        return false;
    }
    return true;
}

// Nothing is written to `out` until both the record and its trailer exist.
bool encrypt(std::istream& plain, std::ostream& out, std::string& why)
{
    Aes* aes = Aes::getSingleton();
    std::ostringstream record;
    unsigned char trailer[Aes::trailerSize];
    if (!aes->encrypt(plain, record))
    {
        why = std::string("the record could not be encrypted: ") + Aes::describe(Aes::lastStatus());
        return false;
    }
    const std::string bytes = record.str();
    if (!aes->makeTrailer(bytes.data(), bytes.size(), trailer))
    {
        why = std::string("the record could not be encrypted: ") + Aes::describe(Aes::lastStatus());
        return false;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.write(reinterpret_cast<const char*>(trailer), sizeof trailer);
    // Brings errors held back by buffering to light before the check.
    out.flush();
    if (!out)
    {
        why = std::string("the record could not be encrypted: ") + Aes::describe(Aes::Status::WriteError);
        return false;
    }
    return true;
}

// The result is a new object even for null, so the caller can change it without touching the
// options passed in. The copy is shallow: objects it points to are still shared.
osg::ref_ptr<osgDB::Options> localOptions(const osgDB::Options* options)
{
    if (options == nullptr)
        return new osgDB::Options;
    return static_cast<osgDB::Options*>(options->clone(osg::CopyOp::SHALLOW_COPY));
}

bool looksLikeIve(const std::string& plain)
{
    // What the "ive" writer of this OpenSceneGraph starts with: 0x01020304
    // written little endian, then its format version (45 in 3.6).
    constexpr std::uint32_t newestVersion = 45;
    if (plain.size() < 8)
        return false;
    const auto* b = reinterpret_cast<const unsigned char*>(plain.data());
    if (b[0] != 0x04 || b[1] != 0x03 || b[2] != 0x02 || b[3] != 0x01)
        return false;
    const std::uint32_t version =
        std::uint32_t(b[4]) | std::uint32_t(b[5]) << 8 | std::uint32_t(b[6]) << 16 | std::uint32_t(b[7]) << 24;
    // 04 03 02 01 2D 00 00 00 (hex) passes as version 45; 2E in the fifth place is 46 and is
    // refused.
    return version >= 1 && version <= newestVersion;
}

bool looksLikeDds(const std::string& plain, std::string& why)
{
    constexpr std::size_t headerSize = 4 + 124;
    if (plain.size() < headerSize || plain.compare(0, 4, "DDS ") != 0)
    {
        why = "not an encrypted DDS texture (wrong key or damaged file)";
        return false;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(plain.data());
    // Offsets count from the start of the file, magic included. There is no bounds check here: the
    // size test above covers every offset used.
    auto word = [b](std::size_t at)
    {
        return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
               std::uint32_t(b[at + 3]) << 24;
    };
    const std::uint32_t size = word(4);
    const std::uint64_t height = word(12);
    const std::uint64_t width = word(16);
    // A depth of 0 counts as one layer; otherwise the pixel count would be 0 and pass the test
    // below.
    const std::uint64_t depth = std::max<std::uint32_t>(word(24), 1);
    if (size != 124 || width == 0 || height == 0)
    {
        why = "the DDS header is damaged";
        return false;
    }
    // The densest layout DDS has is 16 bytes a pixel and the most compact
    // half a byte; an image must be backed by at least that many bytes of
    // the file, whatever its header claims.
    const std::uint64_t pixels = width * height * depth;
    const std::uint64_t data = plain.size() - headerSize;
    // 1024 x 1024 is 1048576 pixels and needs at least 524280 bytes of data; the 16 spare pixels
    // leave room for tiny images. The product can wrap only if a side exceeds 65536, which is
    // refused here as well.
    if (width > 65536 || height > 65536 || depth > 65536 || pixels > 2 * data + 16)
    {
        why = "the DDS header announces more image than the file holds";
        return false;
    }
    return true;
}

bool writeFileWhole(const std::string& path, const std::string& bytes, std::string& why)
{
    return kivo::basic::writeFileWhole(path, bytes, 0666, why);
}

// Answers the prefix for a message, such as "a.dds": with the quotes and a trailing blank, or
// nothing when no name is known.
std::string subject(const std::string& file)
{
    return file.empty() ? std::string() : "\"" + file + "\": ";
}

// The same message goes to the log at `level` and into the result.
osgDB::ReaderWriter::ReadResult readFailure(osg::NotifySeverity level, const std::string& file, const std::string& why)
{
    const std::string message = subject(file) + why;
    OSG_NOTIFY(level) << "Error reading file: " << message << std::endl;
    return osgDB::ReaderWriter::ReadResult(message);
}

// The result carries only the status, so the reason appears in the log alone.
osgDB::ReaderWriter::WriteResult writeFailure(const std::string& file, const std::string& why)
{
    OSG_NOTICE << "Error writing file: " << subject(file) << why << std::endl;
    return osgDB::ReaderWriter::WriteResult(osgDB::ReaderWriter::WriteResult::ERROR_IN_WRITING_FILE);
}

} // namespace kivo::display::viz3D::record
