// Every byte of a small encrypted model and texture flipped in turn, with
// and without the integrity trailer: no signal, no endless read, and every
// refusal names the file. With a trailer every flip is refused before the
// inner reader sees a byte.
#include "NamedCase.h"
#include "OsgPluginTesting.h"

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Image>

#include <gtest/gtest.h>

#include <cstring>

using namespace kivo::osgplugins::testing;
using kivo::cryptography::Aes;
using ReadResult = osgDB::ReaderWriter::ReadResult;

namespace
{

const std::string damagedReason = "the file is damaged or was encrypted with another content key (the key in use: "
                                  "the key set by the program)";

/// A small model drawn through element indices, as models made by tools
/// are, with per-vertex normals and an overall colour.
osg::ref_ptr<osg::Geode> indexedModel()
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec3Array> normals = new osg::Vec3Array;
    for (int i = 0; i < 6; ++i)
    {
        vertices->push_back(osg::Vec3(float(i), float(i % 2), float(i / 3)));
        normals->push_back(osg::Vec3(0, 0, 1));
    }
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array;
    colours->push_back(osg::Vec4(1, 0.5f, 0.25f, 1));
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->setNormalArray(normals.get(), osg::Array::BIND_PER_VERTEX);
    geometry->setColorArray(colours.get(), osg::Array::BIND_OVERALL);
    osg::ref_ptr<osg::DrawElementsUShort> triangles = new osg::DrawElementsUShort(osg::PrimitiveSet::TRIANGLES);
    for (unsigned short index : {0, 1, 2, 2, 3, 4, 3, 4, 5})
        triangles->push_back(index);
    geometry->addPrimitiveSet(triangles.get());
    geometry->addPrimitiveSet(new osg::DrawArrays(osg::PrimitiveSet::LINES, 0, 6));
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->setName("flips");
    geode->addDrawable(geometry.get());
    return geode;
}

osg::ref_ptr<osg::Image> smallImage()
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(4, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    for (unsigned int i = 0; i < image->getTotalSizeInBytes(); ++i)
        image->data()[i] = static_cast<unsigned char>(i * 7);
    return image;
}

struct FlipCase
{
    const char* name;
    const char* extension;
    bool trailer;
};
KIVO_NAMED_CASE(FlipCase)

const FlipCase flipCases[] = {
    {"ModelWithTrailer", "ov", true},
    {"ModelWithoutTrailer", "ov", false},
    {"TextureWithTrailer", "ovtex", true},
    {"TextureWithoutTrailer", "ovtex", false},
};

class DamagedFile : public ::testing::TestWithParam<FlipCase>
{
protected:
    void SetUp() override { useKey(testKeyHex); }

    std::string written(osgDB::ReaderWriter& rw)
    {
        std::stringstream out;
        const bool model = std::strcmp(GetParam().extension, "ov") == 0;
        const osgDB::ReaderWriter::WriteResult result =
            model ? rw.writeNode(*indexedModel(), out, nullptr) : rw.writeImage(*smallImage(), out, nullptr);
        EXPECT_EQ(result.status(), osgDB::ReaderWriter::WriteResult::FILE_SAVED);
        const std::string bytes = out.str();
        return GetParam().trailer ? bytes : bytes.substr(0, bytes.size() - Aes::trailerSize);
    }

    ReadResult read(osgDB::ReaderWriter& rw, const std::string& file)
    {
        return std::strcmp(GetParam().extension, "ov") == 0 ? rw.readNode(file, nullptr) : rw.readImage(file, nullptr);
    }

    Scratch scratch;
};

TEST_P(DamagedFile, EveryFlippedByteIsReadOrRefusedNamingTheFile)
{
    const FlipCase& c = GetParam();
    osgDB::ReaderWriter* rw = readerWriter(c.extension);
    ASSERT_NE(rw, nullptr);
    const std::string good = written(*rw);
    const std::string file = scratch.file(std::string("flipped.") + c.extension);
    writeText(file, good);
    ASSERT_TRUE(read(*rw, file).success());

    // Under the sanitizers the model's check in a child costs near a
    // second (a far larger process to fork, and the sanitizer's own report
    // of each huge allocation): every 16th byte keeps the run short there.
#ifdef KIVO_TEST_SANITIZED
    const std::size_t step = c.trailer ? 1 : 16;
#else
    const std::size_t step = 1;
#endif
    int refused = 0;
    for (std::size_t at = 0; at < good.size(); at += step)
    {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << (at % 8)));
        writeText(file, bytes);
        NoticeCapture notices;
        const ReadResult result = read(*rw, file);
        if (result.success())
        {
            EXPECT_FALSE(c.trailer) << "byte " << at << " was read";
            continue;
        }
        ++refused;
        EXPECT_EQ(result.status(), ReadResult::ERROR_IN_READING_FILE) << "byte " << at;
        const std::string named = "Error reading file: \"" + file + "\": ";
        EXPECT_NE(notices.text().find(named), std::string::npos) << "byte " << at << ": " << notices.text();
        if (c.trailer)
        {
            EXPECT_EQ(result.message(), "\"" + file + "\": " + damagedReason) << "byte " << at;
        }
    }
    EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Flips, DamagedFile, ::testing::ValuesIn(flipCases), kivoCaseName);

} // namespace
