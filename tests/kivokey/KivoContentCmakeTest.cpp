// cmake/KivoContent.cmake in a project of its own, as another build uses
// it: a key made once into the build tree, a scene and a model encrypted
// with it at build time and read back by the real readers.
#include "KivokeyTesting.h"

#include <kivo/cryptography/Aes>

#include <osg/Geode>
#include <osg/ShapeDrawable>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <osgDB/WriteFile>

#include <cctype>
#include <mutex>

namespace kivo::test::kivokey
{
namespace
{

using kivo::cryptography::Aes;

// Drives the module through CMake in a scratch project and checks the results by decrypting them
// in the test process. The fixture keeps the source and build directories apart under one scratch
// directory; configure writes the project text and generates a Ninja build, and make runs it. The
// tests then choose the built key with useKeyFile before decrypt_file or the osgDB reader needs
// it. One test instead reads content found ready in KIVO_TEST_CONTENT_DIR, and one expects
// configuring to fail.
const char* const projectText = R"(cmake_minimum_required(VERSION 3.22)
project(kivo_content_check NONE)
include(${KIVO_CONTENT_MODULE})
kivo_make_content_key(OUTPUT keys/content.key)
kivo_encrypt_scene(INPUT vault.xml OUTPUT vault.ovxml KEY keys/content.key)
kivo_encrypt_model(INPUT hull.osgt OUTPUT hull.ov KEY keys/content.key)
add_custom_target(content ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/vault.ovxml ${CMAKE_CURRENT_BINARY_DIR}/hull.ov)
)";

// The key's output points into the source directory, which the module has to refuse while
// configuring.
const char* const keyInSourcesText = R"(cmake_minimum_required(VERSION 3.22)
project(kivo_content_check NONE)
include(${KIVO_CONTENT_MODULE})
kivo_make_content_key(OUTPUT ${CMAKE_CURRENT_SOURCE_DIR}/content.key)
)";

class KivoContentCmake : public testing::Test
{
protected:
    void SetUp() override
    {
        static std::once_flag once;
        // The registry is one per process, so the path is added once however many tests run. It
        // goes to the front so that plug-ins from this build are found before installed ones.
        std::call_once(
            once,
            [] { osgDB::Registry::instance()->getLibraryFilePathList().push_front(KIVO_TEST_BINARY_DIR "/lib"); });
        std::filesystem::create_directories(source());
        std::filesystem::create_directories(build());
    }
    // The Aes singleton outlives the fixture; without this a key would carry over into the next
    // test.
    void TearDown() override { Aes::getSingleton()->setKey(nullptr); }

    std::string source() const { return dir.file("source"); }
    std::string build() const { return dir.file("build"); }

    // Rewrites CMakeLists.txt on each call, then configures. The module and the kivokey program
    // are passed as cache variables, so the project text needs no paths of this tree, and its
    // ${...} references are left for CMake to expand.
    Outcome configure(const std::string& project)
    {
        writeText(source() + "/CMakeLists.txt", project);
        return runProgram(KIVO_TEST_CMAKE,
                          {"-S", source(), "-B", build(), "-G", "Ninja", "-DCMAKE_MAKE_PROGRAM=" KIVO_TEST_MAKE_PROGRAM,
                           "-DKIVO_CONTENT_MODULE=" KIVO_TEST_SOURCE_DIR "/../cmake/KivoContent.cmake",
                           "-DKIVO_KIVOKEY_PROGRAM=" KIVO_TEST_KIVOKEY},
                          dir.path());
    }
    Outcome make() { return runProgram(KIVO_TEST_CMAKE, {"--build", build()}, dir.path()); }

    Scratch dir;
};

TEST_F(KivoContentCmake, EncryptsASceneAndAModelWithAKeyMadeOnce)
{
    writeText(source() + "/vault.xml", "<Node DEF='vault'/>\n");
    osg::ref_ptr<osg::Geode> hull = new osg::Geode;
    hull->setName("hull");
    hull->addDrawable(new osg::ShapeDrawable(new osg::Box(osg::Vec3(), 1.0f)));
    ASSERT_TRUE(osgDB::writeNodeFile(*hull, source() + "/hull.osgt"));

    Outcome run = configure(projectText);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    run = make();
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    const std::string keyFile = build() + "/keys/content.key";
    const std::string key = readText(keyFile);
    ASSERT_EQ(key.size(), 33u);
    useKeyFile(keyFile);
    std::unique_ptr<std::stringstream> plain = Aes::getSingleton()->decrypt_file((build() + "/vault.ovxml").c_str());
    EXPECT_EQ(plain->str(), "<Node DEF='vault'/>\n");
    osg::ref_ptr<osg::Node> model = osgDB::readRefNodeFile(build() + "/hull.ov");
    ASSERT_TRUE(model.valid());
    EXPECT_EQ(model->getName(), "hull");

    // A changed scene is encrypted again, under the same key.
    writeText(source() + "/vault.xml", "<Node DEF='changed'/>\n");
    // Only the scene has changed, so Ninja has to rerun its encryption, while the key read back
    // must equal the first one.
    run = make();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(readText(keyFile), key);
    plain = Aes::getSingleton()->decrypt_file((build() + "/vault.ovxml").c_str());
    EXPECT_EQ(plain->str(), "<Node DEF='changed'/>\n");

    // A build tree configured afresh keeps its key too.
    std::filesystem::remove(build() + "/CMakeCache.txt");
    // Removing the cache alone makes CMake configure from nothing while the key file stays in the
    // build tree. The module must find that key and keep it, or content encrypted earlier would no
    // longer decrypt.
    ASSERT_EQ(configure(projectText).status, 0);
    run = make();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(readText(keyFile), key);
}

TEST_F(KivoContentCmake, ThisBuildEncryptedItsTestContent)
{
    const std::string content = KIVO_TEST_CONTENT_DIR;
    ASSERT_EQ(readText(content + "/content.key").size(), 33u);
    useKeyFile(content + "/content.key");
    std::unique_ptr<std::stringstream> plain = Aes::getSingleton()->decrypt_file((content + "/vault.ovxml").c_str());
    // The expected text comes from the source scene itself, so editing that scene needs no change
    // here.
    EXPECT_EQ(plain->str(), readText(KIVO_TEST_SOURCE_DIR "/kivokey/content/vault.xml"));
    osg::ref_ptr<osg::Node> model = osgDB::readRefNodeFile(content + "/hull.ov");
    EXPECT_TRUE(model.valid());
}

TEST_F(KivoContentCmake, RefusesAKeyInTheSourceTree)
{
    // The build step is never run: the refusal has to come from configuring alone.
    const Outcome run = configure(keyInSourcesText);
    EXPECT_NE(run.status, 0);
    // CMake wraps its messages: compared with the white space folded.
    std::string folded;
    // Turns each run of white space into one space and drops any at the start, so "lies in", a
    // line break and an indented "the source" become "lies in the source".
    for (const char c : run.err)
        if (!std::isspace(static_cast<unsigned char>(c)))
            folded += c;
        else if (!folded.empty() && folded.back() != ' ')
            folded += ' ';
    // The match starts at "source/", which leaves out the scratch directory's path in front of it,
    // different from run to run.
    EXPECT_NE(folded.find("source/content.key lies in the source tree; make keys in the build tree"), std::string::npos)
        << run.err;
    // The refusal must come before a key is written, not after.
    EXPECT_FALSE(std::filesystem::exists(source() + "/content.key"));
}

} // namespace
} // namespace kivo::test::kivokey
