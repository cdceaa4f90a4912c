// A scene file read whole (one final call of the parser on the file's
// bytes) must give what the same text fed in chunks gives: the same tree
// and names, the same completeness, the same messages for bad input.
// Scenes of many elements are read whole with the parse on a thread of its
// own: there too, every outcome and every message in its order.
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

/// A scene of many elements, opened by a group left open for the rest:
/// nodes with fields, names, routes, shared nodes, and a few faults that
/// log as the elements come (an unknown field, a name of another type).
std::string manyElements(int count)
{
    std::string text = "<?xml version='1.0'?>\n<group DEF='top'>\n";
    for (int i = 0; i < count; ++i)
    {
        const std::string n = std::to_string(i);
        text += "  <group DEF='g" + n + "'><LoaderShape DEF='s" + n + "' size='" + n + ".5' count='" + n +
                "' position='" + n + " 0 1' label='shape " + n + "'/>";
        if (i % 3 == 2)
            text += "<LoaderShape USE='s" + std::to_string(i - 1) + "'/>";
        if (i % 1000 == 500)
            text += "<LoaderShape USE='g" + n + "'/><LoaderShape unknown" + n + "='1'/>";
        if (i > 0)
            text += "<ROUTE source='s" + n + ".label' destination='s" + std::to_string(i - 1) + ".probe'/>";
        text += "</group>\n";
    }
    return text;
}

/// Start tags of every attribute count from none, empty values among
/// them, in a scene large enough to be parsed alongside its loading.
std::string everyAttributeCount(int count)
{
    std::string text = "<?xml version='1.0'?>\n<group DEF='top'>\n";
    for (int i = 0; i < count; ++i)
    {
        const std::string n = std::to_string(i);
        text += "  <group><Node/><LoaderShape label=''/><LoaderShape DEF='e" + n + "' label='' size='" + n +
                ".25' position='" + n + " 1 2'/><LoaderShape DEF='f" + n + "' label='" + n + "'/></group>\n";
    }
    return text + "</group>\n";
}

/// One start tag far larger than the blocks the parsed tags travel in:
/// many attributes and one long value.
std::string oneHugeTag()
{
    std::string text = "  <LoaderShape DEF='huge' label='" + std::string(300 * 1024, 'v') + "'";
    for (int i = 0; i < 3000; ++i)
        text += " a" + std::to_string(i) + "='x'";
    return text + " count='7'/>\n";
}

/// Nesting past the limit, where the deepest element is an empty one.
std::string tooDeepAt(const char* element)
{
    std::string text;
    for (unsigned i = 1; i < Loader::kMaxElementDepth; ++i)
        text += "<group>";
    return text + element;
}

/// A row whose text ends in a fault, cut by the chunk road well before it.
WholeReadCase endsInFault(const char* name, const std::string& text)
{
    return WholeReadCase{name, text, {text.size() - 400}};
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
        {"ManyElements", manyElements(3000) + "</group>\n", {1000}},
        {"ManyElementsOfEveryAttributeCount", everyAttributeCount(3000), {1000}},
        {"ManyElementsAndOneHugeTag",
         manyElements(1500) + oneHugeTag() + manyElements(1500).substr(40) + "</group>\n</group>\n",
         {1000}},
        {"ManyElementsWithIncludes",
         manyElements(1500) + "<include url='part.xml'/><include url='part.ovxml'/>" + manyElements(1500).substr(40) +
             "<LoaderShape USE='deep'/></group>\n</group>\n",
         {1000}},
        endsInFault("ManyElementsThenBadSyntax",
                    manyElements(3000) + "<LoaderShape size='1' <Node/>\n" + std::string(300, ' ') + "</group>\n"),
        endsInFault("ManyElementsTruncated", manyElements(3000) + "<group DEF='last'><Node/>" + std::string(300, ' ')),
        endsInFault("ManyElementsThenTooDeepThenBadSyntax",
                    manyElements(2000) + tooDeepAt("<LoaderShape DEF='deepest'/><LoaderShape DEF='after'/>") +
                        "<bad <syntax/>" + std::string(300, ' ')),
    }),
    kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
