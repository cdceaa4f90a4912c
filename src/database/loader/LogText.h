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

// The encrypted document being built on this thread: the name of its
// file, and the line of the element at hand (0 when none is); no file
// while the document is a plain one. None of its text may go into a log
// line, whatever the level, and lines of code far from the loader (fields
// that bind names, the type registry) meet its text too: they ask here.
extern __thread const std::string* tSealedFile __attribute__((tls_model("initial-exec")));
extern __thread unsigned long tSealedLine __attribute__((tls_model("initial-exec")));

/// Makes the document of fileName the one being built on this thread for
/// the scope's life (an encrypted one when encrypted, else a plain one),
/// at line 0; the one before is back after.
class SealedSceneScope
{
public:
    SealedSceneScope(bool encrypted, const std::string& fileName) : _file(tSealedFile), _line(tSealedLine)
    {
        tSealedFile = encrypted ? &fileName : nullptr;
        tSealedLine = 0;
    }
    ~SealedSceneScope()
    {
        tSealedFile = _file;
        tSealedLine = _line;
    }
    SealedSceneScope(const SealedSceneScope&) = delete;
    SealedSceneScope& operator=(const SealedSceneScope&) = delete;

private:
    const std::string* _file;
    unsigned long _line;
};

/// What a log line shows instead of a text of the encrypted document: the
/// file and the line, never the text.
inline std::string sealedText()
{
    std::string place = printable(*tSealedFile);
    if (tSealedLine > 0)
        place += ":" + std::to_string(tSealedLine);
    return "[text of the encrypted scene " + place + ", not shown]";
}

/// A text of the document being built, for a log line: printable() for a
/// plain document, for an encrypted one a placeholder that names the
/// place and not the text.
inline std::string sceneText(const std::string& text)
{
    return tSealedFile ? sealedText() : printable(text);
}

/// As sceneText, for the lines that show a plain document's text as it is.
inline std::string rawSceneText(const std::string& text)
{
    return tSealedFile ? sealedText() : text;
}

} // namespace detail
} // namespace database
} // namespace kivo

#endif
