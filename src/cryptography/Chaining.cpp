#include "Chaining.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

namespace kivo::cryptography::detail
{

namespace
{

// Data moves in chunks large enough to keep read and write calls and calls
// into libcrypto few, and small enough that a chunk read, ciphered in place
// and written stays in the first- or second-level cache.
constexpr std::size_t chunkSize = 64 * 1024;

/// A cipher fetched once: an implicit fetch at every context set-up would
/// take the provider store's lock on each operation of each thread.
const EVP_CIPHER* fetched(const char* name, const EVP_CIPHER* (*builtIn)())
{
    const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    return cipher != nullptr ? cipher : builtIn();
}

const EVP_CIPHER* ecbCipher()
{
    static const EVP_CIPHER* const cipher = fetched("AES-128-ECB", EVP_aes_128_ecb);
    return cipher;
}

const EVP_CIPHER* cbcCipher()
{
    static const EVP_CIPHER* const cipher = fetched("AES-128-CBC", EVP_aes_128_cbc);
    return cipher;
}
// One 16-byte vector: the XOR of a block is a single instruction.
typedef unsigned char Vector16 __attribute__((vector_size(16)));

inline void xorBlock(unsigned char* out, const unsigned char* a, const unsigned char* b)
{
    Vector16 x, y;
    std::memcpy(&x, a, 16);
    std::memcpy(&y, b, 16);
    x ^= y;
    std::memcpy(out, &x, 16);
}

/// Buffer of up to one chunk, no larger than the data needs, wiped on release
/// because it holds plaintext.
class Buffer
{
public:
    explicit Buffer(std::size_t wanted) : _bytes(std::min(wanted, chunkSize)) {}
    ~Buffer() { OPENSSL_cleanse(_bytes.data(), _bytes.size()); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    unsigned char* data() { return _bytes.data(); }
    std::size_t size() const { return _bytes.size(); }

private:
    std::vector<unsigned char> _bytes;
};

/// Wipes a small stack array on every way out of a function.
template <std::size_t N> struct Scratch
{
    unsigned char bytes[N] = {};
    ~Scratch() { OPENSSL_cleanse(bytes, N); }
};

} // namespace

void ContextDeleter::operator()(aes_ctx* ctx) const
{
    if (ctx != nullptr)
    {
        EVP_CIPHER_CTX_free(ctx->evp); // wipes the schedule
        EVP_CIPHER_CTX_free(ctx->cbc);
        delete ctx;
    }
}

ContextPtr makeContext(const unsigned char* key, Aes::Mode mode)
{
    const EVP_CIPHER* ecb = ecbCipher();
    const EVP_CIPHER* cbc = cbcCipher();
    if (ecb == nullptr || cbc == nullptr)
        return nullptr;
    ContextPtr ctx(new aes_ctx);
    ctx->mode = mode;
    ctx->evp = EVP_CIPHER_CTX_new();
    ctx->cbc = EVP_CIPHER_CTX_new();
    if (ctx->evp == nullptr || ctx->cbc == nullptr)
        return nullptr;
    const int enc = mode == Aes::Encryption ? 1 : 0;
    const unsigned char zeros[blockSize] = {};
    if (EVP_CipherInit_ex2(ctx->evp, ecb, key, nullptr, enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx->evp, 0) != 1 ||
        EVP_CipherInit_ex2(ctx->cbc, cbc, key, zeros, enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx->cbc, 0) != 1)
        return nullptr;
    return ctx;
}

bool cipherBlocks(aes_ctx& ctx, Aes::Mode mode, unsigned char* out, const unsigned char* in, std::size_t len)
{
    if (ctx.mode != mode || ctx.evp == nullptr || len % blockSize != 0 || len > INT_MAX)
        return false;
    int produced = 0;
    return EVP_CipherUpdate(ctx.evp, out, &produced, in, static_cast<int>(len)) == 1 &&
           static_cast<std::size_t>(produced) == len;
}

namespace
{

/// Starts a new chain on the CBC schedule, keeping its key: every later
/// call continues from the last cipher block of the one before.
bool startChain(aes_ctx& ctx, Aes::Mode mode, const unsigned char* iv)
{
    return ctx.mode == mode && ctx.cbc != nullptr &&
           EVP_CipherInit_ex2(ctx.cbc, nullptr, nullptr, iv, -1, nullptr) == 1;
}

/// Runs `len` bytes (a multiple of 16, at most one chunk) through the chain
/// in one call; `in` may equal `out`.
bool chainBlocks(aes_ctx& ctx, unsigned char* out, const unsigned char* in, std::size_t len)
{
    int produced = 0;
    return EVP_CipherUpdate(ctx.cbc, out, &produced, in, static_cast<int>(len)) == 1 &&
           static_cast<std::size_t>(produced) == len;
}

/// Runs one chunk of `bytes` through the chain, straight from and to memory
/// where the streams hold it: `to` is the sink's room for it, or nullptr.
/// Otherwise the chunk is read into and ciphered in place in `buffer`, still
/// in the cache. `data` is left where the ciphered chunk lies; `to` is
/// cleared when the chunk did not go there.
ChainResult chainChunk(aes_ctx& ctx, Source& in, const unsigned char* from, unsigned char*& to, unsigned char* buffer,
                       std::size_t bytes, unsigned char*& data)
{
    if (from != nullptr && to != nullptr && from < to + bytes && to < from + bytes)
        to = nullptr; // the same memory: never ciphered over itself
    data = to != nullptr ? to : buffer;
    if (from == nullptr && !in.read(data, bytes))
        return ChainResult::ReadError;
    if (!chainBlocks(ctx, data, from != nullptr ? from : data, bytes))
        return ChainResult::CipherError;
    if (from != nullptr)
        in.consume(bytes);
    return ChainResult::Ok;
}

} // namespace

ChainResult encryptChain(aes_ctx& ctx, const unsigned char* iv, std::uint32_t length, Source& in, Sink& out)
{
    const Aes::Mode E = Aes::Encryption;

    if (length <= blockSize)
    {
        Scratch<blockSize> block;
        if (length > 0 && !in.read(block.bytes, length))
            return ChainResult::ReadError;
        xorBlock(block.bytes, block.bytes, iv); // P padded with zeros, XOR the IV
        if (!cipherBlocks(ctx, E, block.bytes, block.bytes, blockSize))
            return ChainResult::CipherError;
        if ((length > 0 && !out.write(iv, length)) || !out.write(block.bytes, blockSize))
            return ChainResult::WriteError;
        return ChainResult::Ok;
    }

    if (!startChain(ctx, E, iv))
        return ChainResult::CipherError;
    if (!out.write(iv, blockSize))
        return ChainResult::WriteError;

    const std::size_t rest = length % blockSize;
    std::size_t blocksLeft = length / blockSize;
    Buffer buffer(blocksLeft * blockSize);
    const std::size_t chunkBlocks = buffer.size() / blockSize;
    Scratch<2 * blockSize> tail; // the stolen block X, then the first bytes of Cn

    while (blocksLeft > 0)
    {
        const std::size_t blocks = std::min(blocksLeft, chunkBlocks);
        const std::size_t bytes = blocks * blockSize;
        // With a rest to steal into, the last full cipher block Cn goes out
        // after the stolen block, cut to the rest's length: the last chunk
        // then goes through the buffer.
        const bool holdsCn = blocks == blocksLeft && rest != 0;
        // The chain runs inside libcrypto, a whole chunk per call, straight
        // from and to memory where the streams hold it (see chainChunk).
        const unsigned char* from = in.peek(bytes);
        unsigned char* to = holdsCn ? nullptr : out.room(bytes);
        unsigned char* data = nullptr;
        if (const ChainResult result = chainChunk(ctx, in, from, to, buffer.data(), bytes, data);
            result != ChainResult::Ok)
            return result;
        blocksLeft -= blocks;
        std::size_t ready = bytes;
        if (holdsCn)
        {
            ready -= blockSize;
            std::memcpy(tail.bytes + blockSize, data + ready, rest);
        }
        if (to != nullptr)
            out.commit(bytes);
        else if (ready > 0 && !out.write(data, ready))
            return ChainResult::WriteError;
    }

    if (rest != 0)
    {
        // X = E((R, zeros) XOR Cn): the chain's next block, Cn being the
        // chain value libcrypto holds now.
        if (!in.read(tail.bytes, rest))
            return ChainResult::ReadError;
        if (!chainBlocks(ctx, tail.bytes, tail.bytes, blockSize))
            return ChainResult::CipherError;
        if (!out.write(tail.bytes, blockSize + rest))
            return ChainResult::WriteError;
    }
    return ChainResult::Ok;
}

ChainResult decryptChain(aes_ctx& ctx, std::uint32_t length, Source& in, Sink& out)
{
    const Aes::Mode D = Aes::Decryption;

    if (length <= blockSize)
    {
        Scratch<2 * blockSize> record; // the IV's first bytes, then the block
        if (!in.read(record.bytes, length + blockSize))
            return ChainResult::ReadError;
        Scratch<blockSize> plain;
        if (!cipherBlocks(ctx, D, plain.bytes, record.bytes + length, blockSize))
            return ChainResult::CipherError;
        for (std::size_t i = 0; i < length; ++i)
            plain.bytes[i] ^= record.bytes[i];
        if (length > 0 && !out.write(plain.bytes, length))
            return ChainResult::WriteError;
        return ChainResult::Ok;
    }

    Scratch<blockSize> iv;
    if (!in.read(iv.bytes, blockSize))
        return ChainResult::ReadError;
    if (!startChain(ctx, D, iv.bytes))
        return ChainResult::CipherError;

    const std::size_t rest = length % blockSize;
    // With a rest, the last full block travels as the stolen pair at the end.
    std::size_t blocksLeft = length / blockSize - (rest != 0 ? 1 : 0);
    if (blocksLeft > 0)
    {
        Buffer buffer(blocksLeft * blockSize);
        const std::size_t chunkBlocks = buffer.size() / blockSize;
        while (blocksLeft > 0)
        {
            const std::size_t blocks = std::min(blocksLeft, chunkBlocks);
            const std::size_t bytes = blocks * blockSize;
            // CBC decryption has no chain inside the block function, and
            // libcrypto runs several blocks at once: a whole chunk per call.
            const unsigned char* from = in.peek(bytes);
            unsigned char* to = out.room(bytes);
            unsigned char* data = nullptr;
            if (const ChainResult result = chainChunk(ctx, in, from, to, buffer.data(), bytes, data);
                result != ChainResult::Ok)
                return result;
            if (to != nullptr)
                out.commit(bytes);
            else if (!out.write(data, bytes))
                return ChainResult::WriteError;
            blocksLeft -= blocks;
        }
    }

    if (rest != 0)
    {
        Scratch<2 * blockSize> pair; // X, then the first `rest` bytes of Cn
        if (!in.read(pair.bytes, blockSize + rest))
            return ChainResult::ReadError;
        Scratch<blockSize> y;
        if (!cipherBlocks(ctx, D, y.bytes, pair.bytes, blockSize))
            return ChainResult::CipherError;
        // Cn is its transmitted head followed by the tail that X hid in Y;
        // the chain value libcrypto holds is C(n-1), so the chained call
        // gives Pn at once.
        Scratch<blockSize> hidden;
        std::memcpy(hidden.bytes, pair.bytes + blockSize, rest);
        std::memcpy(hidden.bytes + rest, y.bytes + rest, blockSize - rest);
        Scratch<2 * blockSize> plain;
        if (!chainBlocks(ctx, plain.bytes, hidden.bytes, blockSize))
            return ChainResult::CipherError;
        for (std::size_t i = 0; i < rest; ++i)
            plain.bytes[blockSize + i] = hidden.bytes[i] ^ y.bytes[i];
        if (!out.write(plain.bytes, blockSize + rest))
            return ChainResult::WriteError;
    }
    return ChainResult::Ok;
}

} // namespace kivo::cryptography::detail
