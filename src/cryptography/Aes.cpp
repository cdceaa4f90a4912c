#include <kivo/cryptography/Aes>

#include "Chaining.h"
#include "Cmac.h"
#include "Io.h"
#include "IvGenerator.h"
#include "KeyText.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::cryptography
{

using namespace detail;

Aes* Aes::_singleton = nullptr;
const char Aes::trailerMagic[Aes::trailerMagicSize + 1] = "KIVOMAC1";

namespace
{

const char* const keyVariable = "OV.KIVO.ENCRYPT_KEY";

const char* const keyLengthMessage = "The key length must be 32, 48 or 64 hexadecimal digits\n";
const char* const keyNotHexMessage = "key must be in hexadecimal notation\n";
const char* const keyTooLongMessage = "The key value is too long\n";
const char* const cipherMissingMessage = "The AES-128 block cipher of libcrypto is not available\n";
const char* const streamNotMeasurableMessage =
    "The input stream cannot be measured (it is not seekable); nothing was encrypted\n";
const char* const streamTooLargeMessage = "The input stream holds more than 4294967295 bytes; nothing was encrypted\n";

thread_local Aes::Status lastStatusOfThread = Aes::Status::Ok;

bool succeed()
{
    lastStatusOfThread = Aes::Status::Ok;
    return true;
}

bool fail(Aes::Status status)
{
    lastStatusOfThread = status;
    return false;
}

std::string nameOf(const char* path)
{
    return path != nullptr ? std::string(path) : std::string("(null)");
}

/// The two-line report with which `encfile` gives up.
void sayStop(const std::string& line)
{
    say("\t\t  " + line + "\n\t\t  Stop the encryption.\n");
}

/// A string that holds key material and is wiped when it goes.
struct Secret
{
    std::string text;
    ~Secret()
    {
        if (!text.empty())
            OPENSSL_cleanse(&text[0], text.size());
    }
};

Aes::Status statusOf(ChainResult result)
{
    switch (result)
    {
    case ChainResult::Ok:
        return Aes::Status::Ok;
    case ChainResult::ReadError:
        return Aes::Status::ReadError;
    case ChainResult::WriteError:
        return Aes::Status::WriteError;
    case ChainResult::CipherError:
        break;
    }
    return Aes::Status::SystemError;
}

/// Length of the whole stream, leaving it at its start; nothing when the
/// stream cannot seek. The caller's failed or ended state is forgiven: the
/// whole stream is wanted, wherever it stood.
std::optional<std::uint64_t> measure(std::istream& in)
{
    try
    {
        if (!in.bad())
            in.clear();
        in.seekg(0, std::ios::end);
        const std::istream::pos_type end = in.fail() ? std::istream::pos_type(-1) : in.tellg();
        if (end != std::istream::pos_type(-1))
        {
            in.seekg(0, std::ios::beg);
            if (!in.fail())
                return static_cast<std::uint64_t>(static_cast<std::streamoff>(end));
        }
    }
    catch (const std::ios_base::failure&)
    {
    }
    if (!in.bad())
        in.clear();
    return std::nullopt;
}

/// Bytes left after the current position, the position unchanged; nothing
/// when the stream cannot tell.
std::optional<std::uint64_t> remaining(std::istream& in)
{
    try
    {
        const std::istream::pos_type here = in.tellg();
        if (here == std::istream::pos_type(-1))
            return std::nullopt;
        in.seekg(0, std::ios::end);
        const std::istream::pos_type end = in.fail() ? std::istream::pos_type(-1) : in.tellg();
        in.clear();
        in.seekg(here);
        if (in.fail() || end == std::istream::pos_type(-1) || end < here)
            return std::nullopt;
        return static_cast<std::uint64_t>(static_cast<std::streamoff>(end - here));
    }
    catch (const std::ios_base::failure&)
    {
        return std::nullopt;
    }
}

const char* const noKeySource = "no key set";
const char* const setKeySource = "the key set by the program";

enum class Magic
{
    None,
    Exact,
    Damaged
};

/// Whether `tail` starts with the trailer's magic. A magic a few bits off
/// is a damaged trailer, not the end of an old file: eight bytes of an
/// old file's cipher text come that close once in some 10^9 files.
Magic magicAt(const unsigned char* tail)
{
    int differing = 0;
    for (std::size_t i = 0; i < Aes::trailerMagicSize; ++i)
        differing +=
            __builtin_popcount(static_cast<unsigned>(tail[i] ^ static_cast<unsigned char>(Aes::trailerMagic[i])));
    return differing == 0 ? Magic::Exact : differing <= 8 ? Magic::Damaged : Magic::None;
}

/// Feeds `length` bytes of the file through `mac`, from where it stands.
bool macOfFile(int fd, std::uint64_t length, Cmac& mac)
{
    std::vector<unsigned char> buffer(std::min<std::uint64_t>(length, 64 * 1024));
    FileSource source(fd);
    while (length > 0)
    {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        if (!source.read(buffer.data(), n))
            return false;
        mac.update(buffer.data(), n);
        length -= n;
    }
    return true;
}

std::uint32_t readLength(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

/// Reads the file for the chaining and watches for the trailer's magic in
/// what it reads. A file form without a trailer at its end that holds one
/// elsewhere is a sealed file cut short or with bytes after its trailer:
/// eight bytes of an old file's cipher text match the magic exactly once
/// in some 10^19 positions.
class MagicWatch : public Source
{
public:
    explicit MagicWatch(int fd) : _file(fd) {}

    bool read(unsigned char* buffer, std::size_t n) override
    {
        if (!_file.read(buffer, n))
            return false;
        // A magic may span two reads: the last bytes read before are looked
        // at again with the first ones of this read.
        constexpr std::size_t kept = Aes::trailerMagicSize - 1;
        unsigned char joint[2 * kept];
        const std::size_t head = std::min(n, kept);
        std::memcpy(joint, _carry, _carried);
        std::memcpy(joint + _carried, buffer, head);
        find(joint, _carried + head, _offset - _carried);
        find(buffer, n, _offset);
        const std::size_t total = _carried + head;
        const std::size_t keep = std::min(total, kept);
        if (n >= kept)
            std::memcpy(_carry, buffer + n - kept, kept);
        else
            std::memmove(_carry, joint + total - keep, keep);
        _carried = keep;
        _offset += n;
        return true;
    }

    /// Where the first magic read starts, if one was read.
    std::optional<std::uint64_t> found() const { return _found; }

private:
    void find(const unsigned char* bytes, std::size_t n, std::uint64_t offset)
    {
        if (_found || n < Aes::trailerMagicSize)
            return;
        if (const void* at = ::memmem(bytes, n, Aes::trailerMagic, Aes::trailerMagicSize))
            _found = offset + static_cast<std::uint64_t>(static_cast<const unsigned char*>(at) - bytes);
    }

    FileSource _file;
    unsigned char _carry[Aes::trailerMagicSize - 1] = {};
    std::size_t _carried = 0;
    std::uint64_t _offset = 0;
    std::optional<std::uint64_t> _found;
};

/// How many of the file's last bytes are the start of the trailer's magic
/// (1 to 7), as a sealed file cut inside its magic ends; 0 for none.
std::size_t magicStartAtEnd(int fd, std::uint64_t size)
{
    unsigned char tail[Aes::trailerMagicSize - 1];
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof tail));
    if (n == 0 || ::pread(fd, tail, n, static_cast<off_t>(size - n)) != static_cast<ssize_t>(n))
        return 0;
    for (std::size_t length = n; length > 0; --length)
        if (std::memcmp(tail + n - length, Aes::trailerMagic, length) == 0)
            return length;
    return 0;
}

/// Whether the end of a plaintext reads as text: UTF-8 without control
/// characters but tabs and line ends. Noise passes this about once in
/// 10^6 times; the end of a scene passes it always.
bool endsAsText(const unsigned char* plain, std::size_t length)
{
    const unsigned char* p = plain;
    const unsigned char* const end = plain + length;
    // The piece may start inside a character.
    for (int i = 0; i < 3 && p < end && (*p & 0xC0) == 0x80; ++i)
        ++p;
    while (p < end)
    {
        const unsigned char c = *p++;
        if (c < 0x80)
        {
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
                return false;
            continue;
        }
        int more = 0;
        if (c >= 0xC2 && c <= 0xDF)
            more = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            more = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            more = 3;
        else
            return false;
        for (; more > 0; --more, ++p)
            if (p == end || (*p & 0xC0) != 0x80)
                return false;
    }
    return true;
}

/// Whether the file's first `record` bytes, taken as a record of their own,
/// end in text. Only the last blocks are decrypted (at most 32 bytes of
/// plaintext), chained from the cipher block before them.
bool recordEndsAsText(aes_ctx& ctx, int fd, std::uint64_t record)
{
    if (record < blockSize)
        return false;
    const std::uint64_t length = record - blockSize;
    // From a block boundary that leaves more than one block, so the short
    // form of the chaining is used only where the whole record is short.
    const std::uint64_t from = length > 2 * blockSize ? (length - blockSize - 1) / blockSize * blockSize : 0;
    const auto tail = static_cast<std::size_t>(length - from);
    unsigned char bytes[3 * blockSize];
    unsigned char plain[2 * blockSize];
    // The cipher byte j lies at blockSize + j: the block before the one at
    // `from` (the IV where `from` is 0) starts at `from` itself.
    if (::pread(fd, bytes, blockSize + tail, static_cast<off_t>(from)) != static_cast<ssize_t>(blockSize + tail))
        return false;
    MemorySource source(bytes, blockSize + tail);
    MemorySink sink(plain, tail);
    const bool text =
        decryptChain(ctx, static_cast<std::uint32_t>(tail), source, sink) == ChainResult::Ok && endsAsText(plain, tail);
    OPENSSL_cleanse(plain, sizeof plain);
    return text;
}

} // namespace

Aes* Aes::getSingleton()
{
    static std::once_flag once;
    std::call_once(once, [] { _singleton = new Aes(); });
    return _singleton;
}

Aes::Aes() : _keySource(noKeySource)
{
    if (const char* text = std::getenv(keyVariable))
    {
        _key = text;
        _keySource = std::string("the environment variable ") + keyVariable;
    }
}

Aes::Aes(const Aes& other) : _key(other.keyText()), _keySource(other.keySource()) {}

Aes& Aes::operator=(const Aes& other)
{
    if (this != &other)
    {
        Secret replaced{other.keyText()};
        std::string source = other.keySource();
        std::lock_guard<std::mutex> guard(_keyLock);
        _key.swap(replaced.text);
        _keySource.swap(source);
    }
    return *this;
}

Aes::~Aes()
{
    if (!_key.empty())
        OPENSSL_cleanse(&_key[0], _key.size());
}

void Aes::setKey(const char* text)
{
    setKey(text, text != nullptr ? setKeySource : noKeySource);
}

void Aes::setKey(const char* text, const std::string& source)
{
    Secret replaced{text != nullptr ? std::string(text) : std::string()};
    std::string from = text != nullptr ? source : std::string(noKeySource);
    std::lock_guard<std::mutex> guard(_keyLock);
    _key.swap(replaced.text);
    _keySource.swap(from);
}

std::string Aes::keySource() const
{
    std::lock_guard<std::mutex> guard(_keyLock);
    return _keySource;
}

std::unique_ptr<Cmac> Aes::createMac()
{
    const ContextPtr ctx(createContext(Encryption));
    if (!ctx)
        return nullptr;
    unsigned char key[blockSize];
    std::unique_ptr<Cmac> mac;
    if (deriveMacKey(*ctx, key))
        mac = std::make_unique<Cmac>(key);
    OPENSSL_cleanse(key, sizeof key);
    if (!mac || !mac->valid())
    {
        say(cipherMissingMessage);
        fail(Status::SystemError);
        return nullptr;
    }
    return mac;
}

bool Aes::makeTrailer(const void* record, std::size_t size, unsigned char* trailer)
{
    try
    {
        const std::unique_ptr<Cmac> mac = createMac();
        if (!mac)
            return false;
        mac->update(static_cast<const unsigned char*>(record), size);
        std::memcpy(trailer, trailerMagic, trailerMagicSize);
        if (!mac->final(trailer + trailerMagicSize))
            return fail(Status::SystemError);
        return succeed();
    }
    catch (const std::exception&)
    {
        return fail(Status::SystemError);
    }
}

Aes::Trailer Aes::checkTrailer(const void* bytes, std::size_t size)
{
    const auto* data = static_cast<const unsigned char*>(bytes);
    const Magic magic = data != nullptr && size >= trailerSize ? magicAt(data + size - trailerSize) : Magic::None;
    if (magic == Magic::None)
    {
        succeed();
        return Trailer::Absent;
    }
    if (magic == Magic::Damaged)
    {
        fail(Status::Damaged);
        return Trailer::Forged;
    }
    try
    {
        const std::unique_ptr<Cmac> mac = createMac();
        if (!mac)
            return Trailer::Unchecked;
        mac->update(data, size - trailerSize);
        unsigned char tag[blockSize];
        if (!mac->final(tag))
        {
            fail(Status::SystemError);
            return Trailer::Unchecked;
        }
        if (CRYPTO_memcmp(tag, data + size - blockSize, blockSize) != 0)
        {
            fail(Status::Damaged);
            return Trailer::Forged;
        }
        succeed();
        return Trailer::Authentic;
    }
    catch (const std::exception&)
    {
        fail(Status::SystemError);
        return Trailer::Unchecked;
    }
}

bool Aes::appendTrailer(const char* path)
{
    try
    {
        if (path == nullptr)
            return fail(Status::InvalidArgument);
        const std::unique_ptr<Cmac> mac = createMac();
        if (!mac)
            return false;
        FileHandle file(::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!file.valid())
            return fail(Status::OpenError);
        struct stat info
        {
        };
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return fail(Status::NotMeasurable);
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (!macOfFile(file.get(), size, *mac))
            return fail(Status::ReadError);
        unsigned char trailer[trailerSize];
        std::memcpy(trailer, trailerMagic, trailerMagicSize);
        if (!mac->final(trailer + trailerMagicSize))
            return fail(Status::SystemError);
        FileSink sink(file.get());
        if (!sink.write(trailer, trailerSize) || !file.close())
        {
            // A trailer cut short must not stay behind as part of the record;
            // the write has failed whether or not cutting it off succeeds.
            [[maybe_unused]] const int cut = ::truncate(path, static_cast<off_t>(size));
            return fail(Status::WriteError);
        }
        return succeed();
    }
    catch (const std::exception&)
    {
        return fail(Status::SystemError);
    }
}

std::string Aes::keyText() const
{
    std::lock_guard<std::mutex> guard(_keyLock);
    return _key;
}

aes_ctx* Aes::createContext(Mode mode)
{
    Secret text{keyText()};
    if (text.text.size() < 32)
    {
        say(keyLengthMessage);
        fail(Status::KeyError);
        return nullptr;
    }
    Secret digits{convertKey(text.text.c_str(), 'd')};
    unsigned char key[32];
    std::size_t keyBytes = 0;
    const HexKey parsed = parseHexKey(digits.text, key, keyBytes);
    ContextPtr ctx;
    if (parsed == HexKey::Ok && keyBytes == 16)
        ctx = makeContext(key, mode);
    OPENSSL_cleanse(key, sizeof key);

    switch (parsed)
    {
    case HexKey::NotHexadecimal:
        say(keyNotHexMessage);
        fail(Status::KeyError);
        return nullptr;
    case HexKey::TooLong:
        say(keyTooLongMessage);
        fail(Status::KeyError);
        return nullptr;
    case HexKey::BadLength:
        say(keyLengthMessage);
        fail(Status::KeyError);
        return nullptr;
    case HexKey::Ok:
        break;
    }
    // 48 and 64 digits cannot come out of a 32-character key text; only an
    // AES-128 key is ever made.
    if (keyBytes != 16)
    {
        say(keyLengthMessage);
        fail(Status::KeyError);
        return nullptr;
    }
    if (!ctx)
    {
        say(cipherMissingMessage);
        fail(Status::SystemError);
        return nullptr;
    }
    return ctx.release();
}

bool Aes::encrypt(std::istream& in, std::ostream& out)
{
    try
    {
        const ContextPtr ctx(createContext(Encryption));
        if (!ctx)
            return false;

        // The length goes in front of the data, so the input is measured
        // first; a stream that cannot tell its length, or whose length does
        // not fit the field, is refused rather than cut short.
        const std::optional<std::uint64_t> length = measure(in);
        if (!length)
        {
            say(streamNotMeasurableMessage);
            return fail(Status::NotMeasurable);
        }
        if (*length > maxPlaintext)
        {
            say(streamTooLargeMessage);
            return fail(Status::TooLarge);
        }

        unsigned char iv[blockSize];
        drawIv(iv);
        const auto l = static_cast<std::uint32_t>(*length);
        const unsigned char head[4] = {static_cast<unsigned char>(l), static_cast<unsigned char>(l >> 8),
                                       static_cast<unsigned char>(l >> 16), static_cast<unsigned char>(l >> 24)};
        StreamSource source(in);
        StreamSink sink(out);
        if (!sink.write(head, sizeof head))
            return fail(Status::WriteError);
        const ChainResult result = encryptChain(*ctx, iv, l, source, sink);
        if (result != ChainResult::Ok)
            return fail(statusOf(result));
        // A buffered stream may only find out at the flush that it cannot write.
        out.flush();
        if (out.fail())
            return fail(Status::WriteError);
        return succeed();
    }
    catch (const std::ios_base::failure&)
    {
        return fail(Status::WriteError);
    }
    catch (const std::exception&)
    {
        return fail(Status::SystemError);
    }
}

bool Aes::decrypt(std::istream& in, std::ostream& out)
{
    try
    {
        const ContextPtr ctx(createContext(Decryption));
        if (!ctx)
            return false;

        StreamSource source(in);
        unsigned char head[4];
        if (!source.read(head, sizeof head))
            return fail(Status::ReadError);
        const std::uint32_t length = readLength(head);

        // A record cut short is refused before any of it is written, when
        // the stream can say how much it still holds.
        const std::optional<std::uint64_t> left = remaining(in);
        if (left && *left < blockSize + std::uint64_t(length))
            return fail(Status::ReadError);

        StreamSink sink(out);
        const ChainResult result = decryptChain(*ctx, length, source, sink);
        if (result != ChainResult::Ok)
            return fail(statusOf(result));
        return succeed();
    }
    catch (const std::ios_base::failure&)
    {
        return fail(Status::ReadError);
    }
    catch (const std::exception&)
    {
        return fail(Status::SystemError);
    }
}

std::unique_ptr<std::stringstream> Aes::decrypt_file(const char* path)
{
    auto owned = std::make_unique<PlaintextStream>();
    PlaintextStream& stream = *owned;
    std::unique_ptr<std::stringstream> plain(std::move(owned));
    try
    {
        const ContextPtr ctx(createContext(Decryption));
        if (!ctx)
            return plain;

        const std::string name = nameOf(path);
        FileHandle file(path != nullptr ? ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) : -1);
        if (!file.valid())
        {
            say("The input file: " + name + " could not be opened\n");
            fail(path != nullptr ? Status::OpenError : Status::InvalidArgument);
            return plain;
        }
        // The plaintext length follows from the file size alone, so only a
        // regular file can be read (a FIFO opened without O_NONBLOCK would
        // also hang the open until a writer came).
        struct stat info
        {
        };
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        {
            say("The input file: " + name + " is not a regular file\n");
            fail(Status::NotMeasurable);
            return plain;
        }
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (size < blockSize)
        {
            say("Error reading from input file: " + name + "\n");
            fail(Status::ReadError);
            return plain;
        }
        // A trailer is checked over the whole file before any of it is
        // decrypted: damaged or foreign data never reaches the caller.
        std::uint64_t record = size;
        bool sealed = false;
        if (size >= blockSize + trailerSize)
        {
            unsigned char trailer[trailerSize];
            const ssize_t got = ::pread(file.get(), trailer, trailerSize, static_cast<off_t>(size - trailerSize));
            const Magic magic = got == static_cast<ssize_t>(trailerSize) ? magicAt(trailer) : Magic::None;
            if (magic != Magic::None)
            {
                record = size - trailerSize;
                const std::unique_ptr<Cmac> mac = createMac();
                if (!mac)
                    return plain;
                unsigned char tag[blockSize];
                if (!macOfFile(file.get(), record, *mac) || !mac->final(tag))
                {
                    say("Error reading from input file: " + name + "\n");
                    fail(Status::ReadError);
                    return plain;
                }
                if (magic != Magic::Exact || CRYPTO_memcmp(tag, trailer + trailerMagicSize, blockSize) != 0)
                {
                    say("The input file: " + name + " is damaged or was encrypted with another content key\n");
                    fail(Status::Damaged);
                    return plain;
                }
                if (::lseek(file.get(), 0, SEEK_SET) != 0)
                {
                    say("Error reading from input file: " + name + "\n");
                    fail(Status::ReadError);
                    return plain;
                }
                sealed = true;
            }
        }
        if (record - blockSize > maxPlaintext)
        {
            say("The input file: " + name + " is too large to be an encrypted file\n");
            fail(Status::TooLarge);
            return plain;
        }

        // A sealed file cut inside its magic leaves too few of the magic's
        // bytes at its end to tell it from an old file's last ones: there
        // the record before them decides. Read as a record of its own, a
        // cut sealed scene ends in its text; an old file's record cut short
        // ends in noise.
        if (!sealed)
        {
            const std::size_t started = magicStartAtEnd(file.get(), size);
            if (started > 0 && recordEndsAsText(*ctx, file.get(), size - started))
            {
                say("The input file: " + name + " is cut short inside its integrity trailer\n");
                fail(Status::ReadError);
                return plain;
            }
        }

        // The plaintext's length is known: it is written once into memory of
        // its size that the stream then reads. Grown piece by piece, a string
        // stream would copy it again at every doubling of its room.
        const auto length = static_cast<std::uint32_t>(record - blockSize);
        MagicWatch source(file.get());
        MemorySink sink(stream.room(length), length);
        const ChainResult result = decryptChain(*ctx, length, source, sink);
        if (result != ChainResult::Ok)
        {
            // Half a scene must never pass for a whole one.
            stream.discard();
            if (result == ChainResult::ReadError)
                say("Error reading from input file: " + name + "\n");
            fail(result == ChainResult::WriteError ? Status::SystemError : statusOf(result));
            return plain;
        }
        // A file without a trailer at its end may still be a sealed one,
        // cut short or with bytes after its trailer: it is refused before
        // its plaintext goes anywhere.
        if (!sealed)
        {
            const std::optional<std::uint64_t> magic = source.found();
            std::string damage;
            Status status = Status::Damaged;
            if (magic && *magic + trailerSize > size)
            {
                damage = " is cut short inside its integrity trailer\n";
                status = Status::ReadError;
            }
            else if (magic && *magic + trailerSize < size)
                damage = " is damaged: " + std::to_string(size - *magic - trailerSize) +
                         " byte(s) follow its integrity trailer\n";
            else if (magic)
                damage = " is damaged or was encrypted with another content key\n";
            if (!damage.empty())
            {
                stream.discard();
                say("The input file: " + name + damage);
                fail(status);
                return plain;
            }
        }
        stream.adopt(length);
        succeed();
    }
    catch (const std::exception&)
    {
        stream.discard();
        fail(Status::SystemError);
    }
    return plain;
}

bool Aes::encrypt_file(const char* in, const char* out)
{
    try
    {
        const ContextPtr ctx(createContext(Encryption));
        if (!ctx)
            return false;
        return encfile(in, out, ctx.get()) == 0;
    }
    catch (const std::exception&)
    {
        return fail(Status::SystemError);
    }
}

int Aes::encfile(const char* in, const char* out, aes_ctx* ctx)
{
    constexpr int inputFailed = -7;
    constexpr int outputFailed = -8;

    if (ctx == nullptr || ctx->mode != Encryption)
    {
        fail(Status::InvalidArgument);
        return inputFailed;
    }
    if (in == nullptr || out == nullptr)
    {
        sayStop("Can't open (null).");
        fail(Status::InvalidArgument);
        return in == nullptr ? inputFailed : outputFailed;
    }

    // The input is opened and measured before the output is touched, so a
    // missing or unusable input never clobbers an existing output.
    FileHandle input(::open(in, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!input.valid())
    {
        sayStop("Can't open " + std::string(in) + ".");
        fail(Status::OpenError);
        return inputFailed;
    }
    struct stat inputInfo
    {
    };
    if (::fstat(input.get(), &inputInfo) != 0 || !S_ISREG(inputInfo.st_mode))
    {
        sayStop("Can't measure " + std::string(in) + ": not a regular file.");
        fail(Status::NotMeasurable);
        return inputFailed;
    }
    const auto size = static_cast<std::uint64_t>(inputInfo.st_size);
    if (size > maxPlaintext)
    {
        sayStop("Can't encrypt " + std::string(in) + ": larger than 4294967295 bytes.");
        fail(Status::TooLarge);
        return inputFailed;
    }
    struct stat outputInfo
    {
    };
    if (::stat(out, &outputInfo) == 0 && outputInfo.st_dev == inputInfo.st_dev && outputInfo.st_ino == inputInfo.st_ino)
    {
        sayStop("Can't write " + std::string(out) + " over its own input.");
        fail(Status::WriteError);
        return outputFailed;
    }

    // O_NONBLOCK keeps a FIFO without a reader from hanging the open.
    FileHandle output(::open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (!output.valid())
    {
        sayStop("Can't open " + std::string(out) + ".");
        fail(Status::WriteError);
        return outputFailed;
    }
    const bool regularOutput = ::fstat(output.get(), &outputInfo) == 0 && S_ISREG(outputInfo.st_mode);
    if (!regularOutput)
    {
        const int flags = ::fcntl(output.get(), F_GETFL);
        if (flags >= 0)
            ::fcntl(output.get(), F_SETFL, flags & ~O_NONBLOCK);
    }

    unsigned char iv[blockSize];
    drawIv(iv);
    FileSource source(input.get());
    FileSink sink(output.get());
    ChainResult result = encryptChain(*ctx, iv, static_cast<std::uint32_t>(size), source, sink);
    // A file that holds more than its size says (one that grows, or one of
    // the kernel's pseudo-files that report no size) would come out cut short.
    bool longerThanMeasured = false;
    if (result == ChainResult::Ok)
    {
        unsigned char probe;
        longerThanMeasured = FileSource(input.get()).read(&probe, 1);
    }
    if (!output.close() && result == ChainResult::Ok)
        result = ChainResult::WriteError;
    if (result != ChainResult::Ok || longerThanMeasured)
    {
        // No half-written file is left to be taken for a whole one.
        if (regularOutput)
            ::unlink(out);
        if (result == ChainResult::Ok)
        {
            sayStop("Can't measure " + std::string(in) + ": it holds more than its size says.");
            fail(Status::NotMeasurable);
            return inputFailed;
        }
        fail(statusOf(result));
        return result == ChainResult::ReadError ? inputFailed : outputFailed;
    }
    succeed();
    return 0;
}

Aes::Status Aes::lastStatus()
{
    return lastStatusOfThread;
}

const char* Aes::describe(Status status)
{
    switch (status)
    {
    case Status::Ok:
        return "success";
    case Status::KeyError:
        return "the key text is missing or malformed";
    case Status::OpenError:
        return "the input file could not be opened";
    case Status::ReadError:
        return "the input is shorter than it should be or could not be read";
    case Status::WriteError:
        return "the output could not be opened or written";
    case Status::NotMeasurable:
        return "the input's length cannot be measured";
    case Status::TooLarge:
        return "the input is larger than the format allows";
    case Status::InvalidArgument:
        return "a null path or an unusable key schedule was given";
    case Status::SystemError:
        return "the system or libcrypto could not provide memory or the cipher";
    case Status::Damaged:
        return "the file is damaged or was encrypted with another content key";
    }
    return "unknown status";
}

} // namespace kivo::cryptography
