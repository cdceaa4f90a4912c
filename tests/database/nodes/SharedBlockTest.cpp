// A node made through its type shares one block with the fields its
// construction makes. Each of them must still live exactly as long as its
// count says, whatever order they are let go in and on whatever thread;
// the sanitizer builds check that nothing is read after it is freed and
// that every block is freed in the end.
#include "NamedCase.h"

#include <kivo/database/Inits>
#include <kivo/database/core/Type>
#include <kivo/database/core/Callback>
#include <kivo/database/fields/SField>
#include <kivo/database/nodes/Node>

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kivo::database;

namespace
{

extern const CallbackFunction kOutsideFunctions[4];

/// A node with fields of several sizes; it can be told to make more
/// fields, or to fail half-way through its construction.
class BlockShape : public Node
{
public:
    BlockShape()
    {
        new SFFloat(INPUT, "size", this, 1.0f);
        new SFString(INPUT, "label", this, "a label longer than a short string");
        new SFVec3(INPUT, "position", this);
        new SFFloat(OUTPUT, "area", this, 0.0f);
        for (int i = 0; i < extraFields; ++i)
            new SFInt(INPUT, "extra" + std::to_string(i), this, i);
        if (refuse)
            throw std::runtime_error("refused");
        // A node of another type made inside this one's construction.
        if (makeInner)
            inner = Type::createInstanceOfClass("BlockShapeInner");
        // Another listener told of this node's "size" from here on.
        if (outside)
        {
            Callback* callback = outside->registerCallback(kOutsideFunctions[outsideMade++ % 4]);
            outside->registerCbInput(callback, getField(INPUT, "size").get(), nullptr);
        }
        type = _classType;
    }
    static Object* createInstance() { return new BlockShape; }
    static Type* classType()
    {
        static Type* made = []
        {
            inits();
            Type* shape = new Type(Node::getClassType(), "BlockShape");
            shape->setCreateInstanceFunction(&BlockShape::createInstance);
            Type* inner = new Type(Node::getClassType(), "BlockShapeInner");
            inner->setCreateInstanceFunction(&BlockShape::createInner);
            return shape;
        }();
        return made;
    }
    static Object* createInner()
    {
        makeInner = false;
        Object* made = new BlockShape;
        makeInner = true;
        return made;
    }

    boost::intrusive_ptr<Object> inner;
    static thread_local int extraFields;
    static bool refuse;
    static bool makeInner;
    static Listener* outside;
    static int outsideMade;
    static Type* _classType;
};

thread_local int BlockShape::extraFields = 0;
bool BlockShape::refuse = false;
bool BlockShape::makeInner = false;
Listener* BlockShape::outside = nullptr;
int BlockShape::outsideMade = 0;
Type* BlockShape::_classType = nullptr;

boost::intrusive_ptr<Node> makeShape()
{
    BlockShape::_classType = BlockShape::classType();
    return boost::intrusive_ptr<Node>(static_cast<Node*>(BlockShape::classType()->createInstance()));
}

/// Several nodes, each made more than once so that the later ones are
/// carved from the block learned from the first.
std::vector<boost::intrusive_ptr<Node>> makeShapes(int count)
{
    std::vector<boost::intrusive_ptr<Node>> shapes;
    for (int i = 0; i < count; ++i)
        shapes.push_back(makeShape());
    return shapes;
}

boost::intrusive_ptr<SFFloat> sizeOf(Node* node)
{
    return boost::intrusive_ptr<SFFloat>(dynamic_cast<SFFloat*>(node->getField(INPUT, "size").get()));
}

struct ReleaseOrder
{
    const char* name;
    /// Lets go of the nodes and the fields held beside them, in some order.
    void (*release)(std::vector<boost::intrusive_ptr<Node>>& nodes, std::vector<boost::intrusive_ptr<SFFloat>>& fields);
};
KIVO_NAMED_CASE(ReleaseOrder)

void nodesFirst(std::vector<boost::intrusive_ptr<Node>>& nodes, std::vector<boost::intrusive_ptr<SFFloat>>& fields)
{
    nodes.clear();
    // The fields outlive their nodes: still whole, no longer in a container.
    for (std::size_t i = 0; i < fields.size(); ++i)
    {
        EXPECT_EQ(fields[i]->getContainer(), nullptr);
        EXPECT_EQ(fields[i]->getName(), "size");
        fields[i]->setValue(static_cast<float>(i) + 0.5f);
        EXPECT_EQ(fields[i]->getValue(), static_cast<float>(i) + 0.5f);
    }
    fields.clear();
}

void fieldsFirst(std::vector<boost::intrusive_ptr<Node>>& nodes, std::vector<boost::intrusive_ptr<SFFloat>>& fields)
{
    fields.clear();
    for (auto& node : nodes)
        EXPECT_EQ(sizeOf(node.get())->getValue(), 1.0f);
    nodes.clear();
}

void removedFromNode(std::vector<boost::intrusive_ptr<Node>>& nodes, std::vector<boost::intrusive_ptr<SFFloat>>& fields)
{
    // A field taken out of its node goes before the node, and its memory
    // is not handed back before the node's.
    for (auto& node : nodes)
        node->removeField(INPUT, "size");
    fields.clear();
    for (auto& node : nodes)
        EXPECT_EQ(node->getField(INPUT, "label")->getName(), "label");
    nodes.clear();
}

void onOtherThreads(std::vector<boost::intrusive_ptr<Node>>& nodes, std::vector<boost::intrusive_ptr<SFFloat>>& fields)
{
    // The objects of one block go on different threads at once.
    std::thread fieldThread(
        [&fields]
        {
            for (auto& field : fields)
                field->setValue(2.0f);
            fields.clear();
        });
    std::thread nodeThread([&nodes] { nodes.clear(); });
    fieldThread.join();
    nodeThread.join();
}

class SharedBlockRelease : public testing::TestWithParam<ReleaseOrder>
{
};

TEST_P(SharedBlockRelease, EveryObjectLivesAsLongAsItsCount)
{
    std::vector<boost::intrusive_ptr<Node>> nodes = makeShapes(64);
    std::vector<boost::intrusive_ptr<SFFloat>> fields;
    for (auto& node : nodes)
    {
        fields.push_back(sizeOf(node.get()));
        ASSERT_TRUE(fields.back());
    }
    GetParam().release(nodes, fields);
    EXPECT_TRUE(nodes.empty());
    EXPECT_TRUE(fields.empty());
}

INSTANTIATE_TEST_SUITE_P(Orders, SharedBlockRelease,
                         testing::Values(ReleaseOrder{"NodesFirst", nodesFirst},
                                         ReleaseOrder{"FieldsFirst", fieldsFirst},
                                         ReleaseOrder{"FieldRemovedFromItsNode", removedFromNode},
                                         ReleaseOrder{"OnOtherThreads", onOtherThreads}),
                         kivoCaseName);

TEST(SharedBlock, RouteKeepsItsSourceFieldAfterTheSourceNodeGoes)
{
    std::vector<boost::intrusive_ptr<Node>> nodes = makeShapes(2);
    boost::intrusive_ptr<SFFloat> target = sizeOf(nodes[1].get());
    sizeOf(nodes[0].get())->setValue(4.0f);
    target->connect(sizeOf(nodes[0].get()).get(), true);
    nodes.erase(nodes.begin());
    EXPECT_EQ(target->getValue(), 4.0f);
    nodes.clear();
    EXPECT_EQ(target->getValue(), 4.0f);
}

TEST(SharedBlock, AnInstanceThatMakesMoreThanTheFirstKeepsAllItsFields)
{
    makeShapes(2);
    BlockShape::extraFields = 40;
    std::vector<boost::intrusive_ptr<Node>> nodes = makeShapes(3);
    BlockShape::extraFields = 0;
    for (auto& node : nodes)
        for (int i = 0; i < 40; ++i)
        {
            auto field = boost::dynamic_pointer_cast<SFInt>(node->getField(INPUT, "extra" + std::to_string(i)));
            ASSERT_TRUE(field);
            EXPECT_EQ(field->getValue(), i);
        }
    // And the smaller ones after it.
    std::vector<boost::intrusive_ptr<Node>> smaller = makeShapes(3);
    EXPECT_EQ(sizeOf(smaller.back().get())->getValue(), 1.0f);
}

TEST(SharedBlock, AConstructionThatFailsFreesWhatItMade)
{
    makeShapes(2);
    BlockShape::refuse = true;
    EXPECT_THROW(makeShape(), std::runtime_error);
    BlockShape::refuse = false;
    // The thread makes blocks as before.
    EXPECT_EQ(sizeOf(makeShape().get())->getValue(), 1.0f);
}

TEST(SharedBlock, NodesOutliveTheThreadThatMadeThem)
{
    // Enough nodes that several of them share memory with each other too.
    std::vector<boost::intrusive_ptr<Node>> nodes;
    std::thread maker([&nodes] { nodes = makeShapes(200); });
    maker.join();
    for (std::size_t i = 0; i < nodes.size(); i += 2)
        nodes[i].reset();
    for (std::size_t i = 1; i < nodes.size(); i += 2)
    {
        EXPECT_EQ(sizeOf(nodes[i].get())->getValue(), 1.0f);
        EXPECT_EQ(nodes[i]->getField(INPUT, "label")->getName(), "label");
    }
    nodes.clear();
}

TEST(SharedBlock, AnInstanceMadeInsideAnotherOutlivesIt)
{
    BlockShape::makeInner = true;
    std::vector<boost::intrusive_ptr<Node>> nodes = makeShapes(3);
    BlockShape::makeInner = false;
    std::vector<boost::intrusive_ptr<Object>> inners;
    for (auto& node : nodes)
    {
        auto* shape = static_cast<BlockShape*>(node.get());
        ASSERT_TRUE(shape->inner);
        inners.push_back(shape->inner);
    }
    nodes.clear();
    for (auto& inner : inners)
        EXPECT_EQ(sizeOf(static_cast<Node*>(inner.get()))->getValue(), 1.0f);
}

/// A kind of node whose block holds that many more fields than the first
/// kind's; the largest is too large for one block, and its fields are
/// allocations of their own.
template <int Extra> Object* makeSized()
{
    BlockShape::extraFields = Extra;
    Object* made = new BlockShape;
    BlockShape::extraFields = 0;
    return made;
}

const int kSizedKinds = 5;

Type* sizedKind(int kind)
{
    static Type* kinds[kSizedKinds] = {};
    static const bool made = []
    {
        BlockShape::_classType = BlockShape::classType();
        const Type::CreateFunction functions[kSizedKinds] = {&makeSized<0>, &makeSized<20>, &makeSized<60>,
                                                             &makeSized<120>, &makeSized<200>};
        for (int i = 0; i < kSizedKinds; ++i)
        {
            kinds[i] = new Type(Node::getClassType(), "BlockShapeSized" + std::to_string(i));
            kinds[i]->setCreateInstanceFunction(functions[i]);
        }
        return true;
    }();
    (void)made;
    return kinds[kind];
}

/// The memory of a node and of the fields it was made with.
void addRanges(Node* node, std::vector<std::pair<std::uintptr_t, std::uintptr_t>>& ranges)
{
    auto add = [&ranges](const void* at, std::size_t bytes)
    {
        const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(at);
        ranges.emplace_back(from, from + bytes);
    };
    add(node, sizeof(BlockShape));
    add(node->getField(INPUT, "size").get(), sizeof(SFFloat));
    add(node->getField(INPUT, "label").get(), sizeof(SFString));
    add(node->getField(INPUT, "position").get(), sizeof(SFVec3));
    for (int i = 0;; ++i)
    {
        boost::intrusive_ptr<Field> extra = node->getField(INPUT, "extra" + std::to_string(i));
        if (!extra)
            break;
        add(extra.get(), sizeof(SFInt));
    }
}

void expectWhole(Node* node, float size)
{
    EXPECT_EQ(sizeOf(node)->getValue(), size);
    EXPECT_EQ(node->getField(INPUT, "label")->getName(), "label");
    auto label = boost::dynamic_pointer_cast<SFString>(node->getField(INPUT, "label"));
    ASSERT_TRUE(label);
    EXPECT_EQ(label->getValue(), "a label longer than a short string");
}

/// Heap bytes in use, as the allocator counts them.
std::size_t heapInUse()
{
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

TEST(SharedBlock, BlocksOfSeveralSizesFromSeveralThreadsStayApartAndGoBackWithTheirLastUser)
{
    // The kinds' first instances learn their layouts, kept for good.
    std::thread(
        []
        {
            for (int i = 0; i < 2 * kSizedKinds; ++i)
                boost::intrusive_ptr<Object>(sizedKind(i % kSizedKinds)->createInstance());
        })
        .join();
    const std::size_t before = heapInUse();
    // Several threads make nodes of every size in turn; their memory is
    // then let go on other threads, most of it at once, the rest later.
    const int kThreads = 4;
    const int kPerThread = 300;
    std::vector<std::vector<boost::intrusive_ptr<Node>>> made(kThreads);
    std::vector<std::thread> makers;
    for (int t = 0; t < kThreads; ++t)
        makers.emplace_back(
            [t, &made]
            {
                for (int i = 0; i < kPerThread; ++i)
                    made[t].push_back(boost::intrusive_ptr<Node>(
                        static_cast<Node*>(sizedKind((i + t) % kSizedKinds)->createInstance())));
            });
    for (std::thread& maker : makers)
        maker.join();
    std::vector<boost::intrusive_ptr<Node>> nodes;
    for (auto& some : made)
        nodes.insert(nodes.end(), some.begin(), some.end());
    made.clear();

    // No two objects share a byte.
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> ranges;
    for (std::size_t i = 0; i < nodes.size(); ++i)
    {
        ASSERT_TRUE(nodes[i]);
        addRanges(nodes[i].get(), ranges);
        sizeOf(nodes[i].get())->setValue(static_cast<float>(i));
    }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
        ASSERT_LE(ranges[i - 1].second, ranges[i].first) << "objects overlap";
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>>().swap(ranges);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        expectWhole(nodes[i].get(), static_cast<float>(i));

    // All but one in fifty go, on two other threads at once.
    const std::size_t kKeptEvery = 50;
    std::vector<boost::intrusive_ptr<Node>> kept;
    std::vector<boost::intrusive_ptr<Node>> odd, even;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        (i % kKeptEvery == 0 ? kept : i % 2 ? odd : even).push_back(nodes[i]);
    std::vector<boost::intrusive_ptr<Node>>().swap(nodes);
    std::thread oddThread([&odd] { std::vector<boost::intrusive_ptr<Node>>().swap(odd); });
    std::thread evenThread([&even] { std::vector<boost::intrusive_ptr<Node>>().swap(even); });
    oddThread.join();
    evenThread.join();
    // The kept nodes are whole, and hold no more than their own memory:
    // what went took its memory with it, whatever lay beside it (the
    // largest kind, with its fields apart, holds under 32 KiB).
    for (std::size_t i = 0; i < kept.size(); ++i)
        expectWhole(kept[i].get(), static_cast<float>(i * kKeptEvery));
    EXPECT_LE(heapInUse(), before + kept.size() * 32768 + 65536);

    // The last ones go on yet another thread: all their memory goes with
    // them. (Give or take a few bytes of the test's own.)
    std::thread([&kept] { std::vector<boost::intrusive_ptr<Node>>().swap(kept); }).join();
    EXPECT_LE(heapInUse(), before + 16384);
}

/// Counts what the callbacks made for another listener are told.
int toldOutside = 0;
template <int N> void tellOutside(Listener*, CallbackEvent*, void*)
{
    ++toldOutside;
}
const CallbackFunction kOutsideFunctions[] = {&tellOutside<0>, &tellOutside<1>, &tellOutside<2>, &tellOutside<3>};

TEST(SharedBlock, ACallbackMadeInAConstructionGoesWithItsListenerAfterTheInstance)
{
    // A callback made while an instance is built shares the instance's
    // block, also one made for another listener: that listener frees it
    // after the instance went, on another thread.
    makeShapes(2);
    std::unique_ptr<Listener> outside(new Listener);
    BlockShape::outside = outside.get();
    std::vector<boost::intrusive_ptr<Node>> nodes = makeShapes(4);
    BlockShape::outside = nullptr;
    toldOutside = 0;
    for (auto& node : nodes)
        sizeOf(node.get())->setValue(3.0f);
    EXPECT_EQ(toldOutside, 4);
    nodes.clear();
    std::thread([&outside] { outside.reset(); }).join();
    EXPECT_FALSE(outside);
}

} // namespace
