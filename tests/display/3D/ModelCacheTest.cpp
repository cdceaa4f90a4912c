// The model cache: first read, shallow clones with the warning, failures
// retried, and names from scenes that never reach osgDB.
#include "DisplayTest.h"

#include <osg/Geode>
#include <osg/ShapeDrawable>
#include <osgDB/WriteFile>

#include <filesystem>

namespace kivo
{
namespace test
{
namespace
{

/// Exposes the cache read of a display node.
class ModelReader : public Node3D
{
public:
    using Node3D::readNodeFromFile;
};

// Gives each test a folder with one real model file, box.osgt, written through osgDB so that reads
// have something valid to load. The tests reach the cache through ModelReader and tell a load from
// a cache hit by the "already loaded" message in the captured log.
class ModelCacheTest : public DisplayTest
{
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        // The process id keeps test processes running at the same time out of each other's
        // folders. Tests within one process share the path, so each relies on the removal in
        // TearDown.
        dir = std::filesystem::temp_directory_path() / ("kivo_model_cache_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        osg::ref_ptr<osg::Geode> geode = new osg::Geode;
        geode->addDrawable(new osg::ShapeDrawable(new osg::Box));
        ASSERT_TRUE(osgDB::writeNodeFile(*geode, (dir / "box.osgt").string()));
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(ModelCacheTest, SecondReadIsAShallowCloneWithAWarning)
{
    intrusive_ptr<ModelReader> reader(new ModelReader);
    reader->setName("reader");
    std::string path = (dir / "box.osgt").string();
    LogCapture log;
    osg::ref_ptr<osg::Node> first = reader->readNodeFromFile(path);
    ASSERT_TRUE(first);
    EXPECT_FALSE(log.contains("already loaded"));
    EXPECT_TRUE(log.contains("Node3D \"reader\""));
    osg::ref_ptr<osg::Node> second = reader->readNodeFromFile(path);
    ASSERT_TRUE(second);
    EXPECT_NE(second.get(), first.get());
    // The roots differ but child 0 is the same object, so a change made to that child through one
    // result shows in the other.
    EXPECT_EQ(second->asGroup()->getChild(0), first->asGroup()->getChild(0));
    EXPECT_TRUE(log.contains("kivo::display::viz3D::Node3D::readNodeFromFile : Node " + path +
                             " already loaded. Take it from existing model."));
    // The same file by another name is the same cache entry.
    log.clear();
    // The log had to be emptied first, because the message from the second read would satisfy the
    // check below by itself.
    osg::ref_ptr<osg::Node> third = reader->readNodeFromFile((dir / "." / "box.osgt").string());
    EXPECT_TRUE(log.contains("already loaded"));
}

TEST_F(ModelCacheTest, FailedReadIsTriedAgain)
{
    intrusive_ptr<ModelReader> reader(new ModelReader);
    std::string path = (dir / "later.osgt").string();
    // The file does not exist yet. If this null were kept as the cached result, the read after the
    // copy would return it again.
    EXPECT_EQ(reader->readNodeFromFile(path), nullptr);
    std::filesystem::copy_file(dir / "box.osgt", path);
    // Capture starts after the failed read, so the check below concerns the successful read alone:
    // it must count as a first load.
    LogCapture log;
    EXPECT_NE(reader->readNodeFromFile(path), nullptr);
    EXPECT_FALSE(log.contains("already loaded"));
}

struct NameCase
{
    const char* name;
    const char* model;
    bool allowed;
};
KIVO_NAMED_CASE(NameCase)

class ModelNameTest : public ::testing::TestWithParam<NameCase>
{
};

TEST_P(ModelNameTest, OnlyModelFilesReachOsgDB)
{
    // Only the name is judged, so none of the files in the table has to exist.
    EXPECT_EQ(Node3D::isAllowedModelName(GetParam().model), GetParam().allowed);
}

// The last extension decides, so box.osgt.curl is refused despite the .osgt inside it. A dot
// counts only after the last slash or backslash: models.v2/box has no extension. A colon does not
// refuse a name by itself, since C: is taken as a drive and file: is accepted in either case, but
// files: is not.
INSTANTIATE_TEST_SUITE_P(
    Names, ModelNameTest,
    ::testing::Values(NameCase{"PlainFile", "models/box.osgt", true}, NameCase{"FileUrl", "file:///tmp/a.ive", true},
                      NameCase{"UpperCaseExtension", "BOX.IVE", true}, NameCase{"Http", "http://host/box.osgt", false},
                      NameCase{"Ftp", "ftp://host/box.ive", false}, NameCase{"LuaScript", "run.lua", false},
                      NameCase{"CurlPseudoLoader", "box.osgt.curl", false}, NameCase{"NoExtension", "box", false},
                      NameCase{"Empty", "", false}, NameCase{"UpperCaseFileScheme", "FILE:box.osgt", true},
                      NameCase{"DriveLetter", "C:\\models\\box.ive", true},
                      NameCase{"DotInFolderOnly", "models.v2/box", false},
                      NameCase{"DotInBackslashFolderOnly", "models.v2\\box", false},
                      NameCase{"LongerExtension", "box.osgtx", false}, NameCase{"TrailingDot", "box.", false},
                      NameCase{"SchemeLikeFile", "files:box.osgt", false}),
    kivoCaseName);

TEST_F(ModelCacheTest, RefusedNameIsLoggedAndGivesNothing)
{
    intrusive_ptr<ModelReader> reader(new ModelReader);
    LogCapture log;
    // A null result could also come from an ordinary failed read. The log line is what shows that
    // the name itself was turned down.
    EXPECT_EQ(reader->readNodeFromFile("http://example.org/box.osgt"), nullptr);
    EXPECT_TRUE(log.contains("kivo::display::viz3D::Node3D::readNodeFromFile : refused model name "
                             "\"http://example.org/box.osgt\""));
}

} // namespace
} // namespace test
} // namespace kivo
