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

// Data moves in chunks large enough to keep read and write calls few, and
// is decrypted in pieces of a thousand blocks per call to the block
// function, small enough to stay in the first-level cache.
constexpr std::size_t chunkSize = 64 * 1024;
constexpr std::size_t pieceSize = 16 * 1024;

const EVP_CIPHER* ecbCipher()
{
    // Fetched once: an implicit fetch at every context set-up would take the
    // provider store's lock on each operation of each thread.
    static const EVP_CIPHER* const cipher = []
    {
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
        return fetched != nullptr ? fetched : EVP_aes_128_ecb();
    }();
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
        delete ctx;
    }
}

ContextPtr makeContext(const unsigned char* key, Aes::Mode mode)
{
    const EVP_CIPHER* cipher = ecbCipher();
    if (cipher == nullptr)
        return nullptr;
    ContextPtr ctx(new aes_ctx);
    ctx->mode = mode;
    ctx->evp = EVP_CIPHER_CTX_new();
    if (ctx->evp == nullptr)
        return nullptr;
    const int enc = mode == Aes::Encryption ? 1 : 0;
    if (EVP_CipherInit_ex2(ctx->evp, cipher, key, nullptr, enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx->evp, 0) != 1)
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

    if (ctx.mode != E || ctx.evp == nullptr)
        return ChainResult::CipherError;
    if (!out.write(iv, blockSize))
        return ChainResult::WriteError;

    const std::size_t rest = length % blockSize;
    std::size_t blocksLeft = length / blockSize;
    Buffer buffer(blocksLeft * blockSize);
    const std::size_t chunkBlocks = buffer.size() / blockSize;
    Scratch<blockSize> chain; // the previous cipher block, C(i-1)
    std::memcpy(chain.bytes, iv, blockSize);

    while (blocksLeft > 0)
    {
        const std::size_t blocks = std::min(blocksLeft, chunkBlocks);
        const std::size_t bytes = blocks * blockSize;
        unsigned char* data = buffer.data();
        if (!in.read(data, bytes))
            return ChainResult::ReadError;
        // CBC encryption is a chain: each block waits for the one before it,
        // so this is the one place where the block function takes a single
        // block per call. The call goes straight to libcrypto: the per-call
        // cost is what bounds this loop.
        const unsigned char* previous = chain.bytes;
        for (std::size_t offset = 0; offset < bytes; offset += blockSize)
        {
            unsigned char* block = data + offset;
            xorBlock(block, block, previous);
            int produced = 0;
            if (EVP_EncryptUpdate(ctx.evp, block, &produced, block, int(blockSize)) != 1)
                return ChainResult::CipherError;
            previous = block;
        }
        std::memcpy(chain.bytes, data + bytes - blockSize, blockSize);
        blocksLeft -= blocks;
        // With a rest to steal into, the last full cipher block Cn goes out
        // after the stolen block, cut to the rest's length.
        const std::size_t ready = (blocksLeft == 0 && rest != 0) ? bytes - blockSize : bytes;
        if (ready > 0 && !out.write(data, ready))
            return ChainResult::WriteError;
    }

    if (rest != 0)
    {
        Scratch<2 * blockSize> tail; // the stolen block X, then the first bytes of Cn
        if (!in.read(tail.bytes, rest))
            return ChainResult::ReadError;
        xorBlock(tail.bytes, tail.bytes, chain.bytes);
        if (!cipherBlocks(ctx, E, tail.bytes, tail.bytes, blockSize))
            return ChainResult::CipherError;
        std::memcpy(tail.bytes + blockSize, chain.bytes, rest);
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

    Scratch<blockSize> chain; // the previous cipher block, first the IV
    if (!in.read(chain.bytes, blockSize))
        return ChainResult::ReadError;

    const std::size_t rest = length % blockSize;
    // With a rest, the last full block travels as the stolen pair at the end.
    std::size_t blocksLeft = length / blockSize - (rest != 0 ? 1 : 0);
    if (blocksLeft > 0)
    {
        Buffer cipherText(blocksLeft * blockSize);
        Buffer plainText(std::min(blocksLeft * blockSize, pieceSize));
        const std::size_t chunkBlocks = cipherText.size() / blockSize;
        while (blocksLeft > 0)
        {
            const std::size_t blocks = std::min(blocksLeft, chunkBlocks);
            const std::size_t bytes = blocks * blockSize;
            const unsigned char* c = cipherText.data();
            unsigned char* p = plainText.data();
            if (!in.read(cipherText.data(), bytes))
                return ChainResult::ReadError;
            // CBC decryption has no chain inside the block function: a whole
            // piece goes through in one call, then each block is XORed with
            // the cipher block before it. Pieces are small enough that the
            // plaintext is still in the first-level cache for the XOR.
            for (std::size_t start = 0; start < bytes; start += pieceSize)
            {
                const std::size_t n = std::min(pieceSize, bytes - start);
                if (!cipherBlocks(ctx, D, p, c + start, n))
                    return ChainResult::CipherError;
                xorBlock(p, p, start == 0 ? chain.bytes : c + start - blockSize);
                for (std::size_t offset = blockSize; offset < n; offset += blockSize)
                    xorBlock(p + offset, p + offset, c + start + offset - blockSize);
                if (!out.write(p, n))
                    return ChainResult::WriteError;
            }
            std::memcpy(chain.bytes, c + bytes - blockSize, blockSize);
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
        // Cn is its transmitted head followed by the tail that X hid in Y.
        Scratch<blockSize> hidden;
        std::memcpy(hidden.bytes, pair.bytes + blockSize, rest);
        std::memcpy(hidden.bytes + rest, y.bytes + rest, blockSize - rest);
        Scratch<2 * blockSize> plain;
        if (!cipherBlocks(ctx, D, plain.bytes, hidden.bytes, blockSize))
            return ChainResult::CipherError;
        xorBlock(plain.bytes, plain.bytes, chain.bytes);
        for (std::size_t i = 0; i < rest; ++i)
            plain.bytes[blockSize + i] = hidden.bytes[i] ^ y.bytes[i];
        if (!out.write(plain.bytes, blockSize + rest))
            return ChainResult::WriteError;
    }
    return ChainResult::Ok;
}

} // namespace kivo::cryptography::detail
