#ifndef KIVO_LAUNCHER_LAUNCHER_H
#define KIVO_LAUNCHER_LAUNCHER_H

#include <optional>
#include <string>
#include <vector>

namespace kivo::launcher
{

/// An "application.ini": sections of "key=value" lines.
class IniFile
{
public:
    /// Reads the whole file; false, with the reason in `why`, when it is no
    /// regular file, is larger than a few MB or cannot be read.
    bool load(const std::string& path, std::string* why = nullptr);
    /// Takes the text as the file's content.
    void parse(const std::string& text);

    /// The value of `key` in `[section]`: the first line of the section whose
    /// text before its first '=' is exactly `key`. Leading blanks and tabs and
    /// trailing blanks, tabs and carriage returns do not count; a line that
    /// starts with '[' ends the section.
    std::optional<std::string> lookup(const std::string& section, const std::string& key) const;

private:
    std::vector<std::string> _lines;
};

/// What the launcher takes from "application.ini", with the defaults filled
/// in. Path lists are ':'-separated.
struct Configuration
{
    bool fileOpened = false;
    std::string readError; ///< why the file was not read, when it was not
    std::string vendor;
    std::string name;
    std::string options;
    std::string dlls;
    std::string content;
    std::string libraries;
    std::string models;
};

/// Reads `workingDirectory`/application.ini. When it does not open every
/// value is empty; when it opens, a missing DLLs, Libraries or Models key
/// gets its default below `workingDirectory` (`fixedLibraryDirectory` ends
/// the default DLLs list).
Configuration readConfiguration(const std::string& workingDirectory, const std::string& fixedLibraryDirectory);

/// A path list separated by ';' or ':' as the ':'-separated list Linux
/// uses, without empty entries.
std::string pathList(const std::string& value);

/// The Options value as arguments: split at blanks and tabs; a double quote
/// starts or ends a part in which blanks are kept, and is itself dropped.
std::vector<std::string> splitOptions(const std::string& options);

/// The environment of the host: `inherited` with LD_LIBRARY_PATH,
/// OSG_LIBRARY_PATH, OSG_FILE_PATH and OSG_NOTIFY_LEVEL replaced (set even
/// when empty).
std::vector<std::string> hostEnvironment(const char* const* inherited, const Configuration& configuration);

/// The three lines of the trust file.
std::string trustFileText(const Configuration& configuration, const std::string& workingDirectory,
                          const std::string& dataHome);

/// Which value of those the trust file and the manifest are made of holds a
/// control character (in words: "the working directory"...); empty when none.
std::string controlCharacterIn(const Configuration& configuration, const std::string& workingDirectory,
                               const std::string& dataHome);

/// The one line of "chrome/chrome.manifest".
std::string chromeManifestText(const Configuration& configuration, const std::string& workingDirectory);

/// Writes `text` to `path` through a temporary file beside it, renamed over
/// `path` once complete. False (and `path` untouched), with what failed and
/// the system's words in `why`, on any failure.
bool writeFileWhole(const std::string& path, const std::string& text, std::string& why);

/// Writes `text` as `cwd`/chrome/chrome.manifest, whole, making chrome/
/// when it is missing; a manifest that holds `text` already is left as it
/// is. False, with the error to report in `why`, on any failure, and when
/// chrome/ or the manifest is a symbolic link (nothing is written then).
bool writeChromeManifest(const std::string& cwd, const std::string& text, std::string& why);

/// Creates each missing level of `path` below `base` with mode 0700. False,
/// with `path` the level that failed and errno why, when one cannot be made
/// or is no directory.
bool makeDirectories(const std::string& base, const std::vector<std::string>& levels, std::string& path);

/// The process's working directory, however long; empty on failure.
std::string workingDirectory();

/// The directory that holds the running program.
std::string programDirectory();

/// Holds the per-user lock that keeps the launcher single. The lock file
/// lives in the user's runtime directory and the lock goes with the process.
class SingleInstance
{
public:
    enum class State
    {
        Acquired,
        HeldElsewhere,
        Unavailable ///< no private place for the lock; the launcher goes on unguarded
    };
    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    State state() const { return _state; }

private:
    int _fd = -1;
    State _state = State::Unavailable;
};

/// The user's private runtime directory: $XDG_RUNTIME_DIR, or a directory of
/// the user's own below /tmp. Empty when none is safe to use.
std::string runtimeDirectory();

/// Shows the host's window maximised, if a display and such a window exist.
void maximiseHostWindow();

/// From here on SIGTERM, SIGINT and SIGHUP (those not ignored when the
/// launcher started) are noted and passed on to the host runAndWait runs.
void catchEndingSignals();

/// The last of those signals caught; 0 when none was.
int endingSignal();

/// Starts `program` with `arguments` (argv[0] included) and `environment`
/// without a shell and waits for it, passing the caught signals on to it;
/// a launcher killed outright takes it along (a parent-death signal).
/// Answers its exit status, 128 plus the signal that ended it, or as a
/// shell does when it cannot be started: 127 when it does not exist, 126
/// otherwise. When a signal was caught before, it starts nothing and
/// answers 128 plus that signal.
int runAndWait(const std::string& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment);

/// The whole start-up; answers the exit code of the launcher: the host's
/// (as runAndWait), 1 when there is no application.ini or the host could
/// not be prepared (nothing is started then), 128 plus a signal that ended
/// the launcher before it started the host, 0 for a second start that
/// shows the first one's window. A trust file that cannot be written is
/// said, and the host started without it.
int launch();

} // namespace kivo::launcher

#endif
