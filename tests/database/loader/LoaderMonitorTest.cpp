// The monitor of a node as the loader sets its attributes: a node the
// loader has just made, that nobody counts yet, is reached by no other
// thread; one that its maker has already handed on is looked up under its
// monitor like any other, also while another thread changes it.
#include "LoaderTestSupport.h"
#include "NamedCase.h"

#include <condition_variable>
#include <functional>
#include <set>
#include <mutex>
#include <thread>

namespace kivo
{
namespace test
{
namespace
{

/// A node that counts the entries into its monitor, and that its maker
/// either keeps to itself (as most types do) or hands on at once to a
/// holder, from which another thread may reach it while it is loaded.
class LoaderWatched : public Node, public Listener
{
public:
    LoaderWatched()
    {
        size = new SFFloat(INPUT, "size", this, 1.0f);
        label = new SFString(INPUT, "label", this);
        registerCbInput(registerCallback(&LoaderWatched::labelChanged), label, nullptr);
        type = _classType;
    }
    ~LoaderWatched() override { ++destroyed; }

    void lock() override
    {
        ++entries;
        Node::lock();
    }
    void unlock() override { Node::unlock(); }

    /// DEF comes before the field attributes: the other thread, when one
    /// waits, is let go here, without waiting for it.
    void setName(const std::string& name) override
    {
        Node::setName(name);
        std::lock_guard<std::mutex> guard(gate);
        named = true;
        gateOpened.notify_all();
    }

    static Object* createInstance()
    {
        auto* made = new LoaderWatched;
        if (handOn)
            holder = made;
        if (onMade)
            onMade(made);
        return made;
    }
    static void init()
    {
        if (_classType)
            return;
        Node::init();
        _classType = new Type(Node::getClassType(), "LoaderWatched");
        _classType->setCreateInstanceFunction(&LoaderWatched::createInstance);
    }

    SFFloat* size;
    SFString* label;
    std::atomic<int> entries{0};

    static inline Type* _classType = nullptr;
    static inline bool handOn = false;
    static inline intrusive_ptr<LoaderWatched> holder;
    static inline std::atomic<int> destroyed{0};
    static inline std::mutex gate;
    static inline std::condition_variable gateOpened;
    static inline bool named = false;
    /// Called with each node made, before its attributes are set.
    static inline std::function<void(LoaderWatched*)> onMade;

private:
    // A label the node refuses fails its load.
    static void labelChanged(Listener* listener, CallbackEvent*, void*)
    {
        if (static_cast<LoaderWatched*>(listener)->label->getValue() == "refused")
            throw std::string("label refused");
    }
};

class LoaderMonitorTest : public LoaderTestBase
{
protected:
    void SetUp() override
    {
        LoaderTestBase::SetUp();
        LoaderWatched::init();
        LoaderWatched::handOn = false;
        LoaderWatched::holder = nullptr;
        LoaderWatched::named = false;
        LoaderWatched::onMade = nullptr;
    }
    void TearDown() override
    {
        LoaderWatched::holder = nullptr;
        LoaderWatched::onMade = nullptr;
    }
};

struct MakerCase
{
    const char* name;
    bool handOn;
    /// Whether every look-up of an attribute must enter the monitor.
    bool lookUpsLocked;
};
KIVO_NAMED_CASE(MakerCase)

const MakerCase kMakers[] = {
    {"KeptByItsMaker", false, false},
    {"HandedOnByItsMaker", true, true},
};

class LoaderMaker : public LoaderMonitorTest, public testing::WithParamInterface<MakerCase>
{
};

TEST_P(LoaderMaker, AttributesAreSetAndLaterLookUpsEnterTheMonitor)
{
    LoaderWatched::handOn = GetParam().handOn;
    Node* root = loadText("<group><LoaderWatched DEF='w' size='4' label='four'/></group>");
    auto* watched = dynamic_cast<LoaderWatched*>(named("w"));
    ASSERT_NE(root, nullptr);
    ASSERT_NE(watched, nullptr);
    EXPECT_FLOAT_EQ(watched->size->getValue(), 4.0f);
    EXPECT_EQ(watched->label->getValue(), "four");
    // Two attributes looked up by name: under the monitor when another
    // thread may reach the node.
    if (GetParam().lookUpsLocked)
    {
        EXPECT_GE(watched->entries.load(), 2);
    }

    // Once loaded the node is counted by its scene: a look-up on the
    // loading thread enters its monitor again.
    const int before = watched->entries.load();
    EXPECT_NE(watched->getField(INPUT, "size"), nullptr);
    EXPECT_EQ(watched->entries.load(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Makers, LoaderMaker, testing::ValuesIn(kMakers), kivoCaseName);

TEST_F(LoaderMonitorTest, NodeWhoseAttributeFailsGoesAndLeavesNoMark)
{
    const int before = LoaderWatched::destroyed.load();
    EXPECT_THROW(loadText("<group><LoaderWatched size='2' label='refused'/></group>"), std::string);
    loader = nullptr;
    EXPECT_EQ(LoaderWatched::destroyed.load(), before + 1) << "the node nobody counted is freed";
    EXPECT_EQ(database::detail::tUnsharedContainer, nullptr);

    // A container of the same thread made afterwards, maybe at the same
    // address, is looked up under its monitor once counted.
    intrusive_ptr<LoaderWatched> next(new LoaderWatched);
    const int entries = next->entries.load();
    EXPECT_NE(next->getField(INPUT, "label"), nullptr);
    EXPECT_EQ(next->entries.load(), entries + 1);
}

// A node handed on by its maker changes on another thread while the loader
// sets its attributes: both sides go through its monitor, which a thread
// race detector checks.
TEST_F(LoaderMonitorTest, NodeHandedOnChangesOnAnotherThreadWhileLoaded)
{
    LoaderWatched::handOn = true;
    std::thread other(
        []
        {
            std::unique_lock<std::mutex> guard(LoaderWatched::gate);
            LoaderWatched::gateOpened.wait(guard, [] { return LoaderWatched::named; });
            intrusive_ptr<LoaderWatched> node = LoaderWatched::holder;
            guard.unlock();
            for (int i = 0; i < 8; ++i)
                new SFInt(INPUT, "extra" + std::to_string(i), node.get(), i);
        });
    Node* root = loadText("<group><LoaderWatched DEF='w' size='3' label='three'/></group>");
    other.join();
    auto* watched = dynamic_cast<LoaderWatched*>(named("w"));
    ASSERT_NE(root, nullptr);
    ASSERT_NE(watched, nullptr);
    EXPECT_FLOAT_EQ(watched->size->getValue(), 3.0f);
    EXPECT_EQ(watched->label->getValue(), "three");
    EXPECT_NE(watched->getField(INPUT, "extra7"), nullptr);
}

// The loader counts the nodes it makes without atomic operations while
// nobody else can reach them, and hands its own reference on to the group
// that takes each one: once the loader has gone, every node is held exactly
// by what links it, and goes with the last of them.
TEST_F(LoaderMonitorTest, LoadedNodesAreHeldByTheirLinksAlone)
{
    const int before = LoaderWatched::destroyed.load();
    intrusive_ptr<Node> root = loadText("<group><group DEF='g'><LoaderWatched DEF='w' size='1'/>"
                                        "<LoaderWatched size='2'/></group><LoaderWatched USE='w'/></group>");
    ASSERT_NE(root, nullptr);
    intrusive_ptr<Node> shared = named("w");
    intrusive_ptr<Node> group = named("g");
    ASSERT_NE(shared, nullptr);
    ASSERT_NE(group, nullptr);
    NodeContainer* inner = NodeContainer::asNodeContainer(group.get());
    ASSERT_NE(inner, nullptr);
    ASSERT_EQ(inner->getNumChildren(), 2u);
    intrusive_ptr<Node> unnamed;
    for (const intrusive_ptr<Node>& child : inner->getChildren())
        if (child != shared)
            unnamed = child;
    ASSERT_NE(unnamed, nullptr);
    loader = nullptr;

    EXPECT_EQ(shared->useCount(), 3) << "its two groups and this test";
    EXPECT_EQ(unnamed->useCount(), 2) << "its group and this test";
    EXPECT_EQ(group->useCount(), 2) << "the root and this test";
    EXPECT_EQ(root->useCount(), 1);
    EXPECT_FLOAT_EQ(dynamic_cast<LoaderWatched&>(*unnamed).size->getValue(), 2.0f);

    group = nullptr;
    root = nullptr;
    EXPECT_EQ(LoaderWatched::destroyed.load(), before);
    EXPECT_EQ(shared->useCount(), 1);
    EXPECT_EQ(unnamed->useCount(), 1);
    shared = nullptr;
    unnamed = nullptr;
    EXPECT_EQ(LoaderWatched::destroyed.load(), before + 2);
}

// A node its maker has placed in a scene already is looked up there before
// the loader names it: the name it is given then is found by later
// look-ups, however the earlier answer was remembered. Loaded as the root,
// it is linked to no parent afterwards, which would move the scene's
// structure on anyway.
TEST_F(LoaderMonitorTest, NameGivenToANodeInASceneIsFoundThere)
{
    // Below a child, where only a walk of the scene finds it.
    intrusive_ptr<Group> outside(new Group);
    intrusive_ptr<Group> inner(new Group);
    outside->addChild(inner);
    LoaderWatched::onMade = [&](LoaderWatched* made)
    {
        inner->addChild(made);
        EXPECT_EQ(outside->find("w"), nullptr);
    };
    loadText("<LoaderWatched DEF='w' size='5'/>");
    Node* loaded = named("w");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(outside->find("w"), loaded);
}

// A group the loader fills links its children without moving the scene's
// structure on, and moves it once the group is whole: a look-up made below
// it while it was filled is not served again once it is closed, even
// though its parent, itself still being filled, moves nothing on.
TEST_F(LoaderMonitorTest, LookUpBelowAGroupBeingFilledIsRenewedOnceItIsClosed)
{
    std::vector<LoaderWatched*> made;
    Node* lookedUp = nullptr;
    LoaderWatched::onMade = [&](LoaderWatched* node)
    {
        made.push_back(node);
        const std::set<Node*> parents = made.front()->getParents();
        if (parents.size() != 1)
            return;
        // While the group is filled "x", below a child of it, is not there
        // yet; once it is closed, a walk finds it.
        lookedUp = NodeContainer::asNodeContainer(*parents.begin())->find("x");
    };
    Node* root = loadText("<group><group><group><LoaderWatched DEF='a'/><group><LoaderWatched DEF='x'/></group></group>"
                          "<LoaderWatched DEF='probe'/></group></group>");
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(lookedUp, named("x"));
}

} // namespace
} // namespace test
} // namespace kivo
