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

#include <osgDB/ReadFile>

#include <chrono>
#include <cstring>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

/// What stands behind an encrypted file's name instead of a regular file.
enum class OddFileKind
{
    FifoAlone,
    FifoWithWriter,
    DevZero
};

struct OddFileCase
{
    const char* name;
    const char* extension;
    OddFileKind kind;
};
KIVO_NAMED_CASE(OddFileCase)

const OddFileCase oddFileCases[] = {
    {"ModelFifoAlone", "ov", OddFileKind::FifoAlone},
    {"ModelFifoWithWriter", "ov", OddFileKind::FifoWithWriter},
    {"ModelDevZero", "ov", OddFileKind::DevZero},
    {"TextureFifoAlone", "ovtex", OddFileKind::FifoAlone},
    {"TextureFifoWithWriter", "ovtex", OddFileKind::FifoWithWriter},
    {"TextureDevZero", "ovtex", OddFileKind::DevZero},
};

/// Makes `file` a FIFO or a link to /dev/zero. For a FIFO with a writer,
/// the writer's end is returned: it announces a 2 GiB record and has more
/// bytes waiting, and never ends while it is open.
int makeOddFile(const std::string& file, OddFileKind kind)
{
    if (kind == OddFileKind::DevZero)
    {
        EXPECT_EQ(::symlink("/dev/zero", file.c_str()), 0);
        return -1;
    }
    EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
    if (kind == OddFileKind::FifoAlone)
        return -1;
    const int writer = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(writer, 0);
    const std::string bytes = std::string("\x00\x00\x00\x80", 4) + std::string(60000, 'x');
    EXPECT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return writer;
}

/// Waits for `reading`; one still waiting after a long while (a reader
/// that blocks on the FIFO) is let go by writers that come and go, as often
/// as it opens the FIFO again, so that the test ends. False when it had to
/// be let go.
template <typename Result> bool endsUnaided(std::future<Result>& reading, const std::string& file, int& writer)
{
    if (reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
        return true;
    do
    {
        if (writer < 0)
            writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0)
            ::close(writer);
        writer = -1;
    } while (reading.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
    return false;
}

class NotARegularFile : public ::testing::TestWithParam<OddFileCase>
{
protected:
    void SetUp() override { useKey(testKeyHex); }
    Scratch scratch;
};

TEST_P(NotARegularFile, IsRefusedNamingTheFileAndWhy)
{
    // Such a file once kept the reader waiting for a writer for ever, or
    // read on as long as a writer went on.
    const OddFileCase& c = GetParam();
    osgDB::ReaderWriter* rw = readerWriter(c.extension);
    ASSERT_NE(rw, nullptr);
    const std::string file = scratch.file(std::string("odd.") + c.extension);
    int writer = makeOddFile(file, c.kind);
    NoticeCapture notices;
    const bool model = std::strcmp(c.extension, "ov") == 0;
    std::future<ReadResult> reading = std::async(
        std::launch::async, [&] { return model ? rw->readNode(file, nullptr) : rw->readImage(file, nullptr); });
    EXPECT_TRUE(endsUnaided(reading, file, writer));
    const ReadResult result = reading.get();
    if (writer >= 0)
        ::close(writer);
    EXPECT_EQ(result.status(), ReadResult::ERROR_IN_READING_FILE);
    EXPECT_EQ(result.message(), "\"" + file + "\": not a regular file");
    EXPECT_NE(notices.text().find("Error reading file: \"" + file + "\": not a regular file"), std::string::npos)
        << notices.text();
}

INSTANTIATE_TEST_SUITE_P(Files, NotARegularFile, ::testing::ValuesIn(oddFileCases), kivoCaseName);

TEST(NotARegularFileOfAMaterial, LeavesTheModelAndNamesTheTexture)
{
    // A model's material names the texture: the model still reads, and the
    // texture's refusal names it.
    useKey(testKeyHex);
    ASSERT_NE(readerWriter("ovtex"), nullptr);
    Scratch scratch;
    writeText(scratch.file("quad.obj"), "mtllib quad.mtl\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\n"
                                        "vt 1 1\nvt 0 1\nusemtl skin\nf 1/1 2/2 3/3 4/4\n");
    writeText(scratch.file("quad.mtl"), "newmtl skin\nKd 1 1 1\nmap_Kd tex.ovtex\n");
    int writer = makeOddFile(scratch.file("tex.ovtex"), OddFileKind::FifoAlone);
    NoticeCapture notices;
    std::future<osg::ref_ptr<osg::Node>> reading =
        std::async(std::launch::async, [&] { return osgDB::readRefNodeFile(scratch.file("quad.obj")); });
    EXPECT_TRUE(endsUnaided(reading, scratch.file("tex.ovtex"), writer));
    EXPECT_NE(reading.get(), nullptr);
    EXPECT_NE(notices.text().find("tex.ovtex\": not a regular file"), std::string::npos) << notices.text();
}

} // namespace
