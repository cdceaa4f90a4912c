// The viewer plug-in driven through the windowless host: its entry points
// and error table, scenes streamed in chunks, the viewport it takes or
// makes, and its scripting interface in each state of an instance.
#include "NamedCase.h"

#include <kivo/database/core/Registration>
#include <kivo/database/engines/Engine>
#include <kivo/database/loader/Loader>
#include <kivo/database/loader/Writer>
#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/viewer/Viewport3D>
#include <kivo/display/mozilla/viewer/nsIKIVOPlugin>
#include <kivo/display/mozilla/xpcom/nsKIVONode>
#include <kivo/host/HostCore>
#include <kivo/platform/nsIClassInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kivo
{
namespace test
{

/// A node kind whose creation throws, as a faulty scene plug-in might.
class ThrowingNode : public display::viz3D::Group3D
{
    KIVO_DECLARE_TYPE()
};

namespace
{
// Stands in the registration below as the expression that makes a node. The exception leaves when
// a scene asks for the type, and ThrowingNode::init() itself is expected to return normally.
database::Object* refuseToCreate()
{
    throw std::runtime_error("this node cannot be made");
}
} // namespace

KIVO_REGISTER_TYPE_AS(ThrowingNode, display::viz3D::Group3D, "ThrowingNode", refuseToCreate())

namespace
{

using host::HostCore;
using host::Instance;
using platform::ComPtr;
using viewer::nsIKIVOPlugin;
namespace fs = std::filesystem;

const char* const kType = "application/kivo-3D";

// The tests look these names up, so renaming a node here breaks them. 'leaf' sits two levels below
// 'top' to show that a lookup goes deeper than direct children. The scene has no viewport3d, which
// makes the viewer supply one.
const char* const kScene = "<group3d DEF='top'>\n"
                           "  <group3d DEF='left'><group3d DEF='leaf'/></group3d>\n"
                           "  <viewpoint DEF='VP' position='0 0 10'/>\n"
                           "  <group3d DEF='right'/>\n"
                           "</group3d>\n";

/// A folder of its own for each test, removed at the end.
class Folder
{
public:
    // The process id keeps test programs that run side by side out of each other's folders. Within
    // one process, two live folders with the same name would share a path, and the second would
    // wipe the first.
    explicit Folder(const std::string& name)
        : _path(fs::temp_directory_path() / ("kivo_viewer_" + name + "_" + std::to_string(::getpid())))
    {
        // Clears what an earlier run that ended early under the same process id may have left
        // behind.
        fs::remove_all(_path);
        fs::create_directories(_path);
    }
    ~Folder() { fs::remove_all(_path); }
    // The name may contain subfolders, as in "dir with space/part.xml"; they are made first.
    // Returns the full path of the file.
    std::string write(const std::string& name, const std::string& text) const
    {
        fs::path file = _path / name;
        fs::create_directories(file.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the text is
        // flushed before the path is handed to a reader.
        std::ofstream(file) << text;
        return file.string();
    }
    std::string path() const { return _path.string(); }

private:
    fs::path _path;
};

void* module()
{
    // Opened once on first use and not closed here, so function pointers taken through entry()
    // stay valid until the process ends.
    static void* handle = dlopen(KIVO_TEST_NPKIVO, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

// F must be the exact function pointer type of the export, since nothing checks the cast. A
// missing symbol gives null, which most callers assert on before they call it.
template <typename F> F entry(const char* name)
{
    return reinterpret_cast<F>(dlsym(module(), name));
}

// Turns a tree into text so that two separately built trees can be compared by content; their node
// pointers would differ.
std::string treeOf(database::Node* node)
{
    std::ostringstream text;
    database::Writer writer(text);
    writer.write(node, 0);
    return text.str();
}

class ViewerHostTest : public testing::Test
{
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can take it that the
    // plug-in is loaded.
    void SetUp() override
    {
        std::string error;
        ASSERT_NE(_host.loadPlugin(KIVO_TEST_NPKIVO, &error), nullptr) << error;
    }

    // baseDir is the folder against which relative addresses such as "scene.xml" are resolved. The
    // instance belongs to the host, and the caller only borrows the pointer.
    Instance* newInstance(const std::string& baseDir = "/")
    {
        std::string error;
        Instance* instance = _host.createInstance(kType, {{"id", "view"}}, baseDir, &error);
        // An ASSERT cannot be used in a function that returns a value, so a failure is recorded
        // here and null still reaches the caller.
        EXPECT_NE(instance, nullptr) << error;
        return instance;
    }

    // The result holds a reference of its own, so it can outlive the instance. Several tests
    // depend on that: they fetch the peer, destroy the instance and then call the peer.
    ComPtr<nsIKIVOPlugin> peerOf(Instance* instance)
    {
        ComPtr<platform::nsISupports> peer = _host.scriptablePeer(instance);
        return platform::queryInterface<nsIKIVOPlugin>(peer.get());
    }

    /// The database node behind the viewport script reaches.
    display::viz3D::Viewport3D* viewportOf(nsIKIVOPlugin* peer)
    {
        // This reference to the wrapper ends on return, so the raw viewport pointer that comes
        // back is borrowed. It stays good only while something else, such as the instance, holds
        // the node.
        ComPtr<xpcom::nsIKIVONode> node;
        if (peer->GetViewport(node.put()) != platform::NS_OK || !node)
            return nullptr;
        // The interface does not give the database node, only the concrete wrapper class does. The
        // dynamic_cast then yields null for a node that is not a Viewport3D.
        auto* wrapper = static_cast<xpcom::nsKIVONode*>(node.get());
        return dynamic_cast<display::viz3D::Viewport3D*>(wrapper->getNode());
    }

    HostCore _host;
};

// ----- entry points and the error table

TEST_F(ViewerHostTest, EntryPointsFillTheTableWithVersion16)
{
    auto getEntryPoints = entry<NP_GetEntryPointsFunc>("NP_GetEntryPoints");
    ASSERT_NE(getEntryPoints, nullptr);
    EXPECT_EQ(getEntryPoints(nullptr), NPERR_INVALID_FUNCTABLE_ERROR);
    NPPluginFuncs table{};
    // Only the address matters: it is a value the plug-in could not produce by chance, so clearing
    // or overwriting the entry would show.
    int marker = 0;
    table.reserved = &marker;
    ASSERT_EQ(getEntryPoints(&table), NPERR_NO_ERROR);
    EXPECT_EQ(table.version, 16);
    EXPECT_EQ(table.reserved, &marker); // the class-object entry is left alone
    EXPECT_TRUE(table.newp && table.destroy && table.setwindow && table.newstream && table.destroystream &&
                table.asfile && table.writeready && table.write && table.print && table.event && table.urlnotify &&
                table.getvalue && table.setvalue);
    EXPECT_STREQ(entry<NP_GetMIMEDescriptionFunc>("NP_GetMIMEDescription")(),
                 "application/kivo-3D:scr:kivoDisplayMozillaPlugin");
}

struct InitializeCase
{
    const char* name;
    bool nullTable;
    // The high byte is the major version and the low byte the minor one. 16 is therefore 0.16,
    // while 0x0110 is 1.16 and is refused for its major version alone.
    uint16_t version;
    // The number of bytes the host says its table has. The short row claims 8, less than
    // sizeof(NPNetscapeFuncs), although the table behind it is complete.
    uint16_t size;
    NPError expected;
};
KIVO_NAMED_CASE(InitializeCase)

class InitializeTest : public testing::TestWithParam<InitializeCase>
{
};

TEST_P(InitializeTest, AnswersTheHostTable)
{
    const InitializeCase& c = GetParam();
    auto initialize = entry<NP_InitializeFunc>("NP_Initialize");
    ASSERT_NE(initialize, nullptr);
    // Works on a copy, so the altered version and size do not reach the table that the host uses
    // for other tests.
    NPNetscapeFuncs table = *HostCore::hostFunctions();
    table.version = c.version;
    table.size = c.size;
    EXPECT_EQ(initialize(c.nullTable ? nullptr : &table), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InitializeTest,
    testing::Values(InitializeCase{"NullTable", true, 16, sizeof(NPNetscapeFuncs), NPERR_INVALID_FUNCTABLE_ERROR},
                    InitializeCase{"MajorVersionOne", false, 0x0110, sizeof(NPNetscapeFuncs),
                                   NPERR_INCOMPATIBLE_VERSION_ERROR},
                    InitializeCase{"TableTooShort", false, 16, 8, NPERR_INVALID_FUNCTABLE_ERROR},
                    InitializeCase{"FullTable", false, 16, sizeof(NPNetscapeFuncs), NPERR_NO_ERROR}),
    kivoCaseName);

TEST_F(ViewerHostTest, CallsWithoutInstanceOrObjectAnswerTheErrorTable)
{
    NPPluginFuncs f{};
    ASSERT_EQ(entry<NP_GetEntryPointsFunc>("NP_GetEntryPoints")(&f), NPERR_NO_ERROR);
    // An instance record whose pdata is null: the host knows the instance, but no plug-in object
    // stands behind it. The test goes through a null instance, this empty one and then a real one,
    // and the expected codes differ.
    NPP_t empty{};
    NPWindow window{};
    NPStream stream{};
    // An array and not the shared constant, because the entry points take the type as a pointer to
    // writable characters.
    char type[] = "application/kivo-3D";
    uint16_t stype = NP_NORMAL;
    void* value = nullptr;
    char data[4] = {'<', 'a', '/', '>'};

    EXPECT_EQ(f.newp(type, nullptr, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.destroy(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.setwindow(nullptr, &window), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.newstream(nullptr, type, &stream, 0, &stype), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.destroystream(nullptr, &stream, NPRES_DONE), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.getvalue(nullptr, NPPVpluginScriptableIID, &value), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.setvalue(nullptr, NPNVxDisplay, &value), NPERR_INVALID_INSTANCE_ERROR);

    // Destroying a record without an object counts as done, unlike the calls below, which need the
    // object and answer a generic error.
    EXPECT_EQ(f.destroy(&empty, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(f.setwindow(&empty, &window), NPERR_GENERIC_ERROR);
    EXPECT_EQ(f.newstream(&empty, type, &stream, 0, &stype), NPERR_GENERIC_ERROR);
    EXPECT_EQ(f.destroystream(&empty, &stream, NPRES_DONE), NPERR_GENERIC_ERROR);
    EXPECT_EQ(f.getvalue(&empty, NPPVpluginScriptableIID, &value), NPERR_GENERIC_ERROR);
    EXPECT_EQ(f.setvalue(&empty, NPNVxDisplay, &value), NPERR_GENERIC_ERROR);
    EXPECT_EQ(f.writeready(nullptr, &stream), 0x0FFFFFFF);
    EXPECT_EQ(f.writeready(&empty, &stream), 0x0FFFFFFF);
    // Without an object, write still reports all 4 bytes as consumed. To the host that is normal
    // progress; a smaller or negative answer would make it offer the data again or break off the
    // stream.
    EXPECT_EQ(f.write(nullptr, &stream, 0, 4, data), 4);
    EXPECT_EQ(f.write(&empty, &stream, 0, 4, data), 4);
    EXPECT_EQ(f.event(&empty, nullptr), 0);
    // None of the four failed getvalue and setvalue calls above may have written to the output.
    EXPECT_EQ(value, nullptr);

    NPP_t real{};
    ASSERT_EQ(f.newp(type, &real, NP_EMBED, 0, nullptr, nullptr, nullptr), NPERR_NO_ERROR);
    EXPECT_EQ(f.setwindow(&real, nullptr), NPERR_GENERIC_ERROR);
    // With a real object the answer is bounded: at most 1024 bytes are asked for in one write.
    EXPECT_EQ(f.writeready(&real, &stream), 1024);
    // A window without a handle starts nothing.
    EXPECT_EQ(f.setwindow(&real, &window), NPERR_NO_ERROR);
    EXPECT_EQ(f.destroy(&real, nullptr), NPERR_NO_ERROR);
    // destroy must clear the record, so that a later call finds no object there instead of a
    // dangling pointer.
    EXPECT_EQ(real.pdata, nullptr);
}

TEST_F(ViewerHostTest, TheInterfaceIdentifierComesInHostMemoryAndThePeerIsShared)
{
    Instance* instance = newInstance();
    ASSERT_NE(instance, nullptr);
    // Taken before the call so that the block can be followed: the plug-in allocates it with the
    // host's allocator, and the caller has to give it back through memfree.
    long before = HostCore::memoryBalance();
    void* block = nullptr;
    ASSERT_EQ(instance->module()->funcs.getvalue(instance->npp(), NPPVpluginScriptableIID, &block), NPERR_NO_ERROR);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, &nsIKIVOPlugin::kIID, 16), 0);
    HostCore::hostFunctions()->memfree(block);
    EXPECT_EQ(HostCore::memoryBalance(), before);

    // Raw pointers on purpose: each getvalue call hands over a reference of its own, and the two
    // Release calls at the end pay them back. Both references are to one object.
    platform::nsISupports* first = nullptr;
    platform::nsISupports* second = nullptr;
    auto getValue = instance->module()->funcs.getvalue;
    ASSERT_EQ(getValue(instance->npp(), NPPVpluginScriptableInstance, &first), NPERR_NO_ERROR);
    ASSERT_EQ(getValue(instance->npp(), NPPVpluginScriptableInstance, &second), NPERR_NO_ERROR);
    EXPECT_EQ(first, second);

    ComPtr<platform::nsIClassInfo> info = platform::queryInterface<platform::nsIClassInfo>(first);
    ASSERT_TRUE(info);
    uint32_t flags = 0, language = 0;
    EXPECT_EQ(info->GetFlags(&flags), platform::NS_OK);
    EXPECT_EQ(flags, 24u);
    EXPECT_EQ(info->GetImplementationLanguage(&language), platform::NS_OK);
    EXPECT_EQ(language, 1u);
    EXPECT_EQ(info->GetContractID(nullptr), platform::NS_ERROR_NOT_IMPLEMENTED);
    void* none = nullptr;
    EXPECT_EQ(first->QueryInterface(platform::nsID::parse("{00000000-1111-2222-3333-444444444444}"), &none),
              platform::NS_NOINTERFACE);
    first->Release();
    second->Release();
}

// ----- streams and the viewport

class ChunkTest : public ViewerHostTest, public testing::WithParamInterface<int>
{
};

// The same file is read twice, once in one go by a loader and once through the host in pieces, and
// the two trees are compared as text. Splitting a tag or an attribute between two writes must make
// no difference.
TEST_P(ChunkTest, AnyChunkSizeGivesTheTreeOfTheWholeFile)
{
    Folder folder("chunks" + std::to_string(GetParam()));
    std::string file = folder.write("scene.xml", kScene);
    boost::intrusive_ptr<database::Loader> whole(new database::Loader(file, nullptr));
    boost::intrusive_ptr<database::Node> root(whole->read(true));
    ASSERT_TRUE(root);
    std::string expected = treeOf(root.get());

    Instance* instance = newInstance(folder.path());
    ASSERT_NE(instance, nullptr);
    _host.setChunkSize(static_cast<std::size_t>(GetParam()));
    ASSERT_TRUE(_host.requestURL(instance, "scene.xml"));
    _host.pumpAll();
    ComPtr<nsIKIVOPlugin> peer = peerOf(instance);
    ASSERT_TRUE(peer);
    display::viz3D::Viewport3D* viewport = viewportOf(peer.get());
    ASSERT_NE(viewport, nullptr);
    ComPtr<xpcom::nsIKIVONode> top;
    ASSERT_EQ(peer->GetNode("top", top.put()), platform::NS_OK);
    // Compares from 'top' down and not from the viewport, because the viewport is the viewer's own
    // addition and does not occur in the file.
    EXPECT_EQ(treeOf(static_cast<xpcom::nsKIVONode*>(top.get())->getNode()), expected);
}

// The scene is 152 bytes long. Size 1 splits it at every possible place, size 7 gives 22 pieces
// with the last one 5 bytes long, and size 1024 takes it in a single piece.
INSTANTIATE_TEST_SUITE_P(Sizes, ChunkTest, testing::Values(1, 7, 1024),
                         [](const testing::TestParamInfo<int>& info) { return "Chunk" + std::to_string(info.param); });

TEST_F(ViewerHostTest, ASceneWithoutViewportGetsTheDefaultOneHoldingItsRoot)
{
    Instance* instance = newInstance();
    _host.queueStream(instance, "memory:scene", kScene);
    _host.pumpAll();
    ComPtr<nsIKIVOPlugin> peer = peerOf(instance);
    display::viz3D::Viewport3D* viewport = viewportOf(peer.get());
    ASSERT_NE(viewport, nullptr);
    ASSERT_EQ(viewport->getNumChildren() >= 1, true);
    ComPtr<xpcom::nsIKIVONode> top;
    ASSERT_EQ(peer->GetNode("top", top.put()), platform::NS_OK);
    // Compares addresses: the viewport must hold the very node that script reaches by name, not a
    // copy of it.
    EXPECT_EQ(viewport->getChild("top").get(), static_cast<xpcom::nsKIVONode*>(top.get())->getNode());
    // The default viewport has the trackball and nothing else.
    EXPECT_EQ(peer->SelectManipulator(1), platform::NS_OK);
    EXPECT_EQ(peer->SelectManipulator(2), platform::NS_ERROR_INVALID_ARG);
}

TEST_F(ViewerHostTest, ASceneWhoseRootIsAViewportIsShownInIt)
{
    Instance* instance = newInstance();
    _host.queueStream(
        instance, "memory:scene",
        "<viewport3d DEF='own'><group3d DEF='inside'/><viewpoint DEF='VP' position='0 0 10'/></viewport3d>");
    _host.pumpAll();
    ComPtr<nsIKIVOPlugin> peer = peerOf(instance);
    display::viz3D::Viewport3D* viewport = viewportOf(peer.get());
    ASSERT_NE(viewport, nullptr);
    // The name tells the scene's own viewport from a default one wrapped around it.
    EXPECT_EQ(viewport->getName(), "own");
}

TEST_F(ViewerHostTest, AFileURLWithEscapesResolvesIncludesBesideTheScene)
{
    Folder folder("escapes");
    // The part lies beside the scene and the instance's base folder is "/". It is found only if
    // %20 is decoded to a space and the include is resolved against the scene's own folder.
    folder.write("dir with space/part.xml", "<group3d DEF='part'/>");
    folder.write("dir with space/scene.xml", "<group3d DEF='top'><include url='part.xml'/></group3d>");
    Instance* instance = newInstance();
    std::string url = "file://" + folder.path() + "/dir%20with%20space/scene.xml";
    ASSERT_TRUE(_host.requestURL(instance, url));
    _host.pumpAll();
    ComPtr<nsIKIVOPlugin> peer = peerOf(instance);
    ComPtr<xpcom::nsIKIVONode> part;
    EXPECT_EQ(peer->GetNode("part", part.put()), platform::NS_OK);
}

TEST_F(ViewerHostTest, AParseErrorMidStreamEndsTheStreamAndStillGivesAViewport)
{
    Instance* instance = newInstance();
    // The well-formed group takes 47 bytes, so at 16 bytes a piece at least two pieces have been
    // parsed without trouble before the parser meets the bad markup.
    _host.setChunkSize(16);
    _host.queueStream(instance, "memory:broken",
                      "<group3d DEF='top'><group3d DEF='a'/></group3d><this is not xml <<< and more text after it");
    _host.pumpAll();
    ComPtr<nsIKIVOPlugin> peer = peerOf(instance);
    EXPECT_NE(viewportOf(peer.get()), nullptr);
    EXPECT_FALSE(_host.streamsPending());
}

TEST_F(ViewerHostTest, ANodeTypeThatThrowsEndsTheStreamAndTheHostGoesOn)
{
    // Must run before the stream below, which names the type as an element.
    ThrowingNode::init();
    Instance* instance = newInstance();
    _host.queueStream(instance, "memory:throwing", "<group3d DEF='top'><ThrowingNode DEF='bad'/></group3d>");
    _host.pumpAll();
    EXPECT_FALSE(_host.streamsPending());
    ComPtr<nsIKIVOPlugin> peer = peerOf(instance);
    EXPECT_NE(viewportOf(peer.get()), nullptr);
    // The instance still takes scenes.
    _host.queueStream(instance, "memory:more", "<group3d DEF='more'/>");
    _host.pumpAll();
    ComPtr<xpcom::nsIKIVONode> more;
    EXPECT_EQ(peer->GetNode("more", more.put()), platform::NS_OK);
}

// ----- scripting in each state of the instance

enum class State
{
    // The peer is still held, but the instance it came from has been destroyed.
    NoInstance,
    // The instance is alive, but no scene has been streamed to it yet.
    NoViewport,
    Viewport
};

struct StatusCase
{
    const char* name;
    State state;
    // Makes one call on the peer and returns its status. std::function lets the table mix lambdas
    // with the plain helper functions further down.
    std::function<platform::nsresult(nsIKIVOPlugin*)> call;
    platform::nsresult expected;
};
KIVO_NAMED_CASE(StatusCase)

class StatusTest : public ViewerHostTest, public testing::WithParamInterface<StatusCase>
{
};

TEST_P(StatusTest, AnswersItsCode)
{
    const StatusCase& c = GetParam();
    Folder folder("status");
    folder.write("more.xml", "<group3d DEF='more'/>");
    Instance* instance = newInstance(folder.path());
    // Fetched while the instance still exists, since the host needs it to find the peer. For
    // NoInstance it is destroyed only afterwards.
    ComPtr<nsIKIVOPlugin> peer = peerOf(instance);
    ASSERT_TRUE(peer);
    if (c.state == State::Viewport)
    {
        _host.queueStream(instance, "memory:scene", kScene);
        _host.pumpAll();
    }
    else if (c.state == State::NoInstance)
        _host.destroyInstance(instance);
    EXPECT_EQ(c.call(peer.get()), c.expected);
}

// This helper and those after it drop the returned object at once and keep only the status, which
// is what the table compares.
platform::nsresult node(nsIKIVOPlugin* p, const char* name)
{
    ComPtr<xpcom::nsIKIVONode> out;
    return p->GetNode(name, out.put());
}
platform::nsresult engine(nsIKIVOPlugin* p, const char* name)
{
    ComPtr<xpcom::nsIKIVOEngine> out;
    return p->GetEngine(name, out.put());
}
platform::nsresult avatar(nsIKIVOPlugin* p)
{
    ComPtr<xpcom::nsIKIVONode> out;
    return p->GetAvatar(out.put());
}
platform::nsresult viewport(nsIKIVOPlugin* p)
{
    ComPtr<xpcom::nsIKIVONode> out;
    return p->GetViewport(out.put());
}
platform::nsresult position(nsIKIVOPlugin* p)
{
    std::u16string text;
    return p->GetCurrentPosition(&text);
}

using namespace platform;
// Codes are fixed per method, not per state. With the instance gone, lookups, LoadURL and Pause
// answer NS_ERROR_FAILURE, the viewpoint and position calls NS_ERROR_NOT_AVAILABLE, and
// ForceCursorVisibility still NS_OK. Scripts see these codes, so making them uniform would change
// behaviour.
const StatusCase kStatusCases[] = {
    {"GetNode_NoInstance", State::NoInstance, [](nsIKIVOPlugin* p) { return node(p, "top"); }, NS_ERROR_FAILURE},
    {"GetNode_NoViewport", State::NoViewport, [](nsIKIVOPlugin* p) { return node(p, "top"); }, NS_ERROR_INVALID_ARG},
    {"GetNode_Found", State::Viewport, [](nsIKIVOPlugin* p) { return node(p, "leaf"); }, NS_OK},
    {"GetNode_Unknown", State::Viewport, [](nsIKIVOPlugin* p) { return node(p, "nothing"); }, NS_ERROR_INVALID_ARG},
    {"GetEngine_NoInstance", State::NoInstance, [](nsIKIVOPlugin* p) { return engine(p, "e"); }, NS_ERROR_FAILURE},
    {"GetEngine_Unknown", State::Viewport, [](nsIKIVOPlugin* p) { return engine(p, "noEngine"); },
     NS_ERROR_INVALID_ARG},
    {"GetAvatar_NoInstance", State::NoInstance, avatar, NS_ERROR_FAILURE},
    {"GetAvatar_NoViewport", State::NoViewport, avatar, NS_ERROR_INVALID_ARG},
    {"GetAvatar_Viewport", State::Viewport, avatar, NS_OK},
    {"GetViewport_NoInstance", State::NoInstance, viewport, NS_ERROR_FAILURE},
    // Nothing else can deliver the stream while this thread waits.
    {"GetViewport_NoViewport", State::NoViewport, viewport, NS_ERROR_NOT_AVAILABLE},
    {"GetViewport_Viewport", State::Viewport, viewport, NS_OK},
    {"LoadURL_NoInstance", State::NoInstance, [](nsIKIVOPlugin* p) { return p->LoadURL("more.xml"); },
     NS_ERROR_FAILURE},
    {"LoadURL_File", State::Viewport, [](nsIKIVOPlugin* p) { return p->LoadURL("more.xml"); }, NS_OK},
    {"LoadURL_OtherScheme", State::Viewport, [](nsIKIVOPlugin* p) { return p->LoadURL("http://example.org/s.xml"); },
     NS_ERROR_FAILURE},
    {"SelectManipulator_NoInstance", State::NoInstance, [](nsIKIVOPlugin* p) { return p->SelectManipulator(1); },
     NS_ERROR_FAILURE},
    {"SelectManipulator_NoViewport", State::NoViewport, [](nsIKIVOPlugin* p) { return p->SelectManipulator(1); },
     NS_ERROR_FAILURE},
    {"SelectManipulator_1", State::Viewport, [](nsIKIVOPlugin* p) { return p->SelectManipulator(1); }, NS_OK},
    {"SelectManipulator_3", State::Viewport, [](nsIKIVOPlugin* p) { return p->SelectManipulator(3); },
     NS_ERROR_INVALID_ARG},
    {"SelectManipulator_4", State::Viewport, [](nsIKIVOPlugin* p) { return p->SelectManipulator(4); },
     NS_ERROR_INVALID_ARG},
    {"BindToViewpoint_NoInstance", State::NoInstance, [](nsIKIVOPlugin* p) { return p->BindToViewpoint("VP"); },
     NS_ERROR_NOT_AVAILABLE},
    {"BindToViewpoint_NoViewport", State::NoViewport, [](nsIKIVOPlugin* p) { return p->BindToViewpoint("VP"); },
     NS_ERROR_INVALID_ARG},
    {"BindToViewpoint_UnknownPath", State::Viewport, [](nsIKIVOPlugin* p) { return p->BindToViewpoint("nowhere"); },
     NS_ERROR_INVALID_ARG},
    {"SetViewpoint_NoInstance", State::NoInstance,
     [](nsIKIVOPlugin* p) { return p->SetViewpointToCurrentPosition("VP"); }, NS_ERROR_NOT_AVAILABLE},
    {"SetViewpoint_UnknownPath", State::Viewport,
     [](nsIKIVOPlugin* p) { return p->SetViewpointToCurrentPosition("nowhere"); }, NS_ERROR_INVALID_ARG},
    {"ForceCursor_NoInstance", State::NoInstance, [](nsIKIVOPlugin* p) { return p->ForceCursorVisibility(true); },
     NS_OK},
    {"ForceCursor_Viewport", State::Viewport, [](nsIKIVOPlugin* p) { return p->ForceCursorVisibility(false); }, NS_OK},
    {"Pause_NoInstance", State::NoInstance, [](nsIKIVOPlugin* p) { return p->Pause(true); }, NS_ERROR_FAILURE},
    {"Pause_NoViewport", State::NoViewport, [](nsIKIVOPlugin* p) { return p->Pause(true); }, NS_ERROR_NOT_AVAILABLE},
    {"Pause_Viewport", State::Viewport, [](nsIKIVOPlugin* p) { return p->Pause(true); }, NS_OK},
    {"GetCurrentPosition_NoInstance", State::NoInstance, position, NS_ERROR_NOT_AVAILABLE},
    {"GetCurrentPosition_NoViewport", State::NoViewport, position, NS_OK},
    {"GetCurrentPosition_Viewport", State::Viewport, position, NS_OK},
};

INSTANTIATE_TEST_SUITE_P(Matrix, StatusTest, testing::ValuesIn(kStatusCases), kivoCaseName);

TEST_F(ViewerHostTest, GetNodeAnswersAtOnceAndGetViewportWaitsForAStreamOnAnotherThread)
{
    Instance* instance = newInstance();
    ComPtr<nsIKIVOPlugin> peer = peerOf(instance);
    const NPPluginFuncs& f = instance->module()->funcs;
    // A writable copy, because write takes a pointer to non-const data.
    std::string scene = kScene;
    // Used by the feeder thread through a reference, as are the scene and the flags. All of them
    // must outlive it, hence the join before the test ends.
    NPStream stream{};
    stream.url = "memory:scene";
    // 'opened' is set once the whole scene is written but the stream is still open; 'ending' is
    // set just before the stream is closed. Between them they mark the span in which GetViewport
    // has to wait.
    std::atomic<bool> opened{false}, ending{false};
    std::thread feeder(
        [&]
        {
            uint16_t type = NP_NORMAL;
            char mime[] = "application/kivo-3D";
            f.newstream(instance->npp(), mime, &stream, 0, &type);
            f.write(instance->npp(), &stream, 0, static_cast<int32_t>(scene.size()), &scene[0]);
            opened = true;
            // Give the waiting call time to block; the order is what is checked.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Set before destroystream, not after it: the waiting thread may wake during that call
            // and would otherwise read the flag too early.
            ending = true;
            f.destroystream(instance->npp(), &stream, NPRES_DONE);
        });
    while (!opened)
        std::this_thread::yield();
    ComPtr<xpcom::nsIKIVONode> node;
    // All the text has been written by now, yet the scene is not reachable until its stream ends,
    // and GetNode reports that without waiting.
    EXPECT_EQ(peer->GetNode("top", node.put()), NS_ERROR_INVALID_ARG);
    ComPtr<xpcom::nsIKIVONode> view;
    // EXPECT and not ASSERT from here to the join: leaving the test while the thread is still
    // joinable would terminate the process.
    EXPECT_EQ(peer->GetViewport(view.put()), NS_OK);
    // Had GetViewport returned without waiting, the feeder would still be in its pause and the
    // flag would be false.
    EXPECT_TRUE(ending.load());
    feeder.join();
    EXPECT_EQ(peer->GetNode("top", node.put()), NS_OK);
}

TEST_F(ViewerHostTest, LoadURLAsksTheHostAndASecondSceneJoinsTheViewport)
{
    Folder folder("loadurl");
    folder.write("more.xml", "<group3d DEF='more'/>");
    Instance* instance = newInstance(folder.path());
    _host.queueStream(instance, "memory:scene", kScene);
    _host.pumpAll();
    ComPtr<nsIKIVOPlugin> peer = peerOf(instance);
    display::viz3D::Viewport3D* first = viewportOf(peer.get());
    ASSERT_EQ(peer->LoadURL("more.xml"), NS_OK);
    ASSERT_EQ(_host.urlRequests().size(), 1u);
    // The address is recorded as script gave it, before it is resolved against the base folder.
    EXPECT_EQ(_host.urlRequests()[0].url, "more.xml");
    EXPECT_EQ(_host.urlRequests()[0].target, "(null)");
    // Delivers the scene; a successful LoadURL means only that the request was taken.
    _host.pumpAll();
    ComPtr<xpcom::nsIKIVONode> more;
    EXPECT_EQ(peer->GetNode("more", more.put()), NS_OK);
    // The same address as before shows that the new scene joined the viewport that was already
    // there.
    EXPECT_EQ(viewportOf(peer.get()), first);
}

TEST_F(ViewerHostTest, ALaterSceneWithItsOwnViewportReplacesItAndABrokenOneDoesNot)
{
    Instance* instance = newInstance();
    _host.queueStream(instance, "memory:scene", kScene);
    _host.pumpAll();
    ComPtr<nsIKIVOPlugin> peer = peerOf(instance);
    display::viz3D::Viewport3D* first = viewportOf(peer.get());
    _host.setChunkSize(8);
    // The viewport element is exactly 56 bytes, seven pieces of 8, so it is complete before the
    // eighth piece brings the error. A finished viewport must still not be adopted when its stream
    // fails.
    _host.queueStream(instance, "memory:broken", "<viewport3d DEF='second'><group3d DEF='x'/></viewport3d><<<<");
    _host.pumpAll();
    EXPECT_EQ(viewportOf(peer.get()), first);
    _host.queueStream(instance, "memory:own", "<viewport3d DEF='third'><group3d DEF='y'/></viewport3d>");
    _host.pumpAll();
    display::viz3D::Viewport3D* third = viewportOf(peer.get());
    ASSERT_NE(third, nullptr);
    // Checked by name, since a new viewport could be allocated at the address of the one it
    // replaced.
    EXPECT_EQ(third->getName(), "third");
}

// ----- what an instance keeps of finished streams

/// The loaders an instance holds, through the module's query for tests.
int loadersKept(Instance* instance)
{
    auto query = entry<int32_t (*)(NPP)>("KIVO_ViewerLoadersKept");
    // -2 means that the module does not export the query. It differs from the 0 that the tests
    // expect, so a missing export fails them.
    return query ? query(instance->npp()) : -2;
}

struct KeptCase
{
    const char* name;
    /// Each later scene: through LoadURL from a file, or queued as a stream.
    bool throughLoadURL;
    const char* scene;
};
KIVO_NAMED_CASE(KeptCase)

class KeptTest : public ViewerHostTest, public testing::WithParamInterface<KeptCase>
{
};

TEST_P(KeptTest, NoLoaderOutlivesItsStream)
{
    const KeptCase& c = GetParam();
    Folder folder(std::string("kept") + c.name);
    folder.write("later.xml", c.scene);
    Instance* instance = newInstance(folder.path());
    _host.queueStream(instance, "memory:scene", kScene);
    _host.pumpAll();
    EXPECT_EQ(loadersKept(instance), 0);
    ComPtr<nsIKIVOPlugin> peer = peerOf(instance);
    // Small pieces spread each later scene over several writes, so that a stream can be looked at
    // before it is finished.
    _host.setChunkSize(8);
    // Enough rounds to tell a steady count from one that grows by a loader with each scene.
    for (int i = 0; i < 25; ++i)
    {
        if (c.throughLoadURL)
            ASSERT_EQ(peer->LoadURL("later.xml"), NS_OK);
        else
            _host.queueStream(instance, "memory:later", c.scene);
        // Two single steps, then a look before pumpAll drains the rest: at most the loader of the
        // present scene may be held, and none from earlier rounds.
        _host.pump();
        _host.pump();
        EXPECT_LE(loadersKept(instance), 1) << "after " << i << " scenes";
        _host.pumpAll();
        ASSERT_EQ(loadersKept(instance), 0) << "after " << i << " scenes";
    }
    // What was shown stays reachable.
    ComPtr<xpcom::nsIKIVONode> node;
    // 'later' exists only in the scenes that join through LoadURL. In the other rows 'top' comes
    // either from the replacing viewport or, where the streams break off, from the first scene,
    // which must have survived.
    EXPECT_EQ(peer->GetNode(c.throughLoadURL ? "later" : "top", node.put()), NS_OK);
}

// Three ways for a stream to end: its scene joins the viewport, its scene brings a viewport that
// takes over, or it fails in the parser. The loader has to go in each of them.
INSTANTIATE_TEST_SUITE_P(
    Streams, KeptTest,
    testing::Values(KeptCase{"JoiningScenesThroughLoadURL", true, "<group3d DEF='later'><group3d/></group3d>"},
                    KeptCase{"ScenesWithTheirOwnViewport", false,
                             "<group3d><viewport3d DEF='own'><group3d DEF='top'/></viewport3d><group3d/></group3d>"},
                    KeptCase{"StreamsThatBreakOff", false, "<group3d DEF='x'><group3d/></group3d><<<<"}),
    kivoCaseName);

struct EngineCase
{
    const char* name;
    /// The engine comes in a later scene that joins the first through
    /// LoadURL, rather than in the first.
    bool inLaterScene;
};
KIVO_NAMED_CASE(EngineCase)

class EngineKeptTest : public ViewerHostTest, public testing::WithParamInterface<EngineCase>
{
};

TEST_P(EngineKeptTest, AnEngineNothingRoutesFromIsFoundByNameWhileItsSceneIsShown)
{
    const EngineCase& c = GetParam();
    // Engines are found process-wide: a name of this row's own.
    const std::string name = std::string("lonely") + c.name;
    // No route leads from the engine, so no connection to another node keeps it alive; whatever
    // holds the shown scene must hold it too.
    const std::string scene = "<group3d DEF='" + name + "Top'><VectorNormEngine DEF='" + name + "'/></group3d>";
    Folder folder(std::string("engine") + c.name);
    folder.write("later.xml", scene);
    Instance* instance = newInstance(folder.path());
    _host.queueStream(instance, "memory:scene", c.inLaterScene ? std::string(kScene) : scene);
    _host.pumpAll();
    ComPtr<nsIKIVOPlugin> peer = peerOf(instance);
    if (c.inLaterScene)
    {
        ASSERT_EQ(peer->LoadURL("later.xml"), NS_OK);
        _host.pumpAll();
    }
    ComPtr<xpcom::nsIKIVOEngine> engine;
    EXPECT_EQ(peer->GetEngine(name.c_str(), engine.put()), NS_OK);
    // Gives up the test's own reference first. Otherwise it could keep the engine alive, and the
    // check after destroyInstance would prove nothing.
    engine.reset();
    // It goes with the instance.
    _host.destroyInstance(instance);
    EXPECT_FALSE(database::Engine::findInstance(name));
}

INSTANTIATE_TEST_SUITE_P(Scenes, EngineKeptTest,
                         testing::Values(EngineCase{"FirstScene", false}, EngineCase{"JoiningScene", true}),
                         kivoCaseName);

TEST_F(ViewerHostTest, APeerKeptAfterItsInstanceNeverBlocks)
{
    Instance* instance = newInstance();
    ComPtr<nsIKIVOPlugin> peer = peerOf(instance);
    _host.destroyInstance(instance);
    // GetViewport may wait for a stream while an instance lives. With the instance gone no stream
    // can come, so it has to fail at once; waiting here would hang the test.
    EXPECT_EQ(viewport(peer.get()), NS_ERROR_FAILURE);
    EXPECT_EQ(peer->Pause(false), NS_ERROR_FAILURE);
}

// ----- the host's URL rules

struct URLCase
{
    const char* name;
    const char* url;
    bool accepted;
    // The decoded path in the file system. It is empty in the refused rows, where it is not
    // compared.
    const char* path;
};
KIVO_NAMED_CASE(URLCase)

class URLTest : public testing::TestWithParam<URLCase>
{
};

TEST_P(URLTest, ResolvesOnlyLocalFiles)
{
    const URLCase& c = GetParam();
    std::string fileURL, path;
    // Relative addresses start from "/pages/site": "../other/s.xml" goes up one folder and becomes
    // "/pages/other/s.xml".
    ASSERT_EQ(HostCore::resolveURL(c.url, "/pages/site", &fileURL, &path), c.accepted);
    if (c.accepted)
    {
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(fileURL.compare(0, 8, "file:///"), 0);
    }
}

// "%zz" is refused because it is not a pair of hex digits. "%00" is valid hex but would put a NUL
// into the path, and a C string call would then see "/a" instead of the full name.
INSTANTIATE_TEST_SUITE_P(Table, URLTest,
                         testing::Values(URLCase{"AbsoluteFileURL", "file:///home/u/a%20b.xml", true,
                                                 "/home/u/a b.xml"},
                                         URLCase{"Localhost", "file://localhost/s.xml", true, "/s.xml"},
                                         URLCase{"RelativePath", "scenes/s.xml", true, "/pages/site/scenes/s.xml"},
                                         URLCase{"ParentFolders", "../other/s.xml", true, "/pages/other/s.xml"},
                                         URLCase{"AbsolutePath", "/tmp/s.xml", true, "/tmp/s.xml"},
                                         URLCase{"OtherHost", "file://server/s.xml", false, ""},
                                         URLCase{"Http", "http://example.org/s.xml", false, ""},
                                         URLCase{"BadEscape", "file:///a%zz.xml", false, ""},
                                         URLCase{"NulEscape", "file:///a%00b.xml", false, ""}),
                         kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
