// The helper's file storage: small files that page script writes and reads
// back, scrambled with a key taken from the file's name, all inside one
// storage folder.
#ifndef KIVO_HELPER_FILESTORAGE_H
#define KIVO_HELPER_FILESTORAGE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kivo
{
namespace helper
{

/// Scrambles (or unscrambles: the operation is its own inverse) bytes in
/// place with the key text. The keystream comes from a generator of its own,
/// so no other user of rand() anywhere in the process can disturb it.
void scramble(unsigned char* bytes, std::size_t size, const std::string& key);

/// The key of a path: what follows its last '/' or '\' (the whole path when
/// it has neither).
std::string keyOf(const std::string& path);

class FileStorage
{
public:
    /// The largest file writeFile stores and readFile gives back.
    static constexpr std::size_t kMaxFileSize = 64u << 20;
    /// The most files the storage folder holds (its subfolders included).
    static constexpr std::size_t kMaxFiles = 1000;
    /// The most bytes all files of the storage folder hold together.
    static constexpr unsigned long long kMaxTotalSize = 256ull << 20;
    /// How long a write waits while another writer (a second host, perhaps
    /// one stopped in a debugger) holds the storage folder: the page's
    /// thread must not freeze, as with the render lock's longest wait.
    static constexpr std::chrono::seconds kLockWait{10};

    /// root: the storage folder (made when missing, one level only).
    explicit FileStorage(std::string root) : _root(std::move(root)) {}

    const std::string& root() const { return _root; }

    /// Writes the data scrambled to the path (relative to the root), whole
    /// or not at all. False, with the reason in *error, when the path is
    /// refused, the data or the storage would pass a limit above, the
    /// storage folder stays busy for kLockWait, or the file cannot be
    /// written.
    bool writeFile(const std::string& data, const std::string& path, std::string* error) const;
    /// Reads and unscrambles the file into a block of size *size made with
    /// alloc (the caller owns it). False, with the reason, when refused.
    bool readFile(const std::string& path, void* (*alloc)(uint32_t), char** bytes, uint32_t* size,
                  std::string* error) const;

private:
    /// The absolute path of a file inside the root that a script path names,
    /// and the root's own; false when the root is a link, or the path leaves
    /// the root, cannot be carried or is malformed.
    bool resolve(const std::string& path, bool forWriting, std::string* resolved, std::string* realRoot,
                 std::string* error) const;

    std::string _root;
};

} // namespace helper
} // namespace kivo

#endif
