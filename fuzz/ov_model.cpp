// Encrypted models from anywhere, read from a stream and from a file: no
// crash, no exception, and a result that holds a node or says it failed.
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
    if (!result.validNode() && result.status() != osgDB::ReaderWriter::ReadResult::ERROR_IN_READING_FILE)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kivo::fuzz::prepare("ive");
    gReader = osgDB::Registry::instance()->getReaderWriterForExtension("ov");
    char path[] = "/tmp/kivo_fuzz_ov_XXXXXX.ov";
    const int fd = mkstemps(path, 3);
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
        check(gReader->readNode(in, nullptr));
    }
    std::ofstream(gScratch, std::ios::binary | std::ios::trunc) << input;
    check(gReader->readObject(gScratch, nullptr));
    return 0;
}
