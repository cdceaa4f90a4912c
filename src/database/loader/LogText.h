// How texts of a scene file appear in log lines.
#ifndef KIVO_SRC_DATABASE_LOADER_LOGTEXT_H
#define KIVO_SRC_DATABASE_LOADER_LOGTEXT_H

#include <kivo/basic/Ascii>

#include <algorithm>
#include <cstddef>
#include <string>

// The source position that FATAL, CRITICAL and DEBUG lines of the loader name.
#define KIVO_LOADER_SOURCE "src/database/Loader"

namespace kivo
{
namespace database
{
namespace detail
{

// Texts of the document (and of the scene's own bytes) go into log lines
// with their control characters and non-ASCII bytes escaped, so a line can
// never be broken up or carry raw binary.
inline void appendEscaped(std::string& out, const char* data, std::size_t size, bool escapeNonAscii)
{
    for (std::size_t i = 0; i < size; ++i)
    {
        unsigned char c = static_cast<unsigned char>(data[i]);
        switch (c)
        {
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        default:
            break;
        }
        if (c < 0x20 || c == 0x7f || (escapeNonAscii && (c >= 0x80 || c == '\\')))
        {
            out += "\\x";
            out += basic::ascii::hexDigit(c >> 4);
            out += basic::ascii::hexDigit(c);
        }
        else
            out += static_cast<char>(c);
    }
}

// A document text for a log line: control characters escaped, cut after a
// bounded length.
inline std::string printable(const std::string& text)
{
    const std::size_t kLimit = 256;
    std::string out;
    appendEscaped(out, text.data(), std::min(text.size(), kLimit), false);
    if (text.size() > kLimit)
        out += "...";
    return out;
}

} // namespace detail
} // namespace database
} // namespace kivo

#endif
