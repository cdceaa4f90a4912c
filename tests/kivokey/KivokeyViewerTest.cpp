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

// A whole scene encrypted by kivokey and opened directly, on kivohost's
// command line or as a view's src, reaches the stream road, which never
// decrypts: it is refused with the way such a scene is read, the run fails,
// and neither damage nor the key is blamed.
struct DirectCase
{
    const char* name;
    bool asViewSource; // else on kivohost's command line
};
KIVO_NAMED_CASE(DirectCase)

const DirectCase directCases[] = {
    {"OnTheCommandLine", false},
    {"AsAViewsSource", true},
};

class KivokeyDirectScene : public testing::TestWithParam<DirectCase>
{
};

TEST_P(KivokeyDirectScene, IsRefusedWithTheWayItIsRead)
{
    if (kSkip)
        GTEST_SKIP() << "not under ThreadSanitizer";
    const DirectCase& c = GetParam();
    Folder folder(std::string("kivokey_direct_") + c.name);
    const std::string here = folder.path().string();
    ASSERT_EQ(runKivokey({"new", "content.key"}, here).status, 0);
    folder.write("whole.xml", "<group3d DEF='top'>\n  <viewpoint DEF='VP' position='0 0 10'/>\n</group3d>\n");
    ASSERT_EQ(runKivokey({"scene", "--key", "content.key", "whole.xml", "whole.ovxml"}, here).status, 0);
    std::string opened = here + "/whole.ovxml";
    if (c.asViewSource)
        opened = folder.write("page.xhtml", "<?xml version='1.0'?>\n<html xmlns='http://www.w3.org/1999/xhtml'>\n"
                                            "<body>\n<embed id='view' type='application/kivo-3D' src='whole.ovxml' "
                                            "width='160' height='120'/>\n"
                                            "<script>window.onload = function () { kivohost.quit(0); };</script>\n"
                                            "</body>\n</html>\n");

    HostOptions options;
    options.environment.push_back("KIVO_CONTENT_KEY_FILE=" + here + "/content.key");
    const HostRun run = runHost({opened, "--timeout", "60"}, folder.path(), options);
    EXPECT_NE(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("kivo::database::Loader::parse : \"" + here +
                           "/whole.ovxml\" is an encrypted scene, which is read only as an include of a plain scene "
                           "(<include url='whole.ovxml'/>), never as a stream of its own"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("damaged"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("content key"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("key in use"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("error during parsing"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Opened, KivokeyDirectScene, testing::ValuesIn(directCases), kivoCaseName);

} // namespace
} // namespace kivo::test::kivokey
