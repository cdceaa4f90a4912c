#ifndef KIVO_TESTS_XPCOM_SUPPORT_H
#define KIVO_TESTS_XPCOM_SUPPORT_H

#include <kivo/database/Inits>
#include <kivo/database/engines/Engine>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>
#include <kivo/database/nodes/Group>
#include <kivo/database/nodes/Node>
#include <kivo/display/mozilla/xpcom/nsKIVOEngine>
#include <kivo/display/mozilla/xpcom/nsKIVOField>
#include <kivo/display/mozilla/xpcom/nsKIVONode>
#include <kivo/platform/EventQueue>
#include <kivo/platform/ObserverService>
#include <kivo/platform/Services>
#include <kivo/platform/Utf>

#include "WeakObserver.h"

#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>

#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kivo
{
namespace test
{

using namespace kivo::platform;
using namespace kivo::xpcom;
using namespace kivo::database;

/// An observer that records each notification with the thread it ran on.
class NoteTaker final : public WeakObserver
{
public:
    struct Note
    {
        // Not counted as a reference, so it serves for comparison while the wrapper is known to
        // live.
        nsISupports* subject;
        std::string topic;
        bool dataNull;
        std::thread::id thread;
    };

    nsresult Observe(nsISupports* subject, const char* topic, const char16_t* data) override
    {
        // Held while onNote runs as well, so a callback must not call count() on its own taker:
        // std::mutex is not recursive and the thread would block itself.
        std::lock_guard<std::mutex> hold(mutex);
        notes.push_back(Note{subject, topic ? topic : "", data == nullptr, std::this_thread::get_id()});
        if (onNote)
            onNote(notes.back());
        return NS_OK;
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return notes.size();
    }

    std::mutex mutex;
    std::vector<Note> notes;
    std::function<void(const Note&)> onNote;

private:
    // Private, so a taker can't live on the stack or be deleted directly; it is made with new and
    // held in a ComPtr.
    ~NoteTaker() = default;
};

/// A small scene built in code: group "G" with child "C", node "N" with one
/// field of each of the 24 classes (named after its class), engine "E"
/// with a field "in". The UI thread is the test's own thread, with the
/// observer service and its queue installed as a host would.
class BridgeTest : public testing::Test
{
protected:
    void SetUp() override
    {
        kivo::database::inits();
        group.reset(new Group(nullptr));
        group->setName("G");
        child.reset(new Node("C"));
        group->addChild(child);
        node.reset(new Node("N"));
        addFields(node.get());
        engine.reset(new Engine("E"));
        new SFFloat(INPUT, "in", engine.get(), 0.0f);
        SetServices(observers.get(), &queue);
    }
    // Runs before the members are destroyed, so the services no longer point at queue or observers
    // when these go.
    void TearDown() override { SetServices(nullptr, nullptr); }

    // Takes any node, so a test can fit out a second one. The pointers from new are not kept: each
    // field registers with the node given as its container, and getField finds it there by name.
    static void addFields(Node* n)
    {
        new SFBool(INPUT, "SFBool", n);
        new SFFloat(INPUT, "SFFloat", n);
        new SFDouble(INPUT, "SFDouble", n);
        new SFTime(INPUT, "SFTime", n);
        new SFInt(INPUT, "SFInt", n);
        new SFUInt(INPUT, "SFUInt", n);
        new SFMatrix(INPUT, "SFMatrix", n);
        new SFQuat(INPUT, "SFQuat", n);
        new SFPath(INPUT, "SFPath", n);
        new SFString(INPUT, "SFString", n);
        new SFVec2(INPUT, "SFVec2", n);
        new SFVec3(INPUT, "SFVec3", n);
        new SFTrigger(INPUT, "SFTrigger", n);
        new SFNode(INPUT, "SFNode", n);
        new MFBool(INPUT, "MFBool", n);
        new MFFloat(INPUT, "MFFloat", n);
        new MFInt(INPUT, "MFInt", n);
        new MFMatrix(INPUT, "MFMatrix", n);
        new MFNode(INPUT, "MFNode", n);
        new MFQuat(INPUT, "MFQuat", n);
        new MFString(INPUT, "MFString", n);
        new MFVec2(INPUT, "MFVec2", n);
        new MFVec3(INPUT, "MFVec3", n);
        new MFTime(INPUT, "MFTime", n);
    }

    ComPtr<nsIKIVONode> wrap(Node* n)
    {
        ComPtr<nsIKIVONode> result;
        EXPECT_EQ(nsKIVONode::Factory::getSingleton()->getNode(n, result.put()), NS_OK);
        return result;
    }
    ComPtr<nsIKIVOField> field(const char16_t* name)
    {
        ComPtr<nsIKIVOField> result;
        EXPECT_EQ(wrap(node.get())->GetField(name, result.put()), NS_OK);
        return result;
    }
    std::u16string valueOf(nsIKIVOField* f)
    {
        std::u16string text;
        EXPECT_EQ(f->GetValue(&text), NS_OK);
        return text;
    }

    boost::intrusive_ptr<Group> group;
    boost::intrusive_ptr<Node> child;
    boost::intrusive_ptr<Node> node;
    boost::intrusive_ptr<Engine> engine;
    EventQueue queue;
    ComPtr<ObserverService> observers = ObserverService::create();
};

} // namespace test
} // namespace kivo

#endif
