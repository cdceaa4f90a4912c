/*
 * Tests the osgDB plugin that reads ".star" text files into a point cloud. Each test writes a
 * small file into its scratch directory, loads it through the registry or straight from the
 * plugin's ReaderWriter, and takes the resulting node apart with shared helpers that turn its
 * arrays into plain vectors. The table at the end runs many file texts through one test body,
 * which compares vertices, greys and captured notices with the row. The fixture has to select this
 * build's plugins before a file is read, and a notice capture has to exist before the read whose
 * messages it is to hold.
 */
#include "NamedCase.h"
#include "OsgPluginTesting.h"

#include <osg/Geode>
#include <osg/Geometry>
#include <osgDB/ReadFile>

#include <gtest/gtest.h>

#include <vector>

using namespace kivo::osgplugins::testing;

namespace
{

// Answers null for a null node, a node that is no Geode, a Geode without exactly one drawable, or
// a drawable that is no Geometry, so one ASSERT_NE in the caller covers all these shapes.
const osg::Geometry* geometryOf(const osg::Node* node)
{
    const osg::Geode* geode = node != nullptr ? node->asGeode() : nullptr;
    if (geode == nullptr || geode->getNumDrawables() != 1)
        return nullptr;
    return geode->getDrawable(0)->asGeometry();
}

// A missing array, or one of another element type, gives an empty vector, the same answer as an
// array with no elements.
std::vector<osg::Vec3> verticesOf(const osg::Geometry& geometry)
{
    const auto* v = dynamic_cast<const osg::Vec3Array*>(geometry.getVertexArray());
    return v != nullptr ? std::vector<osg::Vec3>(v->begin(), v->end()) : std::vector<osg::Vec3>();
}

// Reduces each colour to its red channel after checking that red, green and blue agree and alpha
// is 1. The checks are non-fatal, so a coloured entry is reported and its red value is still
// returned.
std::vector<float> greysOf(const osg::Geometry& geometry)
{
    std::vector<float> out;
    if (const auto* c = dynamic_cast<const osg::Vec4Array*>(geometry.getColorArray()))
        for (const osg::Vec4& colour : *c)
        {
            EXPECT_EQ(colour.r(), colour.g());
            EXPECT_EQ(colour.r(), colour.b());
            EXPECT_EQ(colour.a(), 1.0f);
            out.push_back(colour.r());
        }
    return out;
}

class StarReader : public ::testing::Test
{
protected:
    // Runs before every test body, so the registry looks for plugins in the right place from the
    // first read on.
    void SetUp() override { usePluginsOfThisBuild(); }
    Scratch scratch;
};

TEST_F(StarReader, ReadsTheCatalogueThroughTheRegistry)
{
    // Four of these twelve lines are stars: the tag is a lone "s" or "S", and blanks or a tab may
    // stand before it. "sx" and "star" are other words, "s 1 2" is short of numbers, and "x" is no
    // star tag.
    writeText(scratch.file("t.star"), "# header comment\n"
                                      "! bang comment\n"
                                      "   $ dollar comment after blanks\n"
                                      "\n"
                                      "s 0 0 -100 1\n"
                                      "S 10 0 -100 0\n"
                                      "   s -10 0 -100 2\n"
                                      "\ts 0 10 -100 1.5\n"
                                      "sx 1 2 3 4\n"
                                      "star 1 2 3 4\n"
                                      "s 1 2\n"
                                      "x 0 0 0 1\n");
    osg::ref_ptr<osg::Node> node = osgDB::readRefNodeFile(scratch.file("t.star"));
    const osg::Geometry* geometry = geometryOf(node.get());
    ASSERT_NE(geometry, nullptr);

    EXPECT_EQ(verticesOf(*geometry),
              (std::vector<osg::Vec3>{{0, 0, -100}, {10, 0, -100}, {-10, 0, -100}, {0, 10, -100}}));
    EXPECT_EQ(geometry->getColorArray()->getBinding(), osg::Array::BIND_PER_VERTEX);
    // The grey is 0.2 + 0.8 * brightness: brightness 1 gives 1.0, 0 gives 0.2, 2 gives 1.8 and 1.5
    // gives 1.4.
    EXPECT_EQ(greysOf(*geometry), (std::vector<float>{1.0f, 0.2f, 1.8f, 1.4f}));

    const auto* normals = dynamic_cast<const osg::Vec3Array*>(geometry->getNormalArray());
    ASSERT_NE(normals, nullptr);
    ASSERT_EQ(normals->size(), 1u);
    EXPECT_EQ((*normals)[0], osg::Vec3(0, -1, 0));
    // One normal serves all the points, so its binding has to be overall; per vertex would call
    // for four.
    EXPECT_EQ(normals->getBinding(), osg::Array::BIND_OVERALL);

    ASSERT_EQ(geometry->getNumPrimitiveSets(), 1u);
    const auto* points = dynamic_cast<const osg::DrawArrays*>(geometry->getPrimitiveSet(0));
    ASSERT_NE(points, nullptr);
    EXPECT_EQ(points->getMode(), static_cast<GLenum>(osg::PrimitiveSet::POINTS));
    EXPECT_EQ(points->getFirst(), 0);
    EXPECT_EQ(points->getCount(), 4);
    ASSERT_NE(geometry->getStateSet(), nullptr);
    // getMode answers INHERIT for a mode the state set does not hold, so this passes just when
    // lighting was switched off explicitly.
    EXPECT_EQ(geometry->getStateSet()->getMode(GL_LIGHTING), static_cast<unsigned>(osg::StateAttribute::OFF));
}

TEST_F(StarReader, AnswersTheRegistryStatuses)
{
    osgDB::ReaderWriter* rw = readerWriter("star");
    ASSERT_NE(rw, nullptr);
    EXPECT_STREQ(rw->className(), "star file loader");
    writeText(scratch.file("UPPER.STAR"), "s 1 2 3 1\n");

    // Neither x.stars nor y.star exists, yet the answers differ: the extension is judged before
    // the file is looked for. An empty name has no extension and is not handled either.
    EXPECT_EQ(rw->readNode(scratch.file("x.stars"), nullptr).status(),
              osgDB::ReaderWriter::ReadResult::FILE_NOT_HANDLED);
    EXPECT_EQ(rw->readNode(scratch.file("y.star"), nullptr).status(), osgDB::ReaderWriter::ReadResult::FILE_NOT_FOUND);
    EXPECT_EQ(rw->readNode(std::string(), nullptr).status(), osgDB::ReaderWriter::ReadResult::FILE_NOT_HANDLED);
    // The extension is matched without regard to case.
    EXPECT_TRUE(rw->readNode(scratch.file("UPPER.STAR"), nullptr).validNode());
    // The stock osgconv reads its inputs as objects.
    EXPECT_TRUE(rw->readObject(scratch.file("UPPER.STAR"), nullptr).validNode());
}

TEST_F(StarReader, ADirectoryNamedLikeACatalogueIsAnErrorNotACrash)
{
    // The name has the right extension and exists, so the request gets past both of those checks
    // and fails while reading.
    std::filesystem::create_directory(scratch.file("dir.star"));
    NoticeCapture notices;
    auto result = readerWriter("star")->readNode(scratch.file("dir.star"), nullptr);
    EXPECT_FALSE(result.validNode());
    EXPECT_EQ(result.status(), osgDB::ReaderWriter::ReadResult::ERROR_IN_READING_FILE);
    EXPECT_NE(notices.text().find("the file could not be read to its end"), std::string::npos) << notices.text();
}

struct CatalogueCase
{
    // Names the case in the test output; the text below is what gets written to the file.
    const char* name;
    std::string text;
    // When false, the read must give no node, and the vertices and greys of the row are not looked
    // at.
    bool loads;
    std::vector<osg::Vec3> vertices;
    std::vector<float> greys;
    const char* notice; ///< a piece of the expected notice, or "" for none
};
KIVO_NAMED_CASE(CatalogueCase)

std::string longComment()
{
    // The star text sits past the 255th character of one comment line.
    return "#" + std::string(299, '-') + "s 1 2 3 1\n";
}

// The first number starts at the 402nd character of the line, after the tag and 400 blanks, so a
// reader that took the line in short pieces would lose the numbers.
std::string starAfterLongBlanks()
{
    return "s" + std::string(400, ' ') + "4 5 6 1\n";
}

// A file of comments or nothing loads silently as zero points, while a file with other text but no
// star also loads empty and says "no star lines". Lines with a star tag but without four usable
// numbers are counted, and the notice gives the first one's line number. In SignsExponentsAndHex,
// -2e1 is -20, 0x10 is 16 and brightness 1.5 becomes 1.4. BinaryData passes its length, 10
// characters of text plus 3 bytes, because a string built from the bare literal would stop at the
// zero byte.
const CatalogueCase catalogueCases[] = {
    {"CommentsOnly", "# a\n! b\n$ c\n\n", true, {}, {}, ""},
    {"EmptyFile", "", true, {}, {}, ""},
    {"CrlfLineEnds", "s 1 2 3 1\r\nS 4 5 6 0\r\n", true, {{1, 2, 3}, {4, 5, 6}}, {1.0f, 0.2f}, ""},
    {"NoFinalLineFeed", "s 1 2 3 1", true, {{1, 2, 3}}, {1.0f}, ""},
    {"SignsExponentsAndHex", "s +1 -2e1 0x10 1.5e0\n", true, {{1, -20, 16}}, {1.4f}, ""},
    {"BrightnessIsNotClamped", "s 0 0 0 2.5\ns 0 0 0 -1\n", true, {{0, 0, 0}, {0, 0, 0}}, {2.2f, -0.6f}, ""},
    {"NumberGluedToTheTag", "s1 2 3 4\n", true, {}, {}, "no star lines"},
    {"TextThatIsNoCatalogue", "v 1 2 3\nf 1 2 3\n", true, {}, {}, "no star lines"},
    {"TruncatedLastStar",
     "s 1 2 3 1\ns 5 6",
     true,
     {{1, 2, 3}},
     {1.0f},
     "1 star line(s) without four numbers skipped, the first at line 2"},
    {"WordWhereANumberBelongs",
     "s 1 2 x 1\ns 1 2 3 1\n",
     true,
     {{1, 2, 3}},
     {1.0f},
     "1 star line(s) without four numbers skipped, the first at line 1"},
    {"NumberTooLargeForAFloat", "s 1e99 2 3 1\n", true, {}, {}, "the first at line 1"},
    {"LongCommentStaysAComment", longComment(), true, {}, {}, ""},
    {"LongStarLineReadWhole", starAfterLongBlanks(), true, {{4, 5, 6}}, {1.0f}, ""},
    {"BinaryData",
     std::string("s 1 2 3 1\n\0\x01\x02", 13),
     false,
     {},
     {},
     "not a star catalogue (the file holds binary data)"},
};

// StarReader already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class StarCatalogueTable : public StarReader, public ::testing::WithParamInterface<CatalogueCase>
{
};

TEST_P(StarCatalogueTable, ReadsAsExpected)
{
    const CatalogueCase& c = GetParam();
    writeText(scratch.file("c.star"), c.text);
    NoticeCapture notices;
    osg::ref_ptr<osg::Node> node = osgDB::readRefNodeFile(scratch.file("c.star"));
    if (!c.loads)
    {
        EXPECT_EQ(node, nullptr);
    }
    else
    {
        const osg::Geometry* geometry = geometryOf(node.get());
        ASSERT_NE(geometry, nullptr);
        EXPECT_EQ(verticesOf(*geometry), c.vertices);
        const std::vector<float> greys = greysOf(*geometry);
        // Has to be fatal: the loop below indexes both vectors by the size of the first.
        ASSERT_EQ(greys.size(), c.greys.size());
        for (std::size_t i = 0; i < greys.size(); ++i)
            EXPECT_FLOAT_EQ(greys[i], c.greys[i]);
        // A catalogue without stars is still expected to carry one DrawArrays, with a count of 0.
        const auto* points = dynamic_cast<const osg::DrawArrays*>(geometry->getPrimitiveSet(0));
        ASSERT_NE(points, nullptr);
        EXPECT_EQ(points->getCount(), static_cast<GLsizei>(c.vertices.size()));
    }
    // Looks for the reader's own name instead of demanding silence, so notices from other parts of
    // OpenSceneGraph do not fail the case.
    if (*c.notice == '\0')
        EXPECT_EQ(notices.text().find("ReaderWriterSTAR"), std::string::npos) << notices.text();
    else
        EXPECT_NE(notices.text().find(c.notice), std::string::npos) << notices.text();
}

INSTANTIATE_TEST_SUITE_P(Catalogues, StarCatalogueTable, ::testing::ValuesIn(catalogueCases), kivoCaseName);

} // namespace
