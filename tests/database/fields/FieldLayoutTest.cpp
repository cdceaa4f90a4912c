// A type's instances after the first get their fields' places ready from
// the layout the first one showed. Whatever a later constructor does, the
// instance must end up as a container built without that help would: the
// same fields under the same names, in the same order, each knowing its
// name and container, and nothing left behind when it goes or throws.
#include "FieldTestSupport.h"
#include "NamedCase.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using namespace kivo::database;
using kivo::test::Plain;

namespace
{

/// What the constructor of the next instance does.
enum class Shape
{
    Usual,          // size, count, label, area (output), in that order
    MoreAfter,      // the usual ones, then zeta and alpha
    OtherOrder,     // count before size
    Fewer,          // size and count only
    OtherRole,      // area as an input
    OtherName,      // "Size" for "size"
    Removes,        // the usual ones with size removed before label
    Throws,         // size and count, then an exception
    HelperFirst,    // a helper container with fields of its own, dropped, first
    HelperKept,     // a helper container that adds the same names first, kept
    NestedInstance, // another type's instance made between count and label
    Duplicate,      // count added twice
    Looked,         // reads its fields by name while they are added
};

Shape gShape = Shape::Usual;
int gLiving = 0;
Type* gInnerType = nullptr;

class LaidOut : public Plain
{
public:
    LaidOut()
    {
        ++gLiving;
        try
        {
            build();
        }
        catch (...)
        {
            --gLiving;
            throw;
        }
    }
    ~LaidOut() override { --gLiving; }

    boost::intrusive_ptr<FieldContainer> helper;
    boost::intrusive_ptr<Object> inner;
    bool lookedUpEarly = false;

private:
    void build()
    {
        if (gShape == Shape::HelperFirst || gShape == Shape::HelperKept)
        {
            boost::intrusive_ptr<Plain> made(new Plain);
            new SFFloat(INPUT, "size", made.get());
            new SFInt(INPUT, "count", made.get());
            if (gShape == Shape::HelperKept)
                helper = made;
        }
        if (gShape == Shape::OtherOrder)
            new SFInt(INPUT, "count", this, 0);
        new SFFloat(INPUT, gShape == Shape::OtherName ? "Size" : "size", this, 1.0f);
        if (gShape == Shape::Looked)
            lookedUpEarly = getField(INPUT_OUTPUT, "count") || !getField(INPUT_OUTPUT, "size");
        if (gShape != Shape::OtherOrder)
            new SFInt(INPUT, "count", this, 0);
        if (gShape == Shape::Duplicate)
            boost::intrusive_ptr<SFInt> refused(new SFInt(INPUT, "count", this, 0));
        if (gShape == Shape::Throws)
            throw std::runtime_error("constructor gave up");
        if (gShape == Shape::Fewer)
            return;
        if (gShape == Shape::NestedInstance)
            inner = gInnerType->createInstance();
        if (gShape == Shape::Removes)
            removeField(INPUT_OUTPUT, "size");
        new SFString(INPUT, "label", this);
        new SFFloat(gShape == Shape::OtherRole ? INPUT : OUTPUT, "area", this, 0.0f);
        if (gShape == Shape::MoreAfter)
        {
            new SFFloat(INPUT, "zeta", this, 0.0f);
            new SFFloat(OUTPUT, "alpha", this, 0.0f);
        }
    }
};

Object* makeLaidOut()
{
    return new LaidOut;
}

/// A container type of its own for the instance made inside another's
/// construction.
class Inner : public Plain
{
public:
    Inner()
    {
        new SFFloat(INPUT, "weight", this, 0.0f);
        new SFFloat(INPUT, "count", this, 0.0f);
    }
};

Object* makeInner()
{
    return new Inner;
}

/// A type no instance was made of yet.
Type* freshType()
{
    static int made = 0;
    Type* type = new Type(nullptr, "FieldLayoutTestShape" + std::to_string(++made));
    type->setCreateInstanceFunction(&makeLaidOut);
    return type;
}

/// The container's fields as a listing would show them: per role, in
/// order, name and field class; each field must name itself and its
/// container, and be found under its name.
std::vector<std::string> listing(FieldContainer* container)
{
    std::vector<std::string> lines;
    for (const FieldContainer::FieldMap* map : {&container->inputs(), &container->outputs()})
    {
        std::size_t counted = 0;
        for (const auto& entry : *map)
        {
            ++counted;
            Field* field = entry.second.get();
            lines.push_back(std::string(map == &container->inputs() ? "in " : "out ") + entry.first.str() + " " +
                            field->getType()->getName());
            EXPECT_EQ(field->getName(), entry.first);
            EXPECT_EQ(field->getContainer(), container);
            EXPECT_EQ(container->getField(INPUT_OUTPUT, entry.first.str()).get(), field);
        }
        EXPECT_EQ(map->size(), counted);
    }
    return lines;
}

class FieldLayout : public testing::Test
{
protected:
    void SetUp() override
    {
        kivo::test::initFields();
        static Type* inner = []
        {
            Type* type = new Type(nullptr, "FieldLayoutTestInner");
            type->setCreateInstanceFunction(&makeInner);
            return type;
        }();
        gInnerType = inner;
        gShape = Shape::Usual;
        gLiving = 0;
    }
    void TearDown() override
    {
        gShape = Shape::Usual;
        EXPECT_EQ(gLiving, 0) << "an instance outlived its references";
        EXPECT_EQ(detail::tCreation, nullptr) << "a creation outlived createInstance";
    }

    /// An instance made by type as the constructor does under shape.
    static boost::intrusive_ptr<LaidOut> make(Type* type, Shape shape)
    {
        gShape = shape;
        boost::intrusive_ptr<LaidOut> made(static_cast<LaidOut*>(type->createInstance()));
        gShape = Shape::Usual;
        return made;
    }
    /// The same, built without any creation in progress.
    static std::vector<std::string> unaided(Shape shape)
    {
        gShape = shape;
        boost::intrusive_ptr<LaidOut> made(new LaidOut);
        gShape = Shape::Usual;
        return listing(made.get());
    }
};

TEST_F(FieldLayout, FirstInstanceTellsTheLayoutAndLaterOnesFollowIt)
{
    Type* type = freshType();
    EXPECT_EQ(type->fieldLayout(), nullptr);
    boost::intrusive_ptr<LaidOut> first = make(type, Shape::Usual);
    ASSERT_NE(type->fieldLayout(), nullptr);
    std::vector<std::string> learned;
    for (const auto& added : type->fieldLayout()->added())
        learned.push_back(added.name);
    EXPECT_EQ(learned, (std::vector<std::string>{"size", "count", "label", "area"})) << "in the order added";
    const std::vector<std::string> expected = unaided(Shape::Usual);
    EXPECT_EQ(listing(first.get()), expected);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(listing(make(type, Shape::Usual).get()), expected);
}

struct Deviation
{
    const char* name;
    Shape shape;
};
KIVO_NAMED_CASE(Deviation)

class FieldLayoutDeviation : public FieldLayout, public testing::WithParamInterface<Deviation>
{
};

// After the layout was learned from a usual instance, a constructor that
// does something else still gets exactly what it added.
TEST_P(FieldLayoutDeviation, LaterInstanceGetsWhatItsConstructorAdded)
{
    Type* type = freshType();
    make(type, Shape::Usual);
    const std::vector<std::string> expected = unaided(GetParam().shape);
    boost::intrusive_ptr<LaidOut> made = make(type, GetParam().shape);
    EXPECT_EQ(listing(made.get()), expected);
    EXPECT_FALSE(made->lookedUpEarly) << "a place not filled yet was found";
    // The layout stays what the first instance showed.
    EXPECT_EQ(listing(make(type, Shape::Usual).get()), unaided(Shape::Usual));
}

// The same constructor as the type's first instance: the learned layout
// is then the instance's own (or none), and later usual ones are right.
TEST_P(FieldLayoutDeviation, FirstInstanceOfThatShapeTeachesNothingWrong)
{
    Type* type = freshType();
    const std::vector<std::string> expected = unaided(GetParam().shape);
    EXPECT_EQ(listing(make(type, GetParam().shape).get()), expected);
    EXPECT_EQ(listing(make(type, GetParam().shape).get()), expected);
    EXPECT_EQ(listing(make(type, Shape::Usual).get()), unaided(Shape::Usual));
}

INSTANTIATE_TEST_SUITE_P(Shapes, FieldLayoutDeviation,
                         testing::Values(Deviation{"MoreAfter", Shape::MoreAfter},
                                         Deviation{"OtherOrder", Shape::OtherOrder}, Deviation{"Fewer", Shape::Fewer},
                                         Deviation{"OtherRole", Shape::OtherRole},
                                         Deviation{"OtherName", Shape::OtherName}, Deviation{"Removes", Shape::Removes},
                                         Deviation{"HelperFirst", Shape::HelperFirst},
                                         Deviation{"HelperKept", Shape::HelperKept},
                                         Deviation{"NestedInstance", Shape::NestedInstance},
                                         Deviation{"Duplicate", Shape::Duplicate}, Deviation{"Looked", Shape::Looked}),
                         kivoCaseName);

TEST_F(FieldLayout, HelperKeptByTheInstanceHasItsOwnFieldsWhole)
{
    Type* type = freshType();
    make(type, Shape::Usual);
    boost::intrusive_ptr<LaidOut> made = make(type, Shape::HelperKept);
    ASSERT_TRUE(made->helper);
    EXPECT_EQ(listing(made->helper.get()), (std::vector<std::string>{"in count SFInt", "in size SFFloat"}));
}

TEST_F(FieldLayout, NestedInstanceGetsItsOwnLayout)
{
    Type* type = freshType();
    make(type, Shape::NestedInstance);
    boost::intrusive_ptr<LaidOut> made = make(type, Shape::NestedInstance);
    ASSERT_TRUE(made->inner);
    EXPECT_EQ(listing(static_cast<FieldContainer*>(static_cast<Inner*>(made->inner.get()))),
              (std::vector<std::string>{"in count SFFloat", "in weight SFFloat"}));
}

TEST_F(FieldLayout, ConstructorThatThrowsLeavesNoCreationBehind)
{
    Type* type = freshType();
    make(type, Shape::Usual);
    EXPECT_THROW(make(type, Shape::Throws), std::runtime_error);
    EXPECT_EQ(detail::tCreation, nullptr);
    EXPECT_EQ(gLiving, 0);
    EXPECT_EQ(listing(make(type, Shape::Usual).get()), unaided(Shape::Usual));
    // Thrown by the type's first instance: the next one learns.
    Type* other = freshType();
    EXPECT_THROW(make(other, Shape::Throws), std::runtime_error);
    EXPECT_EQ(listing(make(other, Shape::Usual).get()), unaided(Shape::Usual));
}

TEST_F(FieldLayout, FieldsHeldElsewhereOutliveTheirInstance)
{
    Type* type = freshType();
    make(type, Shape::Usual);
    boost::intrusive_ptr<LaidOut> made = make(type, Shape::Usual);
    boost::intrusive_ptr<Field> kept = made->getField(INPUT_OUTPUT, "label");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->useCount(), 2);
    made = nullptr;
    EXPECT_EQ(gLiving, 0);
    EXPECT_EQ(kept->useCount(), 1);
    EXPECT_EQ(kept->getContainer(), nullptr);
    EXPECT_EQ(kept->getName(), "label") << "keeps its name once its entry is gone";
}

TEST_F(FieldLayout, FieldsAddedAfterConstructionAreInsertedInOrder)
{
    Type* type = freshType();
    make(type, Shape::Usual);
    boost::intrusive_ptr<LaidOut> made = make(type, Shape::Usual);
    for (const char* name : {"b", "zz", "a", "m", "c", "d", "e"})
        new SFFloat(INPUT, name, made.get(), 0.0f);
    made->removeField(INPUT_OUTPUT, "count");
    std::vector<std::string> names;
    for (const auto& entry : made->inputs())
        names.push_back(entry.first);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e", "label", "m", "size", "zz"}));
    listing(made.get());
}

} // namespace
