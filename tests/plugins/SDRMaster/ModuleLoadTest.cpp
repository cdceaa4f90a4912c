// The module found by the registry under whichever of its type names a
// scene gives first. A module loads once per process, so each row runs in
// a process of its own (a death test's child, started afresh).
#include "NamedCase.h"

#include <kivo/database/Inits>
#include <kivo/database/core/Type>
#include <kivo/database/loader/Loader>
#include <kivo/database/nodes/NamingContext>
#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/Inits>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

namespace kivo
{
namespace test
{
namespace
{

using namespace kivo::database;

struct FirstNameCase
{
    const char* name;
    const char* scene;
};
KIVO_NAMED_CASE(FirstNameCase)

/// Reports a failed check of the child process and ends it.
[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

/// The child's work: a fresh registry reads the scene; every node named
/// in it is of its type, all three types come from the one module, which
/// lies beside the database library.
void loadScene(const char* text)
{
    kivo::database::inits();
    kivo::display::viz3D::inits();
    for (const char* type : {"SDRMaster", "SDRNode", "SDRPreNode"})
        if (Type::checkTypeOfClass(type))
            fail(std::string(type) + " registered before the scene named it");

    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("kivo_sdr_first_" + std::to_string(::getpid()) + ".xml");
    std::ofstream(file) << text;
    boost::intrusive_ptr<Loader> loader(new Loader(file.string(), nullptr));
    const bool read = loader->read(true) != nullptr;
    std::filesystem::remove(file);
    if (!read)
        fail("the scene was not read");

    NamingContext* context = loader->getNamingContext();
    if (!context)
        fail("no naming context");
    const std::pair<const char*, const char*> named[] = {
        {"master", "SDRMaster"}, {"range", "SDRNode"}, {"pre", "SDRPreNode"}};
    for (const auto& [name, type] : named)
    {
        // Every node the scene names is there, of its type.
        if (std::string(text).find("DEF='" + std::string(name) + "'") == std::string::npos)
            continue;
        auto found = context->find(name);
        if (found == context->end())
            fail(std::string(name) + " was not made");
        Node* node = found->second.get();
        if (!dynamic_cast<kivo::display::viz3D::Group3D*>(node) || std::string(node->getType()->getName()) != type)
            fail(std::string(name) + " is no " + type);
    }
    for (const char* type : {"SDRMaster", "SDRNode", "SDRPreNode"})
    {
        Type* registered = Type::checkTypeOfClass(type);
        if (!registered)
            fail(std::string(type) + " not registered after the load");
        if (registered->getParentType() != kivo::display::viz3D::Group3D::getClassType())
            fail(std::string(type) + " is not under group3d");
    }
    const std::string module = std::string(KIVO_TEST_BINARY_DIR) + "/lib/kivoPLG_SDRMaster.so";
    void* handle = dlopen(module.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        fail("the module was not loaded from " + module);
    dlclose(handle);
    std::_Exit(0);
}

class FirstName : public testing::TestWithParam<FirstNameCase>
{
};

TEST_P(FirstName, FindsTheModule)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(loadScene(GetParam().scene), testing::ExitedWithCode(0), "");
}

const FirstNameCase firstNameCases[] = {
    {"SDRNodeFirst", "<group3d><SDRNode DEF='range'/><SDRMaster DEF='master'/></group3d>"},
    {"SDRPreNodeFirstInLowerCase", "<group3d><sdrprenode DEF='pre' clearMode='depth'/></group3d>"},
    {"SDRMasterFirst",
     "<group3d><SDRMaster DEF='master'><SDRPreNode DEF='pre'/><SDRNode DEF='range'/></SDRMaster></group3d>"},
};
INSTANTIATE_TEST_SUITE_P(Table, FirstName, testing::ValuesIn(firstNameCases), kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
