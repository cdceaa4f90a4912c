// The naming context finds its names through an index kept beside its
// map: whatever mix of entering and removing a program makes, find, count
// and operator[] must answer as the map alone would, and the map must keep
// its byte order.
#include "NodeTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

using namespace kivo::database;
using namespace kivo::test;

namespace
{

// Keeps a pool of eight nodes that the names share. Entries are compared by node identity, so an
// overwrite is noticed when it brings a different node.
class NamingIndexTest : public testing::Test
{
protected:
    void SetUp() override
    {
        initNodes();
        for (int i = 0; i < 8; ++i)
            nodes.push_back(makeNode("node" + std::to_string(i)));
    }

    /// The context holds exactly the model's entries, in the model's order,
    /// and finds each of them and none of the others.
    void expectSame(const NamingContext& context, const std::map<std::string, NodePtr>& model, int names)
    {
        // Checked first so that the walk below cannot run past the model's end. A failing ASSERT
        // leaves only this helper; the calling test carries on.
        ASSERT_EQ(context.size(), model.size());
        auto expected = model.begin();
        for (const auto& entry : context)
        {
            ASSERT_EQ(entry.first, expected->first);
            ASSERT_EQ(entry.second, expected->second);
            ++expected;
        }
        // Asks for n0 up to names - 1, so a caller passes more than it entered to have absent
        // names tried as well.
        for (int i = 0; i < names; ++i)
        {
            const std::string name = nameOf(i);
            auto found = context.find(name);
            auto wanted = model.find(name);
            if (wanted == model.end())
            {
                ASSERT_EQ(found, context.end()) << name;
                ASSERT_EQ(context.count(name), 0u) << name;
            }
            else
            {
                ASSERT_NE(found, context.end()) << name;
                ASSERT_EQ(found->first, name);
                ASSERT_EQ(found->second, wanted->second) << name;
                ASSERT_EQ(context.count(name), 1u) << name;
            }
        }
    }

    // Byte order differs from number order here: n10 comes before n2.
    static std::string nameOf(int i) { return "n" + std::to_string(i); }

    std::vector<NodePtr> nodes;
};

TEST_F(NamingIndexTest, EveryWayOfEnteringAndRemovingNamesAnswersAsTheMap)
{
    const int kNames = 300;
    // A fixed seed makes each run take the same steps, so a failure can be repeated.
    std::mt19937 random(12);
    boost::intrusive_ptr<NamingContext> context(new NamingContext);
    std::map<std::string, NodePtr> model;
    for (int step = 0; step < 4000; ++step)
    {
        const std::string name = nameOf(static_cast<int>(random() % kNames));
        const NodePtr& node = nodes[random() % nodes.size()];
        switch (random() % 10)
        {
        case 0:
        case 1:
        case 2:
            (*context)[name] = node;
            model[name] = node;
            break;
        case 3:
            // Keeps the present node when the name is taken, unlike the indexing above, and the
            // model does the same.
            context->insert({name, node});
            model.insert({name, node});
            break;
        case 4:
            // Entered past the index, by the map's own operation.
            context->emplace(name, node);
            model.emplace(name, node);
            break;
        case 5:
            EXPECT_EQ(context->erase(name), model.erase(name));
            break;
        case 6:
        {
            // Finds by name but erases by iterator. For an absent name both sides do nothing.
            auto found = context->find(name);
            if (found != context->end())
                context->erase(found);
            model.erase(name);
            break;
        }
        case 7:
        {
            NamingContext::node_type taken = context->extract(name);
            // The model's erase sits inside the check and is what keeps the two in step. An
            // unknown name gives an empty handle and erases nothing.
            EXPECT_EQ(!taken.empty(), model.erase(name) == 1);
            break;
        }
        case 8:
        {
            // A run of names erased at once.
            auto first = context->lower_bound(name);
            auto last = first;
            // Takes three entries at most and stops at the end, so a name beyond the last entry
            // gives an empty run.
            for (int i = 0; i < 3 && last != context->end(); ++i)
                ++last;
            // The names are copied before the erase, which invalidates the iterators to the erased
            // entries.
            std::vector<std::string> gone;
            for (auto at = first; at != last; ++at)
                gone.push_back(at->first);
            context->erase(first, last);
            for (const std::string& entry : gone)
                model.erase(entry);
            break;
        }
        default:
            // One step in ten comes here and one in fifty of those clears, about 8 of the 4000, so
            // the context has time to fill in between.
            if (random() % 50 == 0)
            {
                context->clear();
                model.clear();
            }
            break;
        }
        // The full comparison is costly, so it runs at steps 0, 97, 194 and so on. The last of
        // these is 3977, hence the closing check after the loop.
        if (step % 97 == 0)
            expectSame(*context, model, kNames);
    }
    expectSame(*context, model, kNames);
}

TEST_F(NamingIndexTest, ErasureThroughTheMapIsNotAnsweredFromTheIndex)
{
    boost::intrusive_ptr<NamingContext> context(new NamingContext);
    std::map<std::string, NodePtr> model;
    for (int i = 0; i < 50; ++i)
    {
        (*context)[nameOf(i)] = nodes[static_cast<std::size_t>(i) % nodes.size()];
        model[nameOf(i)] = nodes[static_cast<std::size_t>(i) % nodes.size()];
    }
    // Through this reference erase is the map's own operation, not the context's.
    NamingContext::Map& map = *context;
    for (int i = 0; i < 50; i += 3)
    {
        map.erase(nameOf(i));
        model.erase(nameOf(i));
    }
    const NamingContext& reader = *context;
    // Only n0 to n49 were entered, so n50 to n59 are asked for as names never seen. The 17 names
    // erased through the map must be missing too.
    expectSame(reader, model, 60);
    (*context)[nameOf(55)] = nodes[1];
    model[nameOf(55)] = nodes[1];
    // n1 was not among the multiples of three erased above, so this removes a live entry through
    // the context after the map was changed directly.
    context->erase(nameOf(1));
    model.erase(nameOf(1));
    expectSame(*context, model, 60);
}

TEST_F(NamingIndexTest, CopiesAndSwapsFindTheirOwnEntries)
{
    boost::intrusive_ptr<NamingContext> first(new NamingContext);
    // Name n followed by i gets node i modulo 8, so n5 holds nodes[5] and n7 holds nodes[7]; the
    // checks below rely on this.
    for (int i = 0; i < 100; ++i)
        (*first)[nameOf(i)] = nodes[static_cast<std::size_t>(i) % nodes.size()];

    NamingContext copy(*first);
    copy[nameOf(5)] = nodes[7];
    EXPECT_EQ(first->find(nameOf(5))->second, nodes[5]);
    EXPECT_EQ(copy.find(nameOf(5))->second, nodes[7]);
    // Made after the copy was taken, so the copy must still have n6.
    first->erase(nameOf(6));
    EXPECT_EQ(first->count(nameOf(6)), 0u);
    EXPECT_EQ(copy.count(nameOf(6)), 1u);

    NamingContext assigned;
    // Present only to show that assignment drops what the target held.
    assigned["other"] = nodes[0];
    assigned = *first;
    EXPECT_EQ(assigned.count("other"), 0u);
    assigned[nameOf(7)] = nodes[1];
    EXPECT_EQ(first->find(nameOf(7))->second, nodes[7]);
    EXPECT_EQ(assigned.find(nameOf(7))->second, nodes[1]);

    NamingContext small;
    small["only"] = nodes[2];
    // small takes the 100 names with n5 changed to nodes[7], and copy is left with the single
    // entry.
    small.swap(copy);
    EXPECT_EQ(small.size(), 100u);
    EXPECT_EQ(small.find(nameOf(5))->second, nodes[7]);
    EXPECT_EQ(small.count("only"), 0u);
    EXPECT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy.find("only")->second, nodes[2]);
    EXPECT_EQ(copy.find(nameOf(5)), copy.end());

    // Entries moved in by a merge are found; those left in the source too.
    NamingContext target;
    target["a"] = nodes[3];
    copy["a"] = nodes[4];
    // A merge moves only names the target lacks: "only" goes across, while "a" stays in copy with
    // nodes[4] and the target keeps nodes[3].
    target.merge(copy);
    EXPECT_EQ(target.find("only")->second, nodes[2]);
    EXPECT_EQ(target.find("a")->second, nodes[3]);
    EXPECT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy.find("a")->second, nodes[4]);
    EXPECT_EQ(copy.find("only"), copy.end());
}

} // namespace
