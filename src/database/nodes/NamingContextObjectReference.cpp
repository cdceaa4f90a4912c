/*
 * Splits references of the form node.field at the first full stop and looks the node part up in a
 * NamingContext. An unknown name gives null, without a log message.
 */
#include <kivo/database/nodes/NamingContextObjectReference>
#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/Node>
#include <kivo/database/core/Interface>
#include <kivo/database/fields/Field>

#include <string_view>

namespace kivo
{
namespace database
{

InterfaceType* NamingContextObjectReference::_interfaceType = nullptr;

// Later calls keep the first object, since queryInterface implementations compare interface types
// by address.
void NamingContextObjectReference::interfaceInit()
{
    if (!_interfaceType)
        _interfaceType = new InterfaceType("NamingContextObjectReference");
}

std::string NamingContextObjectReference::getNodeName(const std::string& reference)
{
    std::size_t dot = reference.find('.');
    return dot == std::string::npos ? reference : reference.substr(0, dot);
}

// For "a.b.c" this gives "b.c", and getNodeName gives "a"; without a full stop both return the
// whole text.
std::string NamingContextObjectReference::getFieldName(const std::string& reference)
{
    std::size_t dot = reference.find('.');
    return dot == std::string::npos ? reference : reference.substr(dot + 1);
}

boost::intrusive_ptr<Node> NamingContextObjectReference::resolveNode(const std::string& name,
                                                                     const NamingContext& context)
{
    auto found = context.find(name);
    return found == context.end() ? nullptr : found->second;
}

boost::intrusive_ptr<Field> NamingContextObjectReference::resolveNodeField(const std::string& reference,
                                                                           const NamingContext& context)
{
    // One search for the full stop; the node is found in place, without a
    // counted reference of its own.
    const std::size_t dot = reference.find('.');
    // With no full stop the text serves twice: "x" finds the node x, then asks it for a field x.
    if (dot == std::string::npos)
    {
        auto found = context.find(reference);
        if (found == context.end() || !found->second)
            return nullptr;
        return found->second->getField(INPUT_OUTPUT, reference);
    }
    auto found = context.find(reference.substr(0, dot));
    if (found == context.end() || !found->second)
        return nullptr;
    // The view borrows from reference, which outlives the call, so the field name needs no string
    // of its own.
    return found->second->getField(INPUT_OUTPUT, std::string_view(reference).substr(dot + 1));
}

} // namespace database
} // namespace kivo
