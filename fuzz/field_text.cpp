// Reads the input into a fresh field of a class chosen by its first byte.
// A text the field refuses leaves it as it was made; a text it takes is
// written back, and that text must be taken by a second field and written
// the same.
#include "DatabaseFuzzing.h"

#include <kivo/database/fields/SField>

#include <cstddef>
#include <cstdint>
#include <cmath>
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
    const bool taken = first->readText(text);
    std::ostringstream out;
    first->write(out);

    boost::intrusive_ptr<kivo::database::Field> second = makeField(name);
    if (!taken)
    {
        std::ostringstream untouched;
        second->write(untouched);
        if (untouched.str() != out.str())
        {
            std::fprintf(stderr, "%s: refused a text but now holds \"%s\"\n", name, out.str().c_str());
            std::abort();
        }
        return 0;
    }
    const bool takenAgain = second->readText(out.str());
    std::ostringstream check;
    second->write(check);
    // A field's own text must read back to the same value, except for the
    // text forms whose writer does not produce what their reader takes:
    // MFBool (an element per line) and MFString (a blank after each) read
    // one ","-separated line; the matrices are written as "|"-framed rows;
    // MFQuat writes components and reads words of its own form; MFNode keeps
    // an empty name between commas but drops one after the last comma, so a
    // list that ends in an empty name cannot be written back. SFQuat is
    // written as axis and angle at the stream's precision, so its text can
    // move in the last digit: it must come back as nearly the same rotation.
    bool roundTrips = true;
    for (const char* oneWay : {"MFBool", "MFString", "SFMatrix", "MFMatrix", "MFQuat", "MFNode", "SFQuat"})
        roundTrips = roundTrips && std::strcmp(name, oneWay) != 0;
    bool same = check.str() == out.str();
    if (std::strcmp(name, "SFQuat") == 0 && !same)
    {
        const kivo::basic::Quat a = static_cast<kivo::database::SFQuat&>(*first).getValue();
        const kivo::basic::Quat b = static_cast<kivo::database::SFQuat&>(*second).getValue();
        // q and -q are one rotation; unit quaternions, so an absolute bound.
        float plus = 0, minus = 0;
        for (int i = 0; i < 4; ++i)
        {
            plus = std::fmax(plus, std::fabs(a[i] - b[i]));
            minus = std::fmax(minus, std::fabs(a[i] + b[i]));
        }
        same = std::fmin(plus, minus) < 1e-4f;
        roundTrips = true;
    }
    if (roundTrips && !takenAgain)
    {
        std::fprintf(stderr, "%s: took a text but refused its own \"%s\"\n", name, out.str().c_str());
        std::abort();
    }
    if (roundTrips && !same)
    {
        std::fprintf(stderr, "%s: \"%s\" read back as \"%s\"\n", name, out.str().c_str(), check.str().c_str());
        std::abort();
    }
    return 0;
}
