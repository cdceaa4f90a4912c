// The start page of an application, found as the browser runtime finds it.
#include "StartPage.h"

#include <kivo/host/HostCore>
#include <kivo/platform/RegularFile>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <vector>

namespace kivo
{
namespace host
{

namespace
{

/// Each file the start reads is small: an ini, a manifest and preference
/// files are hand-written lines.
constexpr std::size_t kFileLimit = 1u << 20;
/// A preferences folder with more files than this is no application's.
constexpr std::size_t kMostPreferenceFiles = 256;

const char* const kStartPagePreference = "toolkit.defaultChromeURI";

// Gives "file:line", the form that error messages here begin with.
std::string where(const std::string& file, unsigned long line)
{
    return file + ":" + std::to_string(line);
}

// The carriage return counts as blank because lines() cuts at the newline alone, which leaves one
// at the end of each line of a file with CRLF endings.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// Text that ends in a newline yields a last empty line, and empty text yields one empty line:
// "a\n" gives "a" and "". The callers skip empty lines, so this only has to keep the numbering
// right, which it does by never dropping a line.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

/// Reads text of a pref() line from `at`.
class LineReader
{
public:
    // The line is held by reference and must outlive the reader.
    explicit LineReader(const std::string& line) : _line(line) {}

    void skipBlanks()
    {
        while (_at < _line.size() && isBlank(_line[_at]))
            ++_at;
    }
    // Moves past the character only when it matches. Blanks before it are skipped either way,
    // which does no harm as the other readers skip them too.
    bool take(char c)
    {
        skipBlanks();
        if (_at < _line.size() && _line[_at] == c)
        {
            ++_at;
            return true;
        }
        return false;
    }
    // Matches a prefix, not a whole word: "prefs(" passes here, and it is the take('(') after it
    // that turns the line away.
    bool takeWord(const char* word)
    {
        skipBlanks();
        std::size_t n = std::strlen(word);
        if (_line.compare(_at, n, word) != 0)
            return false;
        _at += n;
        return true;
    }
    bool atString()
    {
        skipBlanks();
        return _at < _line.size() && (_line[_at] == '"' || _line[_at] == '\'');
    }
    /// A JavaScript string literal in either quote.
    bool string(std::string* value)
    {
        if (!atString())
            return false;
        // The opening quote decides the closing one, so the other kind may stand inside unescaped.
        const char quote = _line[_at++];
        value->clear();
        while (_at < _line.size())
        {
            char c = _line[_at++];
            if (c == quote)
                return true;
            if (c != '\\')
            {
                value->push_back(c);
                continue;
            }
            // A backslash as the last character of the line leaves the string unclosed.
            if (_at >= _line.size())
                return false;
            c = _line[_at++];
            switch (c)
            {
            case 'n':
                value->push_back('\n');
                break;
            case 't':
                value->push_back('\t');
                break;
            case 'r':
                value->push_back('\r');
                break;
            case 'u':
            {
                if (_at + 4 > _line.size())
                    return false;
                char* end = nullptr;
                std::string digits = _line.substr(_at, 4);
                unsigned long code = std::strtoul(digits.c_str(), &end, 16);
                if (end != digits.c_str() + 4 || code == 0)
                    return false;
                _at += 4;
                appendUtf8(static_cast<unsigned int>(code), value);
                break;
            }
            // Any other escaped character stands for itself, which covers quotes, the backslash
            // and the slash.
            default:
                value->push_back(c);
            }
        }
        // The line ended before the closing quote, so a string cannot run over several lines.
        return false;
    }
    /// A value other than a string: a number or true/false.
    bool word()
    {
        // Takes a run of letters, digits, dots and signs without checking that it forms a number.
        // The text is not kept, since the caller needs to get past it and no more; an empty run is
        // false.
        skipBlanks();
        std::size_t start = _at;
        while (_at < _line.size() && (std::isalnum(static_cast<unsigned char>(_line[_at])) || _line[_at] == '.' ||
                                      _line[_at] == '-' || _line[_at] == '+'))
            ++_at;
        return _at > start;
    }
    /// Nothing but blanks and a comment left.
    bool atEnd()
    {
        skipBlanks();
        return _at == _line.size() || _line.compare(_at, 2, "//") == 0;
    }

private:
    // Four hex digits reach 0xffff at most, so three bytes are enough. 0xe9 takes the middle
    // branch: 0xc0 | 3 is 0xc3 and 0x80 | 0x29 is 0xa9. 0x20ac takes the last one and gives e2 82
    // ac.
    static void appendUtf8(unsigned int code, std::string* out)
    {
        if (code < 0x80)
            out->push_back(static_cast<char>(code));
        else if (code < 0x800)
        {
            out->push_back(static_cast<char>(0xc0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        }
        else
        {
            out->push_back(static_cast<char>(0xe0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3f)));
        }
    }

    const std::string& _line;
    std::size_t _at = 0;
};

// Needs the path to exist, as realpath() does. An empty result means failure, with the reason left
// in errno.
std::string realPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// Compares text alone, so both paths must be resolved beforehand and `folder` must not end in a
// slash unless it is "/". With folder "/app/chrome", "/app/chrome/a" is inside, while
// "/app/chrome2/a" and the folder itself are not.
bool inside(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (folder == "/" || path[folder.size()] == '/');
}

// The size limit is passed on to the reader, and its reason is put behind the path for the
// message.
bool readFile(const std::string& path, std::string* text, std::string* error)
{
    platform::FileRead read = platform::readRegularFile(path, kFileLimit, text);
    if (!read)
        *error = path + ": cannot read it: " + read.reason;
    return static_cast<bool>(read);
}

/// The *.js files of the folder in name order.
bool preferenceFiles(const std::string& folder, std::vector<std::string>* files, std::string* error)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
    {
        *error = folder + ": cannot read the folder: " + std::strerror(errno);
        return false;
    }
    while (const dirent* entry = ::readdir(dir))
    {
        std::string name = entry->d_name;
        // A file called just ".js" is left out by the length test.
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".js") == 0)
            files->push_back(name);
        // Tested inside the loop, so a huge folder is given up at its 257th match instead of being
        // listed to the end.
        if (files->size() > kMostPreferenceFiles)
        {
            ::closedir(dir);
            *error = folder + ": more than " + std::to_string(kMostPreferenceFiles) + " preference files";
            return false;
        }
    }
    ::closedir(dir);
    // readdir() gives no fixed order. Sorting makes the result repeatable, and it matters because
    // a later file overrides an earlier one in readPreferences().
    std::sort(files->begin(), files->end());
    for (std::string& name : *files)
        name = folder + "/" + name;
    return true;
}

} // namespace

// Lowers the last four characters, so "App.INI" is accepted too. Shorter names are turned away
// first, as the subtraction would wrap around.
bool isApplicationFile(const std::string& file)
{
    if (file.size() < 4)
        return false;
    std::string ending = file.substr(file.size() - 4);
    std::transform(ending.begin(), ending.end(), ending.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ending == ".ini";
}

// Each match overwrites `preference`, so the last setting wins, within a text and over several
// calls with the same object. It is left untouched when nothing matches, and the caller sees that
// in `found`. A broken pref() line ends the reading with an error even when it sets another name.
bool readPreferences(const std::string& text, const std::string& fileName, const std::string& name,
                     Preference* preference, std::string* error)
{
    unsigned long number = 0;
    for (const std::string& line : lines(text))
    {
        ++number;
        LineReader reader(line);
        // Lines that do not start with pref( are passed over, among them blank lines, comments and
        // "user_pref(". Once pref( has been seen, the rest of the call must be on the same line.
        if (!reader.takeWord("pref") || !reader.take('('))
            continue;
        std::string key, value;
        if (!reader.string(&key) || !reader.take(','))
        {
            *error = where(fileName, number) + ": pref( is not followed by a quoted name and a comma";
            return false;
        }
        const bool isString = reader.atString();
        // The two kinds of value are told apart by the first character. Anything that is not a
        // string is checked for its presence and then forgotten.
        if (isString ? !reader.string(&value) : !reader.word())
        {
            *error = where(fileName, number) + ": the value of \"" + key + "\" is no string, number or true/false";
            return false;
        }
        bool closed = reader.take(')');
        // The semicolon may be missing, so this result is not looked at. After it, blanks and a //
        // comment are all that may follow.
        reader.take(';');
        if (!closed || !reader.atEnd())
        {
            *error = where(fileName, number) + ": pref(\"" + key + "\", ...) is not closed by \");\"";
            return false;
        }
        // A number or true/false under the wanted name does not count as a setting, and leaves an
        // earlier string in force.
        if (isString && key == name)
        {
            preference->found = true;
            preference->value = value;
            preference->file = fileName;
            preference->line = number;
        }
    }
    return true;
}

// Collects package names and their folders. Lines of other kinds are ignored, words after the
// third are too, and a package named twice keeps its last location.
bool readChromeManifest(const std::string& text, const std::string& manifestPath, const std::string& manifestDir,
                        std::map<std::string, std::string>* packages, std::string* error)
{
    unsigned long number = 0;
    for (const std::string& line : lines(text))
    {
        ++number;
        std::vector<std::string> words;
        std::size_t at = 0;
        // Splits the line at runs of blanks. The length test keeps blanks at the end from adding
        // an empty word, so words[0][0] below is always there to read.
        while (at < line.size())
        {
            while (at < line.size() && isBlank(line[at]))
                ++at;
            std::size_t start = at;
            while (at < line.size() && !isBlank(line[at]))
                ++at;
            if (at > start)
                words.push_back(line.substr(start, at - start));
        }
        if (words.empty() || words[0][0] == '#' || words[0] != "content")
            continue;
        if (words.size() < 3)
        {
            *error = where(manifestPath, number) + ": a content line is \"content PACKAGE LOCATION\"";
            return false;
        }
        std::string folder;
        if (!HostCore::resolveURL(words[2], manifestDir, nullptr, &folder))
        {
            *error = where(manifestPath, number) + ": the location \"" + words[2] +
                     "\" is neither a file: URL nor a local folder";
            return false;
        }
        // "/app/chrome/content/" becomes "/app/chrome/content", the form inside() needs to find
        // the slash right after the folder. The root keeps its single slash.
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        (*packages)[words[1]] = folder;
    }
    return true;
}

// Works in three steps: the URL is split into package and path, the path is resolved against the
// package's folder, and the result must lie in that folder, first as text and then with links
// followed. `file` is set on success alone.
bool chromeContentFile(const std::string& url, const std::map<std::string, std::string>& packages,
                       const std::string& manifestPath, std::string* file, std::string* why)
{
    const std::string scheme = "chrome://";
    std::string head = url.substr(0, scheme.size());
    // The scheme is matched in any case; the package name and "/content/" must match exactly.
    std::transform(head.begin(), head.end(), head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::size_t slash = url.find('/', scheme.size());
    const std::string provider = "/content/";
    if (head != scheme || slash == std::string::npos || url.compare(slash, provider.size(), provider) != 0)
    {
        *why = "\"" + url + "\" is not a chrome://PACKAGE/content/PATH URL";
        return false;
    }
    const std::string package = url.substr(scheme.size(), slash - scheme.size());
    std::string path = url.substr(slash + provider.size());
    // A query or fragment is no part of the file name. With neither, find_first_of() gives npos
    // and the whole path stays.
    path = path.substr(0, path.find_first_of("?#"));
    auto found = packages.find(package);
    if (found == packages.end())
    {
        *why = manifestPath + " has no line \"content " + package + " LOCATION\" for " + url;
        return false;
    }
    const std::string& folder = found->second;
    if (path.empty())
    {
        *why = url + " names no page";
        return false;
    }
    std::string resolved;
    // A path that names no file, holds a scheme or, once its escapes and
    // ".." are resolved, lies outside the package's folder is refused.
    if (path.find('\\') != std::string::npos || !HostCore::resolveURL(path, folder, nullptr, &resolved) ||
        !inside(resolved, folder))
    {
        *why = "the path of " + url + " leaves the content folder " + folder;
        return false;
    }
    // Nor may a link inside lead out of it.
    std::string realFolder = realPath(folder), realFile = realPath(resolved);
    if (realFolder.empty() || realFile.empty())
    {
        *why = "the start page " + url + " is " + resolved + ": " + std::strerror(errno);
        return false;
    }
    if (!inside(realFile, realFolder))
    {
        *why = "the path of " + url + " leaves the content folder " + folder + " through a link";
        return false;
    }
    *file = resolved;
    return true;
}

// Goes from the ini file to the preferences, from there to a chrome URL, and through the manifest
// to a file. Each stage stops the search on failure with one message in `error`, and `page` is set
// by the last stage.
bool findStartPage(const std::string& iniFile, std::string* page, std::string* error)
{
    std::string text;
    if (!readFile(iniFile, &text, error))
        return false;
    bool application = false;
    for (const std::string& line : lines(text))
    {
        std::size_t start = line.find_first_not_of(" \t");
        std::size_t end = line.find_last_not_of(" \t\r");
        // Blanks around the header are cut off by position: for "  [App]\r" start is 2 and end is
        // 6, so 5 characters are compared. The name must match in case.
        if (start != std::string::npos && line.compare(start, end + 1 - start, "[App]") == 0)
            application = true;
    }
    if (!application)
    {
        *error = iniFile + ": no [App] section: not an application";
        return false;
    }
    const std::size_t slash = iniFile.rfind('/');
    const std::string folder = slash == 0 ? std::string() : iniFile.substr(0, slash);

    const std::string preferencesDir = folder + "/defaults/preferences";
    std::vector<std::string> files;
    if (!preferenceFiles(preferencesDir, &files, error))
        return false;
    // One object goes through all the files, so the last file in name order that sets the page
    // decides, and its place is remembered for the message below.
    Preference start;
    for (const std::string& file : files)
        if (!readFile(file, &text, error) || !readPreferences(text, file, kStartPagePreference, &start, error))
            return false;
    if (!start.found)
    {
        *error = preferencesDir + ": no *.js file sets pref(\"" + std::string(kStartPagePreference) +
                 "\", \"chrome://PACKAGE/content/PAGE\")";
        return false;
    }

    const std::string manifest = folder + "/chrome/chrome.manifest";
    std::map<std::string, std::string> packages;
    // Locations in the manifest are resolved against the chrome folder, where the manifest lies,
    // and not against the application's folder.
    if (!readFile(manifest, &text, error) || !readChromeManifest(text, manifest, folder + "/chrome", &packages, error))
        return false;
    std::string why;
    if (!chromeContentFile(start.value, packages, manifest, page, &why))
    {
        *error = where(start.file, start.line) + ": " + kStartPagePreference + ": " + why;
        return false;
    }
    return true;
}

} // namespace host
} // namespace kivo
