// Lets any benchmark program measure what the database core's allocator
// buys: KIVO_BENCH_WITHOUT names the tricks to leave out for the run
// ("blocks", "beside", "names", "holes", comma-separated), so that runs with and
// without them can be alternated on the same work. Set before main, and so
// before any instance is made.
#include "../../src/database/core/Allocator.h"

#include <cstdlib>
#include <cstring>

namespace
{

bool named(const char* list, const char* trick)
{
    const std::size_t length = std::strlen(trick);
    for (const char* at = std::strstr(list, trick); at; at = std::strstr(at + 1, trick))
        if ((at == list || at[-1] == ',') && (at[length] == '\0' || at[length] == ','))
            return true;
    return false;
}

const bool kChosen = []
{
    using kivo::database::detail::Allocator;
    if (const char* without = std::getenv("KIVO_BENCH_WITHOUT"))
    {
        Allocator::policy().instanceBlocks = !named(without, "blocks");
        Allocator::policy().partsBeside = !named(without, "beside");
        Allocator::policy().nameSlots = !named(without, "names");
        Allocator::policy().childHoles = !named(without, "holes");
    }
    return true;
}();

} // namespace
