// Feeds the input to a scene loader in chunks whose sizes also come from
// the input, resolves the scene and lets it go.
//
// Input layout: one byte n, then n bytes of chunk sizes (each 1 to 256,
// used in turn), then the document.
#include "DatabaseFuzzing.h"

#include <kivo/database/loader/Loader>
#include <kivo/database/nodes/Node>

#include <boost/intrusive_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("KIVO_PLUGIN_PATH", KIVO_FUZZ_PLUGIN_DIR, 1);
    kivo::fuzz::startDatabase();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t sizeCount = data[0];
    if (1 + sizeCount > size)
        sizeCount = size - 1;
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < sizeCount; ++i)
        sizes.push_back(static_cast<std::size_t>(data[1 + i]) + 1);
    if (sizes.empty())
        sizes.push_back(1024);
    const char* document = reinterpret_cast<const char*>(data + 1 + sizeCount);
    std::size_t length = size - 1 - sizeCount;

    boost::intrusive_ptr<kivo::database::Loader> loader(new kivo::database::Loader("fuzz.xml", nullptr));
    loader->preset();
    std::size_t offset = 0;
    for (std::size_t chunk = 0; offset < length; ++chunk)
    {
        std::size_t take = sizes[chunk % sizes.size()];
        if (take > length - offset)
            take = length - offset;
        if (!loader->parse(document + offset, static_cast<int>(take)))
            break;
        offset += take;
    }
    loader->postset(true);
    boost::intrusive_ptr<kivo::database::Node> root(loader->getNode());
    loader.reset();
    root.reset();
    return 0;
}
