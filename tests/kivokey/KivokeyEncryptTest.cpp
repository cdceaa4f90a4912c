// Scenes and models that kivokey encrypts, read back by the real readers:
// the scene loader (an encrypted include) and osgDB through osgdb_ov.
#include "KivokeyTesting.h"
#include "LogCapture.h"
#include "SampleModel.h"

#include <kivo/cryptography/Aes>
#include <kivo/database/Inits>
#include <kivo/database/loader/Loader>
#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/Node>

#include <boost/intrusive_ptr.hpp>

#include <osg/Geode>
#include <osg/Geometry>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <osgDB/WriteFile>

#include <algorithm>
#include <mutex>

namespace kivo::test::kivokey
{
namespace
{

using kivo::database::Loader;
using kivo::database::Node;

// Encrypts scenes and models with the kivokey program in a scratch directory, then reads them back
// in the test process with the right key or another one. SetUp makes both keys; writeScene lays
// out an encrypted include beside its plain twin, and the scene tests load the including scene
// through the fixture's loader. twinMessages supplies the log of the plain load as a baseline. A
// test has to choose its key with useKeyFile before it reads encrypted content, and TearDown
// clears that key again.
const char* const includeText = "<group DEF='vault'><Node DEF='secret'/></group>\n";
const char* const sceneText = "<group DEF='main'><include url='parts/vault.ovxml'/><Node DEF='after'/></group>\n";
// Differs from sceneText only in the file it includes, so both scenes should give the same nodes
// and the same log.
const char* const twinText = "<group DEF='main'><include url='parts/vault.xml'/><Node DEF='after'/></group>\n";

class KivokeyEncrypt : public testing::Test
{
protected:
    void SetUp() override
    {
        // The database set-up and the osgDB registry belong to the process, not to a test, so they
        // are prepared once.
        static std::once_flag once;
        std::call_once(once,
                       []
                       {
                           kivo::database::inits();
                           osgDB::Registry::instance()->getLibraryFilePathList().push_front(KIVO_TEST_BINARY_DIR
                                                                                            "/lib");
                       });
        ASSERT_EQ(runKivokey({"new", "content.key"}, dir.path()).status, 0);
        ASSERT_EQ(runKivokey({"new", "other.key"}, dir.path()).status, 0);
    }
    void TearDown() override { kivo::cryptography::Aes::getSingleton()->setKey(nullptr); }

    /// Loads `file` by the whole-file road; the loader is kept.
    Node* load(const std::string& file)
    {
        // Replaces the loader of any earlier load, so named() looks only in the scene loaded last.
        loader = new Loader(file, nullptr);
        return loader->read(true);
    }
    Node* named(const std::string& name)
    {
        auto* context = loader->getNamingContext();
        // find does not insert, so asking for a missing name leaves the context as it was and
        // gives null, which the tests use to check that a node is absent.
        auto found = context->find(name);
        return found == context->end() ? nullptr : found->second.get();
    }
    /// Writes the encrypted include and the plain scene that includes it.
    std::string writeScene()
    {
        std::filesystem::create_directories(dir.file("parts"));
        writeText(dir.file("parts/vault.xml"), includeText);
        const Outcome run =
            runKivokey({"scene", "--key", "content.key", "parts/vault.xml", "parts/vault.ovxml"}, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        // A successful run has to be silent on both streams.
        EXPECT_EQ(run.out + run.err, "");
        writeText(dir.file("main.xml"), sceneText);
        writeText(dir.file("twin.xml"), twinText);
        return dir.file("main.xml");
    }
    /// What loading the plain twin of the scene logs.
    std::vector<std::string> twinMessages()
    {
        // Cleared before the load and again after it, so the result holds the twin's messages
        // alone and the next load starts with an empty log.
        log.clear();
        EXPECT_NE(load(dir.file("twin.xml")), nullptr);
        EXPECT_NE(named("secret"), nullptr);
        std::vector<std::string> messages = log.messages();
        log.clear();
        return messages;
    }

    Scratch dir;
    LogCapture log{WARNING};
    boost::intrusive_ptr<Loader> loader;
};

TEST_F(KivokeyEncrypt, SceneIncludeReadsWithItsKey)
{
    const std::string main = writeScene();
    // The IV, the cipher text as long as the scene, and the integrity trailer.
    const std::string encrypted = readText(dir.file("parts/vault.ovxml"));
    // The include text is 48 bytes long, so the file must have 16 + 48 + 24 = 88 bytes, and the
    // trailer with its eight-character tag begins at offset 64.
    EXPECT_EQ(encrypted.size(), 16 + std::string(includeText).size() + 24);
    EXPECT_EQ(encrypted.substr(encrypted.size() - 24, 8), "KIVOMAC1");
    // Taken before the encrypted load, because twinMessages clears the log and replaces the
    // loader.
    const std::vector<std::string> plain = twinMessages();
    useKeyFile(dir.file("content.key"));
    ASSERT_NE(load(main), nullptr);
    EXPECT_NE(named("secret"), nullptr);
    EXPECT_NE(named("after"), nullptr);
    EXPECT_TRUE(loader->isComplete());
    // Decrypting must add no message to those the plain scene gives anyway.
    EXPECT_EQ(log.messages(), plain);
}

TEST_F(KivokeyEncrypt, SceneIncludeWithAnotherKeyFailsCleanly)
{
    const std::string main = writeScene();
    const std::vector<std::string> plain = twinMessages();
    useKeyFile(dir.file("other.key"));
    // An include that cannot be decrypted does not fail the whole load: the root is still returned
    // and the node after the include is built. Only isComplete() and the log tell that something
    // is absent.
    ASSERT_NE(load(main), nullptr);
    EXPECT_EQ(named("secret"), nullptr);
    EXPECT_NE(named("after"), nullptr);
    EXPECT_FALSE(loader->isComplete());
    EXPECT_NE(log.messages(), plain);
    // The file and the key's source are named; the key never is.
    const std::vector<std::string> messages = log.messages();
    // The message is matched whole, so a change to the loader's wording has to be made here too.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "ERROR: kivo::database::Loader::read : cannot decrypt " + dir.file("parts/vault.ovxml") +
                            " (the file is damaged or was encrypted with another content key; the key in use: the "
                            "content key file \"" +
                            dir.file("other.key") + "\")"),
              messages.end())
        << ::testing::PrintToString(messages);
}

// Gives both model tests the same hull. The call inside must stay qualified, since this function
// hides the one of the same name in kivo::test.
osg::ref_ptr<osg::Geode> sampleModel()
{
    return kivo::test::sampleModel("hull", 12);
}

using kivo::test::verticesOf;

TEST_F(KivokeyEncrypt, ModelReadsBackThroughTheOvPlugin)
{
    osg::ref_ptr<osg::Geode> model = sampleModel();
    ASSERT_TRUE(osgDB::writeNodeFile(*model, dir.file("hull.osgt")));
    const Outcome run = runKivokey({"model", "--key", "content.key", "hull.osgt", "hull.ov"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out + run.err, "");

    useKeyFile(dir.file("content.key"));
    osg::ref_ptr<osg::Node> read = osgDB::readRefNodeFile(dir.file("hull.ov"));
    ASSERT_TRUE(read.valid());
    EXPECT_EQ(read->getName(), "hull");
    // Compared with the model in memory, so the vertices must survive both the .osgt file and the
    // encryption.
    EXPECT_EQ(verticesOf(read.get()), verticesOf(model.get()));
}

TEST_F(KivokeyEncrypt, ModelWithAnotherKeyDoesNotRead)
{
    osg::ref_ptr<osg::Geode> model = sampleModel();
    ASSERT_TRUE(osgDB::writeNodeFile(*model, dir.file("hull.osgt")));
    ASSERT_EQ(runKivokey({"model", "--key", "content.key", "hull.osgt", "hull.ov"}, dir.path()).status, 0);

    useKeyFile(dir.file("other.key"));
    const osg::NotifySeverity level = osg::getNotifyLevel();
    // The read is expected to fail, so OSG's own warnings are silenced for it. The old level is
    // put back before the check, since it applies to the whole process.
    osg::setNotifyLevel(osg::FATAL);
    osg::ref_ptr<osg::Node> read = osgDB::readRefNodeFile(dir.file("hull.ov"));
    osg::setNotifyLevel(level);
    EXPECT_FALSE(read.valid());
}

TEST_F(KivokeyEncrypt, EncryptingAgainReplacesTheOutputWhole)
{
    writeScene();
    // The new text is 20 bytes instead of 48, so the output must shrink from 88 to 60 bytes; an
    // overwrite in place would leave old bytes at the end.
    writeText(dir.file("parts/vault.xml"), "<Node DEF='secret'/>");
    ASSERT_EQ(runKivokey({"scene", "--key", "content.key", "parts/vault.xml", "parts/vault.ovxml"}, dir.path()).status,
              0);
    useKeyFile(dir.file("content.key"));
    ASSERT_NE(load(dir.file("main.xml")), nullptr);
    EXPECT_NE(named("secret"), nullptr);
    // "vault" named the group in the first text only; finding it would mean that the old content
    // was still read.
    EXPECT_EQ(named("vault"), nullptr);
    std::set<std::string> parts;
    for (const auto& entry : std::filesystem::directory_iterator(dir.file("parts")))
        parts.insert(entry.path().filename().string());
    // The exact set shows that kivokey leaves no temporary file beside its output.
    EXPECT_EQ(parts, (std::set<std::string>{"vault.ovxml", "vault.xml"}));
}

} // namespace
} // namespace kivo::test::kivokey
