// Decrypts the input as a stream record and as a file, checks its ending
// for an integrity trailer, then checks that encrypting the input and
// decrypting it again gives the input back, and that a trailer made for it
// matches.
#include <kivo/cryptography/Aes>
#include <kivo/basic/Log>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{

std::string gScratch;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    using kivo::cryptography::Aes;
    // The library reports bad input on standard output; libFuzzer speaks on
    // standard error, so nothing is lost.
    if (!std::freopen("/dev/null", "w", stdout))
        return 0;
    // A key of the tests' own; never a content key.
    Aes::getSingleton()->setKey(Aes::convertKey("00112233445566778899aabbccddeeff", 'e').c_str());
    char path[] = "/tmp/kivo_fuzz_decrypt_XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0)
        close(fd);
    gScratch = path;
    std::atexit([] { std::remove(gScratch.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using kivo::cryptography::Aes;
    Aes* aes = Aes::getSingleton();
    const std::string input(reinterpret_cast<const char*>(data), size);

    {
        std::istringstream in(input);
        std::ostringstream out;
        aes->decrypt(in, out);
    }
    {
        std::ofstream(gScratch, std::ios::binary | std::ios::trunc) << input;
        std::unique_ptr<std::stringstream> plain = aes->decrypt_file(gScratch.c_str());
        if (!plain)
            std::abort();
    }
    {
        // Any ending is checked without harm; a trailer made for the input
        // matches it.
        aes->checkTrailer(input.data(), input.size());
        unsigned char trailer[Aes::trailerSize];
        if (!aes->makeTrailer(input.data(), input.size(), trailer))
            std::abort();
        const std::string sealed = input + std::string(reinterpret_cast<const char*>(trailer), sizeof trailer);
        if (aes->checkTrailer(sealed.data(), sealed.size()) != Aes::Trailer::Authentic)
            std::abort();
    }
    {
        std::istringstream in(input);
        std::stringstream record;
        if (!aes->encrypt(in, record))
            std::abort();
        std::ostringstream back;
        record.seekg(0);
        if (!aes->decrypt(record, back) || back.str() != input)
            std::abort();
    }
    return 0;
}
