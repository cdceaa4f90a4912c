// The lines of start tags in a document parsed on a second thread: counted
// as the parser counts, and the document scanned once however many are
// asked for.
#include "../../../src/database/loader/ElementStream.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo
{
namespace test
{
namespace
{

struct LineCounterCase
{
    const char* name;
    /// The line ends used in turn, one after each line of the document
    /// (none of which is blank).
    std::vector<std::string> lineEnds;
};
KIVO_NAMED_CASE(LineCounterCase)

/// A document of a long leading comment and then many elements, each on a
/// line of its own, with the line ends of the row: where each element
/// begins and the line it is written on, known as the text is made.
struct LineCounterDocument
{
    std::string text;
    std::vector<std::size_t> places;
    std::vector<unsigned long> lines;
};

LineCounterDocument lineCounterDocument(const std::vector<std::string>& lineEnds)
{
    LineCounterDocument made;
    unsigned long line = 1;
    std::size_t next = 0;
    auto endLine = [&]
    {
        made.text += lineEnds[next++ % lineEnds.size()];
        ++line;
    };
    made.text = "<?xml version=\"1.0\"?>";
    endLine();
    made.text += "<!--";
    for (int i = 0; i < 2000; ++i)
    {
        made.text += "a comment line of some length, with \"quotes\" and <brackets>";
        endLine();
    }
    made.text += "-->";
    endLine();
    made.text += "<group>";
    endLine();
    for (int i = 0; i < 2000; ++i)
    {
        made.text += "  ";
        made.places.push_back(made.text.size());
        made.lines.push_back(line);
        made.text += "<Shape position='nan 0 0'/>";
        endLine();
    }
    made.text += "</group>";
    endLine();
    return made;
}

class LineCounterLines : public testing::TestWithParam<LineCounterCase>
{
};

TEST_P(LineCounterLines, AreCountedAsTheParserCountsAndTheDocumentScannedOnce)
{
    const LineCounterDocument made = lineCounterDocument(GetParam().lineEnds);
    const char* document = made.text.c_str();
    kivo::database::detail::LineCounter counter;
    for (std::size_t i = 0; i < made.places.size(); ++i)
        ASSERT_EQ(counter.lineAt(document, document + made.places[i]), made.lines[i]) << "element " << i;
    // Each place counted on from the one before: no byte twice.
    EXPECT_LE(counter.scanned(), made.text.size());

    // A place asked for again, or an earlier one, is counted anew.
    EXPECT_EQ(counter.lineAt(document, document + made.places.back()), made.lines.back());
    EXPECT_EQ(counter.lineAt(document, document + made.places[10]), made.lines[10]);
    EXPECT_EQ(counter.lineAt(document, document + made.places[11]), made.lines[11]);
    // So is another document.
    const std::string copy = made.text;
    EXPECT_EQ(counter.lineAt(copy.c_str(), copy.c_str() + made.places[5]), made.lines[5]);
}

const LineCounterCase kLineCounterRows[] = {
    {"LineFeeds", {"\n"}},
    {"CarriageReturnLineFeeds", {"\r\n"}},
    {"LoneCarriageReturns", {"\r"}},
    {"LineFeedsAndCarriageReturnLineFeeds", {"\n", "\r\n", "\r\n", "\n", "\n"}},
    {"AllThree", {"\r\n", "\r", "\n", "\r", "\r\n", "\n"}},
};

INSTANTIATE_TEST_SUITE_P(Rows, LineCounterLines, testing::ValuesIn(kLineCounterRows), kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
