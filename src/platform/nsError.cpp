/*
 * Turns result codes and interface IDs into text for people to read. Known codes give string
 * literals, and other codes are formatted as hexadecimal.
 */
#include <kivo/platform/nsError>
#include <kivo/platform/nsID>

#include <cstdio>

namespace kivo
{
namespace platform
{

// The pointer is not the caller's to free. For an unlisted code it holds only until the same
// thread asks about another unlisted code, so copy the text to keep it or to show two at once.
const char* nsresultName(nsresult rv)
{
    switch (rv)
    {
    case NS_OK:
        return "NS_OK";
    case NS_ERROR_NOT_IMPLEMENTED:
        return "NS_ERROR_NOT_IMPLEMENTED";
    case NS_ERROR_NO_INTERFACE:
        return "NS_ERROR_NO_INTERFACE";
    case NS_ERROR_NULL_POINTER:
        return "NS_ERROR_NULL_POINTER";
    case NS_ERROR_ABORT:
        return "NS_ERROR_ABORT";
    case NS_ERROR_FAILURE:
        return "NS_ERROR_FAILURE";
    case NS_ERROR_NOT_AVAILABLE:
        return "NS_ERROR_NOT_AVAILABLE";
    case NS_ERROR_FACTORY_NOT_REGISTERED:
        return "NS_ERROR_FACTORY_NOT_REGISTERED";
    case NS_ERROR_OUT_OF_MEMORY:
        return "NS_ERROR_OUT_OF_MEMORY";
    case NS_ERROR_INVALID_ARG:
        return "NS_ERROR_INVALID_ARG";
    case NS_ERROR_UNEXPECTED:
        return "NS_ERROR_UNEXPECTED";
    case NS_ERROR_NOT_INITIALIZED:
        return "NS_ERROR_NOT_INITIALIZED";
    case NS_ERROR_ALREADY_INITIALIZED:
        return "NS_ERROR_ALREADY_INITIALIZED";
    default:
        break;
    }
    // One buffer per thread keeps the answer valid while the caller logs it.
    thread_local char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(rv));
    return text;
}

std::string nsID::ToString() const
{
    // The braces, 32 digits and 4 dashes make 38 characters, 39 with the terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", static_cast<unsigned>(m0),
                  static_cast<unsigned>(m1), static_cast<unsigned>(m2), m3[0], m3[1], m3[2], m3[3], m3[4], m3[5], m3[6],
                  m3[7]);
    return text;
}

} // namespace platform
} // namespace kivo
