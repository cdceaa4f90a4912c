// A private scratch folder for a test, and whole-file text helpers.
#ifndef KIVO_TESTS_SUPPORT_SCRATCHFOLDER_H
#define KIVO_TESTS_SUPPORT_SCRATCHFOLDER_H

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace kivo::test
{

/// A private folder under the temporary folder, named after `prefix`,
/// removed with everything in it.
class ScratchFolder
{
public:
    explicit ScratchFolder(const std::string& prefix)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / ("kivo-" + prefix + "-XXXXXX")).string();
        if (::mkdtemp(&pattern[0]) == nullptr)
            throw std::runtime_error("no scratch folder");
        _path = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string path() const { return _path.string(); }
    std::string file(const std::string& name) const { return (_path / name).string(); }

    /// The names of the entries in the folder, hidden ones included.
    std::set<std::string> names() const
    {
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(_path))
            found.insert(entry.path().filename().string());
        return found;
    }

private:
    std::filesystem::path _path;
};

inline void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace kivo::test

#endif
