// The command line of kivohost: its options, their checks and its help.
#include "CommandLine.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace kivo
{
namespace host
{

// Plain text, not built from optionRules or Options: a new option, a changed limit or a changed
// default has to be written here by hand as well.
const char* const kUsage = "usage: kivohost [options] FILE [options]\n"
                           "\n"
                           "Shows FILE: an XHTML page (.xhtml, .html) whose <embed> elements are shown\n"
                           "by the plug-ins and whose <script> elements run as JavaScript, a scene\n"
                           "file (.xml, .scr), shown as a page with one embed, or an application\n"
                           "(application.ini: any .ini file, which must have an [App] section) as the\n"
                           "launcher starts it: its start page is the preference\n"
                           "\"toolkit.defaultChromeURI\" of the .js files in defaults/preferences/ beside\n"
                           "it (the last file in name order wins), a chrome://PACKAGE/content/PATH URL\n"
                           "that the lines \"content PACKAGE LOCATION\" of chrome/chrome.manifest map to\n"
                           "a folder (a file: URL, or one relative to chrome/).\n"
                           "\n"
                           "options:\n"
                           "  --snapshot FILE.png  write what the page shows once its scenes have loaded\n"
                           "                       and drawn --frames frames (or when the script calls\n"
                           "                       kivohost.snapshot()), then quit\n"
                           "  --frames N           frames to draw after loading before the snapshot (10)\n"
                           "  --fps N              frames a second at most (default: the display's refresh,\n"
                           "                       60 where unknown; 0 draws as fast as it can)\n"
                           "  --size WxH           size of the view of a scene file (640x480)\n"
                           "  --chunk N            most bytes per stream write (1024)\n"
                           "  --plugin-dir DIR     where the plug-in modules np*.so are (default: ../lib\n"
                           "                       beside the program)\n"
                           "  --timeout SECONDS    quit with status 1 after this long, whatever script\n"
                           "                       does (default: none; 60 with --snapshot)\n"
                           "  --record DIR         write a picture of the page's first view every\n"
                           "                       --record-every frames as DIR/frame-0001.png,\n"
                           "                       frame-0002.png... (DIR is made when missing), and\n"
                           "                       print each file's path\n"
                           "  --record-every K     frames between two pictures of --record (30)\n"
                           "  --headless-record DIR  as --record, only when kivohost started its own\n"
                           "                       X server (no DISPLAY)\n"
                           "  --headless-frames N  end the run with status 0 after the first view drew\n"
                           "                       N frames, only when kivohost started its own X\n"
                           "                       server; with a display the window stays open\n"
                           "  -console             taken for the runtime's sake: messages go to the\n"
                           "                       terminal always\n"
                           "  --help               this text\n"
                           "\n"
                           "Page script reaches an embed as document.getElementById(id), with the\n"
                           "viewer's methods GetNode, GetEngine, GetAvatar, GetViewport, LoadURL,\n"
                           "SelectManipulator, BindToViewpoint, SetViewpointToCurrentPosition,\n"
                           "ForceCursorVisibility, Pause and GetCurrentPosition; nodes and engines have\n"
                           "GetName, SetName, GetField (nodes also GetChild, AddChild, RemoveChild),\n"
                           "fields GetValue, SetValue, Touch and AddObserver(function (value, name)).\n"
                           "A failed call throws an Error whose 'result' is the status code. There are\n"
                           "also console.log, setTimeout, setInterval, clearTimeout, clearInterval,\n"
                           "window.onload (after the first streams ended), kivohost.snapshot([file])\n"
                           "and kivohost.quit([status]); for tests and demos, input as a user gives it:\n"
                           "kivohost.click(id, x, y[, button]) clicks at x, y of an embed's view,\n"
                           "kivohost.key(name) presses and releases a key (X key names: \"h\", \"Escape\"),\n"
                           "kivohost.pixel(x, y) answers the page's colour there as \"r g b\", and\n"
                           "kivohost.cover(x, y, w, h) / kivohost.uncover() put a window over the page.\n"
                           "A click gives the keyboard to the view clicked. kivohost.snapshot(file)\n"
                           "writes a new file in the page's folder (or that of --snapshot) only.\n"
                           "\n"
                           "The helper plug-in's object is window.vos3dhelper (renderLock, checkScreenGrab,\n"
                           "writeFile, readFile, getCursor, setCursor, enableRightClick, showView,\n"
                           "setPagerPriority); its files are in storage/ beside the page or in\n"
                           "$KIVO_HELPER_STORAGE. A call it refuses throws an Error.\n"
                           "\n"
                           "Files are read only when they are regular files: a page or a script of\n"
                           "at most 16 MB, a scene of at most 256 MB. A scene that cannot be read ends\n"
                           "the run with status 1 (and no picture). Without DISPLAY a private Xvfb is\n"
                           "started; it ends with kivohost. At exit the number of X errors is printed\n"
                           "on standard error.\n";

// Two lines in one string, with no newline after the last one, so whoever prints it has to end the
// line. The options it names must match those in optionRules.
const char* const kNothingShown =
    "kivohost: no DISPLAY, so nothing is shown: kivohost draws on a private Xvfb until the page's script quits or "
    "Ctrl-C stops it.\n"
    "kivohost: --snapshot FILE.png writes a picture and ends; --headless-frames N ends after N frames; "
    "--timeout SECONDS ends after that long.";

namespace
{

// Reads the whole of text as a number from low to high, both included, and writes *value only on
// success. strtod also takes forms such as "1e3", which gives 1000, and skips leading blanks.
bool parseNumber(const char* text, double low, double high, double* value)
{
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // end == text means that no number was found, and a character left at end refuses input such
    // as "10s". The range test is a negation so that "nan" is refused too: comparisons with it are
    // false.
    if (end == text || *end || !(v >= low && v <= high))
        return false;
    *value = v;
    return true;
}

/// One option: its name, whether a value follows, and what it does with
/// the value; set answers why the value is refused, or "" when taken.
struct OptionRule
{
    const char* name;
    bool takesValue;
    // Runs while the command line is still being read, before the arguments after it are looked
    // at. value is "" for an option that takes none.
    std::function<std::string(const char* value, Options* options)> set;
};

/// A whole number from low to high, or the reason it is not.
std::function<std::string(const char*, Options*)> wholeNumber(double low, double high,
                                                              std::function<void(Options*, double)> store)
{
    // Captures by copy, because the returned function is kept in the option table after low, high
    // and store have gone.
    return [=](const char* value, Options* options) -> std::string
    {
        double number = 0;
        // parseNumber has to come first: it bounds the number, so that with the limits used here
        // the cast to long long cannot overflow. The cast drops a fraction, so 2.5 becomes 2,
        // differs and is refused.
        if (!parseNumber(value, low, high, &number) || number != static_cast<double>(static_cast<long long>(number)))
        {
            std::ostringstream why;
            // high is cast because a stream prints a double with six significant digits by
            // default: the limit of --chunk would read 1.67772e+07 instead of 16777216.
            why << "\"" << value << "\" is not a whole number from " << low << " to " << static_cast<long long>(high);
            return why.str();
        }
        store(options, number);
        return std::string();
    };
}

/// A folder to write into: any name but the empty one.
std::function<std::string(const char*, Options*)> folderOption(std::string Options::*member)
{
    // The member pointer lets --record and --headless-record share one check while they fill
    // different strings of Options. Whether the folder exists is not looked at here.
    return [member](const char* value, Options* options) -> std::string
    {
        if (!*value)
            return "the folder name is empty";
        options->*member = value;
        return std::string();
    };
}

// The table is built on the first call and does not change after that, so parseOptions may keep a
// pointer to a rule.
const std::vector<OptionRule>& optionRules()
{
    // A rule returns its reason without the option's name, which parseOptions puts in front. --fps
    // fills no member of Options: it sets KIVO_FPS in the process's environment, replacing an
    // inherited value, so the options must be parsed before that variable is read.
    static const std::vector<OptionRule> rules = {
        {"--snapshot", true,
         [](const char* value, Options* options) -> std::string
         {
             if (!*value)
                 return "the file name is empty";
             options->snapshot = value;
             return std::string();
         }},
        {"--frames", true,
         wholeNumber(1, 100000, [](Options* options, double n) { options->frames = static_cast<int>(n); })},
        {"--fps", true,
         // The viewer's frame loops read it from the environment.
         wholeNumber(0, 1000, [](Options*, double n) { setenv("KIVO_FPS", std::to_string(int(n)).c_str(), 1); })},
        {"--chunk", true,
         wholeNumber(1, 1 << 24, [](Options* options, double n) { options->chunk = static_cast<std::size_t>(n); })},
        {"--timeout", true,
         [](const char* value, Options* options) -> std::string
         {
             double number = 0;
             // Fractions such as 2.5 are taken, and so is 0. The message spells out the limit, so
             // it must change together with 1e6.
             if (!parseNumber(value, 0, 1e6, &number))
                 return "\"" + std::string(value) + "\" is not a number of seconds from 0 to 1000000";
             options->timeout = number;
             return std::string();
         }},
        {"--plugin-dir", true,
         [](const char* value, Options* options) -> std::string
         {
             options->pluginDir = value;
             return std::string();
         }},
        {"--record", true, folderOption(&Options::record)},
        {"--headless-record", true, folderOption(&Options::headlessRecord)},
        {"--record-every", true,
         wholeNumber(1, 100000, [](Options* options, double n) { options->recordEvery = static_cast<int>(n); })},
        {"--headless-frames", true,
         wholeNumber(1, 100000000, [](Options* options, double n) { options->headlessFrames = static_cast<int>(n); })},
        // The runtime's own option, which the application's Options may
        // give: messages go to the terminal already.
        {"-console", false, [](const char*, Options*) { return std::string(); }},
        {"--size", true,
         [](const char* value, Options* options) -> std::string
         {
             unsigned int w = 0, h = 0;
             char extra = 0;
             // %c matches only if something follows the height, so the count tells the forms
             // apart: "640x480" gives 2, "640x480px" gives 3 and "640" gives 1. A width of -1
             // wraps to a huge unsigned value and fails the upper limit.
             if (std::sscanf(value, "%ux%u%c", &w, &h, &extra) != 2 || w < 1 || h < 1 || w > 4096 || h > 4096)
                 return "\"" + std::string(value) + "\" is not WIDTHxHEIGHT, each from 1 to 4096";
             options->width = w;
             options->height = h;
             return std::string();
         }},
    };
    return rules;
}

} // namespace

// Reads the arguments from left to right and stops at the first help option or error, so options
// may be partly filled when the result is not Run. FILE may stand before, between or after the
// options, and of a repeated option the last value counts. options->file has to be empty on entry,
// or the first FILE is refused as a second one. error must not be null; it is written only for
// ParseResult::Error.
ParseResult parseOptions(int argc, char** argv, Options* options, std::string* error)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::cout << kUsage;
            return ParseResult::Help;
        }
        // A lone "-" is too short to be an option and is taken as FILE.
        if (arg.size() > 1 && arg[0] == '-')
        {
            const OptionRule* rule = nullptr;
            // The name has to match in full, so "--frames=5" is an unknown option.
            for (const OptionRule& r : optionRules())
                if (arg == r.name)
                    rule = &r;
            if (!rule)
            {
                *error = "unknown option " + arg;
                return ParseResult::Error;
            }
            const char* value = "";
            if (rule->takesValue)
            {
                if (i + 1 >= argc)
                {
                    *error = arg + " needs a value";
                    return ParseResult::Error;
                }
                // The next argument is taken whatever it looks like: "--frames --help" passes
                // "--help" to the rule, which refuses it, and no help is printed. Moving i on
                // keeps the value from being read as FILE.
                value = argv[++i];
            }
            std::string why = rule->set(value, options);
            if (!why.empty())
            {
                *error = arg + ": " + why;
                return ParseResult::Error;
            }
        }
        else if (options->file.empty())
            options->file = arg;
        else
        {
            *error = "one FILE only, not both " + options->file + " and " + arg;
            return ParseResult::Error;
        }
    }
    // Also true when the only FILE given was an empty argument.
    if (options->file.empty())
    {
        *error = "no FILE to show";
        return ParseResult::Error;
    }
    return ParseResult::Run;
}

// Works on the text alone: "pages/a.xml" gives "pages", "a.xml" gives "." and "/a.xml" gives "/",
// which needs its own case because nothing stands before that slash.
std::string folderOf(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Puts the working folder in front of a relative path, without resolving ".." or links and without
// checking that the path exists: in /home, "../a.xml" becomes "/home/../a.xml".
std::string absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[4096];
    // getcwd fails when the folder's name does not fit the buffer or the folder is gone; the path
    // then comes back still relative.
    if (!getcwd(cwd, sizeof(cwd)))
        return path;
    return std::string(cwd) + "/" + path;
}

// Ignores the case of text but not of suffix, which must therefore be given in lower case:
// "PAGE.XML" ends with ".xml", but not with ".XML". An empty suffix matches any text.
bool endsWith(const std::string& text, const char* suffix)
{
    std::size_t n = std::strlen(suffix);
    // Without this, text.size() - n would wrap around for a text shorter than the suffix.
    if (text.size() < n)
        return false;
    // tolower takes only unsigned char values and EOF, so a plain char, which may be negative for
    // bytes beyond ASCII, needs the cast.
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - n + i])) != suffix[i])
            return false;
    return true;
}

} // namespace host
} // namespace kivo
