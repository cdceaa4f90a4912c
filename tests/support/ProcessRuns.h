#ifndef KIVO_TESTS_PROCESSRUNS_H
#define KIVO_TESTS_PROCESSRUNS_H

#include <fstream>
#include <string>

#include <sys/types.h>

namespace kivo
{
namespace test
{

/// Whether a process runs: it exists, and is no zombie left for its parent
/// to reap (an orphan's new parent may take a while to).
inline bool processRuns(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The state follows the name, which is in parentheses and may hold any.
    const std::size_t name = line.rfind(')');
    return name != std::string::npos && name + 2 < line.size() && line[name + 2] != 'Z' && line[name + 2] != 'X';
}

} // namespace test
} // namespace kivo

#endif
