// Scene sizes that loading and page script reach: name lookups among
// 10,000 nodes, paths ten levels deep, and children coming and going by
// the ten thousand. Each benchmark runs at two sizes with a fitted
// complexity, so that a cost growing with the square of the scene shows.

#include <kivo/database/nodes/Group>
#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/NamingContextObjectReference>
#include <kivo/database/nodes/Node>
#include <kivo/database/nodes/NodeContainer>
#include <kivo/database/nodes/Path>
#include <kivo/database/core/Type>
#include <kivo/database/nodes/User>
#include <kivo/basic/Log>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace kivo::database;

namespace
{

typedef boost::intrusive_ptr<Node> NodePtr;
typedef boost::intrusive_ptr<Group> GroupPtr;

void initOnce()
{
    static bool done = []
    {
        Node::init();
        Group::init();
        User::init();
        NamingContext::init();
        NodeContainer::interfaceInit();
        NamingContextObjectReference::interfaceInit();
        // Lookups that miss write a NOTICE; the benchmarks measure the search.
        kivoLog::stream().setConsoleThreshold(WARNING);
        return true;
    }();
    (void)done;
}

std::string nameOf(int i)
{
    return "node" + std::to_string(i);
}

std::vector<int> shuffledIndices(int count)
{
    std::vector<int> order(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        order[static_cast<std::size_t>(i)] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    return order;
}

// ------------------------------------------------------------- lookups

void BM_NamingContextLookup(benchmark::State& state)
{
    initOnce();
    const int count = static_cast<int>(state.range(0));
    boost::intrusive_ptr<NamingContext> context(new NamingContext);
    for (int i = 0; i < count; ++i)
        (*context)[nameOf(i)] = NodePtr(new Node(nameOf(i)));
    std::vector<std::string> names;
    for (int i : shuffledIndices(count))
        names.push_back(nameOf(i));
    std::size_t next = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(NamingContextObjectReference::resolveNode(names[next], *context));
        next = next + 1 == names.size() ? 0 : next + 1;
    }
    state.SetComplexityN(count);
}
BENCHMARK(BM_NamingContextLookup)->Arg(1000)->Arg(10000)->Complexity();

// Lookup by name below a container that holds every node as a direct child:
// a scan of the children in list order, as the lookup is defined.
void BM_ContainerFindByName(benchmark::State& state)
{
    initOnce();
    const int count = static_cast<int>(state.range(0));
    GroupPtr root(new Group);
    for (int i = 0; i < count; ++i)
        root->addChild(NodePtr(new Node(nameOf(i))));
    std::vector<std::string> names;
    for (int i : shuffledIndices(count))
        names.push_back(nameOf(i));
    std::size_t next = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(root->find(names[next]));
        next = next + 1 == names.size() ? 0 : next + 1;
    }
    state.SetComplexityN(count);
}
BENCHMARK(BM_ContainerFindByName)->Arg(1000)->Arg(10000)->Complexity();

// A tree of `count` nodes, ten levels of groups, each level holding an
// equal share of leaves before the group of the next level; "target" is the
// last node of a depth-first walk, ten levels down.
GroupPtr deepTree(int count, Node** target)
{
    GroupPtr root(new Group);
    root->setName("root");
    Group* level = root.get();
    const int perLevel = count / 10 - 1;
    int made = 0;
    for (int depth = 0; depth < 10; ++depth)
    {
        for (int i = 0; i < perLevel; ++i)
            level->addChild(NodePtr(new Node(nameOf(made++))));
        GroupPtr next(new Group);
        next->setName("g" + std::to_string(depth));
        level->addChild(next);
        level = next.get();
    }
    NodePtr last(new Node("target"));
    level->addChild(last);
    *target = last.get();
    return root;
}

void BM_FindByNameDeep(benchmark::State& state)
{
    initOnce();
    Node* target = nullptr;
    GroupPtr root = deepTree(static_cast<int>(state.range(0)), &target);
    for (auto _ : state)
        benchmark::DoNotOptimize(root->find("target"));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FindByNameDeep)->Arg(1000)->Arg(10000)->Complexity();

void BM_FindPathDeep(benchmark::State& state)
{
    initOnce();
    Node* target = nullptr;
    GroupPtr root = deepTree(static_cast<int>(state.range(0)), &target);
    for (auto _ : state)
    {
        std::unique_ptr<Path> path(root->findPath("target"));
        benchmark::DoNotOptimize(path.get());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FindPathDeep)->Arg(1000)->Arg(10000)->Complexity();

void BM_FindPathDeepBySegments(benchmark::State& state)
{
    initOnce();
    Node* target = nullptr;
    GroupPtr root = deepTree(static_cast<int>(state.range(0)), &target);
    const std::string text = "g0/g1/g2/g3/g4/g5/g6/g7/g8/g9/target";
    for (auto _ : state)
    {
        std::unique_ptr<Path> path(root->findPath(text));
        benchmark::DoNotOptimize(path.get());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FindPathDeepBySegments)->Arg(1000)->Arg(10000)->Complexity();

void BM_FindPathFromNodeDeep(benchmark::State& state)
{
    initOnce();
    Node* target = nullptr;
    GroupPtr root = deepTree(static_cast<int>(state.range(0)), &target);
    for (auto _ : state)
    {
        std::unique_ptr<Path> path(root->findPathFromNode(target));
        benchmark::DoNotOptimize(path.get());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FindPathFromNodeDeep)->Arg(1000)->Arg(10000)->Complexity();

void BM_FindTypeSegmentDeep(benchmark::State& state)
{
    initOnce();
    Node* target = nullptr;
    GroupPtr root = deepTree(static_cast<int>(state.range(0)), &target);
    NodeContainer::asNodeContainer(target->getParents().empty() ? root.get() : *target->getParents().begin())
        ->removeChild(target);
    Group* bottom = dynamic_cast<Group*>(root->find("g9"));
    bottom->addChild(NodePtr(new User));
    for (auto _ : state)
        benchmark::DoNotOptimize(root->find("(User)"));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FindTypeSegmentDeep)->Arg(1000)->Arg(10000)->Complexity();

// ------------------------------------------------------------- children

enum Order
{
    FIRST_ADDED_FIRST,
    LAST_ADDED_FIRST,
    SHUFFLED
};

// Adds `count` children to a group, then removes them one by one.
void BM_AddRemoveChildren(benchmark::State& state)
{
    initOnce();
    const int count = static_cast<int>(state.range(0));
    std::vector<NodePtr> nodes;
    for (int i = 0; i < count; ++i)
        nodes.push_back(NodePtr(new Node(nameOf(i))));
    std::vector<NodePtr> removal = nodes;
    if (state.range(1) == LAST_ADDED_FIRST)
        std::reverse(removal.begin(), removal.end());
    else if (state.range(1) == SHUFFLED)
        std::shuffle(removal.begin(), removal.end(), std::mt19937(7));
    for (auto _ : state)
    {
        GroupPtr group(new Group);
        for (const NodePtr& node : nodes)
            group->addChild(node);
        for (const NodePtr& node : removal)
            group->removeChild(node);
        benchmark::DoNotOptimize(group->getNumChildren());
    }
    state.SetComplexityN(count);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_AddRemoveChildren)
    ->ArgNames({"children", "order"})
    ->Args({1000, FIRST_ADDED_FIRST})
    ->Args({10000, FIRST_ADDED_FIRST})
    ->Args({1000, LAST_ADDED_FIRST})
    ->Args({10000, LAST_ADDED_FIRST})
    ->Args({1000, SHUFFLED})
    ->Args({10000, SHUFFLED})
    ->Unit(benchmark::kMicrosecond);

// Empties a group the way scripts do: always its first child.
void BM_RemoveFirstChildRepeatedly(benchmark::State& state)
{
    initOnce();
    const int count = static_cast<int>(state.range(0));
    std::vector<NodePtr> nodes;
    for (int i = 0; i < count; ++i)
        nodes.push_back(NodePtr(new Node(nameOf(i))));
    for (auto _ : state)
    {
        GroupPtr group(new Group);
        for (const NodePtr& node : nodes)
            group->addChild(node);
        while (group->hasChild())
            group->removeChild(group->getChild(0));
    }
    state.SetComplexityN(count);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RemoveFirstChildRepeatedly)->Arg(1000)->Arg(10000)->Complexity()->Unit(benchmark::kMicrosecond);

// What the holes of a child list buy: the list itself (Arg 0) against a
// plain vector of the same references that closes every gap at once
// (Arg 1), filled and then emptied from the front, as scripts empty a group.
// KIVO_BENCH_WITHOUT=holes makes the lists themselves close every gap at
// once, for this and the benchmarks above.
void BM_ChildListHoles(benchmark::State& state)
{
    initOnce();
    const int count = 10000;
    std::vector<NodePtr> nodes;
    for (int i = 0; i < count; ++i)
        nodes.push_back(NodePtr(new Node(nameOf(i))));
    const bool withHoles = state.range(0) == 0;
    state.SetLabel(withHoles ? "with" : "without");
    for (auto _ : state)
    {
        if (withHoles)
        {
            NodeList list;
            for (const NodePtr& node : nodes)
                list.push_back(node);
            while (!list.empty())
                list.erase(list.begin());
        }
        else
        {
            std::vector<NodePtr> list;
            for (const NodePtr& node : nodes)
                list.push_back(node);
            while (!list.empty())
                list.erase(list.begin());
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ChildListHoles)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace
