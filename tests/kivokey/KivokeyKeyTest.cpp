// kivokey's key files: made at random or from hexadecimal digits, in the
// stored form that the encryption library decodes, private and never
// replaced by mistake.
#include "KivokeyTesting.h"
#include "NamedCase.h"

#include <kivo/cryptography/Aes>

#include <cctype>

#include <sys/stat.h>

namespace kivo::test::kivokey
{
namespace
{

using kivo::cryptography::Aes;

// True for 32 hexadecimal digits of either case, the written form of a 16-byte key; an empty or
// shorter text is false.
bool isHexKey(const std::string& text)
{
    if (text.size() != 32)
        return false;
    // The cast is needed because isxdigit is undefined for a negative char, which a badly decoded
    // key could contain.
    for (const char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Permission bits without the file type: a regular file's 0100600 gives 0600. A failed stat gives
// 0, which cannot pass for the expected 0600.
mode_t modeOf(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(KivokeyKey, NewKeyIsAPrivateStoredKeyAndNeverPrinted)
{
    Scratch dir;
    const Outcome run = runKivokey({"new", "content.key"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const std::string text = readText(dir.file("content.key"));
    // 32 stored characters and a line feed. It is fatal because back() on an empty text is
    // undefined.
    ASSERT_EQ(text.size(), 33u);
    EXPECT_EQ(text.back(), '\n');
    const std::string stored = text.substr(0, 32);
    // The stored text is random, so it is checked by decoding it ('d') and looking at the form of
    // the result.
    EXPECT_TRUE(isHexKey(Aes::convertKey(stored.c_str(), 'd')));
    EXPECT_EQ(modeOf(dir.file("content.key")), 0600u);
    // A temporary file left beside the key would show up here.
    EXPECT_EQ(dir.names(), std::set<std::string>{"content.key"});
}

TEST(KivokeyKey, NewKeysDiffer)
{
    Scratch dir;
    ASSERT_EQ(runKivokey({"new", "a.key"}, dir.path()).status, 0);
    ASSERT_EQ(runKivokey({"new", "b.key"}, dir.path()).status, 0);
    // A fixed key, or one seeded from a coarse clock, would come out equal in two runs this close
    // together.
    EXPECT_NE(readText(dir.file("a.key")), readText(dir.file("b.key")));
}

// One text for "kivokey convert" and the digits it must take from it. In WhiteSpaceAround the
// blanks, tab, carriage return and line feeds go and the 32 digits stay; letter case is kept as
// given.
struct HexCase
{
    const char* name;
    const char* given; // the hexadecimal file's text
    const char* key;   // the digits convertKey must have been given
    bool throughStandardInput;
};
KIVO_NAMED_CASE(HexCase)

const HexCase hexCases[] = {
    {"LowerCase", "00112233445566778899aabbccddeeff\n", "00112233445566778899aabbccddeeff", false},
    {"UpperCase", "2B7E151628AED2A6ABF7158809CF4F3C", "2B7E151628AED2A6ABF7158809CF4F3C", false},
    {"WhiteSpaceAround", "  \t0f1e2d3c4b5a69788796a5b4c3d2e1f0 \r\n\n", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", false},
    {"StandardInput", "ffeeddccbbaa99887766554433221100\n", "ffeeddccbbaa99887766554433221100", true},
};

class KivokeyConvert : public testing::TestWithParam<HexCase>
{
};

TEST_P(KivokeyConvert, StoredFormIsWhatConvertKeyEncodes)
{
    const HexCase& c = GetParam();
    Scratch dir;
    writeText(dir.file("key.hex"), c.given);
    // The input is a full path because runProgram opens it before it changes to the scratch
    // folder; key.hex alone would be looked up in the test's own working directory.
    const Outcome run = c.throughStandardInput
                            ? runKivokey({"convert", "-", "key.stored"}, dir.path(), dir.file("key.hex"))
                            : runKivokey({"convert", "key.hex", "key.stored"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");
    // The expected text comes from the library's own encoder ('e'), so this checks that kivokey
    // agrees with the library, not the encoding itself.
    EXPECT_EQ(readText(dir.file("key.stored")), Aes::convertKey(c.key, 'e') + "\n");
    EXPECT_EQ(modeOf(dir.file("key.stored")), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Hex, KivokeyConvert, testing::ValuesIn(hexCases), kivoCaseName);

TEST(KivokeyKey, ForceReplacesAnExistingKey)
{
    Scratch dir;
    // No line end here, so the digits run to the end of the file.
    writeText(dir.file("key.hex"), testKeyHex);
    ASSERT_EQ(runKivokey({"new", "content.key"}, dir.path()).status, 0);
    const Outcome run = runKivokey({"convert", "--force", "key.hex", "content.key"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(readText(dir.file("content.key")), Aes::convertKey(testKeyHex, 'e') + "\n");
    // Replacing the file must not loosen its permissions.
    EXPECT_EQ(modeOf(dir.file("content.key")), 0600u);
}

TEST(KivokeyKey, KeepExistingKeepsAValidKeyUntouched)
{
    Scratch dir;
    ASSERT_EQ(runKivokey({"new", "content.key"}, dir.path()).status, 0);
    const std::string before = readText(dir.file("content.key"));
    const Outcome run = runKivokey({"new", "--keep-existing", "content.key"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.err;
    // Keeping a key is a silent success, unlike "new" without the option, which refuses an
    // existing file.
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(readText(dir.file("content.key")), before);
}

TEST(KivokeyKey, KeepExistingRefusesAFileThatHoldsNoKey)
{
    Scratch dir;
    // Three words, which is why the refusal speaks of more than one word.
    writeText(dir.file("content.key"), "not a key\n");
    const Outcome run = runKivokey({"new", "--keep-existing", "content.key"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "kivokey: the key file \"content.key\" exists but is no key file: it holds more than one "
                       "word; a key file holds one stored key\n");
    // The option must not turn into a replacement when the file is no key: its text stays.
    EXPECT_EQ(readText(dir.file("content.key")), "not a key\n");
}

} // namespace
} // namespace kivo::test::kivokey
