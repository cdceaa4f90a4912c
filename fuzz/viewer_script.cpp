// Calls the viewer plug-in's scriptable methods, as page script would, with
// arguments taken from the input: each step is a method number followed by
// its arguments (texts as a length byte and that many bytes, numbers and
// booleans as bytes). The instance holds a small scene loaded once; streams
// that LoadURL asks for are dropped, never read.
#include <kivo/basic/Log>
#include <kivo/display/mozilla/viewer/nsIKIVOPlugin>
#include <kivo/display/mozilla/xpcom/nsIKIVOField>
#include <kivo/display/mozilla/xpcom/nsIKIVONode>
#include "FuzzInput.h"

#include <kivo/host/HostCore>
#include <kivo/platform/Utf>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{

using namespace kivo;
using platform::ComPtr;

using Input = fuzz::FuzzInput;

// Drives one long-lived plug-in instance through its scripting interface. The first input builds
// the fixture, which loads the module, creates the instance, feeds it the scene and only then asks
// for the scriptable peer. Each input is then decoded into a run of calls on that peer. The
// fixture outlives the input, so field values and viewpoints changed by one input are still there
// for the next.
struct Fixture
{
    host::HostCore core;
    host::Instance* instance = nullptr;
    ComPtr<viewer::nsIKIVOPlugin> peer;

    Fixture()
    {
        std::string error;
        if (!core.loadPlugin(KIVO_FUZZ_NPKIVO, &error))
            std::abort();
        instance = core.createInstance("application/kivo-3D", {{"id", "view"}}, "/nonexistent", &error);
        if (!instance)
            std::abort();
        core.queueStream(instance, "memory:scene",
                         "<group3d DEF='top'><group3d DEF='left'><group3d DEF='leaf'/></group3d>"
                         "<viewpoint DEF='VP' position='0 0 10'/></group3d>");
        // The scene is only queued until this point, so it is pumped before any script call can
        // look up its DEF names.
        core.pumpAll();
        peer = platform::queryInterface<viewer::nsIKIVOPlugin>(core.scriptablePeer(instance).get());
        if (!peer)
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first call and never deleted, so later inputs skip the module load and no
    // destructor runs at exit.
    static Fixture* fixture = new Fixture;
    viewer::nsIKIVOPlugin* peer = fixture->peer.get();
    Input in{data, size};
    int steps = 0;
    // The increment comes before the test, so at most 63 steps run, however long the input is.
    while (!in.empty() && ++steps < 64)
    {
        // The remainder is 0 to 12, and 12 has no case of its own: a byte of 24 picks case 11,
        // while 25 goes to default.
        switch (in.byte() % 13)
        {
        case 0:
        {
            ComPtr<xpcom::nsIKIVONode> node;
            peer->GetNode(in.text().c_str(), node.put());
            break;
        }
        case 1:
        {
            ComPtr<xpcom::nsIKIVOEngine> engine;
            peer->GetEngine(in.text().c_str(), engine.put());
            break;
        }
        case 2:
        {
            ComPtr<xpcom::nsIKIVONode> node;
            peer->GetAvatar(node.put());
            break;
        }
        case 3:
        {
            ComPtr<xpcom::nsIKIVONode> node;
            peer->GetViewport(node.put());
            break;
        }
        case 4:
            peer->LoadURL(in.text().c_str());
            break;
        case 5:
        {
            // Two bytes reach negative numbers too: both 0xFF give 65535, which becomes -1.
            int16_t number = static_cast<int16_t>(in.byte() | (in.byte() << 8));
            peer->SelectManipulator(number);
            break;
        }
        case 6:
            peer->BindToViewpoint(in.text().c_str());
            break;
        case 7:
            peer->SetViewpointToCurrentPosition(in.text().c_str());
            break;
        case 8:
            peer->ForceCursorVisibility(in.byte() & 1);
            break;
        case 9:
            peer->Pause(in.byte() & 1);
            break;
        case 10:
        {
            std::u16string position;
            // Unlike the other calls, which may refuse their arguments, this one has to succeed
            // whatever steps came before it.
            if (peer->GetCurrentPosition(&position) != platform::NS_OK)
                std::abort();
            break;
        }
        case 11:
        {
            // A field of a node, set from the input's text.
            ComPtr<xpcom::nsIKIVONode> node;
            // All three texts are read before the lookup, so a missing node does not change how
            // the following steps are decoded.
            std::string name = in.text();
            std::string field = in.text();
            std::string value = in.text();
            if (peer->GetNode(name.c_str(), node.put()) != platform::NS_OK || !node)
                break;
            ComPtr<xpcom::nsIKIVOField> handle;
            if (node->GetField(platform::Utf8ToUtf16(field), handle.put()) == platform::NS_OK && handle)
                handle->SetValue(platform::Utf8ToUtf16(value));
            break;
        }
        default:
        {
            ComPtr<xpcom::nsIKIVONode> node;
            // Null names and URLs are tried here because c_str() in the other cases never yields a
            // null pointer.
            peer->GetNode(nullptr, node.put());
            peer->BindToViewpoint(nullptr);
            peer->LoadURL(nullptr);
            break;
        }
        }
    }
    fixture->core.dropStreams();
    // Undoes a Pause left on by case 9, so that the next input does not start paused.
    peer->Pause(false);
    return 0;
}
