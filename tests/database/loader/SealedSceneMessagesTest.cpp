// Messages about the faults of an encrypted scene: they say what went
// wrong, in which file and on which line, and never quote its text; the
// same faults in a plain scene keep quoting it.
#include "LoaderTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <string>
#include <vector>

namespace kivo
{
namespace test
{
namespace
{

// Planted in every text of the faulty scenes: no captured line of an
// encrypted one may carry it.
const char* const kSealedMarker = "SECRET7";

/// An included scene with one fault on the given line, and what a line
/// about it quotes when the scene is plain.
struct SealedFaultCase
{
    std::string name;
    std::string text;
    int line;
    std::string plainQuote;
};
KIVO_NAMED_CASE(SealedFaultCase)

std::vector<SealedFaultCase> sealedFaultCases()
{
    return {
        {"RefusedValue", "<group>\n<LoaderShape DEF='SECRET7ship' position='SECRET7 0 0'/>\n</group>\n", 2,
         "cannot read field position of LoaderShape 'SECRET7ship' from 'SECRET7 0 0'"},
        {"NotATypeName", "<group>\n<SECRET7-widget/>\n</group>\n", 2, "not a type name: 'SECRET7-widget'"},
        {"UnknownType", "<group>\n\n<SECRET7Widget/>\n</group>\n", 3,
         "Dynamic class initialization error for: SECRET7Widget"},
        {"UnknownField", "<group>\n<LoaderShape SECRET7field='1'/>\n</group>\n", 2, "Cannot find field SECRET7field"},
        {"UnknownUseName", "<group>\n<LoaderShape USE='SECRET7gone'/>\n</group>\n", 2,
         "impossible to find node SECRET7gone"},
        {"UseOfAnotherType", "<group>\n<LoaderShape DEF='SECRET7a'/>\n<Node USE='SECRET7a'/>\n</group>\n", 3,
         "types mismatch for node SECRET7a"},
        {"BadRoute",
         "<group>\n<LoaderShape DEF='SECRET7a'/>\n\n<ROUTE source='SECRET7a.SECRET7out' "
         "destination='SECRET7b.count'/>\n</group>\n",
         4, "Src='SECRET7a.SECRET7out' Dest='SECRET7b.count'"},
        {"UnknownNodeReference", "<group>\n<LoaderShape target='SECRET7nobody'/>\n</group>\n", 2,
         "Impossible to find node SECRET7nobody."},
        {"UnknownNodesInAList", "<group>\n<LoaderShape\n parts='SECRET7x'/>\n</group>\n", 2,
         "Impossible to find node SECRET7x."},
        {"MissingInclude", "<group>\n<include url='SECRET7missing.xml'/>\n</group>\n", 2,
         "cannot find include SECRET7missing.xml"},
    };
}

class LoaderSealedFaultTest : public LoaderTestBase, public ::testing::WithParamInterface<SealedFaultCase>
{
protected:
    void SetUp() override
    {
        LoaderTestBase::SetUp();
        useTestKey();
    }

    /// Loads a plain scene that includes `part` and has a fault of its own
    /// after it, with every level of the log captured.
    std::vector<std::string> loadSealedFaultScene(const std::string& part)
    {
        std::string main =
            dir.write("main.xml", "<group>\n<include url='" + part + "'/>\n<LoaderShape plainBogus='1'/>\n</group>\n");
        LogCapture capture(DEBUG);
        loadFile(main);
        return capture.messages();
    }
};

TEST_P(LoaderSealedFaultTest, EncryptedSceneNamesThePlaceNeverTheText)
{
    const SealedFaultCase& row = GetParam();
    const std::string plain = dir.write("part-plain.xml", row.text);
    const std::string file = encryptInto(plain, dir.path("part.ovxml"));
    const std::vector<std::string> messages = loadSealedFaultScene("part.ovxml");
    const std::string place = file + ":" + std::to_string(row.line);
    bool placed = false;
    for (const std::string& message : messages)
    {
        EXPECT_EQ(message.find(kSealedMarker), std::string::npos) << message;
        if (message.rfind("ERROR: ", 0) == 0 || message.rfind("CRITICAL: ", 0) == 0)
            placed = placed || message.find(place) != std::string::npos;
    }
    EXPECT_TRUE(placed) << "no line names " << place << ":\n" << joined(messages);
    // The including scene is plain: its own fault is quoted.
    EXPECT_TRUE(hasMessage(messages, "ERROR: kivo::database::Loader::beginProcess : Cannot find field plainBogus"))
        << joined(messages);
}

TEST_P(LoaderSealedFaultTest, PlainSceneQuotesTheText)
{
    const SealedFaultCase& row = GetParam();
    dir.write("part.xml", row.text);
    const std::vector<std::string> messages = loadSealedFaultScene("part.xml");
    bool quoted = false;
    for (const std::string& message : messages)
        quoted = quoted || message.find(row.plainQuote) != std::string::npos;
    EXPECT_TRUE(quoted) << "no line quotes " << row.plainQuote << ":\n" << joined(messages);
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderSealedFaultTest, ::testing::ValuesIn(sealedFaultCases()), kivoCaseName);

TEST_F(LoaderTestBase, SealedRefusedValueSaysWhatAndWhere)
{
    useTestKey();
    const std::string plain = dir.write("cargo-plain.xml", "<group>\n\n<LoaderShape DEF='ship' position='nan 0 0'/>"
                                                           "\n</group>\n");
    const std::string file = encryptInto(plain, dir.path("cargo.ovxml"));
    LogCapture capture;
    loadFile(file);
    const std::vector<std::string> messages = capture.messages();
    EXPECT_TRUE(hasMessage(messages, "ERROR: kivo::database::Loader::beginProcess : " + file +
                                         ":3: cannot read a field value of the encrypted scene (the text is not "
                                         "shown)"))
        << joined(messages);
}

} // namespace
} // namespace test
} // namespace kivo
