// A file that appears whole or not at all: written under a temporary name
// beside its final one, then renamed, so a build or a viewer never meets a
// half-written key, scene or model.
#ifndef KIVO_KIVOKEY_OUTPUTFILE_H
#define KIVO_KIVOKEY_OUTPUTFILE_H

#include <string>

#include <sys/types.h>

namespace kivo::kivokey
{

class OutputFile
{
public:
    /// Whether an existing file of the final name is replaced.
    enum class Existing
    {
        Refuse,
        Replace
    };

    explicit OutputFile(std::string path) : _path(std::move(path)) {}
    /// Removes the temporary file unless it was committed.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    /// Creates the temporary file with permissions `mode` (less the umask
    /// when `honourUmask`). False, with the system's reason in `why`, when
    /// the folder does not take it.
    bool create(mode_t mode, bool honourUmask, std::string& why);

    /// The temporary file's name, for writers that open files by name.
    const std::string& temporaryPath() const { return _temporary; }

    /// Writes all of `bytes` to the temporary file.
    bool write(const std::string& bytes, std::string& why);

    /// Flushes the temporary file to disk and gives it the final name.
    /// With Existing::Refuse an existing file of that name is kept and the
    /// call fails with `exists` set.
    bool commit(Existing existing, bool& exists, std::string& why);

private:
    std::string _path;
    std::string _temporary;
    int _fd = -1;
    bool _committed = false;
};

} // namespace kivo::kivokey

#endif
