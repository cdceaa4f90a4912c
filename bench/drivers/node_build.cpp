// Builds and releases nodes of the loader benchmark's shape, for callgrind:
// the instructions of creating a node (its fields and their container) and
// of freeing it, apart from any parsing. Not built by CMake:
//
//   g++ -O2 -std=c++20 -Iinclude bench/drivers/node_build.cpp \
//       -Lbuild/default/lib -lkivoDB -lkivoBasic -Wl,-rpath,$PWD/build/default/lib -o /tmp/node_build
//   valgrind --tool=callgrind --toggle-collect='build*' /tmp/node_build 1000
//
// build() and release() are separate functions so that --toggle-collect
// can count each alone; divide by the count given.
#include <kivo/basic/Log>
#include <kivo/database/Inits>
#include <kivo/database/core/Type>
#include <kivo/database/fields/SField>
#include <kivo/database/nodes/Node>

#include <boost/intrusive_ptr.hpp>

#include "../support/BenchScene.h"

#include <cstdlib>
#include <vector>

using namespace kivo::database;
using kivo::bench::BenchShape;

namespace
{

__attribute__((noinline)) void build(std::vector<boost::intrusive_ptr<Node>>& nodes, long count)
{
    for (long i = 0; i < count; ++i)
        nodes.emplace_back(static_cast<Node*>(BenchShape::getClassType()->createInstance()));
}

__attribute__((noinline)) void release(std::vector<boost::intrusive_ptr<Node>>& nodes)
{
    for (auto& node : nodes)
        node = nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    const long count = argc > 1 ? std::atol(argv[1]) : 1000;
    inits();
    kivoLog::stream().setConsoleThreshold(CRITICAL);
    BenchShape::init();
    std::vector<boost::intrusive_ptr<Node>> nodes;
    nodes.reserve(static_cast<std::size_t>(count) + 1);
    // The first instance is the one a type learns from: not counted.
    build(nodes, 1);
    release(nodes);
    nodes.clear();
    build(nodes, count);
    release(nodes);
    return 0;
}
