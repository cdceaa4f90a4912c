// Helpers of kivokey's tests: running the program as a user does, scratch
// folders, test keys, and the key handover as the viewer plug-in does it.
#ifndef KIVO_TESTS_KIVOKEY_KIVOKEYTESTING_H
#define KIVO_TESTS_KIVOKEY_KIVOKEYTESTING_H

#include <kivo/cryptography/Aes>

#include "ScratchFolder.h"
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivo::test::kivokey
{

// Test keys only, never a content key.
inline const char* const testKeyHex = "00112233445566778899aabbccddeeff";

/// A private scratch folder, removed with everything in it.
class Scratch : public kivo::test::ScratchFolder
{
public:
    Scratch() : ScratchFolder("kivokey") {}
};

using kivo::test::readText;
using kivo::test::writeText;

/// What a run of kivokey printed and how it ended.
struct Outcome
{
    int status = -1;
    std::string out;
    std::string err;
};

/// Runs `program` with `arguments` in `folder`, standard input read from
/// `input` (a file name; empty: /dev/null).
inline Outcome runProgram(const std::string& program, const std::vector<std::string>& arguments,
                          const std::string& folder, const std::string& input = std::string())
{
    const std::string outFile = folder + "/.run-out";
    const std::string errFile = folder + "/.run-err";
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome run;
    if (spawned != 0)
        throw std::runtime_error(program + " does not start");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = readText(outFile);
    run.err = readText(errFile);
    ::unlink(outFile.c_str());
    ::unlink(errFile.c_str());
    return run;
}

/// Runs kivokey as a user does, in `folder`.
inline Outcome runKivokey(const std::vector<std::string>& arguments, const std::string& folder,
                          const std::string& input = std::string())
{
    return runProgram(KIVO_TEST_KIVOKEY, arguments, folder, input);
}

/// Hands the key of a key file to the encryption library as the viewer
/// plug-in does with "KIVO_CONTENT_KEY_FILE": its first word.
inline void useKeyFile(const std::string& keyFile)
{
    std::istringstream in(readText(keyFile));
    std::string word;
    in >> word;
    kivo::cryptography::Aes::getSingleton()->setKey(word.c_str(), "the content key file \"" + keyFile + "\"");
}

} // namespace kivo::test::kivokey

#endif
