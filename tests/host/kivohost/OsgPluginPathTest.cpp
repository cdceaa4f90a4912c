// Where kivohost puts its own osgDB plug-in folders in osgDB's library path:
// after the user's OSG_LIBRARY_PATH, so that the user's setting wins, and
// before the system's folders.
#include "NamedCase.h"

#include "OsgPluginPath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo
{
namespace test
{
namespace
{

struct PluginPathCase
{
    const char* name;
    const char* userSetting; ///< OSG_LIBRARY_PATH; null when unset
    osgDB::FilePathList before;
    osgDB::FilePathList after;
};
KIVO_NAMED_CASE(PluginPathCase)

const PluginPathCase kPluginPaths[] = {
    {"Unset", nullptr, {"/usr/lib/", "/usr/local/lib/"}, {"/k/lib", "/k/lib64", "/usr/lib/", "/usr/local/lib/"}},
    {"AfterTheUsersFolders", "/a:/b", {"/a", "/b", "/usr/lib/"}, {"/a", "/b", "/k/lib", "/k/lib64", "/usr/lib/"}},
    {"EmptyEntriesAsOsgDBKeepsThem",
     "/a::/b",
     {"/a", "", "/b", "/usr/lib/"},
     {"/a", "", "/b", "/k/lib", "/k/lib64", "/usr/lib/"}},
    {"SetButEmpty", "", {"/usr/lib/"}, {"/k/lib", "/k/lib64", "/usr/lib/"}},
    {"AFolderTheUserNamesIsNotAddedAgain", "/k/lib", {"/k/lib", "/usr/lib/"}, {"/k/lib", "/k/lib64", "/usr/lib/"}},
    {"NothingElse", nullptr, {}, {"/k/lib", "/k/lib64"}},
};

class OsgPluginPathTest : public testing::TestWithParam<PluginPathCase>
{
};

TEST_P(OsgPluginPathTest, OwnFoldersComeAfterTheUsersAndBeforeTheSystems)
{
    const PluginPathCase& c = GetParam();
    osgDB::FilePathList paths = c.before;
    host::insertOwnOsgPluginFolders(paths, c.userSetting, {"/k/lib", "/k/lib64"});
    EXPECT_EQ(paths, c.after);
}

INSTANTIATE_TEST_SUITE_P(Settings, OsgPluginPathTest, testing::ValuesIn(kPluginPaths), kivoCaseName);

TEST(OsgPluginPathTest, TheBuildTreesLibFolderComesFirst)
{
    const std::vector<std::string> folders = host::ownOsgPluginFolders("/x/build/bin");
    ASSERT_FALSE(folders.empty());
    EXPECT_EQ(folders.front(), "/x/build/lib");
}

} // namespace
} // namespace test
} // namespace kivo
