/*
 * Checks that a bounded file read accepts only regular files and explains each refusal in words. A
 * table row creates one kind of file system entry in a scratch folder, and the single
 * parameterized test reads it and compares status, reason and bytes. A separate test covers the
 * wording of sizes, which also appears in the reasons for files that are too large.
 */
#include <kivo/platform/RegularFile>

#include "NamedCase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using namespace kivo::platform;
namespace fs = std::filesystem;

namespace
{

// A folder that exists as long as the object. Its name depends on the process id alone: test
// processes running side by side do not collide, but two objects in one process would share the
// folder.
class Scratch
{
public:
    Scratch() : _path(fs::temp_directory_path() / ("kivo_regularfile_" + std::to_string(::getpid())))
    {
        // Clears what an earlier process with the same id may have left, since some rows fail if
        // "file" already exists.
        fs::remove_all(_path);
        fs::create_directories(_path);
    }
    ~Scratch() { fs::remove_all(_path); }
    fs::path path() const { return _path; }

private:
    fs::path _path;
};

struct ReadCase
{
    const char* name;
    /// Makes the file named `file` (or not).
    std::function<void(const fs::path& file)> make;
    // Largest accepted size in bytes, inclusive: with 4, "abcd" is read and "abcde" is refused.
    std::size_t limit;
    FileReadStatus status;
    std::string reason;
    std::string bytes;
};
KIVO_NAMED_CASE(ReadCase)

class RegularFileTest : public testing::TestWithParam<ReadCase>
{
};

// No name may make the read wait (a FIFO), cost unbounded memory (a device,
// a huge sparse file) or give what a size does not tell (a file of /proc).
TEST_P(RegularFileTest, ReadsOnlyARegularFileWithinTheLimit)
{
    const ReadCase& c = GetParam();
    Scratch scratch;
    const fs::path file = scratch.path() / "file";
    c.make(file);
    // Starts non-empty to show that a successful read replaces the content and a refused one
    // clears it.
    std::string bytes = "left over";
    FileRead read = readRegularFile(file.string(), c.limit, &bytes);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.reason, c.reason);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(static_cast<bool>(read), c.status == FileReadStatus::Ok);
}

void writeText(const fs::path& file, const std::string& text)
{
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before it is read.
    std::ofstream(file, std::ios::binary) << text;
}

// Links are followed, so the row is judged by the target: a link to a device is refused, one to a
// plain file is read. The FIFO row would hang in an ordinary blocking open, as nobody opens the
// other end for writing.
const ReadCase kReads[] = {
    {"ARegularFile", [](const fs::path& f) { writeText(f, "abc\n"); }, 16, FileReadStatus::Ok, "", "abc\n"},
    {"AnEmptyFile", [](const fs::path& f) { writeText(f, ""); }, 16, FileReadStatus::Ok, "", ""},
    {"AFileOfExactlyTheLimit", [](const fs::path& f) { writeText(f, "abcd"); }, 4, FileReadStatus::Ok, "", "abcd"},
    {"AFileOneByteOverTheLimit", [](const fs::path& f) { writeText(f, "abcde"); }, 4, FileReadStatus::TooLarge,
     "larger than 4 bytes", ""},
    {"AHugeSparseFile",
     [](const fs::path& f)
     {
         writeText(f, "");
         // Sets the size to 2 GiB without writing the content; the file must exist first, hence
         // the empty write. The limit of 16u << 20 bytes is the "16 MB" in the reason.
         fs::resize_file(f, 2ull << 30);
     },
     16u << 20, FileReadStatus::TooLarge, "larger than 16 MB", ""},
    {"AMissingFile", [](const fs::path&) {}, 16, FileReadStatus::CannotOpen, "No such file or directory", ""},
    {"AFolder", [](const fs::path& f) { fs::create_directory(f); }, 16, FileReadStatus::NotRegular, "Is a directory",
     ""},
    {"AFifoWithoutWriter", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, 16,
     FileReadStatus::NotRegular, "not a regular file", ""},
    {"DevZero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, 16, FileReadStatus::NotRegular,
     "not a regular file", ""},
    {"ALinkToDevUrandom", [](const fs::path& f) { fs::create_symlink("/dev/urandom", f); }, 16,
     FileReadStatus::NotRegular, "not a regular file", ""},
    {"AFileOfProc", [](const fs::path& f) { fs::create_symlink("/proc/self/status", f); }, 1u << 20,
     FileReadStatus::NotRegular, "not a regular file", ""},
    {"ALinkToARegularFile",
     [](const fs::path& f)
     {
         writeText(f.string() + ".target", "through");
         fs::create_symlink(f.string() + ".target", f);
     },
     16, FileReadStatus::Ok, "", "through"},
};

INSTANTIATE_TEST_SUITE_P(Reads, RegularFileTest, testing::ValuesIn(kReads), kivoCaseName);

TEST(RegularFileTest, LimitsAreSaidInWords)
{
    // A whole number of units is shortened: 256u << 20 is exactly 256 MB and 4096 is 4 * 1024.
    // 1500 is no multiple of 1024, so it stays in bytes.
    EXPECT_EQ(sizeInWords(256u << 20), "256 MB");
    EXPECT_EQ(sizeInWords(4096), "4 KB");
    EXPECT_EQ(sizeInWords(1500), "1500 bytes");
    EXPECT_EQ(sizeInWords(1), "1 byte");
}

} // namespace
