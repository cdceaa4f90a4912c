#include "TextValue.h"

#include <kivo/basic/StringSink>
#include <kivo/database/core/Type>
#include <kivo/database/fields/SField>

#include <istream>
#include <map>
#include <ostream>
#include <streambuf>

namespace kivo
{
namespace xpcom
{

using namespace kivo::database;

namespace
{

/// Reads straight from the caller's characters.
class ViewBuffer : public std::streambuf
{
public:
    explicit ViewBuffer(std::string_view text)
    {
        char* first = const_cast<char*>(text.data());
        setg(first, first, first + text.size());
    }
};

/// The classes whose text form can refuse a text, each with two texts of
/// different values to start the spare fields from.
struct Probe
{
    Type* (*classType)();
    const char* texts[2];
};

const Probe kProbes[] = {
    {&SFFloat::getClassType, {"1", "2"}},
    {&SFDouble::getClassType, {"1", "2"}},
    {&SFTime::getClassType, {"1", "2"}},
    {&SFInt::getClassType, {"1", "2"}},
    {&SFUInt::getClassType, {"1", "2"}},
    {&SFVec2::getClassType, {"1 1", "2 2"}},
    {&SFVec3::getClassType, {"1 1 1", "2 2 2"}},
    {&SFQuat::getClassType, {"0 0 1 1", "0 0 1 2"}},
    {&SFMatrix::getClassType, {"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1", "2 0 0 0 0 2 0 0 0 0 2 0 0 0 0 2"}},
};

/// A spare field of one class for this thread, with the canonical texts of
/// its two starting values.
struct Spare
{
    boost::intrusive_ptr<Field> field;
    std::string canonical[2];
};

const Probe* probeFor(Type* type)
{
    for (const Probe& probe : kProbes)
        if (probe.classType() == type)
            return &probe;
    return nullptr;
}

Spare* spareFor(const Probe& probe, Type* type)
{
    thread_local std::map<Type*, Spare> spares;
    auto found = spares.find(type);
    if (found != spares.end())
        return &found->second;
    boost::intrusive_ptr<Object> made(type->createInstance());
    Field* field = dynamic_cast<Field*>(made.get());
    if (!field)
        return nullptr;
    Spare spare;
    spare.field = field;
    for (int k = 0; k < 2; ++k)
    {
        readFieldText(field, probe.texts[k]);
        writeFieldText(field, spare.canonical[k]);
    }
    return &spares.emplace(type, std::move(spare)).first->second;
}

} // namespace

void readFieldText(Field* field, std::string_view text)
{
    ViewBuffer buffer(text);
    std::istream in(&buffer);
    field->read(in);
}

void writeFieldText(Field* field, std::string& out)
{
    out.clear();
    kivo::basic::StringSinkBuffer buffer(out);
    std::ostream stream(&buffer);
    field->write(stream);
}

bool textSetsValue(Field* field, std::string_view text)
{
    Type* type = field->getType();
    const Probe* probe = probeFor(type);
    if (!probe)
        return true;
    Spare* spare = spareFor(*probe, type);
    if (!spare)
        return true;
    thread_local std::string written;
    for (int k = 0; k < 2; ++k)
    {
        readFieldText(spare->field.get(), probe->texts[k]);
        readFieldText(spare->field.get(), text);
        writeFieldText(spare->field.get(), written);
        if (written != spare->canonical[k])
            return true;
    }
    return false;
}

} // namespace xpcom
} // namespace kivo
