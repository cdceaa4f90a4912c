#ifndef KIVO_CRYPTOGRAPHY_CMAC_H
#define KIVO_CRYPTOGRAPHY_CMAC_H

#include "Chaining.h"

#include <cstddef>
#include <vector>

namespace kivo::cryptography::detail
{

/// AES-CMAC (RFC 4493), fed piece by piece. The bulk runs as one CBC chain
/// inside libcrypto; only the subkeys and the last block are worked here.
class Cmac
{
public:
    /// A MAC under the 16-byte `key`; `valid()` is false when libcrypto
    /// cannot provide the cipher.
    explicit Cmac(const unsigned char* key);
    ~Cmac();
    Cmac(const Cmac&) = delete;
    Cmac& operator=(const Cmac&) = delete;

    bool valid() const { return _ctx != nullptr && _ok; }
    void update(const unsigned char* data, std::size_t size);
    /// The 16-byte tag of everything fed; the object is spent after.
    bool final(unsigned char* tag);

private:
    void chain(const unsigned char* data, std::size_t size);

    ContextPtr _ctx;
    bool _ok = true;
    unsigned char _k1[blockSize] = {};
    unsigned char _k2[blockSize] = {};
    unsigned char _last[blockSize] = {}; // the latest cipher block of the chain
    unsigned char _held[blockSize] = {}; // the last block, kept back until more comes
    std::size_t _heldSize = 0;
    std::vector<unsigned char> _scratch;
};

/// The CMAC key of a content key: one block of the content key's cipher
/// over a fixed constant, so the MAC key is never the content key itself.
bool deriveMacKey(aes_ctx& contentEncryption, unsigned char* macKey);

} // namespace kivo::cryptography::detail

#endif
