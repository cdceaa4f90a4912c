#include <kivo/database/loader/ConnectFieldTag>
#include <kivo/database/core/Type>
#include <kivo/database/engines/ConverterFactory>
#include <kivo/database/engines/Engine>
#include <kivo/database/fields/Field>
#include <kivo/basic/Log>

#include "LogText.h"

namespace kivo
{
namespace database
{

KIVO_REGISTER_TYPE_AS(ConnectFieldTag, Object, "ConnectFieldTag",
                      new ConnectFieldTag(std::string(), std::string(), "true"))

ConnectFieldTag::ConnectFieldTag(std::string source, std::string destination, std::string init)
    : _source(std::move(source)), _destination(std::move(destination)), _init(init == "true")
{
    type = _classType;
}

ConnectFieldTag::~ConnectFieldTag() = default;

Interface* ConnectFieldTag::queryInterface(InterfaceType* interfaceType)
{
    if (interfaceType && interfaceType == NamingContextObjectReference::getInterfaceType())
        return static_cast<NamingContextObjectReference*>(this);
    return nullptr;
}

void ConnectFieldTag::resolveContext(const NamingContext& context)
{
    boost::intrusive_ptr<Field> source = NamingContextObjectReference::resolveNodeField(_source, context);
    boost::intrusive_ptr<Field> destination = NamingContextObjectReference::resolveNodeField(_destination, context);
    if (!source || !destination)
    {
        std::string text = "Field(s) not found (";
        if (!source)
            text += "Src='" + detail::printable(_source) + "'";
        text += " ";
        if (!destination)
            text += "Dest='" + detail::printable(_destination) + "'";
        text += ")";
        kivoLog::log(ERROR) << "kivo::database::ConnectFieldTag::resolveContext : " << text << endl;
        return;
    }

    Type* sourceType = source->getType();
    Type* destinationType = destination->getType();
    if (sourceType == destinationType)
    {
        destination->connectSameType(source.get(), _init);
        return;
    }

    boost::intrusive_ptr<Engine> converter(ConverterFactory::create(sourceType, destinationType));
    if (!converter)
    {
        kivoLog::log(ERROR)
            << "kivo::database::ConnectFieldTag::resolveContext : No Converter found for fields of type "
            << (sourceType ? sourceType->getName() : "") << " and "
            << (destinationType ? destinationType->getName() : "") << endl;
        return;
    }
    boost::intrusive_ptr<Field> out = converter->getField(OUTPUT, "out");
    if (!out)
        KIVO_LOG_AT(FATAL, "src/database/loader/ConnectFieldTag")
            << "kivo::database::ConnectFieldTag::resolveContext : A converter don't have "
               "'out' field."
            << endl;
    destination->connectSameType(out.get(), _init);
    boost::intrusive_ptr<Field> in = converter->getField(INPUT, "in");
    if (!in)
        KIVO_LOG_AT(FATAL, "src/database/loader/ConnectFieldTag")
            << "kivo::database::ConnectFieldTag::resolveContext : A converter don't have "
               "'in' field."
            << endl;
    in->connectSameType(source.get(), _init);
}

} // namespace database
} // namespace kivo
