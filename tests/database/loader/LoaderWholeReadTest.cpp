// A scene file read whole (one final call of the parser on the file's
// bytes) must give what the same text fed in chunks gives: the same tree
// and names, the same completeness, the same messages for bad input.
#include "LoaderTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

namespace kivo
{
namespace test
{
namespace
{

struct WholeReadCase
{
    const char* name;
    std::string text;
    /// Where the chunk road cuts the text: before any fault, so that the
    /// parser holds the text around it as the whole road does.
    std::vector<std::size_t> cuts;
};
KIVO_NAMED_CASE(WholeReadCase)

/// Pads a document past the size after which the whole road renews its
/// parser.
std::string afterALongComment(const std::string& text)
{
    return "<!-- " + std::string(70 * 1024, 'c') + " -->\n" + text;
}

struct Outcome
{
    std::string tree;
    bool complete = false;
    std::string messages;
};

class LoaderWholeRead : public LoaderTestBase, public testing::WithParamInterface<WholeReadCase>
{
protected:
    void SetUp() override
    {
        LoaderTestBase::SetUp();
        useTestKey();
        std::string part = dir.write("part.xml", "<group DEF='inner'><LoaderShape DEF='deep' size='4'/></group>");
        encryptInto(part, dir.path("part.ovxml"));
    }

    /// The problems logged by a load, with the road's method name left out
    /// of the messages about a document that ends early (the whole road
    /// reports them from read, the chunk road from postset).
    static std::string problemsOf(const LogCapture& capture)
    {
        std::string out;
        for (std::string message : problems(capture.messages()))
        {
            const std::string postset = "Loader::postset :";
            if (std::size_t at = message.find(postset); at != std::string::npos)
                message.replace(at, postset.size(), "Loader::read :");
            out += message + "\n";
        }
        return out;
    }

    Outcome whole(Loader& reader)
    {
        Outcome outcome;
        LogCapture capture(WARNING);
        Node* root = reader.read(true);
        outcome.tree = describe(reader, root);
        outcome.complete = reader.isComplete();
        outcome.messages = problemsOf(capture);
        return outcome;
    }

    Outcome chunked(const std::string& text, const std::vector<std::size_t>& cuts)
    {
        Outcome outcome;
        LogCapture capture(WARNING);
        StreamLoad load = loadChunks(dir.path("chunks.xml"), cutAt(text, cuts));
        // A read hands over no root of a document the parser refused.
        outcome.tree = describe(*load.loader, load.parsed ? load.root : nullptr);
        outcome.complete = load.loader->isComplete();
        outcome.messages = problemsOf(capture);
        return outcome;
    }

    ScratchDir dir;
};

TEST_P(LoaderWholeRead, GivesWhatChunksGive)
{
    const WholeReadCase& c = GetParam();
    const Outcome expected = chunked(c.text, c.cuts);

    intrusive_ptr<Loader> reader(new Loader(dir.write("whole.xml", c.text), nullptr));
    const Outcome first = whole(*reader);
    EXPECT_EQ(first.tree, expected.tree);
    EXPECT_EQ(first.complete, expected.complete);
    EXPECT_EQ(first.messages, expected.messages);

    // Read again by the same loader: a parser renewed after a large
    // document, or reset after a small one, gives the same again.
    const Outcome again = whole(*reader);
    EXPECT_EQ(again.complete, expected.complete);
    EXPECT_EQ(again.messages, expected.messages);
}

const std::string kScene = "<?xml version='1.0'?>\n"
                           "<group DEF='top'>\n"
                           "  <LoaderShape DEF='a' size='2.5' count='3' position='1 2 3' label='first'/>\n"
                           "  <group DEF='g'><LoaderShape USE='a'/><LoaderShape DEF='b' target='a'/></group>\n"
                           "  <ROUTE source='a.size' destination='b.size'/>\n"
                           "</group>\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, LoaderWholeRead,
    testing::ValuesIn(std::vector<WholeReadCase>{
        {"WellFormed", kScene, {7, 40}},
        {"WellFormedAfterALongComment", afterALongComment(kScene), {7, 40000}},
        {"MismatchedEndTag", "<group DEF='top'>\n  <LoaderShape DEF='a'>\n  </group>\n<Node/>\n", {3}},
        {"BadTokenInsideAnElement", "<group>\n  <LoaderShape size='1' <Node/>\n</group>\n", {2, 9}},
        {"JunkAfterTheRootElement", "<group><Node/></group>\ntrailing text\n", {4}},
        {"MalformedAfterALongComment",
         afterALongComment("<group><LoaderShape DEF='a'/>\n<Node></group>\n"),
         {100, 1000}},
        {"WrongTextForAField", "<group><LoaderShape size='abc' count='1.5' position='1 x 3'/></group>", {5}},
        {"Empty", "", {}},
        {"BlanksOnly", " \n\t\n", {2}},
        {"TruncatedInsideATag", "<group DEF='top'><LoaderShape size='1", {6}},
        {"TruncatedWithElementsOpen", "<group><group DEF='g'><Node/>", {6}},
        {"Include", "<group><include url='part.xml'/><LoaderShape USE='deep'/></group>", {10}},
        {"EncryptedInclude", "<group><include url='part.ovxml'/><LoaderShape USE='deep'/></group>", {10}},
        {"IncludeOfAMissingFile", "<group><include url='nowhere.xml'/><Node/></group>", {10}},
    }),
    kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
