// The input stage of the loader: the bytes of a scene file, plain or
// decrypted, for the parser to take whole or in blocks.
#ifndef KIVO_SRC_DATABASE_LOADER_SCENEINPUT_H
#define KIVO_SRC_DATABASE_LOADER_SCENEINPUT_H

#include <cstddef>
#include <memory>
#include <sstream>
#include <string>

namespace kivo
{
namespace database
{
namespace detail
{

/// The bytes of one scene file, read once from its start: a regular file
/// read no further than the size it had when opened, or the plaintext of
/// an encrypted one. The file is closed when this goes.
class SceneInput
{
public:
    SceneInput() = default;
    SceneInput(const SceneInput&) = delete;
    SceneInput& operator=(const SceneInput&) = delete;
    ~SceneInput();

    enum class Opened
    {
        Ok,
        CannotOpen,
        NotRegular
    };
    Opened openPlain(const std::string& name);
    void takePlaintext(std::unique_ptr<std::stringstream> plaintext) { _plaintext = std::move(plaintext); }

    /// The next bytes: their count, 0 at the end, -1 on a read error.
    long read(char* buffer, std::size_t size);

    /// How many bytes are left to read, -1 when that is not known.
    long long size() const;

private:
    int _fd = -1;
    unsigned long long _left = 0;
    std::unique_ptr<std::stringstream> _plaintext;
};

} // namespace detail
} // namespace database
} // namespace kivo

#endif
