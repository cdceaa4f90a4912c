// Included scene files: relative names, nesting, shared names, encrypted
// files, and the ends of runaway includes (depth, cycles, the load bound of
// a scene whose include tree multiplies).
#include "LoaderTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kivo
{
namespace test
{
namespace
{

using kivo::cryptography::Aes;

/// "UrlHolder": a node with a field named as an include's own attribute.
class LoaderUrlHolder : public Node
{
public:
    // No pointer to the field is kept here: the test that needs it looks it up by the name "url".
    LoaderUrlHolder()
    {
        new SFString(INPUT, "url", this);
        type = _classType;
    }
    static Object* createInstance() { return new LoaderUrlHolder; }
    // Registers the type once. SetUp calls this before each test, so a second call must return
    // early and not make another Type.
    static void init()
    {
        if (_classType)
            return;
        // The base goes first, because its class type is handed to the new Type as the parent.
        Node::init();
        _classType = new Type(Node::getClassType(), "LoaderUrlHolder");
        _classType->setCreateInstanceFunction(&LoaderUrlHolder::createInstance);
    }
    // Null until init has run; an instance made before that would carry a null type.
    static Type* _classType;
};
Type* LoaderUrlHolder::_classType = nullptr;

// Base of all the include tests: it adds the "url" node type and a known key to the common loader
// set-up, so that the encrypted files written by a test can be read back by its loader.
class LoaderIncludeTest : public LoaderTestBase
{
protected:
    void SetUp() override
    {
        LoaderTestBase::SetUp();
        LoaderUrlHolder::init();
        // The key sits in the Aes singleton, which outlives a test. Setting it each time keeps a
        // test that changed the key from spoiling the next one.
        useTestKey();
    }

    Node* load(const std::string& file) { return loadFile(file); }
};

// The include element leaves no node of its own: the root of wheel.xml takes its place among the
// children. That node answers to both names, "wheelRoot" from its own file and "wheel" from the
// include, and getName gives the include's.
TEST_F(LoaderIncludeTest, IncludedRootStandsForTheElement)
{
    LogCapture capture;
    dir.write("scenes/parts/wheel.xml", "<group DEF='wheelRoot'><LoaderShape DEF='spoke'/></group>");
    std::string main = dir.write("scenes/main.xml", "<group DEF='top'><include url='parts/wheel.xml' DEF='wheel'/>"
                                                    "<Node DEF='after'/></group>");
    Node* root = load(main);
    ASSERT_NE(root, nullptr);
    NodeContainer* top = NodeContainer::asNodeContainer(root);
    ASSERT_EQ(top->getNumChildren(), 2u);
    Node* wheel = top->getChild(0).get();
    EXPECT_EQ(wheel, named("wheel"));
    EXPECT_EQ(wheel, named("wheelRoot"));
    EXPECT_EQ(wheel->getName(), "wheel");
    EXPECT_EQ(NodeContainer::asNodeContainer(wheel)->getChild(0).get(), named("spoke"));
    // The "url" is the include's own: a root without such a field is not
    // told about it.
    EXPECT_EQ(joined(problems(capture.messages())), "");
    EXPECT_TRUE(loader->isComplete());
}

// Attributes of the include are applied over those the root has from its own file, so size ends as
// 5 and not 1. An attribute without a matching field is reported, here "bogus", while "url" passes
// silently although LoaderShape is not told about it.
TEST_F(LoaderIncludeTest, OtherAttributesOfAnIncludeGoToTheIncludedRoot)
{
    LogCapture capture;
    dir.write("part.xml", "<LoaderShape DEF='partRoot' size='1'/>");
    std::string main = dir.write("main.xml", "<group><include url='part.xml' DEF='part' size='5' bogus='1'/></group>");
    ASSERT_NE(load(main), nullptr);
    ASSERT_NE(named("part"), nullptr);
    EXPECT_EQ(named("part"), named("partRoot"));
    EXPECT_EQ(as<LoaderShape>(named("part"))->size->getValue(), 5.0f);
    EXPECT_EQ(joined(problems(capture.messages())),
              "ERROR: kivo::database::Loader::beginProcess : Cannot find field bogus\n");
}

// Counterpart of the silent case: when the root does have a "url" field, the attribute is set on
// it too. The value is the text as written in the include, not the resolved path.
TEST_F(LoaderIncludeTest, AnIncludedRootWithAFieldNamedUrlIsGivenIt)
{
    LogCapture capture;
    dir.write("part.xml", "<LoaderUrlHolder DEF='holder'/>");
    std::string main = dir.write("main.xml", "<group><include url='part.xml'/></group>");
    ASSERT_NE(load(main), nullptr);
    ASSERT_NE(named("holder"), nullptr);
    EXPECT_EQ(textOf(named("holder")->getField(INPUT_OUTPUT, "url").get()), "part.xml");
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

// Each file's folder is the base for its own includes. From a/main.xml, "b/middle.xml" is
// a/b/middle.xml, and from there "c/leaf.xml" is a/b/c/leaf.xml. Resolved against the main scene's
// folder, the last name would be a/c/leaf.xml, which does not exist.
TEST_F(LoaderIncludeTest, NestedIncludesResolveAgainstTheFileThatNamesThem)
{
    LogCapture capture;
    dir.write("a/b/c/leaf.xml", "<LoaderShape DEF='leaf' size='3'/>");
    dir.write("a/b/middle.xml", "<group DEF='middle'><include url='c/leaf.xml'/></group>");
    std::string main = dir.write("a/main.xml", "<group><include url='b/middle.xml'/></group>");
    Node* root = load(main);
    ASSERT_NE(root, nullptr);
    Node* middle = named("middle");
    ASSERT_NE(middle, nullptr);
    EXPECT_EQ(NodeContainer::asNodeContainer(root)->getChild(0).get(), middle);
    EXPECT_EQ(NodeContainer::asNodeContainer(middle)->getChild(0).get(), named("leaf"));
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

TEST_F(LoaderIncludeTest, BackslashesInTheUrlAreSeparators)
{
    dir.write("scenes/parts/deep/p.xml", "<Node DEF='p'/>");
    std::string main = dir.write("scenes/main.xml", "<group><include url='parts\\deep\\p.xml'/></group>");
    ASSERT_NE(load(main), nullptr);
    EXPECT_NE(named("p"), nullptr);
}

// One set of names serves the scene and its includes. The included file uses "early" from the main
// file, and the main file later uses "inner" from the included one. The routes prove it with
// values: early.size 8 reaches inner.count, and inner.size 4 reaches gauge.count.
TEST_F(LoaderIncludeTest, NamesAreSharedBothWays)
{
    LogCapture capture;
    dir.write("inc.xml", "<group DEF='incRoot'><LoaderShape USE='early'/><LoaderShape DEF='inner' size='4'/>"
                         "<ROUTE source='early.size' destination='inner.count'/></group>");
    std::string main = dir.write("main.xml", "<group><LoaderShape DEF='early' size='8'/>"
                                             "<include url='inc.xml'/>"
                                             "<group DEF='later'><LoaderShape USE='inner'/></group>"
                                             "<LoaderShape DEF='gauge'/>"
                                             "<ROUTE source='inner.size' destination='gauge.count'/></group>");
    Node* root = load(main);
    ASSERT_NE(root, nullptr);
    Node* incRoot = named("incRoot");
    ASSERT_NE(incRoot, nullptr);
    EXPECT_EQ(NodeContainer::asNodeContainer(incRoot)->getChild(0).get(), named("early"));
    EXPECT_EQ(NodeContainer::asNodeContainer(named("later"))->getChild(0).get(), named("inner"));
    EXPECT_EQ(as<LoaderShape>(named("inner"))->count->getValue(), 8);
    EXPECT_EQ(as<LoaderShape>(named("gauge"))->count->getValue(), 4);
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

// "outer" is defined only after the include has been read, so a reference bound at the end of the
// included file would find nothing. It has to wait for the end of the whole scene.
TEST_F(LoaderIncludeTest, IncludedFilesReferencesAreBoundWhenTheSceneIs)
{
    dir.write("inc.xml", "<LoaderShape DEF='pointer' target='outer'/>");
    std::string main = dir.write("main.xml", "<group><include url='inc.xml'/><Node DEF='outer'/></group>");
    ASSERT_NE(load(main), nullptr);
    EXPECT_EQ(as<LoaderShape>(named("pointer"))->target->getValue().get(), named("outer"));
}

// With no url there is nothing to load and no message. The element's content is still read, so
// "lost" exists under its name, but it is given no parent, and the include's own DEF names
// nothing.
TEST_F(LoaderIncludeTest, IncludeWithoutUrlDoesNothingQuietly)
{
    LogCapture capture;
    std::string main = dir.write("main.xml", "<group><include DEF='nothing'><Node DEF='lost'/></include></group>");
    Node* root = load(main);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(NodeContainer::asNodeContainer(root)->getNumChildren(), 0u);
    EXPECT_EQ(named("nothing"), nullptr);
    EXPECT_TRUE(named("lost")->getParents().empty());
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

// An empty url is not the same as a missing one: it is looked for and reported, with nothing after
// "cannot find include". The first failure does not stop the second include from being tried, and
// each gets its own line.
TEST_F(LoaderIncludeTest, IncludeOfNothingIsReported)
{
    LogCapture capture;
    std::string main = dir.write("main.xml", "<group><include url=''/><include url='absent.xml'/></group>");
    Node* root = load(main);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(
        problems(capture.messages()),
        (std::vector<std::string>{"ERROR: kivo::database::Loader::loadInclude : cannot find include ",
                                  "ERROR: kivo::database::Loader::loadInclude : cannot find include absent.xml"}));
    EXPECT_FALSE(loader->isComplete());
}

// An included root is handed to the parent of the include element. At the top there is no parent,
// so load returns null, though the file was read and its node is known by name.
TEST_F(LoaderIncludeTest, TopElementThatIsAnIncludeGivesNoRoot)
{
    dir.write("inc.xml", "<group DEF='included'/>");
    std::string main = dir.write("main.xml", "<include url='inc.xml'/>");
    EXPECT_EQ(load(main), nullptr);
    EXPECT_NE(named("included"), nullptr);
}

// The same text is included once plain and once encrypted, and the two scenes must describe alike.
// The label holds a character reference beyond ASCII, and the route must carry 6 from vault to
// gauge in the encrypted scene as well.
TEST_F(LoaderIncludeTest, EncryptedIncludeLoadsLikeItsPlainTwin)
{
    LogCapture capture;
    std::string text = "<group DEF='secret'>\n  <LoaderShape DEF='vault' size='6' label='hidden &#x263A;'/>\n"
                       "  <LoaderShape DEF='gauge'/>\n"
                       "  <ROUTE source='vault.size' destination='gauge.count'/>\n</group>\n";
    std::string plain = dir.write("parts/secret-plain.xml", text);
    encryptInto(plain, dir.path("parts/secret.ovxml"));
    std::string twin = dir.write("twin.xml", "<group><include url='parts/secret-plain.xml'/></group>");
    std::string main = dir.write("main.xml", "<group><include url='parts/secret.ovxml'/></group>");

    Node* twinRoot = load(twin);
    // The first scene is turned into text before the second load, so the comparison does not need
    // its nodes afterwards.
    std::string expected = describe(*loader, twinRoot);
    Node* root = load(main);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(describe(*loader, root), expected);
    EXPECT_EQ(as<LoaderShape>(named("gauge"))->count->getValue(), 6);
    EXPECT_TRUE(loader->isComplete());
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

// Here the encrypted file is the scene itself and not an include, so reading it by name must
// decrypt it as well.
TEST_F(LoaderIncludeTest, EncryptedSceneFileReadsWholeToo)
{
    std::string plain = dir.write("plain.xml", "<group DEF='whole'><Node/></group>");
    std::string encrypted = encryptInto(plain, dir.path("whole.ovxml"));
    Node* root = load(encrypted);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getName(), "whole");
}

// Both files hold plain text under names close to the encrypted extension. Were either of them
// decrypted, its node would be lost, so finding both names shows they were read as they are.
TEST_F(LoaderIncludeTest, OnlyTheExactLowerCaseExtensionIsDecrypted)
{
    dir.write("upper.OVXML", "<Node DEF='upper'/>");
    dir.write("longer.ovxml.xml", "<Node DEF='longer'/>");
    std::string main =
        dir.write("main.xml", "<group><include url='upper.OVXML'/><include url='longer.ovxml.xml'/></group>");
    ASSERT_NE(load(main), nullptr);
    EXPECT_NE(named("upper"), nullptr);
    EXPECT_NE(named("longer"), nullptr);
}

// The nine bytes of the include cannot be decrypted. Only that include is lost: the sibling after
// it is the one child left, and the scene is marked incomplete.
TEST_F(LoaderIncludeTest, FailedDecryptionIsReportedAndTheSceneIsIncomplete)
{
    LogCapture capture;
    dir.write("broken.ovxml", "too short");
    std::string main = dir.write("main.xml", "<group><include url='broken.ovxml'/><Node DEF='after'/></group>");
    Node* root = load(main);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(NodeContainer::asNodeContainer(root)->getNumChildren(), 1u);
    EXPECT_FALSE(loader->isComplete());
    std::vector<std::string> found = problems(capture.messages());
    ASSERT_EQ(found.size(), 1u) << joined(found);
    // rfind with position 0 can match only at the start, so this is a prefix check. The reason in
    // the brackets is left open.
    EXPECT_EQ(
        found[0].rfind("ERROR: kivo::database::Loader::read : cannot decrypt " + dir.path("broken.ovxml") + " (", 0),
        0u)
        << found[0];
}

TEST_F(LoaderIncludeTest, DecryptionWithoutAValidKeyIsReported)
{
    std::string plain = dir.write("plain.xml", "<Node DEF='locked'/>");
    encryptInto(plain, dir.path("locked.ovxml"));
    std::string main = dir.write("main.xml", "<group><include url='locked.ovxml'/></group>");
    // The key is taken away only after the file has been encrypted, since encryptInto needs it.
    Aes::getSingleton()->setKey(nullptr);
    LogCapture capture;
    Node* root = load(main);
    // The key is put back before the checks, because a failing ASSERT leaves the test at once.
    useTestKey();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(named("locked"), nullptr);
    EXPECT_FALSE(loader->isComplete());
    EXPECT_EQ(problems(capture.messages()).size(), 1u) << capture.text();
}

// The file has no trailer, so a wrong key is not noticed while decrypting. The result goes to the
// parser as garbage and fails there, and the parse error must then name both the file and the key
// in use.
TEST_F(LoaderIncludeTest, WrongKeyForAnOldEncryptedIncludeNamesTheFileAndTheKey)
{
    std::string plain = dir.write("plain.xml", "<Node DEF='locked'/>");
    encryptInto(plain, dir.path("old.ovxml"));
    std::string main = dir.write("main.xml", "<group><include url='old.ovxml'/></group>");
    // The second argument describes where the key comes from; the message repeats it word for word
    // at its end.
    Aes::getSingleton()->setKey(Aes::convertKey("000102030405060708090a0b0c0d0e0f", 'e').c_str(),
                                "the content key file \"/keys/other.key\"");
    LogCapture capture;
    Node* root = load(main);
    useTestKey();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(named("locked"), nullptr);
    EXPECT_FALSE(loader->isComplete());
    const std::vector<std::string> found = problems(capture.messages());
    ASSERT_EQ(found.size(), 1u) << joined(found);
    const std::string prefix = "ERROR: kivo::database::Loader::parse : Loader : error during parsing: (";
    EXPECT_EQ(found[0].rfind(prefix, 0), 0u) << found[0];
    const std::string tail = ") in the encrypted file " + dir.path("old.ovxml") +
                             ": it is damaged or the content key may be wrong (the key in use: the content key file "
                             "\"/keys/other.key\")";
    // Guards the subtraction below: sizes are unsigned, so a message shorter than the tail would
    // wrap to a huge position and make substr throw.
    ASSERT_GE(found[0].size(), tail.size());
    EXPECT_EQ(found[0].substr(found[0].size() - tail.size()), tail) << found[0];
}

// The parameter tells whether the encrypted file gets a trailer.
class LoaderFlippedIncludeTest : public LoaderIncludeTest, public ::testing::WithParamInterface<bool>
{
};

// Loads the scene once for every byte of the encrypted file, each time with one bit of that byte
// turned over. With a trailer each change must be refused while decrypting; without one the change
// may pass unnoticed, so only the form of a parse error is checked.
TEST_P(LoaderFlippedIncludeTest, EveryFlippedByteIsRefusedNamingTheFile)
{
    const bool trailer = GetParam();
    std::string plain = dir.write("plain.xml", "<group DEF='secret'><Node DEF='inner'/></group>");
    encryptInto(plain, dir.path("good.ovxml"));
    if (trailer)
    {
        ASSERT_TRUE(Aes::getSingleton()->appendTrailer(dir.path("good.ovxml").c_str()));
    }
    std::ifstream in(dir.path("good.ovxml"), std::ios::binary);
    const std::string good{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string file = dir.path("flip.ovxml");
    std::string main = dir.write("main.xml", "<group><include url='flip.ovxml'/></group>");
    for (std::size_t at = 0; at < good.size(); ++at)
    {
        std::string bytes = good;
        // The bit moves with the position, so all eight are tried in turn: byte 0 has bit 0
        // flipped, and byte 10 has bit 2, a mask of 4.
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << (at % 8)));
        dir.write("flip.ovxml", bytes);
        // Made anew in each pass, so the messages compared belong to this byte alone.
        LogCapture capture;
        ASSERT_NE(load(main), nullptr) << "byte " << at;
        const std::vector<std::string> found = problems(capture.messages());
        if (trailer)
        {
            // Refused whole, before the parser sees a byte.
            EXPECT_EQ(found, std::vector<std::string>{"ERROR: kivo::database::Loader::read : cannot decrypt " + file +
                                                      " (the file is damaged or was encrypted with another content "
                                                      "key; the key in use: the key set by the program)"})
                << "byte " << at;
            // No part of the refused file may turn up in the scene, even though the load itself
            // goes on and gives a root.
            EXPECT_EQ(named("secret"), nullptr) << "byte " << at;
            continue;
        }
        // Without a trailer the damage shows, if at all, as text that does
        // not parse: the line then names the file.
        for (const std::string& message : found)
            if (message.find("error during parsing") != std::string::npos)
            {
                EXPECT_NE(message.find(" in the encrypted file " + file + ": "), std::string::npos) << message;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Trailer, LoaderFlippedIncludeTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return info.param ? "WithTrailer" : "WithoutTrailer"; });

/// A sealed include cut short by `cut` bytes, or with `extra` bytes after
/// its trailer, and the reason the loader gives for refusing it.
struct DamagedSealedIncludeCase
{
    std::string name;
    // Bytes taken off the end of the sealed file; 0 leaves its length alone.
    std::size_t cut;
    // Zero bytes added after the trailer.
    std::size_t extra;
    // The text expected between the brackets of the error message.
    std::string reason;
};
KIVO_NAMED_CASE(DamagedSealedIncludeCase)

std::vector<DamagedSealedIncludeCase> damagedSealedIncludeCases()
{
    std::vector<DamagedSealedIncludeCase> rows;
    // Stops one short of trailerSize, so every row still has a piece of the trailer at the end.
    // Taking off all of it would leave no sign that the file had been sealed.
    for (std::size_t cut = 1; cut < Aes::trailerSize; ++cut)
        rows.push_back(
            {"Cut" + std::to_string(cut), cut, 0, "the input is shorter than it should be or could not be read"});
    const std::string damaged =
        "the file is damaged or was encrypted with another content key; the key in use: the key set by the program";
    rows.push_back({"OneByteAfter", 0, 1, damaged});
    // 65536 bytes, so that the trailer lies far from the end of the file, where one extra byte
    // moves it only slightly.
    rows.push_back({"SixtyFourKiBOfZerosAfter", 0, 64 * 1024, damaged});
    return rows;
}

class LoaderDamagedSealedIncludeTest : public LoaderIncludeTest,
                                       public ::testing::WithParamInterface<DamagedSealedIncludeCase>
{
};

// Seals a good file, damages a copy of its bytes as the row says, and includes the copy under
// another name. The node after the include must still be there: the refusal costs the scene that
// one file, not the rest.
TEST_P(LoaderDamagedSealedIncludeTest, IsRefusedBeforeTheParser)
{
    // Without its trailer at the very end, such a file was taken for an old
    // one: decrypted, parsed, and quoted in the parse error.
    const DamagedSealedIncludeCase& row = GetParam();
    std::string plain = dir.write("plain.xml", "<group DEF='secret'><Node DEF='inner'/></group>\n");
    encryptInto(plain, dir.path("good.ovxml"));
    ASSERT_TRUE(Aes::getSingleton()->appendTrailer(dir.path("good.ovxml").c_str()));
    std::ifstream in(dir.path("good.ovxml"), std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The cut comes before the padding, so a row with both would lose trailer bytes and not the
    // added zeros.
    bytes.resize(bytes.size() - row.cut);
    bytes.append(row.extra, '\0');
    const std::string file = dir.write("damaged.ovxml", bytes);
    std::string main = dir.write("main.xml", "<group><include url='damaged.ovxml'/><Node DEF='after'/></group>");
    LogCapture capture;
    ASSERT_NE(load(main), nullptr);
    EXPECT_EQ(named("secret"), nullptr);
    EXPECT_NE(named("after"), nullptr);
    EXPECT_FALSE(loader->isComplete());
    EXPECT_EQ(problems(capture.messages()),
              std::vector<std::string>{"ERROR: kivo::database::Loader::read : cannot decrypt " + file + " (" +
                                       row.reason + ")"});
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderDamagedSealedIncludeTest, ::testing::ValuesIn(damagedSealedIncludeCases()),
                         kivoCaseName);

class LoaderUnparsedEncryptedIncludeTest : public LoaderIncludeTest, public ::testing::WithParamInterface<bool>
{
};

// The file is intact and the key is right, so decryption succeeds with or without the trailer, and
// the error comes from the parser in both cases. The expected message is therefore the same for
// both parameters.
TEST_P(LoaderUnparsedEncryptedIncludeTest, ParseErrorNamesThePlaceNeverTheText)
{
    // Markup that breaks after its first element: a plain scene's error
    // quotes the text around the place, an encrypted one's must not.
    const bool trailer = GetParam();
    std::string plain = dir.write("plain.xml", "<group DEF='secret'>\n<Node DEF='inner' <broken/></group>\n");
    const std::string file = encryptInto(plain, dir.path("part.ovxml"));
    if (trailer)
    {
        ASSERT_TRUE(Aes::getSingleton()->appendTrailer(file.c_str()));
    }
    std::string main = dir.write("main.xml", "<group><include url='part.ovxml'/></group>");
    LogCapture capture;
    ASSERT_NE(load(main), nullptr);
    EXPECT_FALSE(loader->isComplete());
    EXPECT_EQ(problems(capture.messages()),
              std::vector<std::string>{"ERROR: kivo::database::Loader::parse : Loader : error during parsing: "
                                       "(not well-formed (invalid token), line 2, column 19) in the encrypted file " +
                                       file +
                                       ": it is damaged or the content key may be wrong (the key in use: the key "
                                       "set by the program)"});
    // Searches everything captured, not just the problems, so the text must not slip out in a
    // message of a lower level either.
    for (const char* secret : {"secret", "inner", "broken", "DEF="})
        EXPECT_FALSE(capture.contains(secret)) << secret;
}

INSTANTIATE_TEST_SUITE_P(Trailer, LoaderUnparsedEncryptedIncludeTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return info.param ? "WithTrailer" : "WithoutTrailer"; });

// Two groups are opened and none is closed, while the Node between them closes itself, hence the 2
// in the message. What was read before the end is kept, so "kept" can still be found.
TEST_F(LoaderIncludeTest, TruncatedIncludeMakesTheSceneIncomplete)
{
    LogCapture capture;
    dir.write("cut.xml", "<group DEF='cut'><Node DEF='kept'/><group>");
    std::string main = dir.write("main.xml", "<group><include url='cut.xml'/></group>");
    Node* root = load(main);
    ASSERT_NE(root, nullptr);
    EXPECT_FALSE(loader->isComplete());
    EXPECT_TRUE(hasMessage(capture.messages(), "ERROR: kivo::database::Loader::read : the document ends before its "
                                               "last end tag (2 element(s) left open)"));
    EXPECT_NE(named("kept"), nullptr);
}

// a.xml includes b.xml, which names the first file as "./a.xml". The spelling differs from the
// path it was loaded by, so the cycle must be recognised by the file and not by the text. The
// second reading of a.xml is dropped, and "b" stays in place under the root.
TEST_F(LoaderIncludeTest, IncludeCycleEndsWithAnError)
{
    LogCapture capture;
    dir.write("a.xml", "<group DEF='a'><include url='b.xml'/></group>");
    dir.write("b.xml", "<group DEF='b'><include url='./a.xml'/></group>");
    Node* root = load(dir.path("a.xml"));
    ASSERT_NE(root, nullptr);
    EXPECT_FALSE(loader->isComplete());
    std::vector<std::string> found = problems(capture.messages());
    ASSERT_EQ(found.size(), 1u) << joined(found);
    EXPECT_EQ(found[0].rfind(
                  "ERROR: kivo::database::Loader::loadInclude : include cycle: ./a.xml is being read already (", 0),
              0u)
        << found[0];
    EXPECT_EQ(NodeContainer::asNodeContainer(root)->getChild(0).get(), named("b"));
}

TEST_F(LoaderIncludeTest, FileIncludingItselfEndsWithAnError)
{
    LogCapture capture;
    std::string self = dir.write("self.xml", "<group><include url='self.xml'/></group>");
    ASSERT_NE(load(self), nullptr);
    EXPECT_EQ(problems(capture.messages()).size(), 1u);
    EXPECT_FALSE(loader->isComplete());
}

// Every file of the chain is a different one, so the cycle check does not stop it and the depth
// limit has to. The scene chain0.xml is level 0 and chain32.xml level 32, the deepest allowed. The
// include of chain33.xml is refused, and nothing below it is read.
TEST_F(LoaderIncludeTest, RunawayIncludeDepthEndsWithAnError)
{
    LogCapture capture;
    const int kFiles = 60;
    for (int i = 0; i < kFiles; ++i)
        dir.write("chain" + std::to_string(i) + ".xml", "<group DEF='level" + std::to_string(i) +
                                                            "'><include url='chain" + std::to_string(i + 1) +
                                                            ".xml'/></group>");
    dir.write("chain" + std::to_string(kFiles) + ".xml", "<Node DEF='bottom'/>");
    ASSERT_NE(load(dir.path("chain0.xml")), nullptr);
    EXPECT_FALSE(loader->isComplete());
    std::vector<std::string> found = problems(capture.messages());
    ASSERT_EQ(found.size(), 1u) << joined(found);
    EXPECT_EQ(found[0],
              "ERROR: kivo::database::Loader::loadInclude : includes nest deeper than 32 levels at chain33.xml");
    EXPECT_NE(named("level32"), nullptr);
    EXPECT_EQ(named("level33"), nullptr);
    EXPECT_EQ(named("bottom"), nullptr);
}

// The cycle check concerns files still being read. The first include is finished when the second
// begins, so both load, and each makes a node of its own.
TEST_F(LoaderIncludeTest, SameFileMayBeIncludedTwiceSideBySide)
{
    LogCapture capture;
    dir.write("part.xml", "<LoaderShape size='2'/>");
    std::string main = dir.write("main.xml", "<group><include url='part.xml'/><include url='part.xml'/></group>");
    Node* root = load(main);
    ASSERT_NE(root, nullptr);
    NodeContainer* container = NodeContainer::asNodeContainer(root);
    ASSERT_EQ(container->getNumChildren(), 2u);
    EXPECT_NE(container->getChild(0).get(), container->getChild(1).get());
    EXPECT_TRUE(loader->isComplete());
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

// The scene arrives in pieces of three characters, so the include tag is split over several of
// them. The path stream.xml is not written to disk; it only gives the folder in which inc.xml is
// found.
TEST_F(LoaderIncludeTest, StreamRoadReadsIncludesWhole)
{
    dir.write("scenes/inc.xml", "<LoaderShape DEF='fromFile' size='5'/>");
    std::string text = "<group><include url='inc.xml'/></group>";
    StreamLoad load = loadChunks(dir.path("scenes/stream.xml"), cutEvery(text, 3));
    ASSERT_NE(load.root, nullptr);
    // Names are looked up through the loader that read the stream, not through the one of the
    // fixture.
    NamingContext* context = load.loader->getNamingContext();
    ASSERT_EQ(context->count("fromFile"), 1u);
    EXPECT_EQ(NodeContainer::asNodeContainer(load.root)->getChild(0).get(), (*context)["fromFile"].get());
    EXPECT_TRUE(load.loader->isComplete());
}

// Chunks are never decrypted. An encrypted scene that arrives as a stream
// is refused before the parser sees it, once, with the way it is read:
// parsed, its cipher text would be blamed on damage or a wrong key.
TEST_F(LoaderIncludeTest, StreamRoadRefusesAnEncryptedSceneBeforeParsing)
{
    LogCapture capture;
    std::string plain = dir.write("plain.xml", "<group DEF='never'/>");
    std::string encrypted = encryptInto(plain, dir.path("stream.ovxml"));
    std::ifstream in(encrypted, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stream is given another name than the file its bytes came from, so the path in the
    // message can only be the one passed in here.
    StreamLoad load = loadChunks(dir.path("other-stream.ovxml"), cutEvery(bytes, 16));
    EXPECT_FALSE(load.parsed);
    EXPECT_EQ(load.root, nullptr);
    EXPECT_FALSE(load.loader->isComplete());
    EXPECT_EQ(joined(problems(capture.messages())),
              "ERROR: kivo::database::Loader::parse : \"" + dir.path("other-stream.ovxml") +
                  "\" is an encrypted scene, which is read only as an include of a plain scene "
                  "(<include url='other-stream.ovxml'/>), never as a stream of its own\n");
}

// Counts a node and all that lies below it. A node that hangs in two places is counted in both, so
// the total equals the number of loads only where each load makes its own node.
int countNodes(Node* node)
{
    int count = 1;
    if (NodeContainer* container = NodeContainer::asNodeContainer(node))
        for (unsigned i = 0; i < container->getNumChildren(); ++i)
            count += countNodes(container->getChild(static_cast<int>(i)).get());
    return count;
}

// Level n is reached 2^n times, and 2 + 4 + ... + 2^25 makes the sum given below. Neither the
// depth limit of 32 nor the cycle check stops such a tree, so the count of loads is the only bound
// on it.
TEST_F(LoaderIncludeTest, IncludeTreeThatMultipliesStopsAtTheLoadBound)
{
    // Each level includes the next twice: 2^26 - 2 loads in all, were they
    // all made.
    const int kLevels = 25;
    for (int level = 1; level < kLevels; ++level)
    {
        std::string next = "level" + std::to_string(level + 1) + ".xml";
        dir.write("level" + std::to_string(level) + ".xml",
                  "<group><include url='" + next + "'/><include url='" + next + "'/></group>");
    }
    dir.write("level" + std::to_string(kLevels) + ".xml", "<Node/>");
    std::string main = dir.write("main.xml", "<group><include url='level1.xml'/><include url='level1.xml'/></group>");
    LogCapture capture;
    Node* root = load(main);
    ASSERT_NE(root, nullptr);
    EXPECT_FALSE(loader->isComplete());
    // Each file read adds exactly one node, a group or the Node at the bottom. The extra 1 is the
    // root of main.xml, which is the scene and not an include.
    EXPECT_EQ(countNodes(root), 1 + static_cast<int>(Loader::kMaxIncludeLoads));
    std::vector<std::string> found = problems(capture.messages());
    ASSERT_EQ(found.size(), 1u) << joined(found);
    // Includes are followed depth first, so the load that goes over the bound lies deep in the
    // tree: the 10000th is a level20.xml, and its first include, level21.xml, is the 10001st. The
    // includes refused after it add no further messages.
    EXPECT_EQ(found[0], "ERROR: kivo::database::Loader::loadInclude : the scene includes more than 10000 files; "
                        "level21.xml and every later include are left out");
}

// Each scene makes exactly as many loads as are allowed, which must pass without a message. The
// second round shows that the count starts again with each scene: carried over, it would refuse
// the very first include.
TEST_F(LoaderIncludeTest, EachSceneHasItsOwnLoadBound)
{
    dir.write("part.xml", "<Node/>");
    std::string text = "<group>";
    for (unsigned i = 0; i < Loader::kMaxIncludeLoads; ++i)
        text += "<include url='part.xml'/>";
    text += "</group>";
    std::string main = dir.write("main.xml", text);
    LogCapture capture;
    for (int round = 0; round < 2; ++round)
    {
        Node* root = load(main);
        ASSERT_NE(root, nullptr);
        EXPECT_TRUE(loader->isComplete());
        EXPECT_EQ(NodeContainer::asNodeContainer(root)->getNumChildren(), Loader::kMaxIncludeLoads);
    }
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

} // namespace
} // namespace test
} // namespace kivo
