#ifndef KIVO_TESTS_ENGINETESTSUPPORT_H
#define KIVO_TESTS_ENGINETESTSUPPORT_H

#include <kivo/database/Inits>
#include <kivo/database/engines/Engine>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>

#include <gtest/gtest.h>

#include <boost/intrusive_ptr.hpp>

#include <string>

namespace kivo
{
namespace test
{

using namespace kivo::database;

/// Every engine test starts from a registry in which inits() has run.
class EngineTest : public testing::Test
{
protected:
    void SetUp() override { kivo::database::inits(); }
};

template <class Param> class EngineTestWithParam : public testing::TestWithParam<Param>
{
protected:
    void SetUp() override { kivo::database::inits(); }
};

/// The field of that name and class of a container, or NULL (and a test
/// failure) when there is none of that class.
template <class F> F* fieldOf(FieldContainer* container, const std::string& name)
{
    boost::intrusive_ptr<Field> field = container->getField(INPUT_OUTPUT, name);
    F* typed = dynamic_cast<F*>(field.get());
    EXPECT_NE(typed, nullptr) << "no " << F::fieldClassName() << " named \"" << name << "\"";
    return typed;
}

/// Counts the calls of a listener's callback on one field.
class ChangeCounter : public Listener
{
public:
    explicit ChangeCounter(Field* field) : _field(field)
    {
        registerCbInput(registerCallback(&ChangeCounter::heard), field, nullptr);
    }
    ~ChangeCounter() override { unregisterCbInput(getCallback(&ChangeCounter::heard), _field); }

    int count = 0;

private:
    static void heard(Listener* listener, CallbackEvent*, void*) { ++static_cast<ChangeCounter*>(listener)->count; }

    Field* _field;
};

/// Makes a counted engine of class E by its registered type name.
template <class E> boost::intrusive_ptr<E> createByName(const char* typeName)
{
    boost::intrusive_ptr<Object> made = Type::createInstanceOfClass(typeName);
    E* typed = dynamic_cast<E*>(made.get());
    EXPECT_NE(typed, nullptr) << typeName;
    return boost::intrusive_ptr<E>(typed);
}

} // namespace test
} // namespace kivo

// The names every engine test uses.
using namespace kivo::database;
using kivo::test::ChangeCounter;
using kivo::test::EngineTest;
using kivo::test::EngineTestWithParam;
using kivo::test::fieldOf;

#endif
