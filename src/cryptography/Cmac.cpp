#include "Cmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace kivo::cryptography::detail
{

namespace
{

constexpr std::size_t chunkSize = 64 * 1024;

/// The doubling in GF(2^128) with which RFC 4493 makes its subkeys.
void doubled(unsigned char* out, const unsigned char* in)
{
    const unsigned char carry = in[0] >> 7;
    for (std::size_t i = 0; i + 1 < blockSize; ++i)
        out[i] = static_cast<unsigned char>(in[i] << 1 | in[i + 1] >> 7);
    out[blockSize - 1] = static_cast<unsigned char>(in[blockSize - 1] << 1 ^ (carry ? 0x87 : 0x00));
}

// Fixed input of the MAC key's derivation; any constant serves, this one
// must never change or every trailer written so far stops matching.
const unsigned char macKeyLabel[blockSize] = {'k', 'i', 'v', 'o', ' ', 'c', 'o', 'n',
                                              't', 'e', 'n', 't', ' ', 'm', 'a', 'c'};

} // namespace

Cmac::Cmac(const unsigned char* key) : _ctx(makeContext(key, Aes::Encryption))
{
    if (!_ctx)
        return;
    unsigned char l[blockSize] = {};
    _ok = cipherBlocks(*_ctx, Aes::Encryption, l, l, blockSize);
    doubled(_k1, l);
    doubled(_k2, _k1);
    OPENSSL_cleanse(l, sizeof l);
}

Cmac::~Cmac()
{
    OPENSSL_cleanse(_k1, sizeof _k1);
    OPENSSL_cleanse(_k2, sizeof _k2);
    OPENSSL_cleanse(_held, sizeof _held);
}

void Cmac::chain(const unsigned char* data, std::size_t size)
{
    // CBC under a zero IV continues across calls, so the chain value is
    // the latest cipher block, kept for the final one.
    while (_ok && size > 0)
    {
        const std::size_t bytes = std::min(size, chunkSize);
        _scratch.resize(std::max(_scratch.size(), bytes));
        int produced = 0;
        _ok = EVP_CipherUpdate(_ctx->cbc, _scratch.data(), &produced, data, static_cast<int>(bytes)) == 1 &&
              static_cast<std::size_t>(produced) == bytes;
        if (_ok)
            std::memcpy(_last, _scratch.data() + bytes - blockSize, blockSize);
        data += bytes;
        size -= bytes;
    }
}

void Cmac::update(const unsigned char* data, std::size_t size)
{
    if (!valid() || size == 0)
        return;
    // The last block is treated apart, so one block (full or not) is always
    // held back until it is known whether more follows.
    if (_heldSize < blockSize)
    {
        const std::size_t take = std::min(size, blockSize - _heldSize);
        std::memcpy(_held + _heldSize, data, take);
        _heldSize += take;
        data += take;
        size -= take;
    }
    if (size == 0)
        return;
    chain(_held, blockSize);
    // Whole blocks straight from the caller's memory, all but the last.
    const std::size_t rest = size % blockSize == 0 ? blockSize : size % blockSize;
    chain(data, size - rest);
    std::memcpy(_held, data + size - rest, rest);
    _heldSize = rest;
}

bool Cmac::final(unsigned char* tag)
{
    if (!valid())
        return false;
    unsigned char block[blockSize] = {};
    std::memcpy(block, _held, _heldSize);
    const unsigned char* subkey = _k1;
    if (_heldSize < blockSize)
    {
        block[_heldSize] = 0x80;
        subkey = _k2;
    }
    for (std::size_t i = 0; i < blockSize; ++i)
        block[i] ^= subkey[i] ^ _last[i];
    const bool ok = cipherBlocks(*_ctx, Aes::Encryption, tag, block, blockSize);
    OPENSSL_cleanse(block, sizeof block);
    _ok = false;
    return ok;
}

bool deriveMacKey(aes_ctx& contentEncryption, unsigned char* macKey)
{
    return cipherBlocks(contentEncryption, Aes::Encryption, macKey, macKeyLabel, blockSize);
}

} // namespace kivo::cryptography::detail
