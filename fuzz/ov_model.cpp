// Encrypted models from anywhere, read from a stream and from a file: no
// crash, no exception, and a result that holds a node or says it failed.
#include "EncryptedPluginFuzzing.h"

#include <cstddef>
#include <cstdint>

namespace
{

kivo::fuzz::EncryptedPluginTarget gTarget;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return gTarget.start("ive", "ov") ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    gTarget.readBothWays(
        std::string(reinterpret_cast<const char*>(data), size),
        [](osgDB::ReaderWriter& reader, std::istream& in) { return reader.readNode(in, nullptr); },
        [](osgDB::ReaderWriter::ReadResult& result) { return result.validNode(); });
    return 0;
}
