// Where IVs come from: the system's random source, and the multiply-with-
// carry generator that stands in when that source is unavailable.
#include "../../src/cryptography/IvGenerator.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

using kivo::cryptography::detail::MultiplyWithCarry;

namespace
{

struct Seed
{
    const char* name;
    std::uint32_t z;
    std::uint32_t w;
};

/// The published recurrence, written out once more for comparison.
std::vector<std::uint32_t> expectedWords(std::uint32_t z, std::uint32_t w, int count)
{
    std::vector<std::uint32_t> words;
    for (int i = 0; i < count; ++i)
    {
        // The low half is multiplied and the high half added as the carry. The largest result,
        // 36969 * 65535 + 65535 = 2422828950, fits in 32 bits, so no carry is lost.
        z = 36969u * (z & 65535u) + (z >> 16);
        w = 18000u * (w & 65535u) + (w >> 16);
        // The shift drops the upper half of z, and the unsigned sum wraps modulo 2^32.
        words.push_back((z << 16) + w);
    }
    return words;
}

// GoogleTest finds this overload by argument-dependent lookup and prints the seed's name in place
// of its raw bytes.
void PrintTo(const Seed& seed, std::ostream* os)
{
    *os << seed.name;
}

class MultiplyWithCarryTest : public ::testing::TestWithParam<Seed>
{
};

TEST_P(MultiplyWithCarryTest, HandsOutEachWordLeastSignificantByteFirst)
{
    MultiplyWithCarry generator(GetParam().z, GetParam().w);
    std::array<unsigned char, 32> bytes{};
    generator.fill(bytes.data(), bytes.size());
    const auto words = expectedWords(GetParam().z, GetParam().w, 8);
    // Byte 6, for example, is words[1] shifted right by 16, so the check does not depend on the
    // machine's byte order.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        EXPECT_EQ(bytes[i], static_cast<unsigned char>(words[i / 4] >> (8 * (i % 4)))) << "byte " << i;
}

TEST_P(MultiplyWithCarryTest, DrawsContinueOneSequence)
{
    MultiplyWithCarry whole(GetParam().z, GetParam().w);
    std::array<unsigned char, 48> all{};
    whole.fill(all.data(), all.size());
    // Lengths that are no multiple of 4 end inside a word. After 5 bytes the second fill must go
    // on with the second byte of the second word, not draw a new word.
    for (const std::size_t first : {1u, 3u, 5u, 16u, 17u})
    {
        MultiplyWithCarry split(GetParam().z, GetParam().w);
        std::array<unsigned char, 48> parts{};
        split.fill(parts.data(), first);
        split.fill(parts.data() + first, parts.size() - first);
        EXPECT_EQ(parts, all) << "split after " << first;
    }
}

// Zero seeds stay zero through the recurrence, so that row expects nothing but zero bytes; the
// all-ones row gives the first step its largest halves.
INSTANTIATE_TEST_SUITE_P(Seeds, MultiplyWithCarryTest,
                         ::testing::Values(Seed{"Marsaglia", 362436069u, 521288629u}, Seed{"Zero", 0u, 0u},
                                           Seed{"AllOnes", 0xFFFFFFFFu, 0xFFFFFFFFu},
                                           Seed{"CounterLike", 0x89ABCDEFu, 0x00000123u}),
                         [](const ::testing::TestParamInfo<Seed>& info) { return info.param.name; });

TEST(IvSource, TheSystemSourceGivesDifferentIvs)
{
    std::set<std::vector<unsigned char>> seen;
    for (int i = 0; i < 1000; ++i)
    {
        std::vector<unsigned char> iv(16);
        kivo::cryptography::detail::drawIv(iv.data());
        seen.insert(iv);
    }
    // The set keeps one copy of equal IVs, so a single repeat would bring the size below 1000.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(IvSource, TheSystemSourceIsAvailableHere)
{
    std::vector<unsigned char> bytes(64, 0);
    EXPECT_TRUE(kivo::cryptography::detail::fillFromSystem(bytes.data(), bytes.size()));
    // Guards against a source that reports success without writing; 64 random bytes are all zero
    // with a chance of 2^-512.
    EXPECT_NE(bytes, std::vector<unsigned char>(64, 0));
}

TEST(IvSource, TheFallbackGeneratorGivesDifferentIvs)
{
    std::set<std::vector<unsigned char>> seen;
    for (int i = 0; i < 1000; ++i)
    {
        std::vector<unsigned char> iv(16);
        // Called directly, since drawIv would not show which source served it.
        kivo::cryptography::detail::fillFromGenerator(iv.data(), iv.size());
        seen.insert(iv);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

} // namespace
