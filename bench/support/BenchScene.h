#pragma once
// The node and the generated scene of the loading benchmarks, shared by
// bench/loader.cpp and the callgrind drivers under bench/drivers/.
#include <kivo/database/core/Registration>
#include <kivo/database/core/Type>
#include <kivo/database/fields/SField>
#include <kivo/database/nodes/Node>

#include <sstream>
#include <string>

namespace kivo::bench
{

/// The node of the generated scenes: a few fields of common kinds.
class BenchShape : public kivo::database::Node
{
    KIVO_DECLARE_EXPLICIT_TYPE()

public:
    BenchShape()
    {
        using namespace kivo::database;
        new SFFloat(INPUT, "size", this, 1.0f);
        new SFInt(INPUT, "count", this, 0);
        new SFVec3(INPUT, "position", this);
        new SFString(INPUT, "label", this);
        new SFFloat(OUTPUT, "area", this, 0.0f);
    }
};

// Defined here: each program includes this header in one source only.
KIVO_REGISTER_TYPE(BenchShape, kivo::database::Node)

/// A scene of the given number of shapes: groups of ten, each shape named,
/// with a route of one class and one through a converter for every ten.
inline std::string generateBenchScene(long shapes)
{
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<group DEF=\"root\">\n";
    for (long i = 0; i < shapes; ++i)
    {
        if (i % 10 == 0)
            out << "  <group DEF=\"g" << i / 10 << "\">\n";
        out << "    <BenchShape DEF=\"n" << i << "\" size=\"" << (i % 97) * 0.25 << "\" count=\"" << i % 13
            << "\" position=\"" << i % 7 << " " << i % 11 << " -" << i % 5 << ".5\" label=\"shape number " << i
            << "\"/>\n";
        if (i % 10 == 9)
            out << "  </group>\n";
    }
    if (shapes % 10 != 0)
        out << "  </group>\n";
    for (long i = 0; i + 2 < shapes; i += 10)
    {
        out << "  <ROUTE source=\"n" << i << ".size\" destination=\"n" << i + 1 << ".size\"/>\n";
        out << "  <ROUTE source=\"n" << i << ".count\" destination=\"n" << i + 2 << ".size\" init=\"false\"/>\n";
    }
    out << "</group>\n";
    return out.str();
}

} // namespace kivo::bench
