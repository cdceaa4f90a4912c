// The stream road gives the tree of the whole-file road wherever the stream
// is cut: inside names, tags, entities and UTF-8 characters.
#include "LoaderTestSupport.h"
#include "LogCapture.h"

#include <random>

namespace kivo
{
namespace test
{
namespace
{

// The label mixes characters of two and three bytes with entities, so cuts can fall inside each.
// The "d" is written \x64 because a hex escape takes in every hex digit that follows, and "\xB8d"
// would be read as one escape. Two tests search for pieces of the hull tag's text or its
// description, so change that tag together with them.
const char kSmallScene[] =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<!-- a small station: comments, text and processing instructions are ignored -->\n"
    "<group DEF=\"station\">\n"
    "  <LoaderShape DEF=\"hull\" size=\"2.5\" label=\"\xC3\x9Cn\xC3\xAF c\xC3\xB8\x64\xC3\xA9 \xE2\x98\x83 &amp; "
    "&#x263A; a>b\"\n"
    "      count='3'\n\tposition='1 2 3'/>\n"
    "  <LoaderShape DEF='dish' target='hull' values='1, 2, 3'>text<?pi data?></LoaderShape>\n"
    "  <group DEF='ring'><LoaderShape USE='dish'/></group>\n"
    "  <LoaderShape DEF='panel'><parts><LoaderShape DEF='cell' stamp='0.25'/><Node/></parts></LoaderShape>\n"
    "  <ROUTE source='hull.size' destination='dish.size'/>\n"
    "  <ROUTE source='hull.count' destination='panel.size' init='false'/>\n"
    "</group>\n";

// Both helpers turn a loaded tree into text with describe(), so a test compares two strings and a
// mismatch shows both trees.
class LoaderChunkTest : public LoaderTestBase
{
protected:
    /// The description of the scene read whole from a file.
    std::string wholeFile(const std::string& text)
    {
        std::string file = dir.write("whole.xml", text);
        intrusive_ptr<Loader> loader(new Loader(file, nullptr));
        Node* root = loader->read(true);
        // EXPECT is used here because gtest's ASSERT macros return without a value and don't
        // compile in a function that returns a string.
        EXPECT_TRUE(loader->isComplete());
        return describe(*loader, root);
    }

    std::string streamed(const std::vector<std::string>& chunks)
    {
        StreamLoad load = loadChunks(dir.path("stream.xml"), chunks);
        EXPECT_TRUE(load.parsed);
        EXPECT_TRUE(load.loader->isComplete());
        // The description is made while load still holds the loader; only the string leaves this
        // function.
        return describe(*load.loader, load.root);
    }
};

/// A larger scene made of every kind of element, with long lines and
/// multi-byte characters.
std::string largerScene(int groups)
{
    std::ostringstream out;
    out << "<?xml version=\"1.0\"?>\n<group DEF='top'>";
    for (int g = 0; g < groups; ++g)
    {
        out << "<group DEF='g" << g << "'>\n";
        for (int n = 0; n < 4; ++n)
        {
            std::string name = "s" + std::to_string(g) + "_" + std::to_string(n);
            // Sizes run on across groups in steps of 0.5, so no two shapes share one: g = 2, n = 3
            // gives (2 * 4 + 3) * 0.5 = 5.5. The label adds a three-byte and a four-byte
            // character.
            out << "  <LoaderShape DEF='" << name << "' size='" << (g * 4 + n) * 0.5 << "' count='" << n
                << "' label='\xE2\x82\xAC" << name << " \xF0\x9F\x9A\x80'";
            if (n > 0)
                out << " target='s" << g << "_" << (n - 1) << "'";
            out << "/>";
        }
        out << "<Node/><ROUTE source='s" << g << "_0.size' destination='s" << g << "_3.size'/>"
            << "<LinkField source='s" << g << "_1.count' destination='s" << g << "_2.size'/>";
        // USE names a shape of the group before, which is already defined at this point; group 0
        // has none and is left out.
        if (g > 0)
            out << "<LoaderShape USE='s" << (g - 1) << "_0'/>";
        out << "</group>";
    }
    out << "</group>\n";
    return out.str();
}

TEST_F(LoaderChunkTest, OneWholeChunkGivesTheFileRoadsTree)
{
    std::string expected = wholeFile(kSmallScene);
    EXPECT_EQ(streamed({kSmallScene}), expected);
    // Two equal but empty descriptions would satisfy the comparison above, so this makes sure that
    // the hull really was loaded.
    EXPECT_NE(expected.find("LoaderShape 'hull'"), std::string::npos) << expected;
}

TEST_F(LoaderChunkTest, EverySplitPointOfASmallScene)
{
    const std::string text = kSmallScene;
    std::string expected = wholeFile(text);
    // The capture starts after the whole-file load, so only problems logged by the streamed loads
    // count.
    LogCapture capture(WARNING);
    // Both ends are included, so a cut before the first byte and one after the last are tried as
    // well. ASSERT stops at the first bad cut, whose position the message gives.
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
        ASSERT_EQ(streamed(cutAt(text, {cut})), expected) << "cut at " << cut;
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

TEST_F(LoaderChunkTest, EveryPairOfSplitPointsInTheFirstTag)
{
    const std::string text = kSmallScene;
    std::string expected = wholeFile(text);
    // The searched text is 18 characters long, so tagEnd lies just past the closing ">". Both
    // numbers must change together.
    std::size_t tagEnd = text.find("position='1 2 3'/>") + 18;
    std::size_t tagStart = text.find("<LoaderShape DEF=\"hull\"");
    // Steps of 3 and 5 sample the pairs to keep the number of loads down. The second cut starts
    // equal to the first, with nothing between them.
    for (std::size_t first = tagStart; first < tagEnd; first += 3)
        for (std::size_t second = first; second < tagEnd; second += 5)
            ASSERT_EQ(streamed(cutAt(text, {first, second})), expected) << "cuts at " << first << ", " << second;
}

TEST_F(LoaderChunkTest, SingleByteChunks)
{
    std::string expected = wholeFile(kSmallScene);
    EXPECT_EQ(streamed(cutEvery(kSmallScene, 1)), expected);
}

TEST_F(LoaderChunkTest, RandomSplitsOfALargerScene)
{
    const std::string text = largerScene(60);
    std::string expected = wholeFile(text);
    // The fixed seed makes a failing round repeatable with the same standard library; the
    // distribution's results may differ between libraries.
    std::mt19937 random(20240611u);
    for (int round = 0; round < 40; ++round)
    {
        std::vector<std::size_t> cuts;
        std::size_t at = 0;
        // Even rounds take steps of up to 1500 bytes, odd ones up to 40. A step of 0 is allowed
        // and repeats a cut.
        std::uniform_int_distribution<std::size_t> step(0, round % 2 ? 40 : 1500);
        while ((at += step(random)) < text.size())
            cuts.push_back(at);
        ASSERT_EQ(streamed(cutAt(text, cuts)), expected) << "round " << round;
    }
}

TEST_F(LoaderChunkTest, BrowserSizedChunks)
{
    const std::string text = largerScene(200);
    std::string expected = wholeFile(text);
    EXPECT_EQ(streamed(cutEvery(text, 1024)), expected);
    // One byte less moves the cuts steadily against the text: the third falls at 3069 instead of
    // 3072.
    EXPECT_EQ(streamed(cutEvery(text, 1023)), expected);
}

TEST_F(LoaderChunkTest, DocumentInAnotherEncodingGivesTheSameTree)
{
    std::string utf8 = "<?xml version='1.0' encoding='UTF-8'?><LoaderShape label='caf\xC3\xA9'/>";
    std::string latin1 = "<?xml version='1.0' encoding='ISO-8859-1'?><LoaderShape label='caf\xE9'/>";
    std::string expected = wholeFile(utf8);
    EXPECT_EQ(wholeFile(latin1), expected);
    // The é is one byte here and two in UTF-8. Chunks of two bytes also cut the declaration, so
    // the encoding's name arrives in pieces.
    EXPECT_EQ(streamed(cutEvery(latin1, 2)), expected);
}

TEST_F(LoaderChunkTest, EmptyChunksChangeNothing)
{
    std::string expected = wholeFile(kSmallScene);
    std::vector<std::string> chunks = cutEvery(kSmallScene, 50);
    // Each insertion moves the original chunk to i + 1, so i + 2 is the next original one: {a, b}
    // becomes {"", a, "", b}. The size is read anew on each pass because the vector grows.
    for (std::size_t i = 0; i < chunks.size(); i += 2)
        chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(i), std::string());
    EXPECT_EQ(streamed(chunks), expected);
}

} // namespace
} // namespace test
} // namespace kivo
