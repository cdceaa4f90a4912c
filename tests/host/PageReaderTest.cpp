// kivohost's page reader: what it takes from a page, and what it refuses.
#include "NamedCase.h"

#include <kivo/host/PageReader>

#include <gtest/gtest.h>

#include <cstring>

namespace kivo
{
namespace test
{
namespace
{

// Hands whole pages as text to host::readPage and checks the flag, the page and the error that
// come back. Table rows look at the flag, the two counts and the start of the message; a separate
// test reads single fields of one page, where sizes out of range matter.
struct PageReaderCase
{
    const char* name;
    const char* text;
    bool ok;
    std::size_t embeds;
    std::size_t scripts;
    const char* error; ///< the start of the message when refused
};
KIVO_NAMED_CASE(PageReaderCase)

class PageReaderTest : public testing::TestWithParam<PageReaderCase>
{
};

TEST_P(PageReaderTest, ReadsEmbedsAndScripts)
{
    const PageReaderCase& c = GetParam();
    host::Page page;
    std::string error;
    // The length goes in beside the text, so the Empty row passes 0. A refusal must leave both
    // lists empty: NotWellFormed opens an embed before its mismatched tag and still expects 0
    // embeds.
    EXPECT_EQ(host::readPage(c.text, std::strlen(c.text), &page, &error), c.ok) << error;
    EXPECT_EQ(page.embeds.size(), c.embeds);
    EXPECT_EQ(page.scripts.size(), c.scripts);
    if (!c.ok)
    {
        EXPECT_EQ(error.compare(0, std::strlen(c.error), c.error), 0) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pages, PageReaderTest,
    testing::Values(
        PageReaderCase{"XhtmlWithNamespace",
                       "<html xmlns='http://www.w3.org/1999/xhtml'><body><embed id='a' src='s.xml'/>"
                       "<script>var x = 1;</script></body></html>",
                       true, 1, 1, ""},
        PageReaderCase{"TwoEmbedsAndAScriptFile",
                       "<html><embed src='a.xml'/><div><embed src='b.xml'/></div><script src='p.js'/></html>", true, 2,
                       1, ""},
        PageReaderCase{"NotWellFormed", "<html><embed src='a.xml'></html>", false, 0, 0, "mismatched tag (line 1"},
        PageReaderCase{"Empty", "", false, 0, 0, "no element found"},
        PageReaderCase{"ScriptWithoutCData", "<html><script>if (1 < 2) {}</script></html>", false, 0, 0,
                       "not well-formed"}),
    kivoCaseName);

TEST(PageReaderTest, KeepsAttributesAndClampsSizes)
{
    const char* text = "<html>\n<body>\n<embed id='v' type='application/kivo-3D' src='s.xml' width='99999' "
                       "height='-5' wmode='opaque'/>\n<script>\n//<![CDATA[\nif (1 < 2) {}\n//]]>\n</script>\n"
                       "</body></html>";
    host::Page page;
    std::string error;
    ASSERT_TRUE(host::readPage(text, std::strlen(text), &page, &error)) << error;
    ASSERT_EQ(page.embeds.size(), 1u);
    EXPECT_EQ(page.embeds[0].id, "v");
    EXPECT_EQ(page.embeds[0].type, "application/kivo-3D");
    // 99999 comes down to 4096, and the height of -5 comes up to 1.
    EXPECT_EQ(page.embeds[0].width, 4096u);
    EXPECT_EQ(page.embeds[0].height, 1u);
    // The list also keeps the attributes that have fields of their own, such as id and width.
    EXPECT_EQ(page.embeds[0].attributes.size(), 6u);
    ASSERT_EQ(page.scripts.size(), 1u);
    EXPECT_EQ(page.scripts[0].line, 4u);
    EXPECT_NE(page.scripts[0].text.find("if (1 < 2) {}"), std::string::npos);
}

} // namespace
} // namespace test
} // namespace kivo
