#include <kivo/basic/Ascii>
#include <kivo/database/loader/FilePathContext>

#include <prio.h>

#include <algorithm>

namespace kivo
{
namespace database
{

namespace
{

const char kFileScheme[] = "file://";
const std::size_t kFileSchemeLength = sizeof(kFileScheme) - 1;

// Only text is folded, so prefix must be given in lower case.
bool startsWithNoCase(const std::string& text, const char* prefix, std::size_t length)
{
    if (text.size() < length)
        return false;
    for (std::size_t i = 0; i < length; ++i)
    {
        if (basic::ascii::toLower(text[i]) != prefix[i])
            return false;
    }
    return true;
}

std::string percentDecoded(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%' && i + 2 < text.size())
        {
            int high = basic::ascii::hexValue(text[i + 1]);
            int low = basic::ascii::hexValue(text[i + 2]);
            // "%00" would cut the name short wherever it is handed on as a
            // C string, so it stays as written.
            if (high >= 0 && low >= 0 && (high | low) != 0)
            {
                out.push_back(static_cast<char>(high * 16 + low));
                // With the loop's own step this passes the whole escape, so output is never
                // decoded twice: "%2541" gives "%41".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

} // namespace

FilePathContext::FilePathContext() = default;

FilePathContext::FilePathContext(const std::string& name) : _filePath(toLocalPath(name))
{
    std::size_t cut = _filePath.rfind('/');
    if (cut != std::string::npos)
        _filePath.erase(cut);
}

FilePathContext::FilePathContext(const FilePathContext& other) = default;

FilePathContext& FilePathContext::operator=(const FilePathContext& other) = default;

FilePathContext::~FilePathContext() = default;

std::string FilePathContext::toLocalPath(const std::string& name)
{
    std::string local;
    if (startsWithNoCase(name, kFileScheme, kFileSchemeLength))
    {
        local = percentDecoded(name.substr(kFileSchemeLength));
        std::replace(local.begin(), local.end(), '\\', '/');
        // Erasing 9 of the 10 characters matched keeps the slash: "localhost/a" becomes "/a".
        if (startsWithNoCase(local, "localhost/", 10))
            local.erase(0, 9);
        if (local.empty() || local[0] != '/')
            local.insert(local.begin(), '/');
        return local;
    }
    local = name;
    std::replace(local.begin(), local.end(), '\\', '/');
    return local;
}

bool FilePathContext::exists(const std::string& name)
{
    // c_str() would end at an embedded NUL and test a shorter name.
    if (name.empty() || name.find('\0') != std::string::npos)
        return false;
    PRFileInfo64 info;
    return PR_GetFileInfo64(name.c_str(), &info) == PR_SUCCESS;
}

std::string FilePathContext::resolve(const std::string& name) const
{
    std::string local = toLocalPath(name);
    if (local.empty())
        return local;
    // The name as given wins over one beside the context's file; a relative one is tried against
    // the working directory here.
    if (exists(local))
        return local;
    std::string joined = _filePath + '/' + local;
    if (exists(joined))
        return joined;
    // Found nowhere: the caller gets a non-empty path and must check exists() itself, as
    // loadInclude() does.
    return local;
}

void FilePathContextSensitive::setFilePathContext(const FilePathContext& context)
{
    _filePathContext = context;
}

} // namespace database
} // namespace kivo
