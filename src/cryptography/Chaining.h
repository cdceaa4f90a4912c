#ifndef KIVO_CRYPTOGRAPHY_CHAINING_H
#define KIVO_CRYPTOGRAPHY_CHAINING_H

#include <kivo/cryptography/Aes>

#include <cstddef>
#include <cstdint>
#include <memory>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace kivo::cryptography
{

/// One AES-128 key in libcrypto, made for one direction: a block-by-block
/// schedule for single blocks and a chained one for the bulk of the data. A
/// block call with a schedule of the other direction does nothing and fails.
struct aes_ctx
{
    EVP_CIPHER_CTX* evp = nullptr; ///< AES-128-ECB
    EVP_CIPHER_CTX* cbc = nullptr; ///< AES-128-CBC, its chain value set by each operation
    Aes::Mode mode = Aes::Encryption;
};

namespace detail
{

constexpr std::size_t blockSize = 16;
constexpr std::uint64_t maxPlaintext = 0xFFFFFFFFull;

struct ContextDeleter
{
    void operator()(aes_ctx* ctx) const;
};
using ContextPtr = std::unique_ptr<aes_ctx, ContextDeleter>;

/// A schedule for `key` (16 bytes), or null when libcrypto cannot give one.
ContextPtr makeContext(const unsigned char* key, Aes::Mode mode);

/// Runs `len` bytes (a multiple of 16) through the block function, all in
/// one call; `in` may equal `out`. False when `ctx` is of another direction.
bool cipherBlocks(aes_ctx& ctx, Aes::Mode mode, unsigned char* out, const unsigned char* in, std::size_t len);

/// Where the chaining reads from: every call must deliver exactly `n` bytes.
class Source
{
public:
    virtual ~Source() = default;
    virtual bool read(unsigned char* buffer, std::size_t n) = 0;
    /// The next `n` bytes where they already lie in memory, for the chaining
    /// to read without a copy, or null; `consume` then takes them.
    virtual const unsigned char* peek(std::size_t /*n*/) { return nullptr; }
    virtual void consume(std::size_t /*n*/) {}
};

/// Where the chaining writes to: every call must take all `n` bytes.
class Sink
{
public:
    virtual ~Sink() = default;
    virtual bool write(const unsigned char* buffer, std::size_t n) = 0;
    /// Memory for the next `n` bytes where they will stay, for the chaining
    /// to write without a copy, or null; `commit` then makes them written.
    virtual unsigned char* room(std::size_t /*n*/) { return nullptr; }
    virtual void commit(std::size_t /*n*/) {}
};

enum class ChainResult
{
    Ok,
    ReadError,
    WriteError,
    CipherError
};

/// Encrypts `length` bytes of `in` to `out` in the file form: IV and CBC with
/// ciphertext stealing (CS2) for more than 16 bytes, otherwise the first
/// `length` bytes of the IV and one block.
ChainResult encryptChain(aes_ctx& ctx, const unsigned char* iv, std::uint32_t length, Source& in, Sink& out);

/// Reverses `encryptChain`: reads 16 + `length` bytes of `in` and writes the
/// `length` plaintext bytes to `out`, each piece as soon as it is known.
ChainResult decryptChain(aes_ctx& ctx, std::uint32_t length, Source& in, Sink& out);

} // namespace detail
} // namespace kivo::cryptography

#endif
