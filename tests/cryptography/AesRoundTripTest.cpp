// Round trips in both forms over the lengths where the chaining changes
// shape: empty, one byte, around one and two blocks, and a large odd size.
#include "AesTesting.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace kivo::cryptography;
using namespace kivo::cryptography::testing;

namespace
{

// Sends plaintexts of chosen lengths through encryption and back, once through in-memory streams
// and once through files in a scratch directory, and checks sizes, status and content on the way.
// Form and length are the two axes of one parameterised test. The last test ties the forms
// together by decrypting a stream record, without its length field, as a file.
enum class Form
{
    Stream,
    File
};

class AesRoundTripTest : public ::testing::TestWithParam<std::tuple<Form, std::size_t>>
{
protected:
    // The test body fetches the singleton again, so it relies on both calls giving the object that
    // got the key here.
    void SetUp() override { Aes::getSingleton()->setKey(storedKey(testKeyHex).c_str()); }

    ScratchDirectory dir;
};

TEST_P(AesRoundTripTest, GivesThePlaintextBackFromARecordOfTheExpectedSize)
{
    const auto [form, length] = GetParam();
    Aes& aes = *Aes::getSingleton();
    const Bytes plain = plaintext(length);

    if (form == Form::Stream)
    {
        std::istringstream in(asString(plain));
        std::stringstream record;
        ASSERT_TRUE(aes.encrypt(in, record));
        EXPECT_EQ(Aes::lastStatus(), Aes::Status::Ok);
        // Four length bytes and 16 more for the IV; stealing adds no padding, so 17 bytes give a
        // record of 37.
        EXPECT_EQ(record.str().size(), 20 + length);
        std::ostringstream out;
        ASSERT_TRUE(aes.decrypt(record, out));
        EXPECT_EQ(Aes::lastStatus(), Aes::Status::Ok);
        EXPECT_TRUE(asBytes(out.str()) == plain);
        // tellg gives -1 on a failed stream, so this also shows that decrypt left the input
        // usable.
        EXPECT_EQ(static_cast<std::size_t>(record.tellg()), 20 + length);
    }
    else
    {
        writeFile(dir.file("plain"), plain);
        ASSERT_TRUE(aes.encrypt_file(dir.file("plain").c_str(), dir.file("cipher").c_str()));
        EXPECT_EQ(Aes::lastStatus(), Aes::Status::Ok);
        // A file carries no length field: 17 bytes give 33, and the plaintext length must follow
        // from the file size.
        EXPECT_EQ(std::filesystem::file_size(dir.file("cipher")), 16 + length);
        const auto out = aes.decrypt_file(dir.file("cipher").c_str());
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(Aes::lastStatus(), Aes::Status::Ok);
        EXPECT_TRUE(asBytes(out->str()) == plain);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, AesRoundTripTest,
                         ::testing::Combine(::testing::Values(Form::Stream, Form::File),
                                            ::testing::Values(0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 65536u,
                                                              65536u + 1u, (1u << 20) + 7u)),
                         [](const ::testing::TestParamInfo<std::tuple<Form, std::size_t>>& info)
                         {
                             return std::string(std::get<0>(info.param) == Form::Stream ? "Stream" : "File") + "_L" +
                                    std::to_string(std::get<1>(info.param));
                         });

TEST(AesFormsAgree, AStreamRecordWithoutItsLengthIsAFileOfTheSameCipherText)
{
    Aes aes;
    aes.setKey(storedKey(testKeyHex).c_str());
    ScratchDirectory dir;
    for (const std::size_t length : {0u, 9u, 16u, 40u, 1000u})
    {
        const Bytes plain = plaintext(length);
        const std::string record = streamRecord(aes, plain);
        // Dropping the four length bytes leaves the layout of a file, so a 60-byte record of 40
        // bytes becomes a 56-byte file.
        writeFile(dir.file("from-stream"), asBytes(record.substr(4)));
        const auto out = aes.decrypt_file(dir.file("from-stream").c_str());
        EXPECT_TRUE(asBytes(out->str()) == plain) << "length " << length;
    }
}

} // namespace
