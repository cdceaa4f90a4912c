// The stream form: layout, agreement with libcrypto's CBC-CS2, records one
// after another, and what happens to short, foreign, unmeasurable and
// oversized input and to failing output.
#include "AesTesting.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

using namespace kivo::cryptography;
using namespace kivo::cryptography::testing;

namespace
{

// Checks the records that encrypt writes to a stream and decrypt reads back, with a fixture that
// holds a keyed cipher and the same key as raw bytes, so that libcrypto can recompute a record. A
// record is 20 bytes longer than its plaintext, which is where the offsets 4 and 20 and the sums
// with 20 come from. Suites derived from the fixture vary the length, the cut, whether the input
// can seek, or the point where the output fails. Failures are checked by the returned bool and
// mostly also by Aes::lastStatus(), read straight after the call.
std::uint32_t lengthField(const std::string& record)
{
    const auto* b = reinterpret_cast<const unsigned char*>(record.data());
    return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

class AesStreamTest : public ::testing::Test
{
protected:
    // setKey takes the stored form of a key, not plain hex, so the hex text goes through
    // convertKey first.
    void SetUp() override { aes.setKey(storedKey(testKeyHex).c_str()); }

    // Gives an empty string when encryption fails; callers that read at fixed offsets assert the
    // record's size first.
    std::string encrypt(const Bytes& plain) { return streamRecord(aes, plain); }

    Aes aes;
    // Must stay the same key as the one set in SetUp, or the comparisons with libcrypto fail.
    const Bytes key = hexBytes(testKeyHex);
};

// ------------------------------------------------------------ layout, oracle

class AesStreamOracleTest : public AesStreamTest, public ::testing::WithParamInterface<std::size_t>
{
};

// Encryption picks its own IV, so the expected bytes cannot be constants: the IV is read out of
// the record and libcrypto encrypts the same plaintext with it.
TEST_P(AesStreamOracleTest, MatchesLibcryptoCbcCs2AfterLengthAndIv)
{
    const Bytes plain = plaintext(GetParam());
    const std::string record = encrypt(plain);
    ASSERT_EQ(record.size(), 20 + plain.size());
    EXPECT_EQ(lengthField(record), plain.size());
    const auto* iv = reinterpret_cast<const unsigned char*>(record.data() + 4);
    const Bytes expected = cbcCs2(key, iv, plain);
    EXPECT_TRUE(asBytes(record.substr(20)) == expected) << "cipher text differs from CBC-CS2";
}

// Starts at 17, the first length with a second block to steal from. At 32 and 48 no block is
// partial, and CS2 then equals ordinary CBC; the other lengths end in a partial block, except
// 65536 + 16, which is whole blocks again.
INSTANTIATE_TEST_SUITE_P(Lengths, AesStreamOracleTest,
                         ::testing::Values(17u, 20u, 31u, 32u, 33u, 48u, 100u, 4096u + 5u, 65536u + 16u, 65536u + 17u,
                                           (1u << 20) + 7u),
                         [](const ::testing::TestParamInfo<std::size_t>& info)
                         { return "L" + std::to_string(info.param); });

// Up to one block there is nothing to steal from, so these lengths have their own layout: as many
// IV bytes as there is plaintext, then one whole block. Five bytes give 4 + 5 + 16 = 25, which
// keeps the rule of 20 plus the length.
class AesStreamShortFormTest : public AesStreamTest, public ::testing::WithParamInterface<std::size_t>
{
};

TEST_P(AesStreamShortFormTest, IsTheIvsFirstBytesThenOneBlockOfPlaintextXorIv)
{
    const std::size_t length = GetParam();
    const Bytes plain = plaintext(length);
    const std::string record = encrypt(plain);
    ASSERT_EQ(record.size(), 20 + length);
    EXPECT_EQ(lengthField(record), length);
    const auto* ivHead = reinterpret_cast<const unsigned char*>(record.data() + 4);
    // The block starts after the shortened IV, not at offset 20: at 4 for an empty plaintext, at 9
    // for five bytes.
    const auto* block = reinterpret_cast<const unsigned char*>(record.data() + 4 + length);
    // D(block) = (P followed by zeros) XOR IV: its first bytes against the
    // IV's transmitted head give P back.
    const Block opened = aesBlock(key, block, false);
    // Only the first bytes can be checked, since the rest of the IV is not in the record. For
    // length 0 the loop does not run, and the size and the length field are all that is checked.
    for (std::size_t i = 0; i < length; ++i)
        EXPECT_EQ(opened[i] ^ ivHead[i], plain[i]) << "byte " << i;
    // With 16 bytes the whole IV is present, so the record can also be recomputed forwards and the
    // fixed offset 20 holds.
    if (length == 16)
    {
        const Bytes expected = cbcCs2(key, ivHead, plain); // one block: plain CBC
        EXPECT_TRUE(asBytes(record.substr(20)) == expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, AesStreamShortFormTest, ::testing::Values(0u, 1u, 5u, 15u, 16u),
                         [](const ::testing::TestParamInfo<std::size_t>& info)
                         { return "L" + std::to_string(info.param); });

// Works the stealing out by hand with single AES blocks, independently of libcrypto's CTS mode. 20
// bytes are one full block and four bytes more, so the record is 4 + 16 + 16 + 4 = 40 bytes.
TEST_F(AesStreamTest, TwentyBytesStealTheLastFourBytesOfTheFirstBlock)
{
    const Bytes plain = plaintext(20);
    const std::string record = encrypt(plain);
    ASSERT_EQ(record.size(), 40u);
    const auto* r = reinterpret_cast<const unsigned char*>(record.data());
    EXPECT_EQ(Bytes(r, r + 4), (Bytes{20, 0, 0, 0}));
    const unsigned char* iv = r + 4;
    Block x{};
    for (int i = 0; i < 16; ++i)
        x[i] = plain[i] ^ iv[i];
    const Block c1 = aesBlock(key, x.data(), true);
    Block y{};
    // The partial block is filled up with zeros, so bytes 4 to 15 of y are those of c1 unchanged.
    // Decrypting the stolen block gives them back, which is why the record can leave them out.
    for (int i = 0; i < 16; ++i)
        y[i] = (i < 4 ? plain[16 + i] : 0) ^ c1[i];
    const Block stolen = aesBlock(key, y.data(), true);
    // CS2 puts the full last block before the shortened one: the stolen block at 20 to 35, then
    // the head of c1 at 36 to 39. Without the swap the two would change places.
    EXPECT_EQ(Bytes(r + 20, r + 36), Bytes(stolen.begin(), stolen.end()));
    EXPECT_EQ(Bytes(r + 36, r + 40), Bytes(c1.begin(), c1.begin() + 4));
}

TEST_F(AesStreamTest, FiveBytesMakeA25ByteRecord)
{
    const Bytes plain{'h', 'e', 'l', 'l', 'o'};
    const std::string record = encrypt(plain);
    ASSERT_EQ(record.size(), 25u);
    EXPECT_EQ(asBytes(record.substr(0, 4)), (Bytes{5, 0, 0, 0}));
    std::istringstream in(record);
    std::ostringstream out;
    EXPECT_TRUE(aes.decrypt(in, out));
    EXPECT_EQ(out.str(), "hello");
}

// Only decryption can be held against published vectors, because encrypt offers no way to set the
// IV. Four whole blocks need no stealing, so the plain CBC example is also a valid record here.
TEST_F(AesStreamTest, DecryptsTheKnownAnswerOfNistSp800_38a)
{
    // CBC-AES128 example: key 2b7e..., IV 00 01 ... 0f, four blocks.
    const Bytes iv = hexBytes("000102030405060708090a0b0c0d0e0f");
    const Bytes cipher = hexBytes("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                                  "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
    const Bytes plain = hexBytes("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                 "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    // The list gives a string of four characters, zeros included; a C string literal would end at
    // the first zero.
    std::string record({64, 0, 0, 0});
    record += asString(iv) + asString(cipher);
    std::istringstream in(record);
    std::ostringstream out;
    ASSERT_TRUE(aes.decrypt(in, out));
    EXPECT_TRUE(asBytes(out.str()) == plain);
}

// ---------------------------------------------------------- records in a row

class AesStreamSequenceTest : public AesStreamTest, public ::testing::WithParamInterface<bool>
{
};

// A record has no end mark, so decrypt must take exactly 20 plus the length bytes. One byte too
// many or too few would shift every later record and the tail.
TEST_P(AesStreamSequenceTest, RecordsOneAfterAnotherDecryptOneByOne)
{
    const bool seekable = GetParam();
    // Covers the short layout (0, 5, 16), stealing (17 and up) and a large record. The seven
    // records hold 71071 plaintext bytes and 140 of overhead, so the tail starts at 71211.
    const std::vector<std::size_t> lengths{0, 5, 16, 17, 33, 1000, 70000};
    std::string stream;
    for (const std::size_t length : lengths)
        stream += encrypt(plaintext(length, 3));
    stream += "TAIL";

    std::istringstream seekableIn(stream);
    ForwardOnlyInput forwardBuffer(stream);
    std::istream forwardIn(&forwardBuffer);
    // The cast gives both arms of the conditional one type, so that it binds a reference to either
    // stream.
    std::istream& in = seekable ? static_cast<std::istream&>(seekableIn) : forwardIn;

    std::size_t expectedPosition = 0;
    for (const std::size_t length : lengths)
    {
        std::ostringstream out;
        ASSERT_TRUE(aes.decrypt(in, out)) << "record of " << length;
        EXPECT_TRUE(asBytes(out.str()) == plaintext(length, 3)) << "record of " << length;
        expectedPosition += 20 + length;
        // Nothing of the next record has been taken.
        if (seekable)
        {
            EXPECT_EQ(static_cast<std::size_t>(in.tellg()), expectedPosition);
        }
        else
        {
            // tellg cannot tell the position of a buffer that does not seek, so the buffer itself
            // is asked how far it was read.
            EXPECT_EQ(forwardBuffer.consumed(), expectedPosition);
        }
    }
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rest, "TAIL");
}

INSTANTIATE_TEST_SUITE_P(Inputs, AesStreamSequenceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return info.param ? "Seekable" : "ForwardOnly"; });

// The input's position must not matter: encrypt has to go back to the start, once from byte 10 and
// once from the end, and both records must hold all 50 bytes.
TEST_F(AesStreamTest, EncryptTakesTheWholeInputWhereverItStands)
{
    const Bytes plain = plaintext(50);
    std::istringstream in(asString(plain));
    std::string skipped(10, '\0');
    in.read(&skipped[0], 10);
    std::ostringstream first;
    ASSERT_TRUE(aes.encrypt(in, first));

    // With the largest count ignore has no limit, so it stops at the end of the input and sets
    // eofbit, which encrypt must get past before it can seek and read.
    in.ignore(std::numeric_limits<std::streamsize>::max());
    ASSERT_TRUE(in.eof());
    std::ostringstream second;
    ASSERT_TRUE(aes.encrypt(in, second)); // at its end, with eofbit set

    for (const std::string& record : {first.str(), second.str()})
    {
        std::istringstream recordIn(record);
        std::ostringstream out;
        ASSERT_TRUE(aes.decrypt(recordIn, out));
        EXPECT_TRUE(asBytes(out.str()) == plain);
    }
}

TEST_F(AesStreamTest, EachEncryptionDrawsAFreshIv)
{
    // 40 bytes are more than a block, so the record holds the whole IV at 4 to 19; a plaintext
    // under 16 bytes would show only part of it.
    const Bytes plain = plaintext(40);
    const std::string a = encrypt(plain);
    const std::string b = encrypt(plain);
    EXPECT_NE(a.substr(4, 16), b.substr(4, 16));
    EXPECT_NE(a, b);

    std::set<std::string> ivs;
    for (int i = 0; i < 2000; ++i)
        ivs.insert(encrypt(plain).substr(4, 16));
    // A set drops duplicates, so 2000 entries mean that no IV came twice. For random 16-byte
    // values a chance repeat is negligible.
    EXPECT_EQ(ivs.size(), 2000u);
}

// ------------------------------------------------------- short records

struct TruncationRow
{
    std::size_t length; // plaintext length of the record
    std::size_t kept;   // record bytes left
};

// googletest finds this by argument-dependent lookup when it shows the parameter; without it a
// failure would print the row as raw bytes.
void PrintTo(const TruncationRow& row, std::ostream* os)
{
    *os << "length " << row.length << ", kept " << row.kept;
}

// Runs each cut on an input that can seek and on one that cannot, because decrypt can know of the
// missing bytes beforehand only on the first.
class AesStreamTruncationTest : public AesStreamTest,
                                public ::testing::WithParamInterface<std::tuple<TruncationRow, bool>>
{
};

TEST_P(AesStreamTruncationTest, ShortRecordFails)
{
    const auto [row, seekable] = GetParam();
    const Bytes plain = plaintext(row.length);
    const std::string record = encrypt(plain).substr(0, row.kept);

    std::istringstream seekableIn(record);
    ForwardOnlyInput forwardBuffer(record);
    std::istream forwardIn(&forwardBuffer);
    std::istream& in = seekable ? static_cast<std::istream&>(seekableIn) : forwardIn;
    std::ostringstream out;
    EXPECT_FALSE(aes.decrypt(in, out));
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::ReadError);
    if (seekable)
    {
        // Measured before anything is written: no plaintext at all.
        EXPECT_TRUE(out.str().empty());
    }
    else
    {
        // Whatever came out is a proper prefix of the plaintext.
        const std::string got = out.str();
        // Strictly shorter: a complete plaintext would mean that the missing bytes went unnoticed.
        EXPECT_LT(got.size(), plain.size());
        EXPECT_TRUE(asBytes(got) == Bytes(plain.begin(), plain.begin() + got.size()));
    }
}

// Each cut is below the full 20 plus the length. The cuts fall inside the length field (3), right
// after it (4), inside the IV (17 with 19), before the first cipher byte (100 with 20), far into a
// large record, and one byte before the end, as 119 of 120.
INSTANTIATE_TEST_SUITE_P(
    Cuts, AesStreamTruncationTest,
    ::testing::Combine(::testing::Values(TruncationRow{5, 0}, TruncationRow{5, 3}, TruncationRow{5, 4},
                                         TruncationRow{5, 24}, TruncationRow{16, 35}, TruncationRow{17, 19},
                                         TruncationRow{17, 36}, TruncationRow{33, 52}, TruncationRow{100, 20},
                                         TruncationRow{100, 119}, TruncationRow{200000, 150000},
                                         TruncationRow{200000, 200019}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<TruncationRow, bool>>& info)
    {
        const TruncationRow& row = std::get<0>(info.param);
        return "L" + std::to_string(row.length) + "_Kept" + std::to_string(row.kept) +
               (std::get<1>(info.param) ? "_Seekable" : "_ForwardOnly");
    });

// ------------------------------------------------- foreign keys and garbage

class AesStreamWrongKeyTest : public AesStreamTest, public ::testing::WithParamInterface<std::size_t>
{
};

// A record holds a length, an IV and cipher text, with nothing to tell one key from another. A
// foreign key is therefore no error: decrypt returns true and gives the right number of wrong
// bytes.
TEST_P(AesStreamWrongKeyTest, GivesBytesOfTheRightLengthThatAreNotThePlaintext)
{
    const Bytes plain = plaintext(GetParam());
    Aes other;
    // The key has to belong to the object: aes still encrypts with its own key in the loop below.
    // Were it shared, both sides would agree and differs would stay false.
    other.setKey(storedKey(otherKeyHex).c_str());
    // Each record has its own IV, so a byte decrypted with another key is
    // the plaintext's one time in 256: a short plaintext is encrypted
    // several times, and one of its records at least must come out
    // different.
    const int records = plain.size() < 8 ? 8 : 1;
    // Gathers over all records, since a single one may match by chance. For one byte, eight
    // matches in a row have a chance of 1 in 2 to the 64th.
    bool differs = false;
    for (int i = 0; i < records; ++i)
    {
        std::istringstream in(encrypt(plain));
        std::ostringstream out;
        EXPECT_TRUE(other.decrypt(in, out));
        EXPECT_EQ(out.str().size(), plain.size());
        differs = differs || !(asBytes(out.str()) == plain);
    }
    EXPECT_TRUE(differs);
}

INSTANTIATE_TEST_SUITE_P(Lengths, AesStreamWrongKeyTest, ::testing::Values(1u, 15u, 16u, 17u, 100u, 70001u),
                         [](const ::testing::TestParamInfo<std::size_t>& info)
                         { return "L" + std::to_string(info.param); });

struct GarbageRow
{
    // Becomes part of the test's name, where googletest allows only letters, digits and
    // underscores.
    const char* name;
    std::string bytes;
    bool decrypts;       // a well-formed record, whatever its content
    // Looked at only when decrypts is true; the failing rows leave it at 0.
    std::size_t written; // plaintext bytes when it does
};

// The reverse of lengthField: each cast keeps the low eight bits, so 1000 (0x3E8) becomes E8 03 00
// 00.
std::string littleEndian(std::uint32_t n)
{
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
}

// Seeded and not truly random, so a row that fails does so again on the next run. The seed 99
// keeps it apart from the plaintexts used elsewhere.
std::string noise(std::size_t n)
{
    return asString(plaintext(n, 99));
}

void PrintTo(const GarbageRow& row, std::ostream* os)
{
    *os << row.name;
}

class AesStreamGarbageTest : public AesStreamTest, public ::testing::WithParamInterface<std::tuple<GarbageRow, bool>>
{
};

// Whether a record is well formed depends on its size alone: after the length field n there must
// be at least 16 + n bytes, whatever they are.
TEST_P(AesStreamGarbageTest, NeverCrashesAndFailsWhenTooShort)
{
    const auto& [row, seekable] = GetParam();
    std::istringstream seekableIn(row.bytes);
    ForwardOnlyInput forwardBuffer(row.bytes);
    std::istream forwardIn(&forwardBuffer);
    std::istream& in = seekable ? static_cast<std::istream&>(seekableIn) : forwardIn;
    std::ostringstream out;
    EXPECT_EQ(aes.decrypt(in, out), row.decrypts);
    if (row.decrypts)
    {
        EXPECT_EQ(out.str().size(), row.written);
    }
    else
    {
        EXPECT_EQ(Aes::lastStatus(), Aes::Status::ReadError);
    }
}

// Even a length of 0 needs its one block, so 15 bytes after it fail and 16 pass. A length of 100
// needs 116 and gets 115. The largest length with 40 bytes behind it must fail with a read error,
// not crash. 17 needs 33 of the 100 bytes, and the rest may stay.
INSTANTIATE_TEST_SUITE_P(
    Inputs, AesStreamGarbageTest,
    ::testing::Combine(
        ::testing::Values(GarbageRow{"Nothing", "", false, 0}, GarbageRow{"ThreeBytes", "abc", false, 0},
                          GarbageRow{"LengthOnly", littleEndian(0), false, 0},
                          GarbageRow{"ZeroLengthShortBlock", littleEndian(0) + noise(15), false, 0},
                          GarbageRow{"ZeroLengthWholeBlock", littleEndian(0) + noise(16), true, 0},
                          GarbageRow{"HugeLengthFewBytes", littleEndian(0xFFFFFFFFu) + noise(40), false, 0},
                          GarbageRow{"LengthOneShort", littleEndian(100) + noise(115), false, 0},
                          GarbageRow{"NoiseOfTheRightLength", littleEndian(1000) + noise(1016), true, 1000},
                          GarbageRow{"NoiseWithTrailingBytes", littleEndian(17) + noise(100), true, 17}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<GarbageRow, bool>>& info)
    { return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_Seekable" : "_ForwardOnly"); });

// ---------------------------------------------------------- failing output

struct WriteFailureRow
{
    std::size_t length;   // plaintext length
    std::size_t capacity; // bytes the output takes before it fails
};

void PrintTo(const WriteFailureRow& row, std::ostream* os)
{
    *os << "length " << row.length << ", fails after " << row.capacity;
}

class AesStreamWriteFailureTest : public AesStreamTest, public ::testing::WithParamInterface<WriteFailureRow>
{
};

// The output may fail in the length field, in the IV or in the cipher text, and each must give
// false and WriteError. A record cut short must never pass for a success.
TEST_P(AesStreamWriteFailureTest, EncryptReportsAFailedWriteWhereverItHappens)
{
    const WriteFailureRow row = GetParam();
    std::istringstream in(asString(plaintext(row.length)));
    LimitedOutput buffer(row.capacity);
    std::ostream out(&buffer);
    EXPECT_FALSE(aes.encrypt(in, out));
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::WriteError);
}

// Keeps only capacities below the record's size, as encrypt would rightly succeed with the others.
// For length 0 the two capacities of 20 drop out and 0, 3, 4, 10 and 19 remain; this also avoids
// two rows with the same test name.
std::vector<WriteFailureRow> writeFailures()
{
    std::vector<WriteFailureRow> rows;
    for (const std::size_t length : {0u, 5u, 16u, 17u, 100u, 70000u, 200003u})
        for (const std::size_t capacity : {std::size_t(0), std::size_t(3), std::size_t(4), std::size_t(10),
                                           std::size_t(20), 20 + length / 2, 20 + length - 1})
            if (capacity < 20 + length)
                rows.push_back({length, capacity});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Points, AesStreamWriteFailureTest, ::testing::ValuesIn(writeFailures()),
                         [](const ::testing::TestParamInfo<WriteFailureRow>& info) {
                             // Built from length and capacity alone, so no pair may occur twice:
                             // googletest demands unique names.
                             return "L" + std::to_string(info.param.length) + "_FailsAfter" +
                                    std::to_string(info.param.capacity);
                         });

// The counterpart to the failures above: 120 is exactly 20 + 100, so one byte more than the record
// would make this fail.
TEST_F(AesStreamTest, EncryptSucceedsWhenTheOutputTakesEverything)
{
    std::istringstream in(asString(plaintext(100)));
    LimitedOutput buffer(120);
    std::ostream out(&buffer);
    EXPECT_TRUE(aes.encrypt(in, out));
    EXPECT_EQ(buffer.taken().size(), 120u);
}

TEST_F(AesStreamTest, EncryptReportsAWriteFailureThatOnlyTheFlushFinds)
{
    // On Linux this device opens normally but refuses each write as if the disk were full.
    std::ofstream full("/dev/full", std::ios::binary);
    if (!full)
        GTEST_SKIP() << "/dev/full is not available";
    std::istringstream in(asString(plaintext(100))); // fits the file buffer
    // The 120 bytes go into the stream's own buffer without an error. encrypt must flush before it
    // returns, or it would report success for a record that never arrived.
    EXPECT_FALSE(aes.encrypt(in, full));
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::WriteError);
}

TEST_F(AesStreamTest, DecryptReportsAFailedWrite)
{
    std::istringstream in(encrypt(plaintext(100)));
    // Takes half of the 100 plaintext bytes, so the input is whole and only the output can be at
    // fault.
    LimitedOutput buffer(50);
    std::ostream out(&buffer);
    EXPECT_FALSE(aes.decrypt(in, out));
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::WriteError);
}

// Streams set to throw must give the same false as silent ones. An exception that got out of
// decrypt or encrypt would fail the test.
TEST_F(AesStreamTest, StreamsThatThrowAreReportedNotThrownThrough)
{
    // The whole record has 120 bytes, so after 60 the input runs out in the middle of the cipher
    // text.
    std::istringstream in(encrypt(plaintext(100)).substr(0, 60));
    in.exceptions(std::ios::failbit | std::ios::badbit | std::ios::eofbit);
    std::ostringstream out;
    EXPECT_FALSE(aes.decrypt(in, out));

    std::istringstream plain(asString(plaintext(100)));
    LimitedOutput buffer(30);
    std::ostream limited(&buffer);
    limited.exceptions(std::ios::failbit | std::ios::badbit);
    EXPECT_FALSE(aes.encrypt(plain, limited));
}

// ------------------------------------------- unmeasurable, oversized input

TEST_F(AesStreamTest, AnInputThatCannotSeekIsRefusedNotCut)
{
    // The length comes first in a record, so encrypt must know the size before it writes. This
    // buffer cannot seek and so gives no size.
    ForwardOnlyInput buffer(asString(plaintext(100)));
    std::istream in(&buffer);
    std::ostringstream out;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(aes.encrypt(in, out));
    // Ends the capture begun before the call; googletest allows only one at a time. The text is
    // compared exactly, line end included.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "The input stream cannot be measured (it is not seekable); nothing was encrypted\n");
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::NotMeasurable);
    EXPECT_TRUE(out.str().empty());
    // The refusal has to come before the first read, so that the owner can still use all 100
    // bytes.
    EXPECT_EQ(buffer.consumed(), 0u);
    // A failed seek may set failbit, and the caller must not find it on a stream that was merely
    // refused.
    EXPECT_TRUE(in.good()); // still usable by its owner
}

class AesStreamTooLargeTest : public AesStreamTest, public ::testing::WithParamInterface<std::uint64_t>
{
};

// The length field has four bytes, so 4294967295 is the most it can hold. Cut to 32 bits, 2 to the
// 32nd plus 17 would look like 17 and the record would silently lose the rest.
TEST_P(AesStreamTooLargeTest, AnInputBeyondThe32BitLengthIsRefusedNotCut)
{
    // Only claims its size when asked to seek, so inputs of up to 2 to the 40th bytes cost no
    // memory.
    ClaimedSizeInput buffer(GetParam());
    std::istream in(&buffer);
    std::ostringstream out;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(aes.encrypt(in, out));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "The input stream holds more than 4294967295 bytes; nothing was encrypted\n");
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::TooLarge);
    EXPECT_TRUE(out.str().empty());
    // Shows that the size was found by seeking and not by reading the input through.
    EXPECT_FALSE(buffer.wasRead());
}

// Begins at the first size that no longer fits. 2 to the 32nd and 2 to the 40th would both become
// 0 in the field, like an empty input.
INSTANTIATE_TEST_SUITE_P(Sizes, AesStreamTooLargeTest,
                         ::testing::Values(std::uint64_t(1) << 32, (std::uint64_t(1) << 32) + 17,
                                           std::uint64_t(1) << 40),
                         [](const ::testing::TestParamInfo<std::uint64_t>& info)
                         { return "Bytes" + std::to_string(info.param); });

} // namespace
