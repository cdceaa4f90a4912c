/*
 * Exercises the registry of types: lookup by name in any case, refusal of duplicate names,
 * creation of instances, and loading a class from a plug-in library. checkTypeOfClass() only looks
 * at what is registered, while getTypeOfClass() goes on to try a library named after the class.
 * The registry is shared by the whole process, so the tests use names of their own or get Widget
 * through widgetType(). Refusals are checked through the captured log as well as the returned
 * null.
 */
#include <kivo/database/core/Object>
#include <kivo/database/core/Registration>
#include <kivo/database/core/Type>

#include "LogCapture.h"

#include <gtest/gtest.h>

#include "NamedCase.h"

#include <dlfcn.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace kivo::database;
using kivo::test::LogCapture;

namespace
{

class Widget : public Object
{
    KIVO_DECLARE_TYPE()
};
KIVO_REGISTER_TYPE_AS(Widget, Object, "typeTestWidget", new Widget)

Type* widgetType()
{
    // Several tests call this in one process, so init() has to accept a class that is already
    // registered. Making the type a second time would be fatal, as its name is taken.
    Widget::init();
    return Widget::getClassType();
}

TEST(Type, NamesAreFoundIgnoringCaseAndKeepTheirSpelling)
{
    Type* type = widgetType();
    for (const char* name : {"typeTestWidget", "TYPETESTWIDGET", "typetestwidget", "TypeTestWidget"})
        EXPECT_EQ(Type::checkTypeOfClass(name), type) << name;
    EXPECT_STREQ(type->getName(), "typeTestWidget");
    EXPECT_EQ(Type::checkTypeOfClass("typeTestWidgetX"), nullptr);
}

TEST(Type, DuplicateNameInAnyCaseIsFatalAndChangesNothing)
{
    Type* type = widgetType();
    // Taken before the attempt, to show that a refused type leaves no entry with its parent.
    std::size_t children = Object::getClassType()->getChilds().size();
    LogCapture capture;
    // The exception is a plain const char*, so a handler for std::exception would not catch it. As
    // the constructor throws, the new expression frees the memory itself.
    EXPECT_THROW(new Type(Object::getClassType(), "TYPETESTWIDGET"), const char*);
    EXPECT_EQ(Type::checkTypeOfClass("typeTestWidget"), type);
    EXPECT_EQ(Object::getClassType()->getChilds().size(), children);
    EXPECT_TRUE(capture.contains(
        "kivo::database::Type::Type : A type with the name: TYPETESTWIDGET has already been declared, aborting ]"));
    EXPECT_TRUE(capture.contains("FATAL:   "));
}

TEST(Type, ConcreteTypeIsListedTwiceByItsParent)
{
    Type* type = widgetType();
    std::vector<Type*> children = Object::getClassType()->getChilds();
    // The list of children is not a set. Code that walks it meets a concrete type twice and has to
    // cope with the repeat.
    EXPECT_EQ(std::count(children.begin(), children.end(), type), 2);
}

TEST(Type, CreateFunctionIsSetOnce)
{
    Type* type = widgetType();
    LogCapture capture;
    // Registration has already given Widget its create function, so this null is refused with an
    // error. The instance made below shows that the first function is still in place.
    type->setCreateInstanceFunction(nullptr);
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"ERROR: kivo::database::Type::setCreateInstanceFunction : Failed to modify the "
                                       "createInstance function of: typeTestWidget"});
    boost::intrusive_ptr<Object> made = Type::createInstanceOfClass("TypeTestWidget");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->getType(), type);
    // The returned pointer holds the only reference, so the object goes away with it.
    EXPECT_EQ(made->useCount(), 1);
}

TEST(Type, TypeWithoutCreateFunctionGivesNothing)
{
    // Static, so that repeating the test in one process does not construct the type again, which
    // would be refused as a duplicate name.
    static Type* abstract = new Type(nullptr, "typeTestAbstract");
    LogCapture capture;
    EXPECT_FALSE(Type::createInstanceOfClass("typeTestAbstract"));
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"ERROR: kivo::database::Type::createInstance : Instance "
                                                           "creator function for: typeTestAbstract type hasn't been "
                                                           "set, exiting"});
    // Called after the log was compared, because that comparison expects exactly one message and
    // this call meets the same missing create function.
    EXPECT_EQ(abstract->createInstance(), nullptr);
}

TEST(Type, CopyIsNotRegistered)
{
    Type copy(*widgetType());
    EXPECT_STREQ(copy.getName(), "typeTestWidget");
    // The lookup has to go on answering the original. If the copy had taken its place, the
    // registry would point to a dead stack object after this test.
    EXPECT_EQ(Type::checkTypeOfClass("typeTestWidget"), widgetType());
}

// ------------------------------------------------------ plug-in loading

int pluginRegistrations()
{
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so asking for the
    // count cannot cause the load that is being counted. The handle still adds a reference, which
    // dlclose() gives back.
    void* handle = dlopen((std::string(std::getenv("KIVO_PLUGIN_PATH")) + "/kivoPLG_TestTeapot.so").c_str(),
                          RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return -1;
    auto count = reinterpret_cast<int (*)()>(dlsym(handle, "test_registrations"));
    // A missing symbol answers -1, as a library that is not loaded does, so neither can be
    // mistaken for a real count.
    int result = count ? count() : -1;
    dlclose(handle);
    return result;
}

/// The first load of the plug-in, which other tests of the program may have
/// made already: checked in a process of its own (see the test below).
void checkFirstLoadOfTheTeapot()
{
    // Captures from INFO upwards, because the success message checked below is logged at that
    // level.
    LogCapture capture(INFO);
    EXPECT_EQ(Type::checkTypeOfClass("TestTeapotLid"), nullptr) << "the second type comes only with its library";
    // The name is spelled unlike the library kivoPLG_TestTeapot.so, so the library has to be found
    // despite the different case.
    Type* type = Type::getTypeOfClass("testteapot");
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type->getName(), "TestTeapot");
    EXPECT_TRUE(capture.contains("INFO:    [ ("));
    EXPECT_TRUE(capture.contains(
        "kivo::database::Type::registerClass : Successfully loaded dynamic object class: testteapot ]"));
    // Loading the library for one name registers its other type too, though nobody asked for that
    // one.
    EXPECT_NE(Type::checkTypeOfClass("TestTeapotLid"), nullptr);
    // The type is registered by now, so another spelling must find it without a new load. The
    // count of 1 below confirms that the library registered its types once.
    EXPECT_EQ(Type::getTypeOfClass("TESTTEAPOT"), type);
    EXPECT_EQ(pluginRegistrations(), 1);

    boost::intrusive_ptr<Object> lid = Type::createInstanceOfClass("testTeapotLid");
    ASSERT_TRUE(lid);
    EXPECT_STREQ(lid->getType()->getName(), "TestTeapotLid");
}

// Whether another test loaded the plug-in first depends on the order the
// program's tests run in, so the first load is watched in a fresh process
// of this program ("threadsafe" runs the test again from the start there).
TEST(TypePluginDeathTest, TypeIsLoadedByNameInAnyCase)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failed expectations in the child process do not reach the parent by themselves. The child
    // therefore turns them into exit code 1, and the parent accepts only 0.
    EXPECT_EXIT(
        {
            checkFirstLoadOfTheTeapot();
            std::exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

struct RefusalCase
{
    const char* name;
    const char* typeName;
    std::vector<std::string> messages;
};
KIVO_NAMED_CASE(RefusalCase)

class TypePluginRefusal : public testing::TestWithParam<RefusalCase>
{
};

TEST_P(TypePluginRefusal, GivesNullWithTheLoaderAndClassErrors)
{
    const RefusalCase& c = GetParam();
    LogCapture capture;
    EXPECT_EQ(Type::getTypeOfClass(c.typeName), nullptr);
    std::vector<std::string> messages = capture.messages();
    // Stops here if the counts differ, since the loop uses one index for both lists.
    ASSERT_EQ(messages.size(), c.messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i)
    {
        // Source positions carry line numbers; compare around them.
        const std::string& expected = c.messages[i];
        // The marker is 8 characters long. The text before it is compared from the start of the
        // message and the text after it from the end, so the number of digits in the real line
        // number does not matter.
        std::size_t hole = expected.find("(line #)");
        if (hole == std::string::npos)
            EXPECT_EQ(messages[i], expected);
        else
        {
            EXPECT_EQ(messages[i].substr(0, hole), expected.substr(0, hole));
            std::string tail = expected.substr(hole + 8);
            EXPECT_EQ(messages[i].substr(messages[i].size() - tail.size()), tail);
        }
    }
}

const char* kLoader =
    "CRITICAL: File src/database/system/posix/DynamicLoader (line #) kivo::database::DynamicLoader::load : ";

// A library that is not found or has no entry gives the loader's message first and then the class
// error. "TestEmpty" gives only the class error: the loader has nothing to complain about, but no
// type of that name is there afterwards.
INSTANTIATE_TEST_SUITE_P(
    Names, TypePluginRefusal,
    testing::Values(
        RefusalCase{"missingLibrary",
                    "Teapot",
                    {std::string(kLoader) + "Could not find library: kivoPLG_Teapot.so",
                     "ERROR: kivo::database::Type::registerClass : Dynamic class initialization error for: Teapot"}},
        RefusalCase{"pathTraversal",
                    "../x",
                    {std::string(kLoader) + "Could not find library: kivoPLG_../x.so",
                     "ERROR: kivo::database::Type::registerClass : Dynamic class initialization error for: ../x"}},
        RefusalCase{"slash",
                    "a/b",
                    {std::string(kLoader) + "Could not find library: kivoPLG_a/b.so",
                     "ERROR: kivo::database::Type::registerClass : Dynamic class initialization error for: a/b"}},
        RefusalCase{"empty",
                    "",
                    {std::string(kLoader) + "Could not find library: kivoPLG_.so",
                     "ERROR: kivo::database::Type::registerClass : Dynamic class initialization error for: "}},
        RefusalCase{"noEntry",
                    "TestNoEntry",
                    {std::string(kLoader) +
                         "Could not find symbol: TestNoEntry->dynobj_register() in library: kivoPLG_TestNoEntry.so",
                     "ERROR: kivo::database::Type::registerClass : Dynamic class initialization error for: "
                     "TestNoEntry"}},
        RefusalCase{"registersNothing",
                    "TestEmpty",
                    {"ERROR: kivo::database::Type::registerClass : Dynamic class initialization error for: "
                     "TestEmpty"}}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(TypePlugin, MissIsNotLoadedAgain)
{
    // The first miss is made before the capture starts, so its own loader message is not seen. The
    // second spelling differs only in case and must count as the same miss.
    Type::getTypeOfClass("NeverThere");
    LogCapture capture;
    EXPECT_EQ(Type::getTypeOfClass("nevertherE"), nullptr);
    EXPECT_FALSE(capture.contains("Could not find library"));
    EXPECT_TRUE(capture.contains("Dynamic class initialization error for: nevertherE ]"));
}

TEST(TypePlugin, MemoryOfMissesIsBounded)
{
    LogCapture capture(0); // thousands of misses: keep the console quiet
    // Asks for 4097 different names, 0 to 4096, which is enough to fill the memory of misses and
    // make it let go of the early ones.
    for (int i = 0; i <= 4096; ++i)
        Type::getTypeOfClass("BoundedMiss" + std::to_string(i));
    LogCapture check;
    // The latest miss is still remembered; the first ones were let go when
    // the memory filled up, so the name is looked for once more.
    Type::getTypeOfClass("BoundedMiss4096");
    // Has to be checked before the next lookup, which writes the very message that must be absent
    // here.
    EXPECT_FALSE(check.contains("Could not find library"));
    Type::getTypeOfClass("BoundedMiss0");
    EXPECT_TRUE(check.contains("Could not find library: kivoPLG_BoundedMiss0.so"));
}

TEST(TypeConcurrency, RegistrationRacesWithLookups)
{
    // Both threads use the type of Object, so it has to exist before the reader starts.
    Object::init();
    std::atomic<bool> done{false};
    std::thread reader(
        [&]
        {
            while (!done)
            {
                // The answers are dropped, as the name may or may not be registered yet. What
                // matters is that lookups and copies of the child list run while both are being
                // changed.
                Type::checkTypeOfClass("typeTestConcurrent7");
                Object::getClassType()->getChilds();
            }
        });
    for (int i = 0; i < 50; ++i)
    {
        Type* type = new Type(Object::getClassType(), "typeTestConcurrent" + std::to_string(i));
        Object::getClassType()->addChild(type);
    }
    // Ends the reader's loop. Without it join() would wait forever.
    done = true;
    reader.join();
    EXPECT_NE(Type::checkTypeOfClass("TYPETESTCONCURRENT7"), nullptr);
}

} // namespace
