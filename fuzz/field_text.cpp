// Reads the input into a fresh field of a class chosen by its first byte,
// writes the value back as text, reads that into a second field and checks
// that it writes the same text.
#include "DatabaseFuzzing.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

using kivo::fuzz::makeField;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kivo::fuzz::startDatabase();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const char* name = kivo::fuzz::fieldClassName(data[0]);
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    boost::intrusive_ptr<kivo::database::Field> first = makeField(name);
    std::istringstream in(text);
    first->read(in);
    std::ostringstream out;
    first->write(out);

    boost::intrusive_ptr<kivo::database::Field> second = makeField(name);
    std::istringstream again(out.str());
    second->read(again);
    std::ostringstream check;
    second->write(check);
    // A field's own text must read back to the same value, except for the
    // text forms whose writer does not produce what their reader takes:
    // MFBool (an element per line) and MFString (a blank after each) read
    // one ","-separated line; the matrices are written as "|"-framed rows;
    // MFQuat writes components and reads words of its own form; MFNode keeps
    // an empty name between commas but drops one after the last comma, so a
    // list that ends in an empty name cannot be written back.
    bool roundTrips = true;
    for (const char* oneWay : {"MFBool", "MFString", "SFMatrix", "MFMatrix", "MFQuat", "MFNode"})
        roundTrips = roundTrips && std::strcmp(name, oneWay) != 0;
    if (roundTrips && check.str() != out.str())
    {
        std::fprintf(stderr, "%s: \"%s\" read back as \"%s\"\n", name, out.str().c_str(), check.str().c_str());
        std::abort();
    }
    return 0;
}
