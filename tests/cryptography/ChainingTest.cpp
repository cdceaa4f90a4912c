// The chaining core on its own: schedules keep to their direction, and a
// source that fails partway stops the chain at once.
#include "AesTesting.h"

#include "../../src/cryptography/Chaining.h"

#include <gtest/gtest.h>

using namespace kivo::cryptography;
using namespace kivo::cryptography::testing;

namespace
{

// Hands out a byte vector in order, standing in for a stream that can break off at a chosen point.
// Without failAfter only the end of the bytes stops it.
class BytesSource : public detail::Source
{
public:
    explicit BytesSource(Bytes bytes, std::size_t failAfter = SIZE_MAX)
        : _bytes(std::move(bytes)), _failAfter(failAfter)
    {
    }
    bool read(unsigned char* buffer, std::size_t n) override
    {
        // A read that would cross either limit fails whole: nothing is copied and _at stays. With
        // failAfter 100, a 16-byte read at 96 is refused because 112 > 100, although 4 bytes are
        // left before the limit.
        if (_at + n > _bytes.size() || _at + n > _failAfter)
            return false;
        std::copy(_bytes.begin() + static_cast<std::ptrdiff_t>(_at),
                  _bytes.begin() + static_cast<std::ptrdiff_t>(_at + n), buffer);
        _at += n;
        return true;
    }

private:
    Bytes _bytes;
    std::size_t _failAfter;
    std::size_t _at = 0;
};

class BytesSink : public detail::Sink
{
public:
    bool write(const unsigned char* buffer, std::size_t n) override
    {
        bytes.insert(bytes.end(), buffer, buffer + n);
        return true;
    }
    Bytes bytes;
};

TEST(Chaining, AScheduleRefusesTheOtherDirection)
{
    const Bytes key = hexBytes(testKeyHex);
    const auto decryption = detail::makeContext(key.data(), Aes::Decryption);
    ASSERT_NE(decryption, nullptr);
    Block in{1, 2, 3};
    Block out{};
    EXPECT_FALSE(detail::cipherBlocks(*decryption, Aes::Encryption, out.data(), in.data(), 16));
    // The refusal must come before any output, so the zeroed block is still zero.
    EXPECT_EQ(out, Block{});
    EXPECT_TRUE(detail::cipherBlocks(*decryption, Aes::Decryption, out.data(), in.data(), 16));
    EXPECT_EQ(out, aesBlock(key, in.data(), false));
}

TEST(Chaining, ManyBlocksInOneCallMatchOneBlockAtATime)
{
    const Bytes key = hexBytes(testKeyHex);
    const auto encryption = detail::makeContext(key.data(), Aes::Encryption);
    const Bytes in = plaintext(16 * 100);
    Bytes out(in.size());
    ASSERT_TRUE(detail::cipherBlocks(*encryption, Aes::Encryption, out.data(), in.data(), in.size()));
    // cipherBlocks does no chaining of its own, so each of the 100 blocks must equal the same
    // block ciphered alone, whatever its neighbours hold.
    for (std::size_t offset = 0; offset < in.size(); offset += 16)
    {
        const Block expected = aesBlock(key, in.data() + offset, true);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + static_cast<std::ptrdiff_t>(offset)));
    }
}

class ChainingReadFailureTest : public ::testing::TestWithParam<std::size_t>
{
};

TEST_P(ChainingReadFailureTest, DecryptionStopsWithAReadErrorAndNeverWritesPastIt)
{
    const Bytes key = hexBytes(testKeyHex);
    const auto encryption = detail::makeContext(key.data(), Aes::Encryption);
    const auto decryption = detail::makeContext(key.data(), Aes::Decryption);
    const Bytes plain = plaintext(200000 + 5);
    const Block iv{9, 8, 7, 6, 5, 4, 3, 2, 1};
    BytesSource plainSource(plain);
    BytesSink cipher;
    ASSERT_EQ(
        detail::encryptChain(*encryption, iv.data(), static_cast<std::uint32_t>(plain.size()), plainSource, cipher),
        detail::ChainResult::Ok);

    // decryptChain is given no IV and so has to read it from the source: limits 0 and 15 fail
    // inside those 16 bytes, and 16 fails right after them. The largest, 200020, is still one byte
    // short of 16 + 200005, so each limit cuts the chain before its end.
    BytesSource failing(cipher.bytes, GetParam());
    BytesSink out;
    EXPECT_EQ(detail::decryptChain(*decryption, static_cast<std::uint32_t>(plain.size()), failing, out),
              detail::ChainResult::ReadError);
    EXPECT_LT(out.bytes.size(), plain.size());
    // Plaintext written before the failure may stay in the sink, but it must be a correct prefix.
    // For the limits inside the IV the output is empty and this holds trivially.
    EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), plain.begin()));
}

INSTANTIATE_TEST_SUITE_P(Points, ChainingReadFailureTest,
                         ::testing::Values(0u, 15u, 16u, 100u, 65536u + 16u, 65536u + 17u, 200000u + 20u),
                         [](const ::testing::TestParamInfo<std::size_t>& info)
                         { return "After" + std::to_string(info.param); });

} // namespace
