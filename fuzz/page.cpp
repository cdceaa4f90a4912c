// Feeds the input to kivohost's page reader as an XHTML page. Checks that
// a page read or refused leaves no half-read result behind.
#include <kivo/host/PageReader>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kivo::host::Page page;
    std::string error;
    bool ok = kivo::host::readPage(reinterpret_cast<const char*>(data), size, &page, &error);
    if (!ok && (!page.embeds.empty() || !page.scripts.empty() || error.empty()))
        std::abort();
    for (const auto& embed : page.embeds)
        if (embed.width < 1 || embed.width > 4096 || embed.height < 1 || embed.height > 4096)
            std::abort();
    return 0;
}
