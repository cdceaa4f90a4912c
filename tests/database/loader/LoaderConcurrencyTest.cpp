// A second thread waits for a loader's root; loaders on several threads at
// once share nothing but the type registry and the log. (Routes here join
// fields of one class: converter engines are built under their own lock
// order, which is the engines' to test.)
#include "LoaderTestSupport.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace kivo
{
namespace test
{
namespace
{

class LoaderConcurrencyTest : public LoaderTestBase
{
};

TEST_F(LoaderConcurrencyTest, GetNodeOnAnotherThreadWaitsForPostset)
{
    intrusive_ptr<Loader> loader(new Loader(dir.path("stream.xml"), nullptr));
    loader->preset();
    std::string first = "<group DEF='top'><LoaderShape DEF='a'/>";
    ASSERT_TRUE(loader->parse(first.data(), static_cast<int>(first.size())));

    std::atomic<bool> returned(false);
    Node* seen = nullptr;
    std::thread waiter(
        [&]
        {
            seen = loader->getNode();
            returned.store(true);
        });

    std::string rest = "<LoaderShape DEF='b' target='a'/></group>";
    ASSERT_TRUE(loader->parse(rest.data(), static_cast<int>(rest.size())));
    EXPECT_FALSE(returned.load()) << "getNode returned before postset";
    loader->postset(true);
    waiter.join();
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->getName(), "top");
    EXPECT_EQ(NodeContainer::asNodeContainer(seen)->getNumChildren(), 2u);
}

// The groups below the root are filled without their monitors while a
// file is read, as no other thread can reach them yet: the thread that
// takes the root sees them whole, which a thread race detector checks.
TEST_F(LoaderConcurrencyTest, GroupsBelowTheRootAreWholeForTheThreadThatTakesIt)
{
    std::string scene = dir.write("scene.xml", "<group DEF='top'><group DEF='middle'><group>"
                                               "<LoaderShape DEF='deep' size='6'/><LoaderShape/><group/></group>"
                                               "<LoaderShape/></group></group>");
    intrusive_ptr<Loader> loader(new Loader(scene, nullptr));

    std::atomic<bool> read(false);
    unsigned middleChildren = 0;
    unsigned innerChildren = 0;
    float deepSize = 0.0f;
    std::thread taker(
        [&]
        {
            // The root is asked for once it exists; the answer waits for
            // the end of the read.
            Node* root = nullptr;
            while (!(root = loader->getNode()) && !read.load())
                std::this_thread::yield();
            if (!root)
                return;
            Node* middle = NodeContainer::asNodeContainer(root)->find("middle");
            NodeContainer* container = middle ? NodeContainer::asNodeContainer(middle) : nullptr;
            if (!container)
                return;
            middleChildren = container->getNumChildren();
            Node* deep = container->find("deep");
            if (!deep)
                return;
            for (Node* parent : deep->getParents())
                innerChildren = NodeContainer::asNodeContainer(parent)->getNumChildren();
            deepSize = as<LoaderShape>(deep)->size->getValue();
        });
    Node* root = loader->read(true);
    read.store(true);
    taker.join();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(middleChildren, 2u);
    EXPECT_EQ(innerChildren, 3u);
    EXPECT_FLOAT_EQ(deepSize, 6.0f);
}

// A group begun in one chunk may be reached between chunks (its name is
// entered once a later element uses one) and handed to another thread: the
// next chunk fills it under its monitor, which a thread race detector
// checks.
TEST_F(LoaderConcurrencyTest, GroupReachedBetweenChunksIsFilledUnderItsMonitor)
{
    intrusive_ptr<Loader> loader(new Loader(dir.path("stream.xml"), nullptr));
    loader->preset();
    std::string first = "<group DEF='top'><LoaderShape DEF='a'/><group DEF='g'><LoaderShape USE='a'/>";
    ASSERT_TRUE(loader->parse(first.data(), static_cast<int>(first.size())));
    NamingContext* names = loader->getNamingContext();
    auto found = names->find("g");
    ASSERT_NE(found, names->end());
    intrusive_ptr<Node> group = found->second;
    NodeContainer* container = NodeContainer::asNodeContainer(group.get());
    ASSERT_NE(container, nullptr);

    std::atomic<bool> stop(false);
    unsigned most = 0;
    std::thread reader(
        [&]
        {
            while (!stop.load())
                most = std::max(most, container->getNumChildren());
        });
    std::string rest = "<LoaderShape/><LoaderShape/></group></group>";
    ASSERT_TRUE(loader->parse(rest.data(), static_cast<int>(rest.size())));
    loader->postset(true);
    stop.store(true);
    reader.join();
    EXPECT_LE(most, 3u);
    EXPECT_EQ(container->getNumChildren(), 3u);
}

TEST_F(LoaderConcurrencyTest, GetNodeWithoutARootDoesNotWait)
{
    intrusive_ptr<Loader> loader(new Loader(dir.path("stream.xml"), nullptr));
    loader->preset();
    Node* seen = reinterpret_cast<Node*>(1);
    std::thread asker([&] { seen = loader->getNode(); });
    asker.join();
    EXPECT_EQ(seen, nullptr);
}

/// Asks for the root on another thread; should the call block, postset()
/// after a while lets it go, and the answer says so.
struct GetNodeAnswer
{
    Node* node = nullptr;
    bool blocked = false;
};

GetNodeAnswer askForTheRoot(Loader& loader)
{
    GetNodeAnswer answer;
    std::mutex lock;
    std::condition_variable done;
    bool returned = false;
    std::thread asker(
        [&]
        {
            Node* node = loader.getNode();
            std::lock_guard<std::mutex> hold(lock);
            answer.node = node;
            returned = true;
            done.notify_one();
        });
    {
        std::unique_lock<std::mutex> hold(lock);
        if (!done.wait_for(hold, std::chrono::seconds(10), [&] { return returned; }))
        {
            answer.blocked = true;
            hold.unlock();
            loader.postset(false);
        }
    }
    asker.join();
    return answer;
}

TEST_F(LoaderConcurrencyTest, GetNodeTwiceWithoutAnotherPostsetAnswersAtOnce)
{
    std::string scene = dir.write("scene.xml", "<group DEF='top'><Node/></group>");
    intrusive_ptr<Loader> loader(new Loader(scene, nullptr));
    Node* root = loader->read(true);
    ASSERT_NE(root, nullptr);
    for (int call = 0; call < 3; ++call)
    {
        GetNodeAnswer answer = askForTheRoot(*loader);
        EXPECT_FALSE(answer.blocked) << "call " << call;
        EXPECT_EQ(answer.node, root) << "call " << call;
    }

    StreamLoad load = loadChunks(dir.path("stream.xml"), {"<group DEF='s'/>"});
    ASSERT_NE(load.root, nullptr);
    GetNodeAnswer again = askForTheRoot(*load.loader);
    EXPECT_FALSE(again.blocked);
    EXPECT_EQ(again.node, load.root);
}

TEST_F(LoaderConcurrencyTest, GetNodeAfterAFailedReadAnswersNullAtOnce)
{
    LogCapture quietHere(CRITICAL);
    std::string scene = dir.write("scene.xml", "<group DEF='top'><Node/><oops <Node/></group>");
    intrusive_ptr<Loader> loader(new Loader(scene, nullptr));
    EXPECT_EQ(loader->read(true), nullptr);
    GetNodeAnswer answer = askForTheRoot(*loader);
    EXPECT_FALSE(answer.blocked);
    EXPECT_EQ(answer.node, nullptr);
}

TEST_F(LoaderConcurrencyTest, ANewDocumentWaitsForItsOwnPostset)
{
    intrusive_ptr<Loader> loader(new Loader(dir.path("stream.xml"), nullptr));
    loader->preset();
    ASSERT_TRUE(loader->parse("<group DEF='first'/>", 20));
    loader->postset(true);
    EXPECT_NE(loader->getNode(), nullptr);

    loader->preset();
    ASSERT_TRUE(loader->parse("<group DEF='second'>", 20));
    std::atomic<bool> returned(false);
    std::thread waiter(
        [&]
        {
            loader->getNode();
            returned.store(true);
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned.load()) << "getNode answered before the new document's postset";
    ASSERT_TRUE(loader->parse("</group>", 8));
    loader->postset(true);
    waiter.join();
}

TEST_F(LoaderConcurrencyTest, LoadersOnSeveralThreadsAtOnce)
{
    dir.write("inc.xml", "<group DEF='included'><LoaderShape DEF='deep' size='3'/></group>");
    // Large enough to be parsed on a thread of its own: the loads at once
    // share one such thread or, finding it busy, start theirs.
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += "<LoaderShape DEF='n" + std::to_string(i) + "' count='" + std::to_string(i) + "'/>";
    std::string scene = dir.write("scene.xml", "<group DEF='top'><LoaderShape DEF='a' size='2'/><LoaderShape DEF='b'/>"
                                               "<include url='inc.xml'/><ROUTE source='a.size' destination='b.size'/>"
                                               "<TestLoaderLamp DEF='lamp'/>" +
                                                   many + "</group>");
    std::string text = "<group DEF='streamed'><LoaderShape DEF='x' count='4'/><LoaderShape DEF='y'/>"
                       "<ROUTE source='x.count' destination='y.count'/></group>";
    // The plug-in is loaded here first: a type that a plug-in is still
    // registering is the registry's to guard, not the loader's.
    ASSERT_NE(Type::getTypeOfClass("TestLoaderLamp"), nullptr);
    const int kThreads = 4;
    const int kRounds = 25;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                for (int round = 0; round < kRounds; ++round)
                {
                    intrusive_ptr<Loader> whole(new Loader(scene, nullptr));
                    Node* root = whole->read(true);
                    NamingContext* names = whole->getNamingContext();
                    if (!root || !whole->isComplete() || names->count("deep") != 1 || names->count("lamp") != 1 ||
                        as<LoaderShape>((*names)["b"].get())->size->getValue() != 2.0f || names->count("n999") != 1 ||
                        as<LoaderShape>((*names)["n999"].get())->count->getValue() != 999)
                        ++failures[t];

                    StreamLoad load = loadChunks(dir.path("stream.xml"), cutEvery(text, 5 + t));
                    NamingContext* streamed = load.loader->getNamingContext();
                    if (!load.root || !load.loader->isComplete() ||
                        as<LoaderShape>((*streamed)["y"].get())->count->getValue() != 4)
                        ++failures[t];
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// A process forked after a load has the parsing thread's bookkeeping but
// not the thread: its own large loads must parse on threads it starts.
TEST_F(LoaderConcurrencyTest, ChildForkedAfterALoadReadsLargeScenesWhole)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a forked child of a threaded process is beyond the race detector";
#else
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += "<LoaderShape DEF='n" + std::to_string(i) + "' count='" + std::to_string(i) + "'/>";
    std::string scene = dir.write("scene.xml", "<group DEF='top'>" + many + "</group>");
    auto loads = [&scene]
    {
        intrusive_ptr<Loader> whole(new Loader(scene, nullptr));
        Node* root = whole->read(true);
        NamingContext* names = whole->getNamingContext();
        return root && whole->isComplete() && names->count("n999") == 1 &&
               as<LoaderShape>((*names)["n999"].get())->count->getValue() == 999;
    };
    ASSERT_TRUE(loads());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // A parse handed to a thread that is not there would wait for ever.
        ::alarm(20);
        const bool loaded = loads() && loads();
        ::_exit(loaded ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not end by itself";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's thread serves its loads as before.
    EXPECT_TRUE(loads());
#endif
}

} // namespace
} // namespace test
} // namespace kivo
