// kivokey's refusals: each names the user's file, exits non-zero, leaves no
// file behind, keeps what was there and never shows a key.
#include "KivokeyTesting.h"
#include "NamedCase.h"

#include <kivo/cryptography/Aes>

namespace kivo::test::kivokey
{
namespace
{

// One run of kivokey that must be refused. The file names in a row are relative to the scratch
// folder, and SetUp decides which of them exist: good.key and scene.xml are there, while
// missing.xml, missing.osgt, none.key and nowhere must stay unmade for their rows to hold.
struct ErrorCase
{
    const char* name;
    std::vector<std::string> arguments;
    // 1 in the rows that refuse a file or a key, 2 in the two rows whose output has the wrong
    // extension; it also decides how strictly the message is compared.
    int status;
    const char* message; // standard error; "@" stands for the scratch folder
};
KIVO_NAMED_CASE(ErrorCase)

const ErrorCase errorCases[] = {
    {"SceneInputMissing",
     {"scene", "--key", "good.key", "missing.xml", "out.ovxml"},
     1,
     "kivokey: cannot read the scene \"missing.xml\": No such file or directory\n"},
    {"SceneInputIsAFolder",
     {"scene", "--key", "good.key", "folder", "out.ovxml"},
     1,
     "kivokey: cannot read the scene \"folder\": not a regular file\n"},
    {"ModelInputMissing",
     {"model", "--key", "good.key", "missing.osgt", "out.ov"},
     1,
     "kivokey: cannot read the model \"missing.osgt\": No such file or directory\n"},
    {"ModelInputNotAModel",
     {"model", "--key", "good.key", "scene.xml", "out.ov"},
     1,
     "kivokey: cannot read the model \"scene.xml\": no OpenSceneGraph plug-in reads it\n"},
    {"KeyFileMissing",
     {"scene", "--key", "none.key", "scene.xml", "out.ovxml"},
     1,
     "kivokey: bad key file \"none.key\": No such file or directory\n"},
    {"KeyFileHoldsAPlainHexKey",
     {"model", "--key", "plain.hex", "scene.xml", "out.ov"},
     1,
     "kivokey: bad key file \"plain.hex\": it holds a plain hexadecimal key, not the stored form that the viewer "
     "reads; make a key file of it with \"kivokey convert\"\n"},
    {"KeyFileHoldsNoKey",
     {"scene", "--key", "garbage.key", "scene.xml", "out.ovxml"},
     1,
     "kivokey: bad key file \"garbage.key\": it holds no stored content key (32 characters that decode to a 16-byte "
     "key)\n"},
    {"KeyFileEmpty",
     {"scene", "--key", "empty.key", "scene.xml", "out.ovxml"},
     1,
     "kivokey: bad key file \"empty.key\": it holds no key\n"},
    {"KeyFileIsAFolder",
     {"scene", "--key", "folder", "scene.xml", "out.ovxml"},
     1,
     "kivokey: bad key file \"folder\": Is a directory\n"},
    {"NewKeyOverAnExistingFile",
     {"new", "good.key"},
     1,
     "kivokey: the key file \"good.key\" exists; pass --force to replace it\n"},
    {"ConvertedKeyOverAnExistingFile",
     {"convert", "plain.hex", "good.key"},
     1,
     "kivokey: the key file \"good.key\" exists; pass --force to replace it\n"},
    {"HexKeyTooShort",
     {"convert", "short.hex", "new.key"},
     1,
     "kivokey: bad hexadecimal key in \"short.hex\": a key is given as exactly 32 hexadecimal digits (16 bytes), "
     "nothing else\n"},
    {"NewKeyInAMissingFolder",
     {"new", "nowhere/new.key"},
     1,
     "kivokey: cannot write the key file \"nowhere/new.key\": No such file or directory\n"},
    {"SceneOutputInAMissingFolder",
     {"scene", "--key", "good.key", "scene.xml", "nowhere/out.ovxml"},
     1,
     "kivokey: cannot write \"nowhere/out.ovxml\": No such file or directory\n"},
    {"SceneOutputNotOvxml",
     {"scene", "--key", "good.key", "scene.xml", "out.xml"},
     2,
     "kivokey: the encrypted scene \"out.xml\" must be named *.ovxml: the scene loader decrypts only those\n"},
    {"ModelOutputNotOv",
     {"model", "--key", "good.key", "scene.xml", "out.ive"},
     2,
     "kivokey: the encrypted model \"out.ive\" must be named *.ov: only those are read through the encrypted model "
     "plug-in\n"},
    {"SceneOutputIsItsInput",
     {"scene", "--key", "good.key", "done.ovxml", "done.ovxml"},
     1,
     "kivokey: the output \"done.ovxml\" is the input itself\n"},
};

// GoogleTest builds a new fixture for each row, so every run starts from the same files in a
// folder of its own.
class KivokeyError : public testing::TestWithParam<ErrorCase>
{
protected:
    void SetUp() override
    {
        // Made by kivokey itself, so its text differs from run to run and the test has to read it
        // back. A fatal failure here keeps the test body from running without a usable key.
        ASSERT_EQ(runKivokey({"new", "good.key"}, dir.path()).status, 0);
        writeText(dir.file("plain.hex"), std::string(testKeyHex) + "\n");
        // Eight digits make four bytes, where a key needs 32 digits.
        writeText(dir.file("short.hex"), "00112233\n");
        // Exactly 32 characters, so the length is right and the refusal has to come from decoding.
        writeText(dir.file("garbage.key"), "this-is-not-a-stored-content-key\n");
        // Not a file of zero bytes: it holds white space but no word.
        writeText(dir.file("empty.key"), "\n \n");
        // Also serves as a model that no plug-in reads. The model rows with plain.hex and out.ive
        // pass it too, yet expect the key or the output name to be refused, so those complaints
        // must come before the one about the model.
        writeText(dir.file("scene.xml"), "<Node DEF='x'/>\n");
        writeText(dir.file("done.ovxml"), "<Node DEF='x'/>\n");
        std::filesystem::create_directory(dir.file("folder"));
    }

    Scratch dir;
};

TEST_P(KivokeyError, IsRefusedNamingTheFile)
{
    const ErrorCase& c = GetParam();
    // Taken after SetUp, so a name that appears later comes from the run. The two capture files of
    // runProgram are unlinked before it returns and do not count.
    const std::set<std::string> before = dir.names();
    std::map<std::string, std::string> contents;
    // A folder has no text to compare; its name is still checked.
    for (const std::string& name : before)
        if (name != "folder")
            contents[name] = readText(dir.file(name));

    const Outcome run = runKivokey(c.arguments, dir.path());
    EXPECT_EQ(run.status, c.status);
    std::string expected = c.message;
    // substr stops at the end of a shorter output, which then fails the comparison instead of
    // throwing.
    EXPECT_EQ(run.err.substr(0, expected.size()), expected);
    // With status 2 more text may follow the message; otherwise one extra line is a failure.
    if (c.status != 2)
    {
        EXPECT_EQ(run.err, expected);
    }
    // Nothing made, nothing changed, no temporary file left.
    EXPECT_EQ(dir.names(), before);
    // The set of names alone would not show that good.key was overwritten in place.
    for (const auto& [name, text] : contents)
        EXPECT_EQ(readText(dir.file(name)), text) << name;
    // No key, in either form, is ever shown.
    const std::string good = readText(dir.file("good.key")).substr(0, 32);
    // The stored key is the first 32 characters, without the line end: searching with it would
    // miss a key printed in the middle of a line.
    const std::string digits = kivo::cryptography::Aes::convertKey(good.c_str(), 'd');
    // testKeyHex is the key in plain.hex, which some rows hand to kivokey.
    for (const std::string& secret : {good, digits, std::string(testKeyHex)})
        EXPECT_EQ((run.out + run.err).find(secret), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, KivokeyError, testing::ValuesIn(errorCases), kivoCaseName);

} // namespace
} // namespace kivo::test::kivokey
