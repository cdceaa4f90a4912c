// A small driver for instruction counts of scene loading under callgrind
// (not built by CMake). It writes the scene of bench/loader.cpp with the
// given number of shapes, then loads it the given number of times, by the
// loader or by expat alone with empty handlers:
//
//   loader_driver <shapes> <loads> load|expat
//
// Count only the loads, e.g.:
//   valgrind --tool=callgrind --toggle-collect='loadOnce*' --toggle-collect='expatOnce*' \
//       /tmp/loader_driver 10000 3 load
// and divide the total by the load count. A load is the loader's making and
// read, without the release of the scene (as BM_LoadWholeFile times it).
//
// Build against a build tree, e.g.:
//   c++ -O2 -std=c++17 -Iinclude bench/drivers/loader_driver.cpp -Lbuild/default/lib \
//       -lkivoDB -lkivoBasic -lkivoCryptography -lexpat -Wl,-rpath,$PWD/build/default/lib -o /tmp/loader_driver
#include <kivo/basic/Log>
#include <kivo/database/Inits>
#include <kivo/database/core/Type>
#include <kivo/database/fields/SField>
#include <kivo/database/loader/Loader>
#include <kivo/database/nodes/Node>

#include <boost/intrusive_ptr.hpp>
#include <expat.h>

#include "../support/BenchScene.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

using namespace kivo::database;
using kivo::bench::BenchShape;

namespace
{

void XMLCALL emptyStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL emptyEnd(void*, const XML_Char*) {}

} // namespace

__attribute__((noinline)) bool expatOnce(const std::string& text)
{
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetElementHandler(parser, &emptyStart, &emptyEnd);
    const bool parsed = XML_Parse(parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return parsed;
}

__attribute__((noinline)) Loader* loadOnce(const std::string& file)
{
    Loader* loader = new Loader(file, nullptr);
    intrusive_ptr_add_ref(loader);
    if (!loader->read(true) || !loader->isComplete())
        std::exit(1);
    return loader;
}

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: %s <shapes> <loads> load|expat\n", argv[0]);
        return 2;
    }
    const long shapes = std::atol(argv[1]);
    const int loads = std::atoi(argv[2]);
    const bool expat = std::strcmp(argv[3], "expat") == 0;

    inits();
    BenchShape::init();
    kivoLog::stream().setConsoleThreshold(CRITICAL);

    const std::string text = kivo::bench::generateBenchScene(shapes);
    const std::string file = "/tmp/loader-driver-" + std::to_string(shapes) + ".xml";
    std::ofstream(file, std::ios::binary) << text;

    for (int i = 0; i < loads; ++i)
    {
        if (expat)
        {
            if (!expatOnce(text))
                return 1;
            continue;
        }
        // Released outside the counted part.
        boost::intrusive_ptr<Loader> loader(loadOnce(file), false);
    }
    std::remove(file.c_str());
    return 0;
}
