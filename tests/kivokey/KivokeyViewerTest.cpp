// The whole road: a key file made by kivokey, handed to the viewer plug-in
// through "KIVO_CONTENT_KEY_FILE" in a kivohost run, opens the scene include
// kivokey encrypted with it, and only that one.
#include "HostRun.h"
#include "KivokeyTesting.h"
#include "NamedCase.h"

namespace kivo::test::kivokey
{
namespace
{

const char* const viewerSceneText = "<group3d DEF='top'>\n"
                                    "  <include url='vault.ovxml'/>\n"
                                    "  <viewpoint DEF='VP' position='0 0 10'/>\n"
                                    "</group3d>\n";

const char* const pageText =
    "<?xml version='1.0'?>\n<html xmlns='http://www.w3.org/1999/xhtml'>\n<body>\n"
    "<embed id='view' type='application/kivo-3D' src='scene.xml' width='160' height='120'/>\n"
    "<script>//<![CDATA[\n"
    "window.onload = function () {\n"
    "  try { console.log('found ' + document.getElementById('view').GetNode('vault').GetName()); }\n"
    "  catch (e) { console.log('missing'); }\n"
    "  kivohost.quit(0);\n"
    "};\n"
    "//]]></script>\n</body>\n</html>\n";

struct ViewerCase
{
    const char* name;
    const char* keyFile; // handed to the viewer
    const char* line;    // what the page's script prints
};
KIVO_NAMED_CASE(ViewerCase)

const ViewerCase viewerCases[] = {
    {"TheKeyItWasEncryptedWith", "content.key", "found vault"},
    {"AnotherKey", "other.key", "missing"},
};

class KivokeyViewer : public testing::TestWithParam<ViewerCase>
{
};

TEST_P(KivokeyViewer, OpensTheIncludeWithItsKeyOnly)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    const ViewerCase& c = GetParam();
    Folder folder(std::string("kivokey_") + c.name);
    const std::string here = folder.path().string();
    ASSERT_EQ(runKivokey({"new", "content.key"}, here).status, 0);
    ASSERT_EQ(runKivokey({"new", "other.key"}, here).status, 0);
    folder.write("vault.xml", "<group3d DEF='vault'/>\n");
    ASSERT_EQ(runKivokey({"scene", "--key", "content.key", "vault.xml", "vault.ovxml"}, here).status, 0);
    std::filesystem::remove(folder.path() / "vault.xml");
    folder.write("scene.xml", viewerSceneText);
    const std::string page = folder.write("page.xhtml", pageText);

    HostOptions options;
    options.environment.push_back("KIVO_CONTENT_KEY_FILE=" + here + "/" + c.keyFile);
    const HostRun run = runHost({page, "--timeout", "60"}, folder.path(), options);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(c.line), std::string::npos) << run.out << run.err;
    // The key reaches no output, in either form.
    const std::string stored = readText(here + "/" + c.keyFile).substr(0, 32);
    EXPECT_EQ((run.out + run.err).find(stored), std::string::npos);
    EXPECT_EQ((run.out + run.err).find(kivo::cryptography::Aes::convertKey(stored.c_str(), 'd')), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Keys, KivokeyViewer, testing::ValuesIn(viewerCases), kivoCaseName);

} // namespace
} // namespace kivo::test::kivokey
