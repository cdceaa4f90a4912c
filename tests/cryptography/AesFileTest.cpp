// The file form: layout and agreement with libcrypto's CBC-CS2, and what
// encrypt_file and decrypt_file do with missing, short, special, oversized
// and unwritable files.
#include "AesTesting.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kivo::cryptography;
using namespace kivo::cryptography::testing;

namespace
{

// GoogleTest builds a new fixture object for each test, so a test starts with its own scratch
// directory and its own keyed Aes, and the fixed names "plain", "cipher" and "out" can be reused
// without one test reading another's result.
class AesFileTest : public ::testing::Test
{
protected:
    // setKey takes the scrambled text, not the hexadecimal digits, so the digits go through
    // storedKey first. Passing testKeyHex directly would make the later calls fail with a key
    // error.
    void SetUp() override { aes.setKey(storedKey(testKeyHex).c_str()); }

    /// Encrypts `plain` into a new file and returns that file's bytes.
    Bytes encryptedFile(const Bytes& plain)
    {
        // The two names are fixed, so a second call within a test overwrites both files. A caller
        // that needs the earlier cipher text must hold on to the returned bytes, while "cipher"
        // stays on disk for a following decrypt_file.
        writeFile(dir.file("plain"), plain);
        // EXPECT rather than ASSERT, because ASSERT macros return without a value and do not
        // compile in a function that returns Bytes.
        EXPECT_TRUE(aes.encrypt_file(dir.file("plain").c_str(), dir.file("cipher").c_str()));
        return readFile(dir.file("cipher"));
    }

    ScratchDirectory dir;
    Aes aes;
    // The raw bytes of the key that aes holds in scrambled form. The libcrypto side of a
    // comparison needs them, and both must come from testKeyHex or the results cannot agree.
    const Bytes key = hexBytes(testKeyHex);
};

/// A sparse file of `size` bytes, or an empty path where the file system
/// will not make one.
std::string sparseFile(const std::string& path, std::uint64_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return std::string();
    // ftruncate sets the length without writing data, so a file of more than 4 GiB takes almost no
    // disk space. It fails where the file system has a lower size limit, and the empty path
    // returned then makes the row skip.
    const bool made = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    return made ? path : std::string();
}

/// A kernel file that reports a size of 4096 and holds less, if there is one.
std::string fileShorterThanItsSize()
{
    // Which of these exist depends on the kernel and its configuration, so the first one that
    // passes the checks is used.
    for (const char* path : {"/sys/devices/system/cpu/modalias", "/sys/kernel/mm/transparent_hugepage/defrag",
                             "/sys/kernel/mm/transparent_hugepage/enabled"})
    {
        struct stat info
        {
        };
        // The content must be clearly shorter than the reported size, by more than 64 bytes, yet
        // hold at least 16. With 16 bytes present an IV can still be read, so decrypt_file meets
        // the shortage in the data after it. For example, 30 bytes in a file that reports 4096
        // pass: 30 + 64 is below 4096.
        if (::stat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 64 &&
            readFile(path).size() + 64 < static_cast<std::size_t>(info.st_size) && readFile(path).size() >= 16)
            return path;
    }
    // An empty path makes the rows that use this file skip instead of fail.
    return std::string();
}

// WithParamInterface adds GetParam to the existing fixture, so the parameterised test keeps the
// scratch directory and the keyed aes.
class AesFileOracleTest : public AesFileTest, public ::testing::WithParamInterface<std::size_t>
{
};

TEST_P(AesFileOracleTest, IsTheIvThenLibcryptoCbcCs2)
{
    const Bytes plain = plaintext(GetParam());
    const Bytes file = encryptedFile(plain);
    // Cipher text stealing needs no padding, so the file is longer than the plaintext by the 16
    // bytes of the IV alone. ASSERT stops here on a wrong size, because the next lines use the
    // first 16 bytes.
    ASSERT_EQ(file.size(), 16 + plain.size());
    // The IV differs from run to run, so the expected cipher text cannot be a constant. It is
    // computed from the IV that encrypt_file put at the start of the file.
    const Bytes expected = cbcCs2(key, file.data(), plain);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing the contents, which reach a
    // megabyte for the longest row.
    EXPECT_TRUE(Bytes(file.begin() + 16, file.end()) == expected) << "cipher text differs from CBC-CS2";
}

// None of these lengths is a multiple of 16, so the last block is partial in each row, the case in
// which CS2 swaps the last two blocks. For example, 17 leaves 1 byte over, 100 leaves 4, and 31 is
// one byte short of two blocks.
INSTANTIATE_TEST_SUITE_P(Lengths, AesFileOracleTest,
                         ::testing::Values(17u, 31u, 33u, 100u, 65536u + 15u, (1u << 20) + 7u),
                         [](const ::testing::TestParamInfo<std::size_t>& info)
                         { return "L" + std::to_string(info.param); });

TEST_F(AesFileTest, SeventeenBytesAreIvOneWholeBlockAndOneByte)
{
    const Bytes plain = plaintext(17);
    const Bytes file = encryptedFile(plain);
    // 16 bytes of IV and 17 of cipher text. The whole block lies at 16 to 32 exclusive, and the
    // single byte kept from the first block comes last, at index 32.
    ASSERT_EQ(file.size(), 33u);
    // The whole block is the stolen one: E((P17 and zeros) XOR C1).
    Block x{};
    // The first CBC step: the first plaintext block XOR the IV, which is the start of the file.
    for (int i = 0; i < 16; ++i)
        x[i] = plain[i] ^ file[i];
    const Block c1 = aesBlock(key, x.data(), true);
    // Only one byte of C1 is stored. The other 15 can be recovered by decrypting the whole block,
    // because they were XORed with zeros there, and the decryption below depends on that.
    EXPECT_EQ(file[32], c1[0]);
    const auto decrypted = aes.decrypt_file(dir.file("cipher").c_str());
    EXPECT_TRUE(asBytes(decrypted->str()) == plain);
}

TEST_F(AesFileTest, DecryptedStreamIsReadFromItsStart)
{
    const Bytes plain = plaintext(1000);
    encryptedFile(plain);
    const auto decrypted = aes.decrypt_file(dir.file("cipher").c_str());
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::Ok);
    // A caller can read the stream at once without seeking, so the read position must be at 0
    // after the plaintext has been written into it.
    EXPECT_EQ(decrypted->tellg(), std::streampos(0));
    // The iterators start at the current read position. str() would return the whole buffer
    // wherever that position is, and so would not show a misplaced one.
    std::string read((std::istreambuf_iterator<char>(*decrypted)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(asBytes(read) == plain);
}

TEST_F(AesFileTest, AnotherKeyGivesBytesOfTheRightLengthThatAreNotThePlaintext)
{
    const Bytes plain = plaintext(5000);
    encryptedFile(plain);
    Aes other;
    other.setKey(storedKey(otherKeyHex).c_str());
    const auto decrypted = other.decrypt_file(dir.file("cipher").c_str());
    // The file is exactly IV plus cipher text, with no room for a check value, so a wrong key is
    // not reported as an error. It shows only as 5000 bytes that differ from the plaintext.
    EXPECT_EQ(decrypted->str().size(), plain.size());
    EXPECT_FALSE(asBytes(decrypted->str()) == plain);
}

TEST_F(AesFileTest, EachEncryptionDrawsAFreshIv)
{
    const Bytes plain = plaintext(64);
    const Bytes first = encryptedFile(plain);
    const Bytes second = encryptedFile(plain);
    // Key and plaintext are the same in both runs, so the leading 16 bytes can differ only if a
    // new IV was drawn.
    EXPECT_FALSE(Bytes(first.begin(), first.begin() + 16) == Bytes(second.begin(), second.begin() + 16));
}

// ------------------------------------------------------ decrypt_file faults

struct DecryptFileRow
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // A function rather than a path, because the scratch directory does not exist yet when the
    // table is built. The test body calls it with the fixture's directory.
    std::function<std::string(const ScratchDirectory&)> prepare; // gives the path; empty: skip
    const char* message;                                         // "%s" stands for the path
    Aes::Status status;
};

std::string withPath(const char* pattern, const std::string& path)
{
    // A plain text replacement of the first "%s", not a printf call, so a percent sign in the path
    // is copied unchanged.
    std::string text = pattern;
    const std::size_t at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, path);
    return text;
}

// GoogleTest finds this by argument-dependent lookup. Without it, a failing row would be shown as
// a dump of the struct's bytes.
void PrintTo(const DecryptFileRow& row, std::ostream* os)
{
    *os << row.name;
}

class AesDecryptFileFaultTest : public AesFileTest, public ::testing::WithParamInterface<DecryptFileRow>
{
};

TEST_P(AesDecryptFileFaultTest, GivesAnEmptyUsableStreamAndSaysWhy)
{
    const DecryptFileRow& row = GetParam();
    const std::string path = row.prepare(dir);
    if (path.empty())
        GTEST_SKIP() << "this system cannot make the file";
    ::testing::internal::CaptureStdout();
    // The text "(null)" does two jobs: it asks for a null pointer here, and it is what the
    // expected message shows in place of the path.
    const auto plain = aes.decrypt_file(path == "(null)" ? nullptr : path.c_str());
    // The whole captured output is compared, so an additional line fails the test as much as a
    // missing one.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), withPath(row.message, path));
    EXPECT_EQ(Aes::lastStatus(), row.status);
    // ASSERT, because the lines below dereference the pointer.
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->str().empty());
    *plain << "usable";
    // Writing to a stream in a failed state would leave it empty, so this shows that the returned
    // stream carries no error flags from the failed call.
    EXPECT_EQ(plain->str(), "usable");
}

// The oversized row is 16 + 4294967296 bytes long, so its data after the IV is one byte more than
// 4294967295. The FIFO row has no writer, and a plain blocking open for reading would wait there
// forever, so the refusal has to come without such an open.
INSTANTIATE_TEST_SUITE_P(
    Files, AesDecryptFileFaultTest,
    ::testing::Values(
        DecryptFileRow{"Missing", [](const ScratchDirectory& d) { return d.file("missing.ovxml"); },
                       "The input file: %s could not be opened\n", Aes::Status::OpenError},
        DecryptFileRow{"NullPath", [](const ScratchDirectory&) { return std::string("(null)"); },
                       "The input file: %s could not be opened\n", Aes::Status::InvalidArgument},
        DecryptFileRow{"Empty",
                       [](const ScratchDirectory& d)
                       {
                           writeFile(d.file("empty"), {});
                           return d.file("empty");
                       },
                       "Error reading from input file: %s\n", Aes::Status::ReadError},
        DecryptFileRow{"ShorterThanAnIv",
                       [](const ScratchDirectory& d)
                       {
                           // One byte less than an IV, the longest file that still cannot hold
                           // one.
                           writeFile(d.file("short"), plaintext(15));
                           return d.file("short");
                       },
                       "Error reading from input file: %s\n", Aes::Status::ReadError},
        DecryptFileRow{"Directory", [](const ScratchDirectory& d) { return d.file(""); },
                       "The input file: %s is not a regular file\n", Aes::Status::NotMeasurable},
        DecryptFileRow{"FifoWithoutWriter",
                       [](const ScratchDirectory& d)
                       { return ::mkfifo(d.file("fifo").c_str(), 0600) == 0 ? d.file("fifo") : std::string(); },
                       "The input file: %s is not a regular file\n", Aes::Status::NotMeasurable},
        DecryptFileRow{"LargerThanTheFormatAllows",
                       [](const ScratchDirectory& d)
                       { return sparseFile(d.file("huge"), 16 + (std::uint64_t(1) << 32)); },
                       "The input file: %s is too large to be an encrypted file\n", Aes::Status::TooLarge},
        DecryptFileRow{"HoldsLessThanItsSize", [](const ScratchDirectory&) { return fileShorterThanItsSize(); },
                       "Error reading from input file: %s\n", Aes::Status::ReadError}),
    [](const ::testing::TestParamInfo<DecryptFileRow>& info) { return info.param.name; });

// ------------------------------------------------------ encrypt_file faults

struct EncryptFileRow
{
    const char* name;
    // Gives the input and output paths; an empty input skips the row.
    std::function<std::pair<std::string, std::string>(const ScratchDirectory&)> prepare;
    // Empty in the rows that end in ReadError: there the test expects nothing on standard output,
    // and only lastStatus tells the reason.
    const char* message; // "%in" and "%out" stand for the paths
    Aes::Status status;
};

// The text is taken by value, so the row's message stays unchanged. The paths must not contain
// "%in" or "%out" themselves, because the loops search again from the start after each
// replacement.
std::string withPaths(std::string text, const std::string& in, const std::string& out)
{
    for (std::size_t at; (at = text.find("%out")) != std::string::npos;)
        text.replace(at, 4, out);
    for (std::size_t at; (at = text.find("%in")) != std::string::npos;)
        text.replace(at, 3, in);
    return text;
}

void PrintTo(const EncryptFileRow& row, std::ostream* os)
{
    *os << row.name;
}

class AesEncryptFileFaultTest : public AesFileTest, public ::testing::WithParamInterface<EncryptFileRow>
{
};

TEST_P(AesEncryptFileFaultTest, FailsSaysWhyAndLeavesNoOutputBehind)
{
    const EncryptFileRow& row = GetParam();
    const auto [in, out] = row.prepare(dir);
    if (in.empty())
        GTEST_SKIP() << "this system cannot make the file";
    // Recorded before the call, because the expected outcome depends on it: an output that was
    // there must either survive unchanged or be removed.
    const bool outputExisted = std::filesystem::exists(out);
    const Bytes outputBefore = outputExisted ? readFile(out) : Bytes();
    // The test's own inputs are compared afterwards, unless they are the
    // huge sparse ones; the kernel's files change by themselves.
    const bool compareInput =
        dir.contains(in) && std::filesystem::is_regular_file(in) && std::filesystem::file_size(in) < (1u << 24);
    // In the condition above, is_regular_file comes before file_size, which throws for a missing
    // path. The missing-input row relies on that order.
    const Bytes inputBefore = compareInput ? readFile(in) : Bytes();

    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(aes.encrypt_file(in.c_str(), out.c_str()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), withPaths(row.message, in, out));
    EXPECT_EQ(Aes::lastStatus(), row.status);

    // A refused input never clobbers an existing output; a failure after
    // the output was opened removes it.
    if (outputExisted && row.status != Aes::Status::ReadError)
    {
        // With a link as the output, this reads through the link, so it checks the input's content
        // as well.
        EXPECT_TRUE(readFile(out) == outputBefore);
    }
    else
    {
        // Reached when there was no output before, and also when an old output was lost to a
        // failed read.
        EXPECT_FALSE(std::filesystem::exists(out));
    }
    // This compares path texts only. Equal paths were already compared above as the output; a link
    // has another name, so its target is read again here under the input's own name.
    if (compareInput && in != out)
    {
        EXPECT_TRUE(readFile(in) == inputBefore);
    }
}

const char* const stopLine = "\t\t  Stop the encryption.\n";

// The oversized input is 4294967296 bytes, one more than the limit named in its message. The row
// for /proc/self/status uses a file that reports size 0 but yields text when read, so its size
// cannot be relied on.
INSTANTIATE_TEST_SUITE_P(
    Files, AesEncryptFileFaultTest,
    ::testing::Values(
        EncryptFileRow{"MissingInputKeepsTheOutput",
                       [](const ScratchDirectory& d)
                       {
                           // Content that can be recognised later, so the test can tell an
                           // untouched output from one that was truncated or rewritten.
                           writeFile(d.file("out"), asBytes("previous content"));
                           return std::make_pair(d.file("missing"), d.file("out"));
                       },
                       "\t\t  Can't open %in.\n\t\t  Stop the encryption.\n", Aes::Status::OpenError},
        EncryptFileRow{"OutputInAMissingDirectory",
                       [](const ScratchDirectory& d)
                       {
                           writeFile(d.file("plain"), plaintext(10));
                           // The directory "nowhere" is not created, so the input is fine and only
                           // opening the output fails. That counts as WriteError, while OpenError
                           // is what a missing input gives.
                           return std::make_pair(d.file("plain"), d.file("nowhere/out"));
                       },
                       "\t\t  Can't open %out.\n\t\t  Stop the encryption.\n", Aes::Status::WriteError},
        EncryptFileRow{
            "InputIsADirectory", [](const ScratchDirectory& d) { return std::make_pair(d.file(""), d.file("out")); },
            "\t\t  Can't measure %in: not a regular file.\n\t\t  Stop the encryption.\n", Aes::Status::NotMeasurable},
        EncryptFileRow{"InputIsAFifoWithoutWriter",
                       [](const ScratchDirectory& d)
                       {
                           // Two empty strings skip the row where the file system has no FIFOs.
                           if (::mkfifo(d.file("fifo").c_str(), 0600) != 0)
                               return std::make_pair(std::string(), std::string());
                           return std::make_pair(d.file("fifo"), d.file("out"));
                       },
                       "\t\t  Can't measure %in: not a regular file.\n\t\t  Stop the encryption.\n",
                       Aes::Status::NotMeasurable},
        EncryptFileRow{"InputLargerThanTheFormatAllows",
                       [](const ScratchDirectory& d)
                       { return std::make_pair(sparseFile(d.file("huge"), std::uint64_t(1) << 32), d.file("out")); },
                       "\t\t  Can't encrypt %in: larger than 4294967295 bytes.\n\t\t  Stop the encryption.\n",
                       Aes::Status::TooLarge},
        EncryptFileRow{"OutputIsTheInput",
                       [](const ScratchDirectory& d)
                       {
                           writeFile(d.file("plain"), plaintext(100));
                           // Opening the output with truncation would empty the input before it is
                           // read, so the call has to notice this beforehand.
                           return std::make_pair(d.file("plain"), d.file("plain"));
                       },
                       "\t\t  Can't write %out over its own input.\n\t\t  Stop the encryption.\n",
                       Aes::Status::WriteError},
        EncryptFileRow{"OutputIsALinkToTheInput",
                       [](const ScratchDirectory& d)
                       {
                           writeFile(d.file("plain"), plaintext(100));
                           // The two names differ but lead to the same file, so comparing the path
                           // texts would not be enough to detect it.
                           std::filesystem::create_symlink(d.file("plain"), d.file("link"));
                           return std::make_pair(d.file("plain"), d.file("link"));
                       },
                       "\t\t  Can't write %out over its own input.\n\t\t  Stop the encryption.\n",
                       Aes::Status::WriteError},
        EncryptFileRow{"InputHoldsLessThanItsSize",
                       [](const ScratchDirectory& d)
                       { return std::make_pair(fileShorterThanItsSize(), d.file("out")); },
                       "", Aes::Status::ReadError},
        EncryptFileRow{"InputHoldsMoreThanItsSize",
                       [](const ScratchDirectory& d)
                       { return std::make_pair(std::string("/proc/self/status"), d.file("out")); },
                       "\t\t  Can't measure %in: it holds more than its size says.\n\t\t  Stop the encryption.\n",
                       Aes::Status::NotMeasurable},
        EncryptFileRow{"FailedReadRemovesAnOldOutput",
                       [](const ScratchDirectory& d)
                       {
                           writeFile(d.file("out"), asBytes("previous content"));
                           // The counterpart of the missing-input row: here the failure comes
                           // after the output was opened, so the old content is already lost and
                           // the file must go.
                           return std::make_pair(fileShorterThanItsSize(), d.file("out"));
                       },
                       "", Aes::Status::ReadError}),
    [](const ::testing::TestParamInfo<EncryptFileRow>& info) { return info.param.name; });

TEST_F(AesFileTest, NullPathsAreRefused)
{
    writeFile(dir.file("plain"), plaintext(10));
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(aes.encrypt_file(nullptr, dir.file("out").c_str()));
    EXPECT_FALSE(aes.encrypt_file(dir.file("plain").c_str(), nullptr));
    // The message is the same for a null input and a null output, so the expected text is that
    // pair of lines twice.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              std::string("\t\t  Can't open (null).\n") + stopLine + "\t\t  Can't open (null).\n" + stopLine);
    // lastStatus describes the latest call, here the one with the null output.
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::InvalidArgument);
    EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
}

TEST_F(AesFileTest, AWriteFailureHalfwayLeavesNoFile)
{
    // Three times the limit set below, so the writing starts normally and fails with part of the
    // data on disk.
    const Bytes plain = plaintext(300000);
    writeFile(dir.file("plain"), plain);
    writeFile(dir.file("out"), asBytes("previous content"));

    // A file size limit makes the writes fail partway through.
    struct rlimit saved
    {
    };
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // The default action of SIGXFSZ ends the process. Once it is ignored, a write beyond the limit
    // returns an error instead, so this must come before the limit is set.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Only the soft limit is lowered. The hard limit stays, so the process can raise the soft one
    // again without privileges.
    limited.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool ok = aes.encrypt_file(dir.file("plain").c_str(), dir.file("out").c_str());
    // Result and status are kept in variables and checked after the limit is lifted, because a
    // failing check may itself have to write to a log file.
    const Aes::Status status = Aes::lastStatus();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(status, Aes::Status::WriteError);
    // The old content must not survive either: the output was opened, so the failure removes the
    // file altogether.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
}

TEST_F(AesFileTest, AFullDeviceFailsAndIsLeftInPlace)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "/dev/full is not available";
    writeFile(dir.file("plain"), plaintext(1000));
    // Opening /dev/full succeeds and writing to it fails as on a full disk, so the failure comes
    // after the output was opened.
    EXPECT_FALSE(aes.encrypt_file(dir.file("plain").c_str(), "/dev/full"));
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::WriteError);
    // Removing the output after a failure must be limited to regular files. A test run as root
    // could otherwise delete the device node.
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

TEST_F(AesFileTest, AKernelFileWithoutSizeIsNotTakenAsEmpty)
{
    ::testing::internal::CaptureStdout();
    const auto plain = aes.decrypt_file("/proc/self/status");
    // The file reports size 0 but is not empty. Taking the size at its word must not turn into a
    // silent success with no plaintext.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error reading from input file: /proc/self/status\n");
    EXPECT_TRUE(plain->str().empty());
}

} // namespace
