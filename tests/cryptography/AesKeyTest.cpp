// The key text: its scramble, its checks and their messages, and where it
// comes from (the environment, setKey, copies).
#include "AesTesting.h"

#include "../../src/cryptography/KeyText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

using namespace kivo::cryptography;
using namespace kivo::cryptography::testing;

namespace
{

// The name contains dots, which shells do not accept in an assignment, but setenv does. It must
// match the name that the Aes constructor looks up, or the environment tests would run without a
// key.
const char* const keyVariable = "OV.KIVO.ENCRYPT_KEY";

// ---------------------------------------------------------------- convertKey

struct ScrambleRow
{
    const char* name;
    std::string text;
};

// Gives 32 characters in steps of 7, wrapping at 256: from 0xF0 they run 240, 247, 254, 5 and so
// on. The two starts used below never reach zero within 32 steps, which matters because convertKey
// takes a C string that a zero would end.
std::string allBytes(unsigned char first)
{
    std::string text;
    for (int i = 0; i < 32; ++i)
        text.push_back(static_cast<char>(first + 7 * i));
    return text;
}

// Rows print by name only: their texts are keys.
void PrintTo(const ScrambleRow& row, std::ostream* os)
{
    *os << row.name;
}

class ConvertKeyTest : public ::testing::TestWithParam<ScrambleRow>
{
};

TEST_P(ConvertKeyTest, DecodingTheEncodingGivesTheTextBack)
{
    const std::string& text = GetParam().text;
    const std::string encoded = Aes::convertKey(text.c_str(), 'e');
    // ASSERT, because decoding reads the result as a C string and gives nothing for fewer than 32
    // characters.
    ASSERT_EQ(encoded.size(), 32u);
    const std::string decoded = Aes::convertKey(encoded.c_str(), 'd');
    // Compared without printing: these are key texts.
    EXPECT_TRUE(decoded == text);
    // Without this, a convertKey that returned its input unchanged would pass the round trip.
    EXPECT_FALSE(encoded == text);
}

TEST_P(ConvertKeyTest, EncodingTheDecodingGivesTheTextBack)
{
    const std::string& text = GetParam().text;
    const std::string decoded = Aes::convertKey(text.c_str(), 'd');
    ASSERT_EQ(decoded.size(), 32u);
    // A decoded zero character would end the C string early, and convertKey would then see a text
    // that is too short. Such a row cannot make this round trip, so it is skipped.
    if (decoded.find('\0') != std::string::npos)
        GTEST_SKIP() << "the decoded form holds a zero character";
    EXPECT_TRUE(Aes::convertKey(decoded.c_str(), 'e') == text);
}

TEST_P(ConvertKeyTest, AnyModeButEDecodes)
{
    const std::string& text = GetParam().text;
    const std::string decoded = Aes::convertKey(text.c_str(), 'd');
    // Only a lower case 'e' encodes. A mistyped mode therefore decodes silently instead of
    // failing.
    EXPECT_TRUE(Aes::convertKey(text.c_str(), 'x') == decoded);
    EXPECT_TRUE(Aes::convertKey(text.c_str(), 'E') == decoded);
}

TEST_P(ConvertKeyTest, OnlyTheFirst32CharactersCount)
{
    const std::string& text = GetParam().text;
    // 48 characters, of which the last 16 must not influence the result.
    const std::string longer = text + "0123456789abcdef";
    EXPECT_TRUE(Aes::convertKey(longer.c_str(), 'd') == Aes::convertKey(text.c_str(), 'd'));
    EXPECT_TRUE(Aes::convertKey(longer.c_str(), 'e') == Aes::convertKey(text.c_str(), 'e'));
}

// The last two rows hold characters above 0x7F, which are negative where char is signed, so they
// exercise the arithmetic beyond the ASCII range of real keys.
INSTANTIATE_TEST_SUITE_P(Texts, ConvertKeyTest,
                         ::testing::Values(ScrambleRow{"LowerHexKey", testKeyHex},
                                           ScrambleRow{"UpperHexKey", "2B7E151628AED2A6ABF7158809CF4F3C"},
                                           ScrambleRow{"CountingKey", otherKeyHex},
                                           ScrambleRow{"Letters", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef"},
                                           ScrambleRow{"HighBytes", allBytes(0x80)},
                                           ScrambleRow{"Wrapping", allBytes(0xF0)}),
                         [](const ::testing::TestParamInfo<ScrambleRow>& info) { return info.param.name; });

TEST(ConvertKeyStoredForm, HexadecimalKeysScrambleToPrintableText)
{
    // Besides the two test keys, the list has keys made of one repeated digit, from both ends of
    // the hexadecimal range and in both letter cases.
    for (const char* hex : {testKeyHex, otherKeyHex, "ffffffffffffffffffffffffffffffff",
                            "00000000000000000000000000000000", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"})
    {
        const std::string stored = storedKey(hex);
        // The range leaves out the space, control characters and zero, so the stored forms of
        // these keys can be kept as a single word of text. On failure only the character's code is
        // printed, not the key.
        for (const char c : stored)
            EXPECT_TRUE(c >= 0x21 && c <= 0x7E) << "unprintable character " << int(c);
    }
}

class ConvertKeyShortTextTest : public ::testing::TestWithParam<std::size_t>
{
};

TEST_P(ConvertKeyShortTextTest, ReadsNothingBeyondTheTextAndGivesNothing)
{
    // The text lives in a heap block of exactly its own size, so that a read
    // past its end shows under AddressSanitizer.
    const std::size_t length = GetParam();
    std::unique_ptr<char[]> text(new char[length + 1]);
    std::memset(text.get(), 'a', length);
    text[length] = '\0';
    EXPECT_EQ(Aes::convertKey(text.get(), 'd'), "");
    EXPECT_EQ(Aes::convertKey(text.get(), 'e'), "");
}

// From the empty text, where the terminator is the sole character, to 31, one short of what
// convertKey needs.
INSTANTIATE_TEST_SUITE_P(Lengths, ConvertKeyShortTextTest, ::testing::Values(0u, 1u, 5u, 16u, 31u),
                         [](const ::testing::TestParamInfo<std::size_t>& info)
                         { return "Length" + std::to_string(info.param); });

TEST(ConvertKeyShortText, NullGivesNothing)
{
    EXPECT_EQ(Aes::convertKey(nullptr, 'd'), "");
    EXPECT_EQ(Aes::convertKey(nullptr, 'e'), "");
}

// ------------------------------------------------------------ hex key parse

struct HexRow
{
    const char* name;
    std::string digits;
    detail::HexKey expected;
    // Key length in bytes, half the number of digits. It is compared only for rows that expect Ok,
    // so the failing rows just hold 0.
    std::size_t bytes;
};

void PrintTo(const HexRow& row, std::ostream* os)
{
    *os << row.name;
}

class HexKeyTest : public ::testing::TestWithParam<HexRow>
{
};

TEST_P(HexKeyTest, ParsesOrNamesTheFault)
{
    // Room for the longest key, 64 digits or 32 bytes.
    unsigned char key[32] = {};
    std::size_t count = 0;
    EXPECT_EQ(detail::parseHexKey(GetParam().digits, key, count), GetParam().expected);
    if (GetParam().expected == detail::HexKey::Ok)
    {
        EXPECT_EQ(count, GetParam().bytes);
    }
}

// Accepted lengths are 32, 48 and 64 digits. The rows with a wrong character are exactly 32 long,
// so the length cannot be what fails. A zero character ends the digits: 32 digits, a zero and "zz"
// still give 16 bytes, while 20 digits before a zero are a bad length although the whole string
// has 32 characters.
INSTANTIATE_TEST_SUITE_P(
    Digits, HexKeyTest,
    ::testing::Values(HexRow{"ThirtyTwo", testKeyHex, detail::HexKey::Ok, 16},
                      HexRow{"FortyEight", std::string(48, 'a'), detail::HexKey::Ok, 24},
                      HexRow{"SixtyFour", std::string(64, 'F'), detail::HexKey::Ok, 32},
                      HexRow{"SixtyFive", std::string(65, '1'), detail::HexKey::TooLong, 0},
                      HexRow{"ThirtyOne", std::string(31, '1'), detail::HexKey::BadLength, 0},
                      HexRow{"ThirtyThree", std::string(33, '1'), detail::HexKey::BadLength, 0},
                      HexRow{"Empty", "", detail::HexKey::BadLength, 0},
                      HexRow{"LetterG", "g" + std::string(31, '0'), detail::HexKey::NotHexadecimal, 0},
                      HexRow{"Space", std::string(16, '0') + " " + std::string(15, '0'), detail::HexKey::NotHexadecimal,
                             0},
                      HexRow{"StopsAtZero", std::string(32, 'c') + std::string(1, '\0') + "zz", detail::HexKey::Ok, 16},
                      HexRow{"ZeroInside", std::string(20, 'c') + std::string(1, '\0') + std::string(11, 'c'),
                             detail::HexKey::BadLength, 0}),
    [](const ::testing::TestParamInfo<HexRow>& info) { return info.param.name; });

TEST(HexKey, PairsGiveBytesHighNibbleFirst)
{
    unsigned char key[32] = {};
    std::size_t count = 0;
    // The digits mix upper and lower case, and the pairs checked have unequal halves: "F1" must
    // give 0xF1, where swapped nibbles would give 0x1F. The last pair shows that parsing reaches
    // the final byte.
    ASSERT_EQ(detail::parseHexKey("0aF19b000000000000000000000000Ff", key, count), detail::HexKey::Ok);
    EXPECT_EQ(key[0], 0x0A);
    EXPECT_EQ(key[1], 0xF1);
    EXPECT_EQ(key[2], 0x9B);
    EXPECT_EQ(key[15], 0xFF);
}

// ------------------------------------------------------ key checks, messages

/// A stored key text whose decoded form has a zero character at `index`,
/// which ends the hexadecimal digits there.
std::string storedKeyDecodingToZeroAt(std::size_t index)
{
    const std::string base = storedKey(testKeyHex);
    // A search that needs no knowledge of the scramble: one character at a time is set to each
    // nonzero value until the decoded text has a zero at the wanted place. That is at most 32 *
    // 255 = 8160 decodings. The value 0 is left out because it would cut the stored text short.
    for (std::size_t p = 0; p < 32; ++p)
        for (int v = 1; v < 256; ++v)
        {
            // Starts again from the valid text, so the result differs from it in one character at
            // most and keeps its 32 characters. The decoded text then has 32 as well, which makes
            // the index valid.
            std::string stored = base;
            stored[p] = static_cast<char>(v);
            if (Aes::convertKey(stored.c_str(), 'd')[index] == '\0')
                return stored;
        }
    // Reports the failure without ending the function, which still has to return a string.
    ADD_FAILURE() << "no stored text decodes to a zero at " << index;
    return base;
}

struct BadKeyRow
{
    const char* name;
    // Called in SetUp, not while the table is built, so the search for a zero character runs
    // inside a test that can report its failure.
    std::function<std::string()> keyText; // what setKey receives
    // A std::string cannot represent a null pointer, hence the separate flag. When it is set,
    // keyText is not called.
    bool null;                            // setKey(nullptr) instead
    const char* message;
};

void PrintTo(const BadKeyRow& row, std::ostream* os)
{
    *os << row.name;
}

class BadKeyTest : public ::testing::TestWithParam<BadKeyRow>
{
protected:
    void SetUp() override
    {
        const BadKeyRow& row = GetParam();
        // Kept in a member, so the pointer handed to setKey stays valid for the whole test.
        key = row.null ? std::string() : row.keyText();
        aes.setKey(row.null ? nullptr : key.c_str());
        scratch = std::make_unique<ScratchDirectory>();
        plainPath = scratch->file("plain");
        // 40 bytes are enough for an IV and 24 bytes of data, so the same file serves as input for
        // both encrypt_file and decrypt_file, and only the key can be the reason for a failure.
        writeFile(plainPath, plaintext(40));
    }

    /// What the call printed; checked whole, so no key can hide in it.
    template <typename Call> std::string printed(Call call)
    {
        ::testing::internal::CaptureStdout();
        call();
        return ::testing::internal::GetCapturedStdout();
    }

    // Must stay above aes. Members are initialised in the order of declaration, and the Aes
    // constructor reads the environment, so the variable has to be dealt with first.
    ScopedEnvironment noKey{keyVariable, nullptr};
    Aes aes;
    std::string key;
    std::unique_ptr<ScratchDirectory> scratch;
    std::string plainPath;
};

TEST_P(BadKeyTest, EncryptFailsBeforeReadingOrWriting)
{
    std::istringstream in(asString(plaintext(40)));
    std::ostringstream out;
    // Starts as true, so the check below passes only if the call really returned false.
    bool ok = true;
    EXPECT_EQ(printed([&] { ok = aes.encrypt(in, out); }), GetParam().message);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::KeyError);
    EXPECT_TRUE(out.str().empty());
    // The key is checked before the input is touched, so a caller can set a proper key and use the
    // same stream again.
    EXPECT_EQ(in.tellg(), std::streampos(0));
}

TEST_P(BadKeyTest, DecryptFails)
{
    // Longer than an IV and two blocks, so the input's length gives no cause for failure.
    std::istringstream in(std::string(60, 'x'));
    std::ostringstream out;
    bool ok = true;
    EXPECT_EQ(printed([&] { ok = aes.decrypt(in, out); }), GetParam().message);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::KeyError);
    EXPECT_TRUE(out.str().empty());
}

TEST_P(BadKeyTest, DecryptFileGivesAnEmptyStream)
{
    std::unique_ptr<std::stringstream> plain;
    EXPECT_EQ(printed([&] { plain = aes.decrypt_file(plainPath.c_str()); }), GetParam().message);
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->str().empty());
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::KeyError);
}

TEST_P(BadKeyTest, EncryptFileFailsAndWritesNothing)
{
    const std::string out = scratch->file("out");
    bool ok = true;
    EXPECT_EQ(printed([&] { ok = aes.encrypt_file(plainPath.c_str(), out.c_str()); }), GetParam().message);
    EXPECT_FALSE(ok);
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::KeyError);
    // The key is checked before the output is opened, so there is not even an empty file.
    EXPECT_FALSE(std::filesystem::exists(out));
}

// The message depends on what the decoded text looks like. Too few digits, whether from a short
// text or from a zero character at 0, 16 or 31, give the length message; 32 characters with a
// wrong one among them give the other. "DecodesToLetterG" replaces the first digit and
// "DecodesToSpaceAtEnd" the last, so both ends of the text are covered.
INSTANTIATE_TEST_SUITE_P(
    Keys, BadKeyTest,
    ::testing::Values(
        BadKeyRow{"Unset", [] { return std::string(); }, true, keyLengthMessage},
        BadKeyRow{"Empty", [] { return std::string(); }, false, keyLengthMessage},
        BadKeyRow{"FiveLetters", [] { return std::string("ZKQVX"); }, false, keyLengthMessage},
        BadKeyRow{"ThirtyOneCharacters", [] { return storedKey(testKeyHex).substr(0, 31); }, false, keyLengthMessage},
        BadKeyRow{"PlainHexNotScrambled", [] { return std::string(testKeyHex); }, false, keyNotHexMessage},
        BadKeyRow{"DecodesToLetterG", [] { return storedKey("g" + std::string(testKeyHex + 1)); }, false,
                  keyNotHexMessage},
        BadKeyRow{"DecodesToSpaceAtEnd", [] { return storedKey(std::string(testKeyHex, 31) + " "); }, false,
                  keyNotHexMessage},
        BadKeyRow{"DecodesToZeroFirst", [] { return storedKeyDecodingToZeroAt(0); }, false, keyLengthMessage},
        BadKeyRow{"DecodesToZeroInside", [] { return storedKeyDecodingToZeroAt(16); }, false, keyLengthMessage},
        BadKeyRow{"DecodesToZeroLast", [] { return storedKeyDecodingToZeroAt(31); }, false, keyLengthMessage}),
    [](const ::testing::TestParamInfo<BadKeyRow>& info) { return info.param.name; });

// ------------------------------------------------------------ key sources

Bytes roundTrip(Aes& encryptor, Aes& decryptor, const Bytes& plain)
{
    std::istringstream in(asString(plain));
    // Readable and writable, because one object writes the record and the other reads it back.
    std::stringstream record;
    EXPECT_TRUE(encryptor.encrypt(in, record));
    std::ostringstream out;
    // A different key would still decrypt to the right length but to other bytes. Equal plaintext
    // therefore shows that both objects hold the same key, which the tests below build on.
    EXPECT_TRUE(decryptor.decrypt(record, out));
    return asBytes(out.str());
}

TEST(AesKeySource, TheEnvironmentGivesTheKeyAtConstruction)
{
    const std::string stored = storedKey(testKeyHex);
    // Must come before the Aes objects, since the variable is read when they are constructed.
    ScopedEnvironment environment(keyVariable, stored.c_str());
    Aes fromEnvironment;
    Aes fromSetKey;
    fromSetKey.setKey(stored.c_str());
    const Bytes plain = plaintext(100);
    EXPECT_EQ(roundTrip(fromEnvironment, fromSetKey, plain), plain);
}

TEST(AesKeySource, TheEnvironmentIsReadOnlyOnce)
{
    const std::string stored = storedKey(testKeyHex);
    ScopedEnvironment environment(keyVariable, stored.c_str());
    Aes aes;
    ::unsetenv(keyVariable);
    // The variable is gone by now, so the round trip works only with the key text kept since
    // construction.
    const Bytes plain = plaintext(33);
    EXPECT_EQ(roundTrip(aes, aes, plain), plain);
}

TEST(AesKeySource, SetKeyReplacesTheEnvironmentsKey)
{
    const std::string first = storedKey(otherKeyHex);
    const std::string second = storedKey(testKeyHex);
    ScopedEnvironment environment(keyVariable, first.c_str());
    Aes aes;
    aes.setKey(second.c_str());
    Aes reference;
    reference.setKey(second.c_str());
    const Bytes plain = plaintext(50);
    // The reference has the second key. Had aes kept the one from the environment, the decrypted
    // bytes would differ.
    EXPECT_EQ(roundTrip(aes, reference, plain), plain);
}

TEST(AesKeySource, ALongerKeyTextWorksAsItsFirst32Characters)
{
    const std::string stored = storedKey(testKeyHex);
    const std::string longer = stored + "trailing text that is ignored";
    Aes withLonger;
    withLonger.setKey(longer.c_str());
    Aes withExact;
    withExact.setKey(stored.c_str());
    const Bytes plain = plaintext(77);
    EXPECT_EQ(roundTrip(withLonger, withExact, plain), plain);
}

TEST(AesKeySource, UpperCaseHexadecimalDigitsGiveTheSameKey)
{
    Aes lower;
    lower.setKey(storedKey(testKeyHex).c_str());
    Aes upper;
    upper.setKey(storedKey("2B7E151628AED2A6ABF7158809CF4F3C").c_str());
    const Bytes plain = plaintext(64);
    EXPECT_EQ(roundTrip(lower, upper, plain), plain);
}

TEST(AesKeySource, CopiesCarryTheKeyText)
{
    // With no key in the environment, the copies can only have it from the original.
    ScopedEnvironment noKey(keyVariable, nullptr);
    Aes original;
    original.setKey(storedKey(testKeyHex).c_str());
    // Constructed without a key and assigned on a separate line, so that the assignment operator
    // is tested and not the copy constructor.
    Aes assigned;
    assigned = original;
    Aes copied(original);
    const Bytes plain = plaintext(19);
    EXPECT_EQ(roundTrip(assigned, original, plain), plain);
    EXPECT_EQ(roundTrip(copied, original, plain), plain);
}

TEST(AesKeySource, SetKeyWithNullClearsTheKey)
{
    Aes aes;
    aes.setKey(storedKey(testKeyHex).c_str());
    aes.setKey(nullptr);
    std::istringstream in("data");
    std::ostringstream out;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(aes.encrypt(in, out));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), keyLengthMessage);
}

TEST(AesKeySource, AValidKeyEndsAnEarlierKeyFailure)
{
    ScopedEnvironment noKey(keyVariable, nullptr);
    Aes aes;
    std::istringstream in("data");
    std::ostringstream out;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(aes.encrypt(in, out));
    // A second failure must print its message again, so two copies of it are expected below.
    EXPECT_FALSE(aes.encrypt(in, out));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string(keyLengthMessage) + keyLengthMessage);
    aes.setKey(storedKey(testKeyHex).c_str());
    // The same stream as in the failed calls. They read nothing from it, so "data" is still there
    // to encrypt.
    EXPECT_TRUE(aes.encrypt(in, out));
    EXPECT_EQ(Aes::lastStatus(), Aes::Status::Ok);
}

TEST(AesSingleton, IsOneInstanceAndKeepsItsKey)
{
    Aes* first = Aes::getSingleton();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Aes::getSingleton(), first);
    // The instance is shared by the whole process and keeps this key after the test ends, so
    // another test that uses it must set its own.
    first->setKey(storedKey(testKeyHex).c_str());
    Aes reference;
    reference.setKey(storedKey(testKeyHex).c_str());
    const Bytes plain = plaintext(21);
    EXPECT_EQ(roundTrip(*Aes::getSingleton(), reference, plain), plain);
}

TEST(AesStatus, EveryStatusIsDescribed)
{
    // The list is written by hand, so a new status has to be added here too or its missing
    // description goes unnoticed.
    for (const Aes::Status status : {Aes::Status::Ok, Aes::Status::KeyError, Aes::Status::OpenError,
                                     Aes::Status::ReadError, Aes::Status::WriteError, Aes::Status::NotMeasurable,
                                     Aes::Status::TooLarge, Aes::Status::InvalidArgument, Aes::Status::SystemError})
        EXPECT_STRNE(Aes::describe(status), "unknown status");
}

} // namespace
