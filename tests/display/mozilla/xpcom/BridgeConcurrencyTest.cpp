#include "XpcomTestSupport.h"

#include <atomic>

namespace
{

using namespace kivo::test;

// Two threads ask for and drop the wrapper of one node: while either holds
// a wrapper, the other must be handed the same one, never a second.
TEST_F(BridgeTest, ConcurrentRequestsNeverMakeTwoLiveWrappers)
{
    std::atomic<nsIKIVONode*> held[2] = {nullptr, nullptr};
    std::atomic<bool> twoAtOnce{false};
    auto* factory = nsKIVONode::Factory::getSingleton();
    auto run = [&](int me)
    {
        for (int i = 0; i < 10000; ++i)
        {
            nsIKIVONode* mine = nullptr;
            factory->getNode(node.get(), &mine);
            held[me].store(mine);
            nsIKIVONode* theirs = held[1 - me].load();
            if (theirs && theirs != mine)
                twoAtOnce = true;
            held[me].store(nullptr);
            mine->Release();
        }
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_FALSE(twoAtOnce);
}

// Field wrappers are wanted and dropped on one thread while another
// changes an observed field: the notification path and the factory share
// no unguarded state.
TEST_F(BridgeTest, ConcurrentChangesWhileWrappersComeAndGo)
{
    ComPtr<NoteTaker> taker(new NoteTaker());
    field(u"SFVec3")->AddObserver(taker.get(), true);
    std::atomic<bool> done{false};
    std::thread changer(
        [&]
        {
            ComPtr<nsIKIVOField> f = field(u"SFVec3");
            for (int i = 0; i < 2000; ++i)
                f->SetValue(i % 2 ? u"1 2 3" : u"3 2 1");
            done = true;
        });
    std::size_t delivered = 0;
    while (!done || queue.Pending())
    {
        ComPtr<nsIKIVOField> other = field(u"SFFloat");
        std::u16string text;
        other->GetValue(&text);
        delivered += queue.ProcessPending();
    }
    changer.join();
    delivered += queue.ProcessPending();
    EXPECT_EQ(delivered, 2000u);
    EXPECT_EQ(taker->count(), 2000u);
}

} // namespace
