/*
 * Checks the "ovtex" reader-writer: images come back with the same size and pixels and keep the
 * name they were asked for, while bad records give no image and a reason. The fixture sets the
 * test key and looks up the plug-in, and the tests pass a small generated image through streams
 * and files. The bad cases start from a good record, from one made under another key, or from
 * foreign data encrypted directly, so that both the record checks and the checks on the decrypted
 * DDS data are reached. The key belongs to a shared singleton and is restored after each test.
 */
#include "NamedCase.h"
#include "OsgPluginTesting.h"

#include <osg/Geode>
#include <osg/Image>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>

#include <gtest/gtest.h>

#include <cstring>

using namespace kivo::osgplugins::testing;
using ReadResult = osgDB::ReaderWriter::ReadResult;
using WriteResult = osgDB::ReaderWriter::WriteResult;

namespace
{

/// 8 x 4 RGBA; each pixel holds its column and row, so a flip shows.
osg::ref_ptr<osg::Image> sampleImage()
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(8, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    for (int t = 0; t < 4; ++t)
        for (int s = 0; s < 8; ++s)
        {
            unsigned char* p = image->data(s, t);
            // The factors keep the values within a byte: the last pixel, column 7 and row 3, holds
            // 210 and 180.
            p[0] = static_cast<unsigned char>(s * 30);
            p[1] = static_cast<unsigned char>(t * 60);
            p[2] = 100;
            p[3] = 255;
        }
    return image;
}

std::string textureRecordOf(const std::string& plain)
{
    // Goes round the image writer, so that data it would not produce can be put into a record that
    // decrypts without error.
    std::istringstream in(plain);
    std::ostringstream out;
    kivo::cryptography::Aes::getSingleton()->encrypt(in, out);
    return out.str();
}

class EncryptedTexture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useKey(testKeyHex);
        rw = readerWriter("ovtex");
        ASSERT_NE(rw, nullptr);
    }
    // The wrong-key cases change the key of the singleton that other tests in this process share.
    void TearDown() override { useKey(testKeyHex); }

    std::string encryptedTexture()
    {
        std::stringstream out;
        // This does not stop on failure, as a function that returns a value cannot use ASSERT; the
        // caller then gets whatever was written.
        EXPECT_EQ(rw->writeImage(*sampleImage(), out, nullptr).status(), WriteResult::FILE_SAVED);
        return out.str();
    }

    osgDB::ReaderWriter* rw = nullptr;
    Scratch scratch;
};

TEST_F(EncryptedTexture, StreamRoundTripKeepsSizeAndPixels)
{
    EXPECT_STREQ(rw->className(), "ReaderWriterOVTEX");
    std::istringstream in(encryptedTexture());
    ReadResult result = rw->readImage(in, nullptr);
    ASSERT_TRUE(result.validImage()) << result.message();
    const osg::Image* image = result.getImage();
    EXPECT_EQ(image->s(), 8);
    EXPECT_EQ(image->t(), 4);
    // The "dds" writer stores the rows top down and "dds_flip" turns them
    // back, so the pixels come back where they were.
    const osg::ref_ptr<osg::Image> original = sampleImage();
    // The sizes must agree before memcmp, which reads as many bytes from the image as the original
    // has.
    ASSERT_EQ(image->getTotalSizeInBytes(), original->getTotalSizeInBytes());
    EXPECT_EQ(std::memcmp(image->data(), original->data(), original->getTotalSizeInBytes()), 0);
}

TEST_F(EncryptedTexture, ReadThroughAFileNameKeepsThatName)
{
    writeText(scratch.file("t.ovtex"), encryptedTexture());
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options;
    options->setDatabasePath(scratch.path());
    osg::ref_ptr<osg::Image> image = osgDB::readRefImageFile("t.ovtex", options.get());
    ASSERT_NE(image, nullptr);
    // The image carries the name as requested, not the full path at which the database path led to
    // it.
    EXPECT_EQ(image->getFileName(), "t.ovtex");
    EXPECT_EQ(image->s(), 8);
}

TEST_F(EncryptedTexture, FileWritesAreWholeAndUpperCaseIsAccepted)
{
    ASSERT_TRUE(osgDB::writeImageFile(*sampleImage(), scratch.file("T.OVTEX")));
    ReadResult result = rw->readObject(scratch.file("T.OVTEX"), nullptr);
    ASSERT_TRUE(result.validImage());
    // Here the full path was requested, so the full path is the name.
    EXPECT_EQ(result.getImage()->getFileName(), scratch.file("T.OVTEX"));
    // The written file is the folder's single entry, so no temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
}

TEST_F(EncryptedTexture, OnlyImagesAreWritten)
{
    std::ostringstream out;
    osg::ref_ptr<osg::Geode> node = new osg::Geode;
    // A Geode is an osg::Object but no image, so both the stream and the file form of writeObject
    // must decline it rather than report a write error.
    EXPECT_EQ(rw->writeObject(*node, out, nullptr).status(), WriteResult::FILE_NOT_HANDLED);
    EXPECT_EQ(rw->writeObject(*node, scratch.file("n.ovtex"), nullptr).status(), WriteResult::FILE_NOT_HANDLED);
    EXPECT_EQ(rw->writeImage(*sampleImage(), scratch.file("n.png"), nullptr).status(), WriteResult::FILE_NOT_HANDLED);
    EXPECT_EQ(rw->readImage(scratch.file("missing.ovtex"), nullptr).status(), ReadResult::FILE_NOT_FOUND);
    // The longer extension must not pass as "ovtex"; the file does not exist either, yet the
    // answer is about the format.
    EXPECT_EQ(rw->readImage(scratch.file("t.ovtexx"), nullptr).status(), ReadResult::FILE_NOT_HANDLED);
}

/// A DDS header that claims a 65536 x 65536 RGBA image over a few bytes.
std::string giantDds()
{
    std::string dds = "DDS ";
    std::string header(124, '\0');
    // Stores a value with its low byte first, as DDS files do. Offsets count from the start of the
    // 124-byte header, after the four magic bytes.
    auto put = [&header](std::size_t at, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            header[at + i] = static_cast<char>(v >> (8 * i));
    };
    put(0, 124);
    put(4, 0x1 | 0x2 | 0x4 | 0x1000);
    // 65536 x 65536 pixels of 4 bytes would need 16 GiB, while the whole data is 4 + 124 + 64 =
    // 192 bytes. A reader that allocated by the header alone would ask for all of it.
    put(8, 65536);
    put(12, 65536);
    put(72, 32);   // pixel format size
    put(76, 0x41); // RGB with alpha
    put(84, 32);
    return dds + header + std::string(64, '\x7f');
}

// Pairs a way to spoil a good record with the reason expected in the notice. Cutting 24 + 7 bytes
// removes the trailer and the end of the data, so decryption fails; cutting just 7 leaves 24 - 7 =
// 17 bytes of trailer, which are reported as bytes after the record.
struct BadTextureCase
{
    const char* name;
    std::string (*make)(const std::string& goodRecord);
    const char* reason;
};
KIVO_NAMED_CASE(BadTextureCase)

const BadTextureCase badTextures[] = {
    {"EmptyFile", [](const std::string&) { return std::string(); }, "the record does not decrypt"},
    {"TruncatedRecord", [](const std::string& good) { return good.substr(0, good.size() - 24 - 7); },
     "the record does not decrypt"},
    {"TruncatedTrailer", [](const std::string& good) { return good.substr(0, good.size() - 7); },
     "the file is damaged: 17 byte(s) follow its encrypted record"},
    {"GarbageAfterTheLength",
     [](const std::string& good) { return good.substr(0, 4) + std::string(good.size() - 4 - 24, '\x33'); },
     "not an encrypted DDS texture (wrong key or damaged file)"},
    {"WrongKey",
     [](const std::string&)
     {
         // Writes under the other key and then returns to the test key, with which the record is
         // read.
         useKey(otherKeyHex);
         std::stringstream out;
         readerWriter("ovtex")->writeImage(*sampleImage(), out, nullptr);
         useKey(testKeyHex);
         return out.str();
     },
     "the file is damaged or was encrypted with another content key (the key in use: the key set by the program)"},
    {"WrongKeyWithoutTrailer",
     [](const std::string&)
     {
         useKey(otherKeyHex);
         std::stringstream out;
         readerWriter("ovtex")->writeImage(*sampleImage(), out, nullptr);
         useKey(testKeyHex);
         // With the trailer gone the key cannot be checked first, so the failure is found in the
         // decrypted bytes, which are no DDS data.
         return out.str().substr(0, out.str().size() - 24);
     },
     "not an encrypted DDS texture (wrong key or damaged file)"},
    {"PngInside", [](const std::string&) { return textureRecordOf("\x89PNG\r\n\x1a\n" + std::string(200, '\0')); },
     "not an encrypted DDS texture (wrong key or damaged file)"},
    {"GiantImageHeader", [](const std::string&) { return textureRecordOf(giantDds()); },
     "the DDS header announces more image than the file holds"},
};

class BadTextureTable : public EncryptedTexture, public ::testing::WithParamInterface<BadTextureCase>
{
};

TEST_P(BadTextureTable, GivesNoImageAndSaysWhy)
{
    const BadTextureCase& c = GetParam();
    // The record is built inside the test body, once SetUp has set the key and found the plug-in.
    writeText(scratch.file("bad.ovtex"), c.make(encryptedTexture()));
    NoticeCapture notices;
    osg::ref_ptr<osg::Image> image;
    // The read through osgDB must end in a null image and not in an exception; the direct call
    // below shows the exact status.
    EXPECT_NO_THROW(image = osgDB::readRefImageFile(scratch.file("bad.ovtex")));
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(rw->readImage(scratch.file("bad.ovtex"), nullptr).status(), ReadResult::ERROR_IN_READING_FILE);
    // The reason has to come straight after the quoted path, but the message may go on behind it.
    EXPECT_NE(notices.text().find("Error reading file: \"" + scratch.file("bad.ovtex") + "\": " + c.reason),
              std::string::npos)
        << notices.text();
}

INSTANTIATE_TEST_SUITE_P(Files, BadTextureTable, ::testing::ValuesIn(badTextures), kivoCaseName);

} // namespace
