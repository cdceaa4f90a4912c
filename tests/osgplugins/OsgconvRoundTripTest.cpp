// The plug-ins as Debian's own osgconv sees them: found through
// OSG_LIBRARY_PATH, keyed through the environment.
#include "OsgPluginTesting.h"

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Image>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>

#include <gtest/gtest.h>

#include <cstring>

using namespace kivo::osgplugins::testing;

namespace
{

// Runs osgconv as a child process in the scratch folder and looks at its exit code, its output and
// the files it leaves. Input files are made, and many results read back, in the test process
// itself.
class StockOsgconv : public ::testing::Test
{
protected:
    void SetUp() override
    {
#ifdef KIVO_TEST_SANITIZED
        // Instrumented plug-ins do not load into the uninstrumented osgconv.
        GTEST_SKIP() << "the stock osgconv cannot load sanitizer-built plug-ins";
#endif
        // This is for the test's own process, which also reads and writes models; the osgconv
        // helper gives the child its library path separately. In a sanitized build the skip above
        // returns first.
        usePluginsOfThisBuild();
    }
    int convert(const std::string& from, const std::string& to, const std::string& key = std::string())
    {
        // Relative names work because the child changes into the scratch folder. `output` is
        // cleared on each run, so it describes the latest one. A result of -1 means that the child
        // could not be run or did not exit normally.
        return osgconv({from, to}, output, scratch.path(), key);
    }
    Scratch scratch;
    std::string output;
};

TEST_F(StockOsgconv, ListsTheFormats)
{
    // osgconv lists the plug-ins of the osgPlugins-<version> folders below
    // its library paths.
    ASSERT_EQ(osgconv({"--formats"}, output, scratch.path()), 0) << output;
    EXPECT_NE(output.find("ReaderWriter : star file loader"), std::string::npos) << output;
    // The blank after ".ov" matters: without it the entry for ".ovtex" would match as well.
    EXPECT_NE(output.find("extensions : .ov "), std::string::npos) << output;
    EXPECT_NE(output.find("extensions : .ovtex "), std::string::npos) << output;
}

TEST_F(StockOsgconv, ConvertsACatalogueFoundInThePluginFolderItself)
{
    writeText(scratch.file("sky.star"), "s 1 2 3 1\nS 4 5 6 2\n");
    // The library path is the plug-in folder itself instead of the folder above it, and the key is
    // empty since no encrypted format is involved.
    ASSERT_EQ(osgconv({"sky.star", "sky.osgt"}, output, scratch.path(), "", KIVO_TEST_OSG_PLUGIN_DIR), 0) << output;
    osg::ref_ptr<osg::Node> node = osgDB::readRefNodeFile(scratch.file("sky.osgt"));
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node->asGeode(), nullptr);
    const auto* geometry = node->asGeode()->getDrawable(0)->asGeometry();
    ASSERT_NE(geometry, nullptr);
    // Each of the two catalogue lines becomes one vertex.
    EXPECT_EQ(geometry->getVertexArray()->getNumElements(), 2u);
}

TEST_F(StockOsgconv, ModelRoundTripWithTheKeyFromTheEnvironment)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    // Small whole numbers pass through the text format exactly, so the vertices can be compared
    // for equality afterwards.
    for (const osg::Vec3& v : {osg::Vec3(1, 2, 3), osg::Vec3(4, 5, 6), osg::Vec3(7, 8, 9)})
        vertices->push_back(v);
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new osg::DrawArrays(osg::PrimitiveSet::TRIANGLES, 0, 3));
    osg::ref_ptr<osg::Geode> model = new osg::Geode;
    model->addDrawable(geometry.get());
    ASSERT_TRUE(osgDB::writeNodeFile(*model, scratch.file("in.osgt")));

    // The environment variable gets the stored form of the key, the same form that useKey hands to
    // setKey, not the hex digits.
    const std::string key = storedKey(testKeyHex);
    ASSERT_EQ(convert("in.osgt", "out.ov", key), 0) << output;
    ASSERT_EQ(convert("out.ov", "back.osgt", key), 0) << output;
    osg::ref_ptr<osg::Node> back = osgDB::readRefNodeFile(scratch.file("back.osgt"));
    ASSERT_NE(back, nullptr);
    ASSERT_NE(back->asGeode(), nullptr);
    const auto* v =
        dynamic_cast<const osg::Vec3Array*>(back->asGeode()->getDrawable(0)->asGeometry()->getVertexArray());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::vector<osg::Vec3>(v->begin(), v->end()), std::vector<osg::Vec3>(vertices->begin(), vertices->end()));

    // Under another key the model does not read, and osgconv says why.
    EXPECT_NE(convert("out.ov", "wrong.osgt", storedKey(otherKeyHex)), 0);
    // A nonzero result could also mean that osgconv never ran, so the message is checked too. It
    // names the environment variable as the key's source, where a key set through setKey is
    // described as set by the program.
    EXPECT_NE(output.find("Error reading file: \"out.ov\": the file is damaged or was encrypted with another content "
                          "key (the key in use: the environment variable OV.KIVO.ENCRYPT_KEY)"),
              std::string::npos)
        << output;
    EXPECT_FALSE(std::filesystem::exists(scratch.file("wrong.osgt")));
}

TEST_F(StockOsgconv, TextureRoundTripKeepsSizeAndName)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(8, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    // One flat value is enough, as this test looks at the size and the name but not at the pixels.
    std::memset(image->data(), 0x40, image->getTotalSizeInBytes());
    ASSERT_TRUE(osgDB::writeImageFile(*image, scratch.file("t.png")));

    const std::string key = storedKey(testKeyHex);
    ASSERT_EQ(convert("t.png", "t.ovtex", key), 0) << output;
    ASSERT_EQ(convert("t.ovtex", "back.osgt", key), 0) << output;
    // The .osgt file is text, so the image's name and its width, height and depth can be searched
    // for without loading it.
    const std::string text = readText(scratch.file("back.osgt"));
    EXPECT_NE(text.find("FileName \"t.ovtex\""), std::string::npos) << text;
    EXPECT_NE(text.find("Size 8 4 1"), std::string::npos) << text;

    EXPECT_NE(convert("t.ovtex", "wrong.osgt", storedKey(otherKeyHex)), 0);
    EXPECT_NE(output.find("Error reading file: \"t.ovtex\": the file is damaged or was encrypted with another "
                          "content key (the key in use: the environment variable OV.KIVO.ENCRYPT_KEY)"),
              std::string::npos)
        << output;
}

} // namespace
