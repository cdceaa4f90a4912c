/*
 * Checks that a model written through the "ov" reader-writer comes back intact, and that damaged,
 * wrongly keyed or foreign input gives no node and a stated reason. The fixture sets a test key on
 * the shared Aes singleton and fetches the plug-in from the registry; the tests then go through
 * streams, direct file calls or osgDB's file functions. A record is a 4-byte length, a 16-byte IV,
 * the encrypted bytes and a 24-byte trailer, and many bad cases are made by cutting or replacing
 * those parts. The key is global state, so code that changes it has to put it back.
 */
#include "NamedCase.h"
#include "OsgPluginTesting.h"
#include "SampleModel.h"

#include <osg/Geode>
#include <osg/Geometry>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace kivo::osgplugins::testing;
using ReadResult = osgDB::ReaderWriter::ReadResult;
using WriteResult = osgDB::ReaderWriter::WriteResult;

namespace
{

osg::ref_ptr<osg::Geode> sampleModel()
{
    return kivo::test::sampleModel("sample", 30);
}

using kivo::test::verticesOf;

std::uint32_t leWord(const std::string& bytes, std::size_t at)
{
    // The bytes are read as unsigned because a plain char of 0x80 or more could be sign-extended
    // and spoil the upper bits. The bytes 10 01 00 00 give 0x110, which is 272. The caller must
    // make sure that four bytes exist from `at` on.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

/// Stands in for the "ive" reader-writer to show what the encrypted model
/// writer hands it.
class IveSpy : public osgDB::ReaderWriter
{
public:
    // Mutable because writeNode is const in the base class, yet has to leave behind what it was
    // given.
    mutable std::string optionString = "(none)";
    bool acceptsExtension(const std::string& extension) const override { return extension == "ive"; }
    WriteResult writeNode(const osg::Node&, std::ostream& out, const Options* options) const override
    {
        optionString = options != nullptr ? options->getOptionString() : "(none)";
        out << "spy";
        return WriteResult(WriteResult::FILE_SAVED);
    }
};

/// Puts the spy in front of the registry's readers for one scope.
class ScopedIveSpy
{
public:
    ScopedIveSpy() : spy(new IveSpy)
    {
        auto& list = osgDB::Registry::instance()->getReaderWriterList();
        // The registry takes the first entry that accepts an extension, so the spy has to stand
        // before an "ive" plug-in that may already be loaded.
        list.insert(list.begin(), spy);
    }
    ~ScopedIveSpy() { osgDB::Registry::instance()->removeReaderWriter(spy.get()); }
    osg::ref_ptr<IveSpy> spy;
};

class EncryptedModel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The key is set before anything is encrypted. If the plug-in is not found, the fatal
        // assertion keeps the test body from running with a null rw.
        useKey(testKeyHex);
        rw = readerWriter("ov");
        ASSERT_NE(rw, nullptr);
    }
    // Some tests replace or clear the key of the process-wide singleton, so it is set again even
    // when a test stops early.
    void TearDown() override { useKey(testKeyHex); }

    std::string encryptedModel()
    {
        std::stringstream out;
        // EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns
        // void.
        EXPECT_EQ(rw->writeNode(*sampleModel(), out, nullptr).status(), WriteResult::FILE_SAVED);
        return out.str();
    }

    osgDB::ReaderWriter* rw = nullptr;
    Scratch scratch;
};

TEST_F(EncryptedModel, StreamRoundTripKeepsTheModel)
{
    EXPECT_STREQ(rw->className(), "ReaderWriterOV");
    const std::string record = encryptedModel();
    // The size is checked first because leWord reads four bytes without a bounds check; 20 is the
    // length field of 4 plus the IV of 16.
    ASSERT_GE(record.size(), 20u);
    // The length of the "ive" data, then the IV and exactly that many bytes,
    // then the integrity trailer.
    EXPECT_EQ(record.size(), 20u + leWord(record, 0) + kivo::cryptography::Aes::trailerSize);
    EXPECT_EQ(record.substr(record.size() - 24, 8), "KIVOMAC1");

    std::istringstream in(record);
    ReadResult result = rw->readNode(in, nullptr);
    ASSERT_TRUE(result.validNode()) << result.message();
    EXPECT_EQ(verticesOf(result.getNode()), verticesOf(sampleModel().get()));
    EXPECT_EQ(result.getNode()->getName(), "sample");
}

/// A model followed by bytes that never end, as a pipe or a device gives.
class EndlessAfter : public std::streambuf
{
public:
    explicit EndlessAfter(std::string head) : _head(std::move(head)) {}

protected:
    int_type underflow() override
    {
        // The first call hands out the whole head and later calls 4096 filler bytes, so end of
        // file is never reported. The get area points into _piece, which therefore has to stay a
        // member and is refilled only once it has been used up.
        if (_at < _head.size())
            _piece.assign(_head, _at, std::string::npos), _at = _head.size();
        else
            _piece.assign(4096, 'x');
        setg(_piece.data(), _piece.data(), _piece.data() + _piece.size());
        // to_int_type keeps a first byte of 0xff from being taken for the end-of-file value.
        return traits_type::to_int_type(_piece[0]);
    }

private:
    std::string _head;
    std::size_t _at = 0;
    std::string _piece;
};

TEST_F(EncryptedModel, AnEndlessStreamIsRefusedAfterItsRecord)
{
    EndlessAfter endless(encryptedModel());
    std::istream in(&endless);
    // A reader that tried to drain the stream before judging it would never return here, so this
    // also shows that reading stops soon after the record.
    ReadResult result = rw->readNode(in, nullptr);
    EXPECT_EQ(result.status(), ReadResult::ERROR_IN_READING_FILE);
    EXPECT_NE(result.message().find("byte(s) follow its encrypted record"), std::string::npos) << result.message();
}

TEST_F(EncryptedModel, FileRoundTripThroughTheRegistry)
{
    ASSERT_TRUE(osgDB::writeNodeFile(*sampleModel(), scratch.file("m.ov")));
    osg::ref_ptr<osg::Node> node = osgDB::readRefNodeFile(scratch.file("m.ov"));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(verticesOf(node.get()), verticesOf(sampleModel().get()));
    // Nothing is left beside it from the writing.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
}

TEST_F(EncryptedModel, UpperCaseExtensionAndObjectReads)
{
    ASSERT_EQ(rw->writeNode(*sampleModel(), scratch.file("M.OV"), nullptr).status(), WriteResult::FILE_SAVED);
    EXPECT_TRUE(rw->readNode(scratch.file("M.OV"), nullptr).validNode());
    EXPECT_TRUE(rw->readObject(scratch.file("M.OV"), nullptr).validNode());
    // Neither m.ovx nor missing.ov exists. The different results show that a foreign extension is
    // turned down as such, before a missing file is reported.
    EXPECT_EQ(rw->readNode(scratch.file("m.ovx"), nullptr).status(), ReadResult::FILE_NOT_HANDLED);
    EXPECT_EQ(rw->readNode(scratch.file("missing.ov"), nullptr).status(), ReadResult::FILE_NOT_FOUND);
    EXPECT_EQ(rw->writeNode(*sampleModel(), scratch.file("m.osgt"), nullptr).status(), WriteResult::FILE_NOT_HANDLED);
}

TEST_F(EncryptedModel, ReadsNextToTheCallersDatabasePath)
{
    ASSERT_EQ(rw->writeNode(*sampleModel(), scratch.file("near.ov"), nullptr).status(), WriteResult::FILE_SAVED);
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options;
    options->setDatabasePath(scratch.path());
    // The bare name is resolved through the database path in the options, not through the working
    // directory.
    EXPECT_NE(osgDB::readRefNodeFile("near.ov", options.get()), nullptr);
}

TEST_F(EncryptedModel, StreamWritesLeaveTexturesOutFileWritesKeepTheCallersOptions)
{
    ScopedIveSpy ive;
    std::ostringstream out;
    // The spy writes only the three bytes "spy", which are encrypted like a model. The record is
    // good for checking the options but could not be read back as a node.
    ASSERT_EQ(rw->writeNode(*sampleModel(), out, nullptr).status(), WriteResult::FILE_SAVED);
    EXPECT_EQ(ive.spy->optionString, "noTexturesInIVEFile");

    osg::ref_ptr<osgDB::Options> options = new osgDB::Options("compressed");
    ASSERT_EQ(rw->writeNode(*sampleModel(), scratch.file("kept.ov"), options.get()).status(), WriteResult::FILE_SAVED);
    EXPECT_EQ(ive.spy->optionString, "compressed");
}

TEST_F(EncryptedModel, AFailedWriteKeepsTheFileThatWasThere)
{
    writeText(scratch.file("old.ov"), "old");
    // Without a key the encryption is expected to fail, which makes the write break off while
    // old.ov already exists. TearDown sets the key again.
    kivo::cryptography::Aes::getSingleton()->setKey(nullptr);
    NoticeCapture notices;
    EXPECT_EQ(rw->writeNode(*sampleModel(), scratch.file("old.ov"), nullptr).status(),
              WriteResult::ERROR_IN_WRITING_FILE);
    EXPECT_EQ(readText(scratch.file("old.ov")), "old");
    EXPECT_NE(notices.text().find("Error writing file: "), std::string::npos);
    // One entry means that old.ov is alone, with no partly written file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
}

// One way to spoil a record. `make` gets an intact record and returns the bytes to store; `reason`
// is the text that must directly follow the file name in the notice, and it may be just the
// beginning of the message.
struct BadModelCase
{
    const char* name;
    std::string (*make)(const std::string& goodRecord);
    const char* reason;
};
KIVO_NAMED_CASE(BadModelCase)

std::string recordOf(const std::string& plain)
{
    // Encrypts any text under the current key, which gives an intact record whose content need not
    // be a model.
    std::istringstream in(plain);
    std::ostringstream out;
    kivo::cryptography::Aes::getSingleton()->encrypt(in, out);
    return out.str();
}

// The expected reason depends on which part survives. With the length kept but the trailer gone,
// garbage is noticed only by its content; with the trailer kept, the trailer no longer matches. A
// length of 0xffffffff plus the 20 leading bytes gives the announced 4294967315, against 4 + 40 =
// 44 bytes held. "tail" in place of the trailer counts as 4 extra bytes, but after the trailer as
// 24 + 4 = 28.
const BadModelCase badModels[] = {
    {"EmptyFile", [](const std::string&) { return std::string(); }, "the record does not decrypt"},
    {"ShortHeader", [](const std::string&) { return std::string("\x10\x00", 2); }, "the record does not decrypt"},
    {"TruncatedRecord", [](const std::string& good) { return good.substr(0, good.size() / 2); },
     "the record does not decrypt"},
    {"HugeLengthField", [](const std::string& good) { return std::string("\xff\xff\xff\xff", 4) + good.substr(4, 40); },
     "the record does not decrypt: it announces 4294967315 bytes but the file holds 44"},
    {"GarbageAfterTheLength",
     [](const std::string& good) { return good.substr(0, 4) + std::string(good.size() - 4 - 24, '\x5a'); },
     "not an encrypted model (wrong key or damaged file)"},
    {"SealedGarbageAfterTheLength",
     [](const std::string& good)
     { return good.substr(0, 4) + std::string(good.size() - 28, '\x5a') + good.substr(good.size() - 24); },
     "the file is damaged or was encrypted with another content key (the key in use: the key set by the program)"},
    {"WrongKey",
     [](const std::string&)
     {
         // The other key is in force just for this write. It must be swapped back before
         // returning, or the test would read the record with the key that made it.
         useKey(otherKeyHex);
         std::stringstream out;
         readerWriter("ov")->writeNode(*sampleModel(), out, nullptr);
         useKey(testKeyHex);
         return out.str();
     },
     "the file is damaged or was encrypted with another content key (the key in use: the key set by the program)"},
    {"WrongKeyWithoutTrailer",
     [](const std::string&)
     {
         useKey(otherKeyHex);
         std::stringstream out;
         readerWriter("ov")->writeNode(*sampleModel(), out, nullptr);
         useKey(testKeyHex);
         // Dropping the 24 trailer bytes leaves nothing to check the key against, so the wrong key
         // shows only when the decrypted bytes are no model.
         return out.str().substr(0, out.str().size() - 24);
     },
     "not an encrypted model (wrong key or damaged file)"},
    {"BytesAfterTheRecord", [](const std::string& good) { return good.substr(0, good.size() - 24) + "tail"; },
     "the file is damaged: 4 byte(s) follow its encrypted record"},
    {"BytesAfterTheTrailer", [](const std::string& good) { return good + "tail"; },
     "the file is damaged: 28 byte(s) follow its encrypted record"},
    {"OtherFormatInside", [](const std::string&) { return recordOf("#Ascii Scene\n#Version 161\n"); },
     "not an encrypted model (wrong key or damaged file)"},
};

class BadModelTable : public EncryptedModel, public ::testing::WithParamInterface<BadModelCase>
{
};

TEST_P(BadModelTable, GivesNoNodeAndSaysWhy)
{
    const BadModelCase& c = GetParam();
    // `make` runs here, after SetUp, because several cases need the key and the plug-in.
    writeText(scratch.file("bad.ov"), c.make(encryptedModel()));
    NoticeCapture notices;
    osg::ref_ptr<osg::Node> node;
    EXPECT_NO_THROW(node = osgDB::readRefNodeFile(scratch.file("bad.ov")));
    EXPECT_EQ(node, nullptr);
    ReadResult direct = rw->readNode(scratch.file("bad.ov"), nullptr);
    EXPECT_EQ(direct.status(), ReadResult::ERROR_IN_READING_FILE);
    // The capture holds the notices of both reads above, so the text may come from either of them.
    EXPECT_NE(notices.text().find("Error reading file: \"" + scratch.file("bad.ov") + "\": " + c.reason),
              std::string::npos)
        << notices.text();

    // The same bytes must also fail as a stream, where the reader gets no file name.
    std::ifstream stream(scratch.file("bad.ov"), std::ios::binary);
    EXPECT_EQ(rw->readNode(stream, nullptr).status(), ReadResult::ERROR_IN_READING_FILE);
}

INSTANTIATE_TEST_SUITE_P(Files, BadModelTable, ::testing::ValuesIn(badModels), kivoCaseName);

} // namespace
