/*
 * Links one field to another once a scene's names can be resolved. The tag keeps both ends as
 * text, and they are looked up either through a naming context or in two nodes the caller already
 * has. Both ways end in connectFields, which links fields of the same type directly and otherwise
 * puts a converter engine between them. A failed lookup or a missing converter is logged and
 * leaves the destination unconnected.
 */
#include <kivo/database/loader/ConnectFieldTag>
#include <kivo/database/core/Type>
#include <kivo/database/engines/ConverterFactory>
#include <kivo/database/engines/Engine>
#include <kivo/database/fields/Field>
#include <kivo/database/nodes/Node>
#include <kivo/basic/Log>

#include "LogText.h"

namespace kivo
{
namespace database
{

// The registered instance has empty ends and init "true". The constructor compares init exactly,
// so "TRUE" or "1" would give false.
KIVO_REGISTER_TYPE_AS(ConnectFieldTag, Object, "ConnectFieldTag",
                      new ConnectFieldTag(std::string(), std::string(), "true"))

ConnectFieldTag::ConnectFieldTag(std::string source, std::string destination, std::string init)
    : _source(std::move(source)), _destination(std::move(destination)), _init(init == "true")
{
}

ConnectFieldTag::~ConnectFieldTag() = default;

Interface* ConnectFieldTag::queryInterface(InterfaceType* interfaceType)
{
    // The cast selects the reference part of the object, whose address may differ from the
    // object's own.
    if (interfaceType && interfaceType == NamingContextObjectReference::getInterfaceType())
        return static_cast<NamingContextObjectReference*>(this);
    return nullptr;
}

namespace
{

// The field part of a route's end, as resolveNodeField reads it: after
// the first full stop, or the whole text when there is none.
boost::intrusive_ptr<Field> fieldOf(Node* node, const std::string& reference)
{
    if (!node)
        return nullptr;
    // "Box.size" has its stop at 3, so the field name starts at 4: "size". "A.b.c" gives "b.c", as
    // only the first stop splits.
    const std::size_t dot = reference.find('.');
    const std::string_view text(reference);
    return node->getField(INPUT_OUTPUT, dot == std::string::npos ? text : text.substr(dot + 1));
}

} // namespace

std::string_view ConnectFieldTag::nodePart(const std::string& reference)
{
    // Without a full stop, find gives npos and substr keeps the whole text. The view points into
    // reference, which must outlive it.
    return std::string_view(reference).substr(0, reference.find('.'));
}

void ConnectFieldTag::resolveContext(const NamingContext& context)
{
    connectFields(NamingContextObjectReference::resolveNodeField(_source, context),
                  NamingContextObjectReference::resolveNodeField(_destination, context));
}

void ConnectFieldTag::resolveNodes(Node* sourceNode, Node* destinationNode)
{
    // A null node gives a null field, which connectFields reports as not found.
    connectFields(fieldOf(sourceNode, _source), fieldOf(destinationNode, _destination));
}

void ConnectFieldTag::connectFields(boost::intrusive_ptr<Field> source, boost::intrusive_ptr<Field> destination)
{
    // Both ends are tested before logging, so one message names each end that is missing.
    if (!source || !destination)
    {
        std::string text = "Field(s) not found (";
        if (!source)
            text += "Src='" + detail::sceneText(_source) + "'";
        text += " ";
        if (!destination)
            text += "Dest='" + detail::sceneText(_destination) + "'";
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
    // Values run from source to in, through the converter, and from out to destination. The far
    // link is made first, and both get the same _init.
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
