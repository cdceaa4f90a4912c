// Encrypted textures from anywhere, read from a stream and from a file: no
// crash, no exception, and a result that holds an image or says it failed.
#include "EncryptedPluginFuzzing.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace
{

std::string gScratch;
osgDB::ReaderWriter* gReader = nullptr;

void check(osgDB::ReaderWriter::ReadResult result)
{
    if (!result.validImage() && result.status() != osgDB::ReaderWriter::ReadResult::ERROR_IN_READING_FILE)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kivo::fuzz::prepare("dds");
    gReader = osgDB::Registry::instance()->getReaderWriterForExtension("ovtex");
    char path[] = "/tmp/kivo_fuzz_ovtex_XXXXXX.ovtex";
    const int fd = mkstemps(path, 6);
    if (fd >= 0)
        close(fd);
    gScratch = path;
    std::atexit([] { std::remove(gScratch.c_str()); });
    return gReader != nullptr ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        std::istringstream in(input);
        check(gReader->readImage(in, nullptr));
    }
    std::ofstream(gScratch, std::ios::binary | std::ios::trunc) << input;
    osgDB::ReaderWriter::ReadResult result = gReader->readObject(gScratch, nullptr);
    check(result);
    if (result.validImage() && result.getImage()->getFileName() != gScratch)
        std::abort();
    return 0;
}
