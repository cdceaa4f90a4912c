#ifndef KIVO_TESTS_HOST_HOSTRUN_H
#define KIVO_TESTS_HOST_HOSTRUN_H

// Running kivohost as a user runs it, for the host's end-to-end tests: a
// scratch folder, the program started with the test's environment (and,
// under AddressSanitizer, what makes Mesa's leaks nameable), its output
// caught in files, its end awaited within a time limit.

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kivo
{
namespace test
{

#if defined(__SANITIZE_THREAD__)
constexpr bool kSkip = true; // Mesa is not run under ThreadSanitizer
#else
constexpr bool kSkip = false;
#endif

/// The whole of a file; empty when it cannot be read.
std::string readAll(const std::filesystem::path& file);

/// Pointers to each of texts, then a null one, as exec and spawn take them.
std::vector<char*> pointers(std::vector<std::string>& texts);

/// A fresh folder "kivohost_<name>_<pid>" in the temporary folder, removed
/// with everything in it at the end.
class Folder
{
public:
    explicit Folder(const std::string& name);
    ~Folder();
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    /// Writes text as the file `name` in the folder and answers its path.
    std::string write(const std::string& name, const std::string& text) const;
    std::filesystem::path path() const { return _path; }

private:
    std::filesystem::path _path;
};

struct HostRun
{
    int status = -1; ///< the exit status, 128 + the signal when killed; -1 when it did not start
    std::string out;
    std::string err;
};

/// How kivohost is run.
struct HostOptions
{
    /// The program started; empty: kivohost. (The launcher starts kivohost
    /// beside it.)
    std::string program;
    /// Started as the leader of a process group of its own, so that the
    /// test can end it with what it started: kill(-pid, ...).
    bool ownGroup = false;
    /// Standard output and error go to <folder>/<tag>.out and <tag>.err.
    std::string tag = "run";
    /// The X server to use; empty: none, so kivohost starts a private Xvfb.
    std::string display;
    /// Added to the test's own environment, each in place of the test's
    /// variable of that name; a name without '=' only removes it.
    std::vector<std::string> environment;
    /// Started in the folder, so that names relative to the working folder land there.
    bool inFolder = false;
    /// A run not ended by then is killed and says so in its standard error.
    std::chrono::seconds limit{90};
};

/// An Xvfb of the test's own; with maxClients > 0 it takes at most that
/// many clients.
class TestXServer
{
public:
    explicit TestXServer(int maxClients = 0);
    ~TestXServer();
    TestXServer(const TestXServer&) = delete;
    TestXServer& operator=(const TestXServer&) = delete;
    /// Empty when the server did not start.
    const std::string& display() const { return _display; }

private:
    pid_t _pid = -1;
    std::string _display;
};

/// How many points of every fourth row and column of the picture in `png`
/// differ from its first point: a few mean one colour only, nothing drawn.
/// -1 when it cannot be read.
int pointsUnlikeTheFirst(const std::string& png);

/// kivohost started with arguments; its process id, -1 when it did not start.
pid_t startHost(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                const HostOptions& options = HostOptions());

/// The run of kivohost with arguments, to its end or its time limit.
HostRun runHost(const std::vector<std::string>& arguments, const std::filesystem::path& folder,
                const HostOptions& options = HostOptions());
/// As above, the output in files named by tag.
HostRun runHost(const std::vector<std::string>& arguments, const std::filesystem::path& folder, const std::string& tag);

} // namespace test
} // namespace kivo

#endif
