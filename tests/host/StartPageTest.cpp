// How kivohost finds an application's start page: the preference that names
// it, the chrome manifest that maps it to a folder, and what it refuses.
#include "HostRun.h"
#include "NamedCase.h"
#include "StartPage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace kivo
{
namespace test
{
namespace
{

namespace fs = std::filesystem;

// Checks the way from an application.ini to the file of its start page, first step by step, then
// as a whole. host::readPreferences yields the chrome URL and host::readChromeManifest a map from
// package to folder; host::chromeContentFile combines a URL with such a map and must give a file
// inside the package's folder. The first two work on text from the rows, the third on a small
// folder tree. The last table builds application folders on disk and runs host::findStartPage over
// them, where an error of one step comes out with the file it arose in.
struct PreferenceCase
{
    const char* name;
    const char* text;
    bool ok;
    const char* value; ///< the value found (empty: none), or the error
};
KIVO_NAMED_CASE(PreferenceCase)

const PreferenceCase kPreferenceCases[] = {
    {"DoubleQuoted", "pref(\"toolkit.defaultChromeURI\", \"chrome://vos3d/content/station.xhtml\");", true,
     "chrome://vos3d/content/station.xhtml"},
    {"SingleQuotedWithBlanks", "  pref( 'toolkit.defaultChromeURI' ,'chrome://a/content/b.xhtml' ) ; // start", true,
     "chrome://a/content/b.xhtml"},
    {"LastLineWins",
     "pref(\"toolkit.defaultChromeURI\", \"chrome://a/content/1.xhtml\");\r\n"
     "pref(\"toolkit.defaultChromeURI\", \"chrome://a/content/2.xhtml\");\r\n",
     true, "chrome://a/content/2.xhtml"},
    {"EscapesInTheValue", "pref(\"toolkit.defaultChromeURI\", \"chrome://a/content/\\u0062\\\"q.xhtml\");", true,
     "chrome://a/content/b\"q.xhtml"},
    {"OtherLinesArePassedOver",
     "// pref(\"toolkit.defaultChromeURI\", \"chrome://a/content/no.xhtml\");\n"
     "user_pref(\"toolkit.defaultChromeURI\", \"chrome://a/content/no.xhtml\");\n"
     "var preferences = 1;\n"
     "pref(\"browser.dom.window.dump.enabled\", true);\n"
     "pref(\"javascript.options.showInConsole\", 12);\n",
     true, ""},
    {"ANumberValueIsNoStartPage", "pref(\"toolkit.defaultChromeURI\", 3);", true, ""},
    {"UnterminatedName", "\n\npref(\"toolkit.defaultChromeURI, \"x\");", false,
     "prefs.js:3: pref( is not followed by a quoted name and a comma"},
    {"NoName", "pref(toolkit, \"x\");", false, "prefs.js:1: pref( is not followed by a quoted name and a comma"},
    {"UnterminatedValue", "pref(\"toolkit.defaultChromeURI\", \"chrome://a", false,
     "prefs.js:1: the value of \"toolkit.defaultChromeURI\" is no string, number or true/false"},
    {"NotClosed", "pref(\"toolkit.defaultChromeURI\", \"x\" garbage", false,
     "prefs.js:1: pref(\"toolkit.defaultChromeURI\", ...) is not closed by \");\""},
};

class PreferenceTest : public ::testing::TestWithParam<PreferenceCase>
{
};

TEST_P(PreferenceTest, ReadsTheStartPageOrSaysWhereItFails)
{
    const PreferenceCase& c = GetParam();
    host::Preference preference;
    std::string error;
    // "prefs.js" is only the name put in front of messages; the text comes from the row.
    // UnterminatedName starts with two line breaks, so its error must say prefs.js:3. A wrong flag
    // ends the test here, because the flag decides whether c.value is read as a value or as an
    // error.
    ASSERT_EQ(host::readPreferences(c.text, "prefs.js", "toolkit.defaultChromeURI", &preference, &error), c.ok)
        << error;
    // A preference that is not found counts as "". That is how the row with the number 3 passes:
    // the line is well formed, so reading succeeds, but it names no page.
    if (c.ok)
        EXPECT_EQ(preference.found ? preference.value : std::string(), c.value);
    else
        EXPECT_EQ(error, c.value);
}

INSTANTIATE_TEST_SUITE_P(Lines, PreferenceTest, ::testing::ValuesIn(kPreferenceCases), kivoCaseName);

struct ManifestCase
{
    const char* name;
    const char* text;
    bool ok;
    const char* folder; ///< of package "vos3d", below "/app" (empty: none); or the error
};
KIVO_NAMED_CASE(ManifestCase)

const ManifestCase kManifestCases[] = {
    {"FileUrlAsTheLauncherWritesIt", "content vos3d file:///app/Sample%20Station/content/\n", true,
     "/app/Sample Station/content"},
    {"FolderRelativeToTheManifest", "# the sample\n\ncontent\tvos3d  ../content/ contentaccessible=yes\n", true,
     "/app/content"},
    {"LastLineWins", "content vos3d one/\ncontent vos3d two/\n", true, "/app/chrome/two"},
    {"OtherInstructionsArePassedOver", "skin vos3d classic/1.0 skin/\nlocale vos3d en-US locale/\n", true, ""},
    {"ContentLineWithoutLocation", "\ncontent vos3d\n", false,
     "/app/chrome/chrome.manifest:2: a content line is \"content PACKAGE LOCATION\""},
    {"JarLocation", "content vos3d jar:vos3d.jar!/content/\n", false,
     "/app/chrome/chrome.manifest:1: the location \"jar:vos3d.jar!/content/\" is neither a file: URL nor a local "
     "folder"},
    {"HttpLocation", "content vos3d http://example.org/content/\n", false,
     "/app/chrome/chrome.manifest:1: the location \"http://example.org/content/\" is neither a file: URL nor a "
     "local folder"},
    {"FileUrlOfAnotherMachine", "content vos3d file://elsewhere/content/\n", false,
     "/app/chrome/chrome.manifest:1: the location \"file://elsewhere/content/\" is neither a file: URL nor a "
     "local folder"},
};

class ManifestTest : public ::testing::TestWithParam<ManifestCase>
{
};

TEST_P(ManifestTest, MapsContentPackagesOrSaysWhereItFails)
{
    const ManifestCase& c = GetParam();
    std::map<std::string, std::string> packages;
    std::string error;
    // The second argument serves the messages, the third is the folder that relative locations
    // start from: "../content/" below /app/chrome becomes /app/content, and "two/" becomes
    // /app/chrome/two. The expected folders have no closing slash, and %20 in a file URL has
    // become a blank.
    ASSERT_EQ(host::readChromeManifest(c.text, "/app/chrome/chrome.manifest", "/app/chrome", &packages, &error), c.ok)
        << error;
    // A package without a content line counts as "", which the row with only skin and locale lines
    // expects.
    if (c.ok)
        EXPECT_EQ(packages.count("vos3d") ? packages["vos3d"] : std::string(), c.folder);
    else
        EXPECT_EQ(error, c.folder);
}

INSTANTIATE_TEST_SUITE_P(Lines, ManifestTest, ::testing::ValuesIn(kManifestCases), kivoCaseName);

/// A content folder with a page, a sub-folder, a file beside it and links.
class ContentFolder : public ::testing::Test
{
protected:
    // Runs anew for each row, so no row sees what another one did to the tree.
    void SetUp() override
    {
        content = folder.path() / "app" / "content";
        // Makes app and content on the way down to sub.
        fs::create_directories(content / "sub");
        folder.write("app/content/page.xhtml", "<html/>");
        folder.write("app/content/sub/inner.xhtml", "<html/>");
        // Lies one level above the content folder and does exist, so the rows that climb to it
        // with ".." must be refused for where they lead, not because the file is missing.
        folder.write("app/secret.txt", "secret");
        // By its name this link is inside the content folder; only following it shows that it
        // leads out. The ALinkOut row depends on that and expects a reason ending in "through a
        // link".
        fs::create_symlink(folder.path() / "app" / "secret.txt", content / "out.xhtml");
        // Stands in for what reading a manifest would give. It is the only entry, so "other" is an
        // unknown package.
        packages["vos3d"] = content.string();
    }
    Folder folder{"startpage"};
    // Set in SetUp; the test uses it both for the expected file and to fill in CONTENT.
    fs::path content;
    std::map<std::string, std::string> packages;
};

struct ChromeCase
{
    const char* name;
    const char* url;
    const char* file; ///< below the content folder; empty: refused
    const char* why;  ///< the start of the reason, with CONTENT for the folder
};
KIVO_NAMED_CASE(ChromeCase)

const ChromeCase kChromeCases[] = {
    {"APage", "chrome://vos3d/content/page.xhtml", "page.xhtml", ""},
    {"ASubFolderEscapedAndQueried", "chrome://vos3d/content/sub/inner%2exhtml?x=1#top", "sub/inner.xhtml", ""},
    {"DotsThatStayInside", "chrome://vos3d/content/sub/../page.xhtml", "page.xhtml", ""},
    {"SchemeInCapitals", "CHROME://vos3d/content/page.xhtml", "page.xhtml", ""},
    {"DotDot", "chrome://vos3d/content/../secret.txt", "",
     "the path of chrome://vos3d/content/../secret.txt leaves the content folder CONTENT"},
    {"EscapedDotDot", "chrome://vos3d/content/%2e%2e/secret.txt", "",
     "the path of chrome://vos3d/content/%2e%2e/secret.txt leaves the content folder CONTENT"},
    {"AbsolutePath", "chrome://vos3d/content//etc/passwd", "",
     "the path of chrome://vos3d/content//etc/passwd leaves the content folder CONTENT"},
    {"AFileUrlAsPath", "chrome://vos3d/content/file:///etc/passwd", "",
     "the path of chrome://vos3d/content/file:///etc/passwd leaves the content folder CONTENT"},
    {"ALinkOut", "chrome://vos3d/content/out.xhtml", "",
     "the path of chrome://vos3d/content/out.xhtml leaves the content folder CONTENT through a link"},
    {"NoPath", "chrome://vos3d/content/", "", "chrome://vos3d/content/ names no page"},
    {"AnotherScheme", "file:///etc/passwd", "", "\"file:///etc/passwd\" is not a chrome://PACKAGE/content/PATH URL"},
    {"ASkin", "chrome://vos3d/skin/page.css", "",
     "\"chrome://vos3d/skin/page.css\" is not a chrome://PACKAGE/content/PATH URL"},
    {"AnUnknownPackage", "chrome://other/content/page.xhtml", "",
     "chrome.manifest has no line \"content other LOCATION\" for chrome://other/content/page.xhtml"},
    {"AMissingPage", "chrome://vos3d/content/none.xhtml", "",
     "the start page chrome://vos3d/content/none.xhtml is CONTENT/none.xhtml: No such file or directory"},
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in testing::Test a second
// time, beside the one from ContentFolder.
class ChromeUrlTest : public ContentFolder, public ::testing::WithParamInterface<ChromeCase>
{
};

TEST_P(ChromeUrlTest, NamesAFileInsideTheContentFolderOnly)
{
    const ChromeCase& c = GetParam();
    std::string file, why;
    bool ok = host::chromeContentFile(c.url, packages, "chrome.manifest", &file, &why);
    // There is no flag in these rows: a file name means the URL must be accepted, an empty one
    // that it must be refused.
    if (*c.file)
    {
        ASSERT_TRUE(ok) << why;
        // Compared as text, so the result must be free of dots and escapes: "sub/../page.xhtml"
        // has to come back as page.xhtml right below the content folder, and
        // "inner%2exhtml?x=1#top" as inner.xhtml without query or fragment.
        EXPECT_EQ(file, (content / c.file).string());
        return;
    }
    EXPECT_FALSE(ok) << file;
    std::string expected = c.why;
    // The search minds case, so "content" in a URL is not taken for the marker. Reasons such as
    // that of AnUnknownPackage have no marker, and replace would throw if given npos.
    std::size_t at = expected.find("CONTENT");
    if (at != std::string::npos)
        expected.replace(at, 7, content.string());
    // The reason must match to its last character, not just at its start.
    EXPECT_EQ(why, expected);
}

INSTANTIATE_TEST_SUITE_P(Urls, ChromeUrlTest, ::testing::ValuesIn(kChromeCases), kivoCaseName);

/// A whole application folder: ini, preferences, manifest; each row takes
/// one of them away or spoils it.
struct ApplicationCase
{
    const char* name;
    const char* ini;
    const char* prefsA;   ///< defaults/preferences/a.js; null: none
    const char* prefsB;   ///< defaults/preferences/b.js; null: none
    const char* manifest; ///< chrome/chrome.manifest; null: none
    const char* result;   ///< the page below the folder, or the error with APP for the folder
};
KIVO_NAMED_CASE(ApplicationCase)

const char* const kIni = "[App]\nName=Station\nContent=.\n";
// The good preference file: it leads to content/page.xhtml when used with kManifest.
const char* const kStart = "pref(\"toolkit.defaultChromeURI\", \"chrome://vos3d/content/page.xhtml\");\n";
// Relative to the chrome folder, where the manifest lies, so it means the content folder beside
// it.
const char* const kManifest = "content vos3d ../content/\n";

// Error rows also fix which file and line get the blame. AnEscapingStartPage begins with a line
// break, so its error must say a.js:2 although the fault shows only once the URL is resolved. In
// MalformedPreferences a good a.js does not make up for a broken b.js.
const ApplicationCase kApplicationCases[] = {
    {"Started", kIni, kStart, nullptr, kManifest, "content/page.xhtml"},
    {"TheLastFileInNameOrderWins", kIni, kStart,
     "pref(\"toolkit.defaultChromeURI\", \"chrome://vos3d/content/other.xhtml\");\n", kManifest, "content/other.xhtml"},
    {"NoAppSection", "[Gecko]\nMinVersion=1.8\n", kStart, nullptr, kManifest,
     "APP/application.ini: no [App] section: not an application"},
    {"NoPreferencesFolder", kIni, nullptr, nullptr, kManifest,
     "APP/defaults/preferences: cannot read the folder: No such file or directory"},
    {"NoStartPagePreference", kIni, "pref(\"other\", \"x\");\n", nullptr, kManifest,
     "APP/defaults/preferences: no *.js file sets pref(\"toolkit.defaultChromeURI\", "
     "\"chrome://PACKAGE/content/PAGE\")"},
    {"MalformedPreferences", kIni, kStart, "\npref(\"toolkit.defaultChromeURI\", \n", kManifest,
     "APP/defaults/preferences/b.js:2: the value of \"toolkit.defaultChromeURI\" is no string, number or "
     "true/false"},
    {"NoManifest", kIni, kStart, nullptr, nullptr,
     "APP/chrome/chrome.manifest: cannot read it: No such file or directory"},
    {"MalformedManifest", kIni, kStart, nullptr, "content\n",
     "APP/chrome/chrome.manifest:1: a content line is \"content PACKAGE LOCATION\""},
    {"NoPackage", kIni, kStart, nullptr, "content other ../content/\n",
     "APP/defaults/preferences/a.js:1: toolkit.defaultChromeURI: APP/chrome/chrome.manifest has no line "
     "\"content vos3d LOCATION\" for chrome://vos3d/content/page.xhtml"},
    {"AnEscapingStartPage", kIni,
     "\npref(\"toolkit.defaultChromeURI\", \"chrome://vos3d/content/../application.ini\");", nullptr, kManifest,
     "APP/defaults/preferences/a.js:2: toolkit.defaultChromeURI: the path of "
     "chrome://vos3d/content/../application.ini leaves the content folder APP/content"},
};

class ApplicationTest : public ::testing::TestWithParam<ApplicationCase>
{
};

TEST_P(ApplicationTest, FindsTheStartPageOrSaysWhichFileIsAtFault)
{
    const ApplicationCase& c = GetParam();
    Folder folder("application");
    const std::string app = folder.path().string();
    folder.write("application.ini", c.ini);
    fs::create_directories(folder.path() / "content");
    // Made for every row, so NoManifest lacks the file but not its folder.
    fs::create_directories(folder.path() / "chrome");
    folder.write("content/page.xhtml", "<html/>");
    // Both pages exist in every row, so which one is found depends on the preferences alone.
    folder.write("content/other.xhtml", "<html/>");
    // NoPreferencesFolder needs the folder itself to be absent, so it is made only when a file
    // goes into it.
    if (c.prefsA || c.prefsB)
        fs::create_directories(folder.path() / "defaults" / "preferences");
    if (c.prefsA)
        folder.write("defaults/preferences/a.js", c.prefsA);
    if (c.prefsB)
        folder.write("defaults/preferences/b.js", c.prefsB);
    if (c.manifest)
        folder.write("chrome/chrome.manifest", c.manifest);

    std::string page, error;
    // Only the path of the ini file goes in; the preferences and the manifest have to be found
    // from its folder.
    bool ok = host::findStartPage(app + "/application.ini", &page, &error);
    std::string expected = c.result;
    // Replaces every APP, since NoPackage names two files. Each search starts again from the
    // front, so the folder's own path must not contain APP or the loop would not end. "[App]"
    // differs in case and stays.
    for (std::size_t at; (at = expected.find("APP")) != std::string::npos;)
        expected.replace(at, 3, app);
    // The first letter tells the rows apart: errors begin with APP, pages with "content/". A new
    // row has to keep to this.
    if (c.result[0] != 'A')
    {
        ASSERT_TRUE(ok) << error;
        // The "../content/" of the manifest must be resolved by now: a path through chrome/..
        // would name the same file but fail here.
        EXPECT_EQ(page, app + "/" + c.result);
    }
    else
    {
        EXPECT_FALSE(ok) << page;
        EXPECT_EQ(error, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, ApplicationTest, ::testing::ValuesIn(kApplicationCases), kivoCaseName);

TEST(ApplicationFile, IsAnyIniFile)
{
    // Only the names count here; the test makes none of these files.
    EXPECT_TRUE(host::isApplicationFile("application.ini"));
    // The ending is matched without regard to case.
    EXPECT_TRUE(host::isApplicationFile("/x/Other.INI"));
    EXPECT_FALSE(host::isApplicationFile("scene.xml"));
    // The dot is needed; the three letters alone are no ending.
    EXPECT_FALSE(host::isApplicationFile("ini"));
}

} // namespace
} // namespace test
} // namespace kivo
