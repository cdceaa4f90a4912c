// Decryption of records made by libcrypto's own CBC-CS2, not by the library:
// a fault shared by the library's encryption and decryption cannot hide
// behind a round trip. The lengths put the stolen pair on either side of the
// boundaries where the bulk of the data is cut into pieces, and the returned
// plaintext stream is checked for its size, its content and its position.
// Streams whose memory the library reads and writes in place are checked
// against the same oracle, and for not being written past their end.
#include "AesTesting.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace kivo::cryptography;
using namespace kivo::cryptography::testing;

namespace
{

/// An output whose put area is all of its memory, with guard bytes after it:
/// the library may write straight into it, and must stop at its end.
class RoomyOutput : public std::streambuf
{
public:
    explicit RoomyOutput(std::size_t size) : _bytes(size + guard, '#') { setp(&_bytes[0], &_bytes[0] + size); }
    std::string written() const { return std::string(pbase(), pptr()); }
    bool guardIntact() const { return _bytes.compare(_bytes.size() - guard, guard, std::string(guard, '#')) == 0; }

private:
    static constexpr std::size_t guard = 64;
    std::string _bytes;
};

struct OracleRow
{
    const char* name;
    std::size_t length;
};

class AesOracleDecryptTest : public ::testing::TestWithParam<OracleRow>
{
protected:
    void SetUp() override { aes.setKey(storedKey(testKeyHex).c_str()); }

    /// The file form of `plain`: an IV, then libcrypto's CBC-CS2.
    Bytes oracleFile(const Bytes& plain) const
    {
        const Block iv{0xa0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xaf};
        Bytes file(iv.begin(), iv.end());
        const Bytes cipher = cbcCs2(key, iv.data(), plain);
        file.insert(file.end(), cipher.begin(), cipher.end());
        return file;
    }

    Aes aes;
    const Bytes key = hexBytes(testKeyHex);
    ScratchDirectory dir;
};

TEST_P(AesOracleDecryptTest, StreamFormGivesThePlaintextAndStopsAfterTheRecord)
{
    const Bytes plain = plaintext(GetParam().length);
    const auto l = static_cast<std::uint32_t>(plain.size());
    std::string record{char(l), char(l >> 8), char(l >> 16), char(l >> 24)};
    record += asString(oracleFile(plain));
    record += "next";
    std::istringstream in(record);
    std::ostringstream out;
    ASSERT_TRUE(aes.decrypt(in, out));
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::Ok);
    EXPECT_TRUE(asBytes(out.str()) == plain);
    std::string after;
    in >> after;
    EXPECT_EQ(after, "next");
}

TEST_P(AesOracleDecryptTest, FileFormGivesAStreamOfExactlyThePlaintextFromItsStart)
{
    const Bytes plain = plaintext(GetParam().length);
    writeFile(dir.file("cipher"), oracleFile(plain));
    const auto out = aes.decrypt_file(dir.file("cipher").c_str());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::Ok);
    EXPECT_EQ(out->tellg(), std::streampos(0));
    const std::string read{std::istreambuf_iterator<char>(*out), std::istreambuf_iterator<char>()};
    EXPECT_TRUE(asBytes(read) == plain);
    EXPECT_EQ(out->str().size(), plain.size());
}

TEST_P(AesOracleDecryptTest, StreamFormWrittenStraightIntoAnOutputWithRoomForIt)
{
    const Bytes plain = plaintext(GetParam().length);
    std::istringstream in(asString(plain));
    RoomyOutput recordBuffer(20 + plain.size());
    std::ostream record(&recordBuffer);
    ASSERT_TRUE(aes.encrypt(in, record));
    const std::string written = recordBuffer.written();
    ASSERT_EQ(written.size(), 20 + plain.size());
    EXPECT_TRUE(recordBuffer.guardIntact());
    const auto* iv = reinterpret_cast<const unsigned char*>(written.data() + 4);
    EXPECT_TRUE(asBytes(written.substr(20)) == cbcCs2(key, iv, plain)) << "cipher text differs from CBC-CS2";

    std::istringstream recordIn(written);
    RoomyOutput plainBuffer(plain.size());
    std::ostream out(&plainBuffer);
    ASSERT_TRUE(aes.decrypt(recordIn, out));
    EXPECT_TRUE(asBytes(plainBuffer.written()) == plain);
    EXPECT_TRUE(plainBuffer.guardIntact());
}

INSTANTIATE_TEST_SUITE_P(Lengths, AesOracleDecryptTest,
                         ::testing::Values(OracleRow{"OneBlockAndOneByte", 17}, OracleRow{"TwoBlocksAndOneByte", 33},
                                           OracleRow{"ThirtyTwoKiB", 32768}, OracleRow{"ThirtyTwoKiBAndOneByte", 32769},
                                           OracleRow{"ThirtyTwoKiBOneBlockAndFive", 32768 + 16 + 5},
                                           OracleRow{"SixtyFourKiBLessOne", 65535},
                                           OracleRow{"SixtyFourKiBOneBlockAndFifteen", 65536 + 16 + 15},
                                           OracleRow{"ThreeHundredKiBAndThirtyOne", 300 * 1024 + 31}),
                         [](const ::testing::TestParamInfo<OracleRow>& info) { return std::string(info.param.name); });

} // namespace
