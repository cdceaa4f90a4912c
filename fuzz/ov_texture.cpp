// Encrypted textures from anywhere, read from a stream and from a file: no
// crash, no exception, and a result that holds an image or says it failed.
#include "EncryptedPluginFuzzing.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{

kivo::fuzz::EncryptedPluginTarget gTarget;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return gTarget.start("dds", "ovtex") ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    osgDB::ReaderWriter::ReadResult result = gTarget.readBothWays(
        std::string(reinterpret_cast<const char*>(data), size),
        [](osgDB::ReaderWriter& reader, std::istream& in) { return reader.readImage(in, nullptr); },
        [](osgDB::ReaderWriter::ReadResult& result) { return result.validImage(); });
    // A texture read from a file carries the name it was read by.
    if (result.validImage() && result.getImage()->getFileName() != gTarget.file())
        std::abort();
    return 0;
}
