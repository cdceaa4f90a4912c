// Helpers shared by the encryption library's tests: test keys, libcrypto as an
// independent oracle, odd streams and scratch files.
#ifndef KIVO_TESTS_CRYPTOGRAPHY_AESTESTING_H
#define KIVO_TESTS_CRYPTOGRAPHY_AESTESTING_H

#include <kivo/cryptography/Aes>

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

namespace kivo::cryptography::testing
{

using Bytes = std::vector<unsigned char>;
using Block = std::array<unsigned char, 16>;

// Test keys only: the example key of NIST SP 800-38A and a counting key.
inline const char* const testKeyHex = "2b7e151628aed2a6abf7158809cf4f3c";
inline const char* const otherKeyHex = "000102030405060708090a0b0c0d0e0f";

inline Bytes hexBytes(const std::string& hex)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

/// The stored (scrambled) key text that `setKey` takes for a plain hex key.
inline std::string storedKey(const std::string& hex)
{
    return Aes::convertKey(hex.c_str(), 'e');
}

/// Deterministic plaintext: the same length always gives the same bytes.
inline Bytes plaintext(std::size_t length, unsigned seed = 1)
{
    std::mt19937 random(static_cast<std::uint32_t>(length) * 7919u + seed);
    Bytes bytes(length);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(random());
    return bytes;
}

inline std::string asString(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

inline Bytes asBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

/// One AES-128 block straight from libcrypto, outside the library under test.
inline Block aesBlock(const Bytes& key, const unsigned char* in, bool encrypt)
{
    Block out{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_CipherInit_ex2(ctx, EVP_aes_128_ecb(), key.data(), nullptr, encrypt ? 1 : 0, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n, in, 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

/// libcrypto's AES-128-CBC-CTS in its CS2 variant: the oracle for inputs
/// longer than one block.
inline Bytes cbcCs2(const Bytes& key, const unsigned char* iv, const Bytes& plain)
{
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC-CTS", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    char mode[] = "CS2";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE, mode, 0),
                                 OSSL_PARAM_construct_end()};
    Bytes out(plain.size() + 16);
    int n = 0;
    int total = 0;
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv, params), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
    total = n;
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + total, &n), 1);
    total += n;
    out.resize(static_cast<std::size_t>(total));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return out;
}

/// An output buffer that takes `capacity` bytes and then refuses the rest.
class LimitedOutput : public std::streambuf
{
public:
    explicit LimitedOutput(std::size_t capacity) : _capacity(capacity) {}
    const std::string& taken() const { return _taken; }

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        if (_taken.size() >= _capacity)
            return traits_type::eof();
        _taken.push_back(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        const std::size_t room = _capacity - _taken.size();
        const std::size_t take = std::min(room, static_cast<std::size_t>(n));
        _taken.append(s, take);
        return static_cast<std::streamsize>(take);
    }

private:
    std::size_t _capacity;
    std::string _taken;
};

/// An input that can only be read forward, like a pipe: it cannot seek.
class ForwardOnlyInput : public std::streambuf
{
public:
    explicit ForwardOnlyInput(std::string data) : _data(std::move(data))
    {
        setg(&_data[0], &_data[0], &_data[0] + _data.size());
    }
    std::size_t consumed() const { return static_cast<std::size_t>(gptr() - eback()); }

private:
    std::string _data;
};

/// A seekable input that claims to be `size` bytes long and reads as zeros.
class ClaimedSizeInput : public std::streambuf
{
public:
    explicit ClaimedSizeInput(std::uint64_t size) : _size(size) {}
    bool wasRead() const { return _read; }

protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
    {
        const std::uint64_t base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::end ? _size : _pos;
        _pos = base + static_cast<std::uint64_t>(off);
        return pos_type(static_cast<off_type>(_pos));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
    {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }
    int_type underflow() override
    {
        _read = true;
        _zero = '\0';
        setg(&_zero, &_zero, &_zero + 1);
        return traits_type::to_int_type(_zero);
    }

private:
    std::uint64_t _size;
    std::uint64_t _pos = 0;
    char _zero = '\0';
    bool _read = false;
};

/// A private scratch directory, removed with everything in it.
class ScratchDirectory
{
public:
    ScratchDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kivo-crypto-XXXXXX").string();
        if (::mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error("no scratch directory");
        _path = pattern;
    }
    ~ScratchDirectory()
    {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    std::string file(const std::string& name) const { return (_path / name).string(); }
    bool contains(const std::string& path) const { return path.rfind(_path.string(), 0) == 0; }

private:
    std::filesystem::path _path;
};

inline void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Sets an environment variable for one scope and puts back what was there.
class ScopedEnvironment
{
public:
    ScopedEnvironment(const char* name, const char* value) : _name(name)
    {
        if (const char* old = std::getenv(name))
        {
            _had = true;
            _old = old;
        }
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnvironment()
    {
        if (_had)
            ::setenv(_name.c_str(), _old.c_str(), 1);
        else
            ::unsetenv(_name.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string _name;
    std::string _old;
    bool _had = false;
};

/// Encrypts `plain` in the stream form with `aes`; empty on failure.
inline std::string streamRecord(Aes& aes, const Bytes& plain)
{
    std::istringstream in(asString(plain));
    std::ostringstream out;
    return aes.encrypt(in, out) ? out.str() : std::string();
}

/// Message texts the library prints, as the callers and users see them.
inline const char* const keyLengthMessage = "The key length must be 32, 48 or 64 hexadecimal digits\n";
inline const char* const keyNotHexMessage = "key must be in hexadecimal notation\n";

} // namespace kivo::cryptography::testing

#endif
