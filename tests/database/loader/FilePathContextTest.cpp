/*
 * Checks how a FilePathContext cuts the folder out of a scene file's name and how it then finds
 * other files from that folder. Tables of names drive the folder cut and toLocalPath; the resolve
 * tests build real files in a ScratchDir, since the answer depends on what exists on disk. A name
 * that exists as given is taken first, then the one joined to the folder, and a name found nowhere
 * comes back as given, with its backslashes turned to slashes.
 */
#include "LoaderTestSupport.h"
#include "NamedCase.h"

namespace kivo
{
namespace test
{
namespace
{

struct FolderCase
{
    const char* name;
    const char* fileName;
    // The folder expected, without its closing separator. A name with no separator is kept whole
    // ("main.xml" stays "main.xml"), and a file in the root gives the empty text.
    const char* filePath;
};
KIVO_NAMED_CASE(FolderCase)

const FolderCase kFolderRows[] = {
    {"ForwardSlashes", "/scenes/station/main.xml", "/scenes/station"},
    {"Backslashes", "scenes\\station\\main.xml", "scenes/station"},
    {"MixedSeparators", "scenes/station\\main.xml", "scenes/station"},
    {"BareName", "main.xml", "main.xml"},
    {"Empty", "", ""},
    {"RootFile", "/main.xml", ""},
    {"FileUrl", "file:///scenes/station/main.xml", "/scenes/station"},
    {"FileUrlWithHost", "file://localhost/scenes/main.xml", "/scenes"},
    {"FileUrlEscapes", "file:///my%20scenes/main.xml", "/my scenes"},
    {"FileUrlBackslashes", "file://C:\\scenes\\main.xml", "/C:/scenes"},
};

class FilePathContextFolder : public testing::TestWithParam<FolderCase>
{
};

TEST_P(FilePathContextFolder, KeepsTheTextBeforeTheLastSeparator)
{
    const FolderCase& row = GetParam();
    FilePathContext context{std::string(row.fileName)};
    EXPECT_EQ(context.getFilePath(), row.filePath);
}

INSTANTIATE_TEST_SUITE_P(Rows, FilePathContextFolder, testing::ValuesIn(kFolderRows), kivoCaseName);

TEST(FilePathContext, DefaultContextIsEmpty)
{
    FilePathContext context;
    EXPECT_EQ(context.getFilePath(), "");
}

TEST(FilePathContext, CopiesAndAssignsTheFilePath)
{
    FilePathContext first(std::string("/a/b/c.xml"));
    FilePathContext copy(first);
    FilePathContext assigned;
    assigned = first;
    EXPECT_EQ(copy.getFilePath(), "/a/b");
    EXPECT_EQ(assigned.getFilePath(), "/a/b");
}

// The context is made from scenes/main.xml, which is not written to disk: only the folder part of
// its name counts.
TEST(FilePathContext, ResolvesNextToTheSceneFile)
{
    ScratchDir dir;
    dir.write("scenes/parts/wheel.xml", "<group/>");
    FilePathContext context(dir.path("scenes/main.xml"));
    EXPECT_EQ(context.resolve("parts/wheel.xml"), dir.path("scenes") + "/parts/wheel.xml");
    EXPECT_EQ(context.resolve("parts\\wheel.xml"), dir.path("scenes") + "/parts/wheel.xml");
}

TEST(FilePathContext, ANameThatExistsAsGivenWins)
{
    ScratchDir dir;
    std::string absolute = dir.write("elsewhere/wheel.xml", "<group/>");
    dir.write("scenes/wheel.xml", "<group/>");
    FilePathContext context(dir.path("scenes/main.xml"));
    EXPECT_EQ(context.resolve(absolute), absolute);
    EXPECT_EQ(context.resolve("file://" + absolute), absolute);
}

TEST(FilePathContext, ANameFoundNowhereComesBackAsGiven)
{
    ScratchDir dir;
    FilePathContext context(dir.path("scenes/main.xml"));
    EXPECT_EQ(context.resolve("missing/none.xml"), "missing/none.xml");
    EXPECT_EQ(context.resolve("missing\\none.xml"), "missing/none.xml");
}

TEST(FilePathContext, TheEmptyNameStaysEmpty)
{
    ScratchDir dir;
    FilePathContext context(dir.path("main.xml"));
    EXPECT_EQ(context.resolve(""), "");
}

// The folder of a bare "main.xml" is "main.xml" itself, which leads to no file, so part.xml is
// found only because the working directory is moved to where it lies.
TEST(FilePathContext, BareSceneNameResolvesAgainstTheWorkingDirectoryOnly)
{
    ScratchDir dir;
    dir.write("part.xml", "<group/>");
    FilePathContext context(std::string("main.xml"));
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    EXPECT_EQ(context.resolve("part.xml"), "part.xml");
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow. The check above is an EXPECT, which lets a failure still reach this line.
    std::filesystem::current_path(previous);
}

// An empty folder joined with "/" and "tmp" gives "/tmp". Where the working directory holds a
// "tmp" of its own, the name as given wins, so the expected value is chosen at run time.
TEST(FilePathContext, EmptyContextJoinsToTheRoot)
{
    FilePathContext context;
    EXPECT_EQ(context.resolve("tmp"), std::filesystem::exists("tmp") ? std::string("tmp") : std::string("/tmp"));
}

TEST(FilePathContext, SensitiveBaseTakesTheGivenContext)
{
    FilePathContextSensitive sensitive;
    EXPECT_EQ(sensitive.getFilePathContext().getFilePath(), "");
    sensitive.setFilePathContext(FilePathContext(std::string("/x/y/z.xml")));
    EXPECT_EQ(sensitive.getFilePathContext().getFilePath(), "/x/y");
    FilePathContextSensitive copy(sensitive);
    EXPECT_EQ(copy.getFilePathContext().getFilePath(), "/x/y");
}

struct UrlCase
{
    const char* name;
    const char* text;
    // The local path expected. Escapes are decoded in file URLs, as "%20" to a space and "%41" to
    // "A", but "%00" and the malformed "%zz" stay as written.
    const char* local;
};
KIVO_NAMED_CASE(UrlCase)

const UrlCase kUrlRows[] = {
    {"PlainName", "a/b.xml", "a/b.xml"},
    {"Backslashes", "a\\b\\c.xml", "a/b/c.xml"},
    {"FileUrl", "file:///a/b.xml", "/a/b.xml"},
    {"UpperCaseScheme", "FILE:///a/b.xml", "/a/b.xml"},
    {"Localhost", "file://localhost/a/b.xml", "/a/b.xml"},
    {"Escapes", "file:///a%20b/c%41.xml", "/a b/cA.xml"},
    {"NulEscapeKept", "file:///a%00b.xml", "/a%00b.xml"},
    {"BadEscapeKept", "file:///a%zzb.xml", "/a%zzb.xml"},
    {"HostlessRelative", "file://a/b.xml", "/a/b.xml"},
    {"NotAUrl", "files://a", "files://a"},
};

class FilePathContextLocalPath : public testing::TestWithParam<UrlCase>
{
};

TEST_P(FilePathContextLocalPath, ReadsNamesThePlatformsWay)
{
    const UrlCase& row = GetParam();
    EXPECT_EQ(FilePathContext::toLocalPath(row.text), row.local);
}

INSTANTIATE_TEST_SUITE_P(Rows, FilePathContextLocalPath, testing::ValuesIn(kUrlRows), kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
