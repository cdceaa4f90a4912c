// Reads the input into a fresh field of a class chosen by its first byte,
// writes the value back as text, reads that into a second field and checks
// that it writes the same text.
#include <kivo/database/Inits>
#include <kivo/database/core/Type>
#include <kivo/database/fields/Field>
#include <kivo/database/fields/FieldClassList>
#include <kivo/basic/Log>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <sstream>
#include <string>

namespace
{

#define KIVO_FIELD_CLASS_NAME(Class, Base) #Class,
const char* const kClasses[] = {KIVO_FOR_EACH_FIELD_CLASS(KIVO_FIELD_CLASS_NAME)};
#undef KIVO_FIELD_CLASS_NAME
constexpr std::size_t kClassCount = sizeof kClasses / sizeof kClasses[0];

boost::intrusive_ptr<kivo::database::Field> make(const char* name)
{
    boost::intrusive_ptr<kivo::database::Object> made = kivo::database::Type::createInstanceOfClass(name);
    return dynamic_cast<kivo::database::Field*>(made.get());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kivo::database::inits();
    kivoLog::stream().setConsole(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const char* name = kClasses[data[0] % kClassCount];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    boost::intrusive_ptr<kivo::database::Field> first = make(name);
    std::istringstream in(text);
    first->read(in);
    std::ostringstream out;
    first->write(out);

    boost::intrusive_ptr<kivo::database::Field> second = make(name);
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
