#ifndef KIVO_HOST_KIVOHOST_COMMANDLINE_H
#define KIVO_HOST_KIVOHOST_COMMANDLINE_H

#include <cstddef>
#include <string>

namespace kivo
{
namespace host
{

/// What kivohost was asked to do.
struct Options
{
    std::string file;
    std::string snapshot;
    int frames = 10;
    unsigned int width = 640;
    unsigned int height = 480;
    std::size_t chunk = 1024;
    std::string pluginDir;
    double timeout = 0;
    /// Pictures of the first view, every recordEvery frames; the headless
    /// ones only when kivohost started its own X server.
    std::string record;
    std::string headlessRecord;
    int recordEvery = 30;
    /// Frames after which a run on its own X server ends; 0: none.
    int headlessFrames = 0;
};

/// The text of kivohost --help.
extern const char* const kUsage;

/// Said once at the start of a run on a private X server that nothing
/// ends: the options named as the help names them.
extern const char* const kNothingShown;

enum class ParseResult
{
    Run,
    Help, ///< --help: the text was printed
    Error ///< a usage error, said in the error text
};

/// Reads the arguments: options before and after the one FILE.
ParseResult parseOptions(int argc, char** argv, Options* options, std::string* error);

/// The folder of a path ("." for a bare name).
std::string folderOf(const std::string& path);

/// The path made absolute against the working folder.
std::string absolute(const std::string& path);

/// Whether text ends with suffix (lower case), letter case aside.
bool endsWith(const std::string& text, const char* suffix);

} // namespace host
} // namespace kivo

#endif
