// Throughput of the encryption library in both forms, each beside libcrypto's
// own AES-128-CBC doing the same work on the same data: both run in every
// iteration, one after the other, so that a loaded machine slows both alike.
// The benchmark's time is the library's; the counters give both throughputs
// and "ratio", the library's throughput as a share of libcrypto's.
//
// The key is drawn at random for each run and never shown.
#include <kivo/cryptography/Aes>

#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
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

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

/// Runs the library's pass and libcrypto's pass once each per iteration,
/// `prepare` (untimed) before each, and reports both side by side.
template <class Prepare, class Ours, class Peer>
void sideBySide(benchmark::State& state, Prepare prepare, Ours ours, Peer peer)
{
    double oursTotal = 0;
    double peerTotal = 0;
    for (auto _ : state)
    {
        prepare();
        const Clock::time_point start = Clock::now();
        if (!ours())
        {
            state.SkipWithError("the library's pass failed");
            break;
        }
        const Clock::time_point middle = Clock::now();
        prepare();
        const Clock::time_point peerStart = Clock::now();
        if (!peer())
        {
            state.SkipWithError("libcrypto's pass failed");
            break;
        }
        const Clock::time_point end = Clock::now();
        state.SetIterationTime(seconds(start, middle));
        oursTotal += seconds(start, middle);
        peerTotal += seconds(peerStart, end);
    }
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(state.range(0));
    state.SetBytesProcessed(state.iterations() * state.range(0));
    if (oursTotal > 0 && peerTotal > 0)
    {
        state.counters["kivo_MiBps"] = bytes / oursTotal / double(oneMiB);
        state.counters["libcrypto_MiBps"] = bytes / peerTotal / double(oneMiB);
        state.counters["ratio"] = peerTotal / oursTotal;
    }
}

/// libcrypto's CBC over a buffer in one call, with a context per pass as
/// the library makes one per operation.
bool libcryptoCbc(bool encrypt, const unsigned char* in, std::size_t size, unsigned char* out)
{
    unsigned char iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool ok = ctx != nullptr &&
                    EVP_CipherInit_ex2(ctx, EVP_aes_128_cbc(), runKey().bytes, iv, encrypt ? 1 : 0, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(size & ~std::size_t(15))) == 1;
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
    return ok;
}

/// libcrypto's CBC from one file, read in 64 KiB pieces, either to another
/// file or into one fresh buffer of the whole file's size (`size` plus the
/// IV): the counterparts of encrypt_file and decrypt_file.
bool libcryptoCbcFile(bool encrypt, const std::string& from, const std::string& to, std::size_t size)
{
    constexpr std::size_t piece = 64 * 1024;
    std::vector<unsigned char> in(piece);
    std::vector<unsigned char> out(encrypt ? piece : 0);
    std::unique_ptr<unsigned char[]> whole(encrypt ? nullptr : new unsigned char[size + 16]);
    unsigned char iv[16] = {};
    const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int target = encrypt ? ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = source >= 0 && (!encrypt || target >= 0) &&
              EVP_CipherInit_ex2(ctx, EVP_aes_128_cbc(), runKey().bytes, iv, encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    std::size_t at = 0;
    for (ssize_t got; ok && (got = ::read(source, in.data(), piece)) > 0;)
    {
        int n = 0;
        unsigned char* into = encrypt ? out.data() : whole.get() + at;
        const auto blocks = static_cast<std::size_t>(got) & ~std::size_t(15);
        if (!encrypt && at + blocks > size + 16)
            break;
        ok = EVP_CipherUpdate(ctx, into, &n, in.data(), static_cast<int>(blocks)) == 1;
        if (ok && encrypt)
            ok = ::write(target, out.data(), static_cast<std::size_t>(n)) == n;
        at += static_cast<std::size_t>(n);
    }
    EVP_CIPHER_CTX_free(ctx);
    if (source >= 0)
        ::close(source);
    if (target >= 0)
        ::close(target);
    benchmark::DoNotOptimize(whole.get());
    return ok;
}

auto nothing = [] {};

// ------------------------------------------------------------ stream form

void BM_StreamEncrypt(benchmark::State& state)
{
    Aes& aes = keyedAes();
    const std::string& plain = data(state.range(0));
    std::istringstream in(plain);
    FixedOutput buffer(plain.size() + 20);
    std::ostream out(&buffer);
    std::vector<unsigned char> peerOut(plain.size());
    sideBySide(
        state, nothing,
        [&]
        {
            buffer.reset();
            return aes.encrypt(in, out);
        },
        [&] {
            return libcryptoCbc(true, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                peerOut.data());
        });
}

void BM_StreamDecrypt(benchmark::State& state)
{
    Aes& aes = keyedAes();
    const std::string record = streamRecord(state.range(0));
    std::istringstream in(record);
    FixedOutput buffer(static_cast<std::size_t>(state.range(0)));
    std::ostream out(&buffer);
    std::vector<unsigned char> peerOut(record.size());
    sideBySide(
        state, nothing,
        [&]
        {
            in.clear();
            in.seekg(0);
            buffer.reset();
            return aes.decrypt(in, out);
        },
        [&]
        {
            // The same cipher bytes, past the length and the IV.
            return libcryptoCbc(false, reinterpret_cast<const unsigned char*>(record.data()) + 20, record.size() - 20,
                                peerOut.data());
        });
}

// -------------------------------------------------------------- file form

void BM_FileEncrypt(benchmark::State& state)
{
    Aes& aes = keyedAes();
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string plain = scratch().file("plain" + std::to_string(size));
    const std::string cipher = scratch().file("cipher" + std::to_string(size));
    const std::string peer = scratch().file("libcrypto" + std::to_string(size));
    writeFile(plain, data(state.range(0)));
    sideBySide(
        state,
        // A fresh output each time: replacing a file by truncation makes some
        // file systems (ext4's auto_da_alloc) flush it at close, which would
        // measure the disk rather than the cipher.
        [&]
        {
            std::filesystem::remove(cipher);
            std::filesystem::remove(peer);
        },
        [&] { return aes.encrypt_file(plain.c_str(), cipher.c_str()); },
        [&] { return libcryptoCbcFile(true, plain, peer, size); });
}

void BM_FileDecrypt(benchmark::State& state)
{
    Aes& aes = keyedAes();
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::string plain = scratch().file("plain" + std::to_string(size));
    const std::string cipher = scratch().file("cipher" + std::to_string(size));
    writeFile(plain, data(state.range(0)));
    if (!aes.encrypt_file(plain.c_str(), cipher.c_str()))
        state.SkipWithError("encrypt_file failed");
    sideBySide(
        state, nothing,
        [&]
        {
            const auto decrypted = aes.decrypt_file(cipher.c_str());
            benchmark::DoNotOptimize(decrypted.get());
            return Aes::lastStatus() == Aes::Status::Ok;
        },
        [&] { return libcryptoCbcFile(false, cipher, std::string(), size); });
}

} // namespace

BENCHMARK(BM_StreamEncrypt)->Arg(oneMiB)->Arg(sixtyFourMiB)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_StreamDecrypt)->Arg(oneMiB)->Arg(sixtyFourMiB)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_FileEncrypt)->Arg(oneMiB)->Arg(sixtyFourMiB)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_FileDecrypt)->Arg(oneMiB)->Arg(sixtyFourMiB)->Unit(benchmark::kMillisecond)->UseManualTime();
