// Throughput of the encryption library in both forms, beside libcrypto's own
// AES-128-CBC on the same data in the same run.
//
// The key is drawn at random for each run and never shown.
#include <kivo/cryptography/Aes>

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using kivo::cryptography::Aes;

namespace
{

constexpr std::int64_t oneMiB = 1 << 20;
constexpr std::int64_t sixtyFourMiB = 64 << 20;

/// Random key material for this run: raw bytes for libcrypto, and the same
/// key in the stored form that `setKey` takes.
struct RunKey
{
    unsigned char bytes[16];
    std::string stored;

    RunKey()
    {
        RAND_bytes(bytes, sizeof bytes);
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (const unsigned char b : bytes)
        {
            hex.push_back(digits[b >> 4]);
            hex.push_back(digits[b & 15]);
        }
        stored = Aes::convertKey(hex.c_str(), 'e');
    }
};

const RunKey& runKey()
{
    static const RunKey key;
    return key;
}

Aes& keyedAes()
{
    Aes* aes = Aes::getSingleton();
    aes->setKey(runKey().stored.c_str());
    return *aes;
}

const std::string& data(std::int64_t size)
{
    static std::map<std::int64_t, std::string> cache;
    std::string& bytes = cache[size];
    if (bytes.empty())
    {
        bytes.resize(static_cast<std::size_t>(size));
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (char& c : bytes)
        {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x);
        }
    }
    return bytes;
}

/// Output into memory reserved beforehand, so that the figures measure the
/// cipher rather than the growth of a string.
class FixedOutput : public std::streambuf
{
public:
    explicit FixedOutput(std::size_t capacity) : _bytes(capacity) { reset(); }
    void reset() { setp(_bytes.data(), _bytes.data() + _bytes.size()); }
    std::string taken() const { return std::string(pbase(), pptr()); }

private:
    std::vector<char> _bytes;
};

std::string streamRecord(std::int64_t size)
{
    std::istringstream in(data(size));
    std::ostringstream out;
    keyedAes().encrypt(in, out);
    return out.str();
}

class ScratchFiles
{
public:
    ScratchFiles()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kivo-bench-XXXXXX").string();
        if (::mkdtemp(&pattern[0]) != nullptr)
            _path = pattern;
    }
    ~ScratchFiles()
    {
        std::error_code ignored;
        if (!_path.empty())
            std::filesystem::remove_all(_path, ignored);
    }
    std::string file(const std::string& name) const { return (_path / name).string(); }
    bool valid() const { return !_path.empty(); }

private:
    std::filesystem::path _path;
};

ScratchFiles& scratch()
{
    static ScratchFiles files;
    return files;
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void setBytes(benchmark::State& state)
{
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ------------------------------------------------------------ stream form

void BM_StreamEncrypt(benchmark::State& state)
{
    Aes& aes = keyedAes();
    std::istringstream in(data(state.range(0)));
    FixedOutput buffer(static_cast<std::size_t>(state.range(0)) + 20);
    std::ostream out(&buffer);
    for (auto _ : state)
    {
        buffer.reset();
        if (!aes.encrypt(in, out))
            state.SkipWithError("encrypt failed");
    }
    setBytes(state);
}

void BM_StreamDecrypt(benchmark::State& state)
{
    Aes& aes = keyedAes();
    std::istringstream in(streamRecord(state.range(0)));
    FixedOutput buffer(static_cast<std::size_t>(state.range(0)));
    std::ostream out(&buffer);
    for (auto _ : state)
    {
        in.clear();
        in.seekg(0);
        buffer.reset();
        if (!aes.decrypt(in, out))
            state.SkipWithError("decrypt failed");
    }
    setBytes(state);
}

// -------------------------------------------------------------- file form

void BM_FileEncrypt(benchmark::State& state)
{
    Aes& aes = keyedAes();
    const std::string plain = scratch().file("plain" + std::to_string(state.range(0)));
    const std::string cipher = scratch().file("cipher" + std::to_string(state.range(0)));
    writeFile(plain, data(state.range(0)));
    for (auto _ : state)
    {
        // A fresh output each time: replacing a file by truncation makes some
        // file systems (ext4's auto_da_alloc) flush it at close, which would
        // measure the disk rather than the library.
        state.PauseTiming();
        std::filesystem::remove(cipher);
        state.ResumeTiming();
        if (!aes.encrypt_file(plain.c_str(), cipher.c_str()))
            state.SkipWithError("encrypt_file failed");
    }
    setBytes(state);
}

void BM_FileDecrypt(benchmark::State& state)
{
    Aes& aes = keyedAes();
    const std::string plain = scratch().file("plain" + std::to_string(state.range(0)));
    const std::string cipher = scratch().file("cipher" + std::to_string(state.range(0)));
    writeFile(plain, data(state.range(0)));
    aes.encrypt_file(plain.c_str(), cipher.c_str());
    for (auto _ : state)
    {
        const auto decrypted = aes.decrypt_file(cipher.c_str());
        if (Aes::lastStatus() != Aes::Status::Ok)
            state.SkipWithError("decrypt_file failed");
        benchmark::DoNotOptimize(decrypted.get());
    }
    setBytes(state);
}

/// What any decrypt_file pays before decrypting a byte: filling a fresh
/// string stream of the plaintext's size in the same pieces.
void BM_StringStreamFill(benchmark::State& state)
{
    const std::string& bytes = data(state.range(0));
    constexpr std::size_t piece = 64 * 1024;
    for (auto _ : state)
    {
        auto stream = std::make_unique<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            stream->write(bytes.data() + at, static_cast<std::streamsize>(std::min(piece, bytes.size() - at)));
        benchmark::DoNotOptimize(stream.get());
    }
    setBytes(state);
}

// ------------------------------------------------- libcrypto's own CBC

void openSslCbc(benchmark::State& state, bool encrypt)
{
    const std::string& in = data(state.range(0));
    std::vector<unsigned char> out(in.size() + 16);
    unsigned char iv[16];
    RAND_bytes(iv, sizeof iv);
    for (auto _ : state)
    {
        // A context per pass, as the library makes one per operation.
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        EVP_CipherInit_ex2(ctx, EVP_aes_128_cbc(), runKey().bytes, iv, encrypt ? 1 : 0, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        if (EVP_CipherUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())) != 1)
            state.SkipWithError("EVP_CipherUpdate failed");
        EVP_CIPHER_CTX_free(ctx);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state);
}

/// libcrypto's CBC over the same files, read and written in the same
/// 64 KiB pieces: the file form's counterpart.
void openSslCbcFile(benchmark::State& state, bool encrypt)
{
    const std::string plain = scratch().file("plain" + std::to_string(state.range(0)));
    const std::string cipher = scratch().file("cipher" + std::to_string(state.range(0)));
    const std::string output = scratch().file("openssl" + std::to_string(state.range(0)));
    writeFile(plain, data(state.range(0)));
    keyedAes().encrypt_file(plain.c_str(), cipher.c_str());
    constexpr std::size_t piece = 64 * 1024;
    std::vector<unsigned char> in(piece);
    std::vector<unsigned char> out(piece + 16);
    unsigned char iv[16];
    RAND_bytes(iv, sizeof iv);
    for (auto _ : state)
    {
        state.PauseTiming();
        std::filesystem::remove(output);
        state.ResumeTiming();
        const int source = ::open(encrypt ? plain.c_str() : cipher.c_str(), O_RDONLY | O_CLOEXEC);
        const int target = encrypt ? ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
        auto stream = std::make_unique<std::stringstream>(std::ios::in | std::ios::out | std::ios::binary);
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_CipherInit_ex2(ctx, EVP_aes_128_cbc(), runKey().bytes, iv, encrypt ? 1 : 0, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        for (ssize_t got; (got = ::read(source, in.data(), piece)) > 0;)
        {
            int n = 0;
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(got & ~ssize_t(15)));
            if (encrypt)
            {
                if (::write(target, out.data(), static_cast<std::size_t>(n)) != n)
                    state.SkipWithError("write failed");
            }
            else
            {
                stream->write(reinterpret_cast<const char*>(out.data()), n);
            }
        }
        EVP_CIPHER_CTX_free(ctx);
        ::close(source);
        if (target >= 0)
            ::close(target);
        benchmark::DoNotOptimize(stream.get());
    }
    setBytes(state);
}

void BM_OpenSslCbcFileEncrypt(benchmark::State& state)
{
    openSslCbcFile(state, true);
}

void BM_OpenSslCbcFileDecrypt(benchmark::State& state)
{
    openSslCbcFile(state, false);
}

void BM_OpenSslCbcEncrypt(benchmark::State& state)
{
    openSslCbc(state, true);
}

void BM_OpenSslCbcDecrypt(benchmark::State& state)
{
    openSslCbc(state, false);
}

} // namespace

BENCHMARK(BM_StreamEncrypt)->Arg(oneMiB)->Arg(sixtyFourMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamDecrypt)->Arg(oneMiB)->Arg(sixtyFourMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileEncrypt)->Arg(oneMiB)->Arg(sixtyFourMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FileDecrypt)->Arg(oneMiB)->Arg(sixtyFourMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StringStreamFill)->Arg(oneMiB)->Arg(sixtyFourMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslCbcEncrypt)->Arg(oneMiB)->Arg(sixtyFourMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslCbcDecrypt)->Arg(oneMiB)->Arg(sixtyFourMiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslCbcFileEncrypt)->Arg(oneMiB)->Arg(sixtyFourMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenSslCbcFileDecrypt)->Arg(oneMiB)->Arg(sixtyFourMiB)->Unit(benchmark::kMillisecond)->UseRealTime();
