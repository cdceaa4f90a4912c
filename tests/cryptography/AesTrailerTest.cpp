// The integrity trailer: its CMAC against libcrypto's, its check over
// streams and files, and the key's source named for messages.
#include "AesTesting.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <string>
#include <vector>

using namespace kivo::cryptography;
using namespace kivo::cryptography::testing;

namespace
{

/// libcrypto's AES-128 CMAC: the oracle.
Bytes oracleCmac(const Bytes& key, const Bytes& data)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                                 OSSL_PARAM_construct_end()};
    Bytes tag(16);
    std::size_t length = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, data.data(), data.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, tag.data(), &length, tag.size()), 1);
    EXPECT_EQ(length, 16u);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return tag;
}

/// The trailer as its description says: the magic, then the CMAC under
/// the key that one block of the content key makes of the fixed label.
Bytes expectedTrailer(const Bytes& contentKey, const Bytes& record)
{
    const unsigned char label[16] = {'k', 'i', 'v', 'o', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't', ' ', 'm', 'a', 'c'};
    const Block macKey = aesBlock(contentKey, label, true);
    Bytes trailer(Aes::trailerMagic, Aes::trailerMagic + Aes::trailerMagicSize);
    const Bytes tag = oracleCmac(Bytes(macKey.begin(), macKey.end()), record);
    trailer.insert(trailer.end(), tag.begin(), tag.end());
    return trailer;
}

class AesTrailerTest : public ::testing::Test
{
protected:
    void SetUp() override { aes.setKey(storedKey(testKeyHex).c_str()); }

    Bytes trailerOf(const Bytes& record)
    {
        Bytes trailer(Aes::trailerSize);
        EXPECT_TRUE(aes.makeTrailer(record.data(), record.size(), trailer.data()));
        return trailer;
    }

    Bytes sealed(const Bytes& record)
    {
        Bytes bytes = record;
        const Bytes trailer = trailerOf(record);
        bytes.insert(bytes.end(), trailer.begin(), trailer.end());
        return bytes;
    }

    ScratchDirectory dir;
    Aes aes;
    const Bytes key = hexBytes(testKeyHex);
};

class AesTrailerOracleTest : public AesTrailerTest, public ::testing::WithParamInterface<std::size_t>
{
};

TEST_P(AesTrailerOracleTest, IsTheMagicThenLibcryptoCmac)
{
    const Bytes record = plaintext(GetParam(), 5);
    EXPECT_EQ(trailerOf(record), expectedTrailer(key, record));
}

// Empty, partial and whole last blocks, and lengths past the piece size
// in which the chain runs.
INSTANTIATE_TEST_SUITE_P(Lengths, AesTrailerOracleTest,
                         ::testing::Values(0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 65536u, 65537u, 200003u));

TEST_F(AesTrailerTest, FileTrailerIsTheOneOfItsBytes)
{
    const Bytes record = plaintext(1000, 3);
    writeFile(dir.file("sealed"), record);
    ASSERT_TRUE(aes.appendTrailer(dir.file("sealed").c_str()));
    Bytes expected = record;
    const Bytes trailer = expectedTrailer(key, record);
    expected.insert(expected.end(), trailer.begin(), trailer.end());
    EXPECT_EQ(readFile(dir.file("sealed")), expected);
}

TEST_F(AesTrailerTest, CheckFindsAbsentAuthenticAndForged)
{
    const Bytes record = plaintext(100, 4);
    EXPECT_EQ(aes.checkTrailer(record.data(), record.size()), Aes::Trailer::Absent);
    const Bytes bytes = sealed(record);
    EXPECT_EQ(aes.checkTrailer(bytes.data(), bytes.size()), Aes::Trailer::Authentic);
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::Ok);

    Aes other;
    other.setKey(storedKey(otherKeyHex).c_str());
    EXPECT_EQ(other.checkTrailer(bytes.data(), bytes.size()), Aes::Trailer::Forged);
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::Damaged);
}

TEST_F(AesTrailerTest, EveryFlippedBitIsCaught)
{
    // A bit flipped in the magic still leaves a trailer: one that no longer
    // reads as the magic exactly is refused, not taken for an old file.
    const Bytes bytes = sealed(plaintext(40, 6));
    for (std::size_t at = 0; at < bytes.size(); ++at)
        for (int bit = 0; bit < 8; ++bit)
        {
            Bytes damaged = bytes;
            damaged[at] ^= static_cast<unsigned char>(1u << bit);
            EXPECT_EQ(aes.checkTrailer(damaged.data(), damaged.size()), Aes::Trailer::Forged)
                << "byte " << at << " bit " << bit;
        }
}

TEST_F(AesTrailerTest, CheckWithoutKeyIsUnchecked)
{
    const Bytes bytes = sealed(plaintext(50, 7));
    aes.setKey(nullptr);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(aes.checkTrailer(bytes.data(), bytes.size()), Aes::Trailer::Unchecked);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), keyLengthMessage);
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::KeyError);
}

TEST_F(AesTrailerTest, SealedFileDecryptsAndOldFileStillDoes)
{
    const Bytes plain = plaintext(77, 8);
    writeFile(dir.file("plain"), plain);
    ASSERT_TRUE(aes.encrypt_file(dir.file("plain").c_str(), dir.file("old").c_str()));
    ASSERT_TRUE(aes.encrypt_file(dir.file("plain").c_str(), dir.file("sealed").c_str()));
    ASSERT_TRUE(aes.appendTrailer(dir.file("sealed").c_str()));
    for (const char* name : {"old", "sealed"})
    {
        auto stream = aes.decrypt_file(dir.file(name).c_str());
        EXPECT_EQ(Aes::lastStatus(), Aes::Status::Ok) << name;
        EXPECT_EQ(stream->str(), asString(plain)) << name;
    }
}

TEST_F(AesTrailerTest, DamagedSealedFileIsRefusedWhole)
{
    const Bytes plain = plaintext(40, 9);
    writeFile(dir.file("plain"), plain);
    ASSERT_TRUE(aes.encrypt_file(dir.file("plain").c_str(), dir.file("sealed").c_str()));
    ASSERT_TRUE(aes.appendTrailer(dir.file("sealed").c_str()));
    const Bytes bytes = readFile(dir.file("sealed"));
    for (std::size_t at = 0; at < bytes.size(); ++at)
    {
        Bytes damaged = bytes;
        damaged[at] ^= 0x10;
        writeFile(dir.file("damaged"), damaged);
        ::testing::internal::CaptureStdout();
        auto stream = aes.decrypt_file(dir.file("damaged").c_str());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "The input file: " + dir.file("damaged") + " is damaged or was encrypted with another content key\n")
            << "byte " << at;
        EXPECT_EQ(Aes::lastStatus(), Aes::Status::Damaged) << "byte " << at;
        EXPECT_EQ(stream->str(), "") << "byte " << at;
    }
    EXPECT_STREQ(Aes::describe(Aes::Status::Damaged), "the file is damaged or was encrypted with another content key");
}

/// Scene-like text of `length` bytes, as an encrypted scene holds.
Bytes trailerSceneText(std::size_t length)
{
    std::string text;
    while (text.size() < length)
        text += "<group DEF='secret'><Node DEF='inner'/></group>\n";
    return asBytes(text.substr(text.size() - length));
}

/// A sealed file cut short by `cut` bytes, or with `extra` bytes of `fill`
/// after its trailer.
struct SealedDamageCase
{
    std::string name;
    std::size_t length;
    std::size_t cut;
    std::size_t extra;
    char fill;
};
KIVO_NAMED_CASE(SealedDamageCase)

std::vector<SealedDamageCase> sealedDamageCases()
{
    std::vector<SealedDamageCase> rows;
    // A plaintext of whole blocks and one with a partial last block: each
    // cut inside the MAC, inside the magic, and at its first byte.
    for (std::size_t length : {96u, 203u})
        for (std::size_t cut = 1; cut < Aes::trailerSize; ++cut)
            rows.push_back({"Length" + std::to_string(length) + "Cut" + std::to_string(cut), length, cut, 0, 0});
    rows.push_back({"OneByteAfter", 203, 0, 1, 'x'});
    rows.push_back({"SixtyFourKiBOfZerosAfter", 203, 0, 64 * 1024, 0});
    return rows;
}

class AesSealedDamageTest : public AesTrailerTest, public ::testing::WithParamInterface<SealedDamageCase>
{
};

TEST_P(AesSealedDamageTest, IsRefusedBeforeAnyPlaintext)
{
    // Without the trailer at its very end, the file was once taken for an
    // old one and its plaintext handed on.
    const SealedDamageCase& row = GetParam();
    writeFile(dir.file("plain"), trailerSceneText(row.length));
    ASSERT_TRUE(aes.encrypt_file(dir.file("plain").c_str(), dir.file("sealed").c_str()));
    ASSERT_TRUE(aes.appendTrailer(dir.file("sealed").c_str()));
    Bytes bytes = readFile(dir.file("sealed"));
    bytes.resize(bytes.size() - row.cut);
    bytes.insert(bytes.end(), row.extra, static_cast<unsigned char>(row.fill));
    writeFile(dir.file("damaged"), bytes);
    ::testing::internal::CaptureStdout();
    auto stream = aes.decrypt_file(dir.file("damaged").c_str());
    const std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(stream->str(), "");
    if (row.cut > 0)
    {
        EXPECT_EQ(said, "The input file: " + dir.file("damaged") + " is cut short inside its integrity trailer\n");
        EXPECT_EQ(Aes::lastStatus(), Aes::Status::ReadError);
    }
    else
    {
        EXPECT_EQ(said, "The input file: " + dir.file("damaged") + " is damaged: " + std::to_string(row.extra) +
                            " byte(s) follow its integrity trailer\n");
        EXPECT_EQ(Aes::lastStatus(), Aes::Status::Damaged);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, AesSealedDamageTest, ::testing::ValuesIn(sealedDamageCases()), kivoCaseName);

TEST_F(AesTrailerTest, OldFileEndingAsATrailerStartsStillDecrypts)
{
    // One old file in 256 ends with the magic's first byte, as a sealed one
    // cut inside its magic does: its plaintext, text to the end, tells it.
    const Bytes plain = trailerSceneText(203);
    std::string record;
    for (int attempt = 0; attempt < 10000 && (record.empty() || record.back() != Aes::trailerMagic[0]); ++attempt)
        record = streamRecord(aes, plain);
    ASSERT_EQ(record.back(), Aes::trailerMagic[0]);
    writeFile(dir.file("old"), asBytes(record.substr(4)));
    auto stream = aes.decrypt_file(dir.file("old").c_str());
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::Ok);
    EXPECT_EQ(stream->str(), asString(plain));
}

TEST_F(AesTrailerTest, KeySourceIsNamedNeverTheKey)
{
    {
        ScopedEnvironment variable("OV.KIVO.ENCRYPT_KEY", storedKey(testKeyHex).c_str());
        EXPECT_EQ(Aes().keySource(), "the environment variable OV.KIVO.ENCRYPT_KEY");
    }
    {
        ScopedEnvironment variable("OV.KIVO.ENCRYPT_KEY", nullptr);
        EXPECT_EQ(Aes().keySource(), "no key set");
    }
    EXPECT_EQ(aes.keySource(), "the key set by the program");
    aes.setKey(storedKey(testKeyHex).c_str(), "the content key file \"/keys/a.key\"");
    EXPECT_EQ(aes.keySource(), "the content key file \"/keys/a.key\"");
    Aes copy(aes);
    EXPECT_EQ(copy.keySource(), "the content key file \"/keys/a.key\"");
    aes.setKey(nullptr, "ignored");
    EXPECT_EQ(aes.keySource(), "no key set");
}

} // namespace
