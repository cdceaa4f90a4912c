/*
 * Checks the launcher's text handling in memory, without starting a process or writing a file.
 * Each row of the first table is parsed by a fresh IniFile and then looked up by section and key;
 * each row of the second is split into an argument list. The two tests at the end compare path
 * lists and the chrome manifest line with their exact expected text.
 */
#include "Launcher.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using kivo::launcher::IniFile;

namespace
{

struct IniCase
{
    const char* name;
    // A std::string because the long rows are put together at run time, such as a value of 5000
    // characters.
    std::string text;
    const char* section;
    const char* key;
    // No value means the key was not found, while an empty string means it was found with nothing
    // after the equals sign; the two must not be mixed up.
    std::optional<std::string> value;
};
KIVO_NAMED_CASE(IniCase)

const IniCase iniCases[] = {
    {"PlainValue", "[App]\nName=Station\n", "App", "Name", "Station"},
    {"BlankBeforeEqualsIsAnotherKey", "[App]\nDLLs =x\n", "App", "DLLs", std::nullopt},
    {"ShorterKeyDoesNotMatch", "[App]\nDLL=x\n", "App", "DLLs", std::nullopt},
    {"LongerKeyDoesNotMatch", "[App]\nDLLsX=x\n", "App", "DLLs", std::nullopt},
    {"KeysAreCaseSensitive", "[App]\nname=x\n", "App", "Name", std::nullopt},
    {"TrailingBlanksAndTabsTrimmed", "[App]\nName=abc \t \n", "App", "Name", "abc"},
    {"LeadingBlanksAndTabsSkipped", "[App]\n \t Name=abc\n", "App", "Name", "abc"},
    {"CrlfLineEnds", "[App]\r\nName=abc\r\n", "App", "Name", "abc"},
    {"NoFinalLineFeed", "[App]\nName=abc", "App", "Name", "abc"},
    {"FirstMatchWins", "[App]\nName=one\nName=two\n", "App", "Name", "one"},
    {"EmptyValue", "[App]\nName=\n", "App", "Name", ""},
    {"ValueKeepsFurtherEquals", "[App]\nOptions=-a=b\n", "App", "Options", "-a=b"},
    {"BracketEndsTheSection", "[App]\n[Other]\nName=x\n", "App", "Name", std::nullopt},
    {"AnyBracketLineEndsTheSection", "[App]\n[\nName=x\n", "App", "Name", std::nullopt},
    {"KeyBeforeTheSectionIgnored", "Name=early\n[App]\nName=late\n", "App", "Name", "late"},
    {"OtherSectionSkipped", "[OSG]\nName=no\n[App]\nName=yes\n", "App", "Name", "yes"},
    {"HeaderMustMatchExactly", "[ App ]\nName=x\n", "App", "Name", std::nullopt},
    {"HeaderIsCaseSensitive", "[app]\nName=x\n", "App", "Name", std::nullopt},
    {"MissingSection", "[App]\nName=x\n", "OSG", "Models", std::nullopt},
    {"ByteOrderMarkIgnored", "\xEF\xBB\xBF[App]\nName=x\n", "App", "Name", "x"},
    {"LongValueKeptWhole", "[App]\nDLLs=" + std::string(5000, 'd') + "\n", "App", "DLLs", std::string(5000, 'd')},
    {"LongLineIsNotSplitIntoKeys", "[App]\nOptions=" + std::string(300, 'o') + "Name=x\n", "App", "Name", std::nullopt},
};

class IniFileTable : public ::testing::TestWithParam<IniCase>
{
};

// Parsing must come before the lookup. LongLineIsNotSplitIntoKeys shows what is at stake: a reader
// that cut its 300-character value into pieces could take the "Name=x" at its end for a line of
// its own.
TEST_P(IniFileTable, LooksUp)
{
    const IniCase& c = GetParam();
    IniFile ini;
    ini.parse(c.text);
    EXPECT_EQ(ini.lookup(c.section, c.key), c.value);
}

INSTANTIATE_TEST_SUITE_P(Lines, IniFileTable, ::testing::ValuesIn(iniCases), kivoCaseName);

struct OptionsCase
{
    const char* name;
    const char* options;
    // Empty for no options, but "" in quotes is an argument of its own, so EmptyQuotedArgument
    // expects two entries.
    std::vector<std::string> arguments;
};
KIVO_NAMED_CASE(OptionsCase)

const OptionsCase optionsCases[] = {
    {"Empty", "", {}},
    {"OneOption", "-console", {"-console"}},
    {"BlanksAndTabsSeparate", "  -a \t-b  ", {"-a", "-b"}},
    {"QuotesKeepBlanks", "-p \"two words\"", {"-p", "two words"}},
    {"QuotesJoinWithText", "-x=\"a b\"c", {"-x=a bc"}},
    {"EmptyQuotedArgument", "\"\" -a", {"", "-a"}},
    {"ShellCharactersStayText", "; rm -rf / $(id) `x` | &", {";", "rm", "-rf", "/", "$(id)", "`x`", "|", "&"}},
};

class OptionsTable : public ::testing::TestWithParam<OptionsCase>
{
};

// Quotes group text and are dropped, as in -x="a b"c, which gives the single argument -x=a bc.
// Shell characters have no meaning and stay as they are.
TEST_P(OptionsTable, Splits)
{
    EXPECT_EQ(kivo::launcher::splitOptions(GetParam().options), GetParam().arguments);
}

INSTANTIATE_TEST_SUITE_P(Options, OptionsTable, ::testing::ValuesIn(optionsCases), kivoCaseName);

TEST(PathList, SeparatesWithColonsAndDropsEmptyEntries)
{
    EXPECT_EQ(kivo::launcher::pathList("/a;/b"), "/a:/b");
    // Semicolons and colons both separate: the pieces are empty, /a, empty, /b, /c and empty, and
    // the three that are left are joined with colons.
    EXPECT_EQ(kivo::launcher::pathList(";/a;;/b:/c:"), "/a:/b:/c");
    EXPECT_EQ(kivo::launcher::pathList(""), "");
    EXPECT_EQ(kivo::launcher::pathList(";:"), "");
}

TEST(ChromeManifest, NamesTheContentAsAFileUrl)
{
    kivo::launcher::Configuration c;
    // The blank becomes %20, the two umlauts their UTF-8 bytes, and # becomes %23, since a bare #
    // would start a URL fragment. The slash at the end must not be doubled before "content/".
    c.content = "/opt/app content/äö#1/";
    EXPECT_EQ(kivo::launcher::chromeManifestText(c, "/w"),
              "content vos3d file:///opt/app%20content/%C3%A4%C3%B6%231/content/\n");
    // Only a relative folder is put under the second argument, "/w"; the absolute one above
    // ignores it.
    c.content = "relative";
    EXPECT_EQ(kivo::launcher::chromeManifestText(c, "/w"), "content vos3d file:///w/relative/content/\n");
}

} // namespace
