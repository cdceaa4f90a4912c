// The helper's file storage through its script object: what writeFile
// writes readFile gives back byte for byte, stored scrambled, and nothing
// is read or written outside the storage folder.
#include "HelperTestSupport.h"
#include "NamedCase.h"

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kivo
{
namespace test
{
namespace
{

std::string readRaw(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

/// Bytes of every value, NULs included, in an order that repeats rarely.
std::string pattern(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i)
    {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(i % 7 == 0 ? 0 : x & 0xFF);
    }
    return bytes;
}

class HelperStorage : public testing::Test
{
protected:
    HelperStorage() : page("storage"), root(page.path() / "root"), outside(page.path() / "outside")
    {
        useOwnIpcPrefix("storage");
        fs::create_directories(root);
        fs::create_directories(outside);
        hostPtr.reset(new HelperHost(root.string()));
        instance = hostPtr->addInstance(page.path().string());
        helper = hostPtr->windowHelper();
    }
    ~HelperStorage() override { hostPtr.reset(); }

    bool write(const std::string& data, const std::string& path)
    {
        return HelperHost::call(helper, "writeFile", {stringArg(data), stringArg(path)});
    }
    /// The content, or nothing when readFile answered false.
    bool read(const std::string& path, std::string* content)
    {
        NPVariant result = voidArg();
        bool answered = HelperHost::call(helper, "readFile", {stringArg(path)}, &result);
        if (answered)
            *content = HelperHost::text(result);
        hostTable().releasevariantvalue(&result);
        return answered;
    }

    TempFolder page;
    fs::path root;
    fs::path outside;
    std::unique_ptr<HelperHost> hostPtr;
    host::Instance* instance = nullptr;
    NPObject* helper = nullptr;
};

struct SizeCase
{
    const char* name;
    std::size_t size;
};
KIVO_NAMED_CASE(SizeCase)

class HelperStorageRoundTrip : public HelperStorage, public testing::WithParamInterface<SizeCase>
{
};

TEST_P(HelperStorageRoundTrip, WhatIsWrittenIsReadBackAndStoredScrambled)
{
    ASSERT_NE(helper, nullptr);
    const std::string data = pattern(GetParam().size, 1);
    long before = host::HostCore::memoryBalance();
    ASSERT_TRUE(write(data, "saved.bin"));
    std::string back;
    ASSERT_TRUE(read("saved.bin", &back));
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
    EXPECT_EQ(host::HostCore::memoryBalance(), before) << "the host freed the text readFile made";
    std::string stored = readRaw(root / "saved.bin");
    EXPECT_EQ(stored.size(), data.size());
    if (!data.empty())
    {
        EXPECT_FALSE(stored == data) << "stored scrambled";
    }
    // The key is the file's name: the same bytes under another name read
    // as something else.
    if (data.size() > 1)
    {
        fs::copy_file(root / "saved.bin", root / "copy.bin");
        std::string other;
        ASSERT_TRUE(read("copy.bin", &other));
        EXPECT_FALSE(other == data);
    }
    // Backslashes separate folders as slashes do, and the key is the name.
    fs::create_directories(root / "sub");
    ASSERT_TRUE(write(data, "sub\\inner.bin"));
    ASSERT_TRUE(read("sub/inner.bin", &back));
    EXPECT_TRUE(back == data);
}

const SizeCase kSizes[] = {{"Empty", 0}, {"OneByte", 1}, {"AKilobyte", 1000}, {"OneMebibyte", 1u << 20}};

INSTANTIATE_TEST_SUITE_P(Sizes, HelperStorageRoundTrip, testing::ValuesIn(kSizes), kivoCaseName);

/// A path the storage refuses: writeFile and readFile answer false and no
/// file appears anywhere.
struct RefusedCase
{
    const char* name;
    std::string path;
    void (*prepare)(const fs::path& root, const fs::path& outside);
};
KIVO_NAMED_CASE(RefusedCase)

class HelperStorageRefused : public HelperStorage, public testing::WithParamInterface<RefusedCase>
{
};

std::size_t countFiles(const fs::path& folder)
{
    std::size_t count = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory() || it->is_symlink())
            ++count;
    return count;
}

TEST_P(HelperStorageRefused, NeitherWrittenNorRead)
{
    ASSERT_NE(helper, nullptr);
    const RefusedCase& c = GetParam();
    std::string absolute = (outside / "secret").string();
    // Something worth reading outside, under every name a row could reach.
    std::ofstream(outside / "secret") << "outside";
    std::ofstream(page.path() / "secret") << "outside";
    if (c.prepare)
        c.prepare(root, outside);
    std::string path = c.path;
    if (path == "ABSOLUTE")
        path = absolute;
    std::size_t inRoot = countFiles(root), inOutside = countFiles(outside), inPage = countFiles(page.path());
    EXPECT_FALSE(write("data", path));
    std::string content;
    EXPECT_FALSE(read(path, &content)) << content;
    EXPECT_EQ(countFiles(root), inRoot);
    EXPECT_EQ(countFiles(outside), inOutside);
    EXPECT_EQ(countFiles(page.path()), inPage);
    EXPECT_EQ(readRaw(outside / "secret"), "outside");
}

void linkToOutsideFolder(const fs::path& root, const fs::path& outside)
{
    fs::create_directory_symlink(outside, root / "away");
}

void linkToOutsideFile(const fs::path& root, const fs::path& outside)
{
    fs::create_symlink(outside / "secret", root / "secret");
}

void aFolderNamedLikeTheFile(const fs::path& root, const fs::path&)
{
    fs::create_directories(root / "folder");
}

const RefusedCase kRefused[] = {
    {"ParentOfTheRoot", "../secret", nullptr},
    {"ThroughAFolderAndOut", "sub/../../secret",
     [](const fs::path& r, const fs::path&) { fs::create_directories(r / "sub"); }},
    {"AbsolutePath", "ABSOLUTE", nullptr},
    {"BackslashAbsolutePath", "\\etc\\kivo_helper_never", nullptr},
    {"LinkToAFolderOutside", "away/secret", linkToOutsideFolder},
    {"LinkToAFileOutside", "secret", linkToOutsideFile},
    {"CharacterOutsideTheBasicPlane", "smile\xF0\x9F\x98\x80.txt", nullptr},
    {"BytesThatAreNoUtf8", "bad\xFF\xFEname", nullptr},
    {"EmbeddedNul", std::string("before\0after", 12), nullptr},
    {"EmptyPath", "", nullptr},
    {"FolderWithoutName", "sub/", nullptr},
    {"TooLong", std::string(1000, 'x'), nullptr},
    {"FolderThatIsNotThere", "missing/file", nullptr},
    {"AFolderItself", "folder", aFolderNamedLikeTheFile},
};

INSTANTIATE_TEST_SUITE_P(Paths, HelperStorageRefused, testing::ValuesIn(kRefused), kivoCaseName);

TEST_F(HelperStorage, ACharacterOutsideTheBasicPlaneWritesNoShorterName)
{
    EXPECT_FALSE(write("data", "smile\xF0\x9F\x98\x80.txt"));
    EXPECT_FALSE(fs::exists(root / "smile")) << "the path must not end at the character";
    EXPECT_EQ(countFiles(root), 0u);
}

TEST_F(HelperStorage, ReadingAMissingFileAnswersFalseAnEmptyOneAnEmptyString)
{
    std::string content = "unchanged";
    EXPECT_FALSE(read("never-written", &content));
    std::ofstream(root / "empty");
    ASSERT_TRUE(read("empty", &content));
    EXPECT_EQ(content, "");
}

TEST_F(HelperStorage, ReadingAPipeOrAHugeFileIsRefusedWithoutWaiting)
{
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    std::string content;
    EXPECT_FALSE(read("pipe", &content)) << "a pipe with no writer would block the page";
    // Sparse: no disk is used.
    {
        std::ofstream(root / "huge");
    }
    fs::resize_file(root / "huge", (64u << 20) + 1);
    long before = host::HostCore::memoryBalance();
    EXPECT_FALSE(read("huge", &content));
    EXPECT_EQ(host::HostCore::memoryBalance(), before);
}

TEST_F(HelperStorage, AWriteThatFailsAnswersFalse)
{
    // The storage "folder" is a file: nothing can be written below it.
    hostPtr.reset();
    std::ofstream(page.path() / "plain") << "x";
    hostPtr.reset(new HelperHost((page.path() / "plain").string()));
    hostPtr->addInstance(page.path().string());
    helper = hostPtr->windowHelper();
    ASSERT_NE(helper, nullptr);
    EXPECT_FALSE(write("data", "file"));
    EXPECT_EQ(readRaw(page.path() / "plain"), "x");
}

TEST_F(HelperStorage, ALinkInsideTheStorageIsFollowed)
{
    ASSERT_TRUE(write("linked", "target"));
    fs::create_symlink(root / "target", root / "alias");
    std::string content;
    // Read under its own name through the link: the key is the name given.
    ASSERT_TRUE(read("alias", &content));
    EXPECT_NE(content, "linked");
    ASSERT_TRUE(write("again", "alias"));
    EXPECT_TRUE(fs::is_symlink(root / "alias"));
    ASSERT_TRUE(read("alias", &content));
    EXPECT_EQ(content, "again");
}

TEST_F(HelperStorage, WithoutTheSettingTheStorageIsBesideThePage)
{
    hostPtr.reset();
    hostPtr.reset(new HelperHost(""));
    hostPtr->addInstance(page.path().string());
    helper = hostPtr->windowHelper();
    ASSERT_NE(helper, nullptr);
    ASSERT_TRUE(write("beside", "note.txt"));
    EXPECT_TRUE(fs::exists(page.path() / "storage" / "note.txt"));
    std::string content;
    ASSERT_TRUE(read("note.txt", &content));
    EXPECT_EQ(content, "beside");
}

TEST_F(HelperStorage, TwoThreadsWritingAtOnceLeaveWholeFiles)
{
    const std::string first = pattern(1u << 20, 2), second = pattern(1u << 20, 3);
    std::atomic<int> failures{0};
    auto writer = [&](const std::string& data, const std::string& own)
    {
        for (int i = 0; i < 8; ++i)
            if (!write(data, "shared.bin") || !write(data, own))
                ++failures;
    };
    std::thread a(writer, first, "a.bin"), b(writer, second, "b.bin");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    std::string content;
    ASSERT_TRUE(read("shared.bin", &content));
    EXPECT_TRUE(content == first || content == second) << "one writer's file, whole";
    ASSERT_TRUE(read("a.bin", &content));
    EXPECT_TRUE(content == first);
    ASSERT_TRUE(read("b.bin", &content));
    EXPECT_TRUE(content == second);
    for (const auto& entry : fs::directory_iterator(root))
        EXPECT_NE(entry.path().filename().string()[0], '.') << "no temporary file left: " << entry.path();
}

TEST_F(HelperStorage, AnotherThreadUsingRandDoesNotDisturbTheScramble)
{
    const std::string data = pattern(1u << 20, 4);
    ASSERT_TRUE(write(data, "quiet.bin"));
    const std::string quiet = readRaw(root / "quiet.bin");
    std::atomic<bool> stop{false};
    std::thread noise(
        [&]
        {
            unsigned seed = 1;
            while (!stop)
            {
                std::srand(++seed);
                (void)std::rand();
            }
        });
    bool written = write(data, "quiet.bin");
    stop = true;
    noise.join();
    ASSERT_TRUE(written);
    EXPECT_TRUE(readRaw(root / "quiet.bin") == quiet) << "the same name and data give the same stored bytes";
    std::string content;
    ASSERT_TRUE(read("quiet.bin", &content));
    EXPECT_TRUE(content == data);
}

/// A storage folder given as a link (or through one): setting: where
/// KIVO_HELPER_STORAGE points, empty for the page's own "storage"; "@"
/// stands for the page's folder. Writing and reading "note.txt" either
/// work there or are refused with the reason, "@" again the page's folder.
struct RootCase
{
    const char* name;
    void (*prepare)(const fs::path& page);
    std::string setting;
    std::string reason;
};
KIVO_NAMED_CASE(RootCase)

class HelperStorageRoot : public HelperStorage, public testing::WithParamInterface<RootCase>
{
};

std::string atPage(std::string text, const fs::path& page)
{
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + page.string().size()))
        text.replace(at, 1, page.string());
    return text;
}

TEST_P(HelperStorageRoot, AFolderThatIsALinkIsRefused)
{
    const RootCase& c = GetParam();
    hostPtr.reset();
    c.prepare(page.path());
    std::ofstream(outside / "note.txt") << "outside";
    hostPtr.reset(new HelperHost(atPage(c.setting, page.path())));
    hostPtr->addInstance(page.path().string());
    helper = hostPtr->windowHelper();
    ASSERT_NE(helper, nullptr);
    std::size_t inOutside = countFiles(outside);
    bool written = write("data", "note.txt");
    std::string content;
    bool read = this->read("note.txt", &content);
    if (c.reason.empty())
    {
        EXPECT_TRUE(written);
        EXPECT_TRUE(read);
        EXPECT_EQ(content, "data");
        EXPECT_TRUE(ExceptionRecord::messages().empty());
        return;
    }
    EXPECT_FALSE(written);
    EXPECT_FALSE(read) << content;
    EXPECT_EQ(countFiles(outside), inOutside) << "nothing made where the link leads";
    EXPECT_EQ(readRaw(outside / "note.txt"), "outside");
    const std::string reason = atPage(c.reason, page.path());
    EXPECT_EQ(ExceptionRecord::messages(), (std::vector<std::string>{reason, reason}));
}

void linkedRoot(const fs::path& page)
{
    fs::create_directory_symlink(page / "outside", page / "linked");
}

void linkedDefaultStorage(const fs::path& page)
{
    fs::create_directory_symlink(page / "outside", page / "storage");
}

void danglingRoot(const fs::path& page)
{
    fs::create_directory_symlink(page / "outside" / "made", page / "linked");
}

void linkedParent(const fs::path& page)
{
    fs::create_directory_symlink(page, page / "parent");
}

const RootCase kRoots[] = {
    {"TheSettingNamesALink", linkedRoot, "@/linked",
     "the path \"note.txt\" cannot be used: the storage folder \"@/linked\" is a link; it must be a folder of its "
     "own"},
    {"TheSettingNamesALinkWithASlash", linkedRoot, "@/linked/",
     "the path \"note.txt\" cannot be used: the storage folder \"@/linked/\" is a link; it must be a folder of its "
     "own"},
    {"TheSettingNamesALinkAndDot", linkedRoot, "@/linked/./",
     "the path \"note.txt\" cannot be used: the storage folder \"@/linked/./\" is a link; it must be a folder of "
     "its own"},
    {"TheSettingNamesALinkToNothing", danglingRoot, "@/linked",
     "the path \"note.txt\" cannot be used: the storage folder \"@/linked\" is a link; it must be a folder of its "
     "own"},
    {"TheStorageBesideThePageIsALink", linkedDefaultStorage, "",
     "the path \"note.txt\" cannot be used: the storage folder \"@/storage\" is a link; it must be a folder of "
     "its own"},
    // Links above the folder the setting names are the installation's own.
    {"TheSettingGoesThroughALinkToARealFolder", linkedParent, "@/parent/root", ""},
};

INSTANTIATE_TEST_SUITE_P(Roots, HelperStorageRoot, testing::ValuesIn(kRoots), kivoCaseName);

/// The storage's limits: a file as large as readFile reads (64 MiB), 1000
/// files and 256 MiB in all. A refused write changes nothing and says why.
struct LimitCase
{
    const char* name;
    void (*prepare)(const fs::path& root);
    std::string path;
    std::size_t size;
    std::string reason; ///< empty: written
};
KIVO_NAMED_CASE(LimitCase)

class HelperStorageLimits : public HelperStorage, public testing::WithParamInterface<LimitCase>
{
};

/// Every entry below the folder with its size, temporaries included.
std::map<std::string, uintmax_t> listing(const fs::path& folder)
{
    std::map<std::string, uintmax_t> entries;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        entries[it->path().string()] = it->is_regular_file() ? it->file_size() : 0;
    return entries;
}

TEST_P(HelperStorageLimits, WrittenWholeOrRefusedWithoutATrace)
{
    ASSERT_NE(helper, nullptr);
    const LimitCase& c = GetParam();
    if (c.prepare)
        c.prepare(root);
    const auto before = listing(root);
    const std::string data(c.size, 'k');
    bool written = write(data, c.path);
    if (c.reason.empty())
    {
        ASSERT_TRUE(written);
        std::string back;
        ASSERT_TRUE(read(c.path, &back)) << "what is written can be read back";
        EXPECT_TRUE(back == data);
        EXPECT_TRUE(ExceptionRecord::messages().empty());
        return;
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(listing(root), before) << "no file, whole or half, and no temporary";
    EXPECT_EQ(ExceptionRecord::messages(), std::vector<std::string>{c.reason});
}

/// n empty files, a tenth of them in a subfolder (which counts too).
void files(const fs::path& root, int n)
{
    fs::create_directories(root / "sub");
    for (int i = 0; i < n; ++i)
        std::ofstream(root / (i % 10 ? "" : "sub") / ("f" + std::to_string(i)));
}

/// Sparse files (no disk used) of 256 MiB in all but `room` bytes.
void nearlyFull(const fs::path& root, std::size_t room)
{
    const uintmax_t sizes[] = {64u << 20, 64u << 20, 64u << 20, (64u << 20) - room};
    for (int i = 0; i < 4; ++i)
    {
        {
            std::ofstream(root / ("big" + std::to_string(i)));
        }
        fs::resize_file(root / ("big" + std::to_string(i)), sizes[i]);
    }
}

const LimitCase kLimits[] = {
    {"DataLargerThanAFileMayBe", nullptr, "big.bin", (64u << 20) + 1,
     "the data for \"big.bin\" is larger than 67108864 bytes"},
    {"DataAsLargeAsAFileMayBe", nullptr, "big.bin", 64u << 20, ""},
    {"OneFileMoreThanTheStorageMayHold", [](const fs::path& r) { files(r, 1000); }, "new.txt", 4,
     "\"new.txt\" cannot be stored: the storage folder would hold more than 1000 files"},
    {"TheLastFileTheStorageMayHold", [](const fs::path& r) { files(r, 999); }, "new.txt", 4, ""},
    {"ReplacingAFileOfAFullStorage", [](const fs::path& r) { files(r, 1000); }, "f1", 4, ""},
    {"BytesMoreThanTheStorageMayHold", [](const fs::path& r) { nearlyFull(r, 10); }, "new.txt", 11,
     "\"new.txt\" cannot be stored: the storage folder would hold more than 268435456 bytes"},
    {"BytesAsManyAsTheStorageMayHold", [](const fs::path& r) { nearlyFull(r, 10); }, "new.txt", 10, ""},
    {"ReplacingABigFileMakesRoom", [](const fs::path& r) { nearlyFull(r, 0); }, "big0", 1000, ""},
};

INSTANTIATE_TEST_SUITE_P(Limits, HelperStorageLimits, testing::ValuesIn(kLimits), kivoCaseName);

std::size_t regularFilesBelow(const fs::path& folder)
{
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        n += it->is_regular_file() ? 1 : 0;
    return n;
}

// Writers that start together on a storage folder with room for one file
// more: one of them stores its file, the others are refused, round after
// round. Each call measures and writes on its own, as two hosts sharing the
// folder do.
TEST_F(HelperStorage, WritersAtOnceNeverPassTheFileLimit)
{
    ASSERT_NE(helper, nullptr);
    files(root, 999);
    constexpr int kWriters = 8;
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round)
    {
        std::atomic<int> ready{0};
        std::atomic<int> stored{0};
        std::vector<std::thread> writers;
        for (int k = 0; k < kWriters; ++k)
            writers.emplace_back(
                [&, k]
                {
                    ++ready;
                    while (ready.load() < kWriters)
                        std::this_thread::yield();
                    if (write("raced", "race" + std::to_string(round) + "-" + std::to_string(k) + ".txt"))
                        ++stored;
                });
        for (std::thread& writer : writers)
            writer.join();
        ASSERT_EQ(regularFilesBelow(root), 1000u) << "round " << round;
        ASSERT_EQ(stored.load(), 1) << "round " << round;
        for (const auto& entry : fs::directory_iterator(root))
            if (entry.path().filename().string().rfind("race", 0) == 0)
                fs::remove(entry.path());
    }
    const auto refusals = ExceptionRecord::messages();
    EXPECT_EQ(refusals.size(), static_cast<std::size_t>(kRounds * (kWriters - 1)));
    for (const std::string& message : refusals)
        EXPECT_NE(message.find("the storage folder would hold more than 1000 files"), std::string::npos) << message;
}

/// Another process holding the storage folder's lock, as a second host
/// stopped in a debugger or by SIGSTOP does: it lets go when released, or
/// by itself after `mostMs`.
class FolderHolder
{
public:
    FolderHolder(const fs::path& folder, int mostMs)
    {
        int held[2], release[2];
        if (::pipe2(held, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0)
            return;
        const std::string path = folder.string();
        _pid = ::fork();
        if (_pid == 0)
        {
            // A child of a threaded process: system calls only.
            ::close(held[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                ::_exit(1);
            const char byte = 'h';
            if (::write(held[1], &byte, 1) != 1)
                ::_exit(1);
            pollfd released{release[0], POLLIN, 0};
            ::poll(&released, 1, mostMs);
            ::_exit(0);
        }
        ::close(held[1]);
        ::close(release[0]);
        _release = release[1];
        char byte = 0;
        _held = _pid > 0 && ::read(held[0], &byte, 1) == 1;
        ::close(held[0]);
    }
    ~FolderHolder() { release(); }
    bool held() const { return _held; }
    /// Lets go, and waits until the holder has ended.
    void release()
    {
        if (_release >= 0)
            ::close(_release);
        _release = -1;
        if (_pid > 0)
            ::waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

private:
    pid_t _pid = -1;
    int _release = -1;
    bool _held = false;
};

// A holder that does not let go leaves the page waiting no longer than the
// render lock's longest wait: the write is refused as busy and leaves no
// trace. The holder lets go by itself after 25 s, so a write that waited
// without bound would succeed then and fail this test rather than hang it.
TEST_F(HelperStorage, AFolderHeldElsewhereIsRefusedAsBusyAfterTheWait)
{
    ASSERT_NE(helper, nullptr);
    FolderHolder holder(root, 25000);
    ASSERT_TRUE(holder.held());
    EXPECT_FALSE(write("data", "held.txt"));
    EXPECT_TRUE(fs::is_empty(root)) << "no file, whole or half, and no temporary";
    EXPECT_EQ(ExceptionRecord::messages(),
              std::vector<std::string>{"\"held.txt\" cannot be written: the storage folder \"" + root.string() +
                                       "\" is busy: another writer has held it for 10 s"});
    holder.release();
    ASSERT_TRUE(write("data", "held.txt")) << "the lock was all that kept it out";
}

// A holder that lets go within the wait is waited for, not refused.
TEST_F(HelperStorage, AFolderLetGoWithinTheWaitIsWritten)
{
    ASSERT_NE(helper, nullptr);
    FolderHolder holder(root, 300);
    ASSERT_TRUE(holder.held());
    ASSERT_TRUE(write("data", "held.txt"));
    std::string content;
    ASSERT_TRUE(read("held.txt", &content));
    EXPECT_EQ(content, "data");
}

} // namespace
} // namespace test
} // namespace kivo
