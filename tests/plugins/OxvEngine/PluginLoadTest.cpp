// The scene plug-in found by type name through the database's own loader.
#include "LogCapture.h"
#include "NamedCase.h"

#include <kivo/database/Inits>
#include <kivo/database/core/Type>
#include <kivo/database/engines/Engine>
#include <kivo/database/fields/SField>
#include <kivo/database/loader/Loader>
#include <kivo/database/nodes/NamingContext>
#include <kivo/platform/NamedMutex>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kivo
{
namespace test
{
namespace
{

using namespace kivo::database;

const std::string modulePath = std::string(KIVO_TEST_BINARY_DIR) + "/lib/kivoPLG_OxvEngine.so";

class PluginLoad : public testing::Test
{
protected:
    void SetUp() override
    {
        kivo::database::inits();
        // The engine opens the render lock; under a name of this run only.
        ::setenv("KIVO_IPC_PREFIX", ("kivotest" + std::to_string(::getpid()) + "_").c_str(), 1);
        folder = std::filesystem::temp_directory_path() / ("kivo-oxv-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override
    {
        std::filesystem::remove_all(folder);
        platform::NamedMutex::remove("vos3d_rendering_locker");
    }

    std::filesystem::path folder;
};

// One test drives the whole load, since a plug-in loads only once per
// process: the scene names the type in its own letter case.
TEST_F(PluginLoad, SceneNamingTheTypeLoadsTheModule)
{
    ASSERT_EQ(Type::checkTypeOfClass("OXVEngine"), nullptr) << "registered before any scene named it";
    const std::string scene = (folder / "station.xml").string();
    std::ofstream(scene) << "<group><oxvengine DEF='dock' command='init,y:45,vy:-0.1' enabled='1'/></group>";

    LogCapture capture(INFO);
    boost::intrusive_ptr<Loader> loader(new Loader(scene, nullptr));
    ASSERT_NE(loader->read(true), nullptr);
    EXPECT_TRUE(
        capture.contains("kivo::database::Type::registerClass : Successfully loaded dynamic object class: oxvengine ]"))
        << capture.text();

    NamingContext* context = loader->getNamingContext();
    auto found = context->find("dock");
    ASSERT_NE(found, context->end());
    Node* engine = found->second.get();
    ASSERT_NE(dynamic_cast<Engine*>(engine), nullptr);
    EXPECT_STREQ(engine->getType()->getName(), "OXVEngine");
    EXPECT_EQ(engine->getType()->getParentType(), Engine::getClassType());
    EXPECT_EQ(Engine::findInstance("dock").get(), engine);

    boost::intrusive_ptr<Field> position = engine->getField(OUTPUT, "oxv_pos");
    ASSERT_NE(position, nullptr);
    EXPECT_EQ(static_cast<SFVec3*>(position.get())->getValue(), kivo::basic::Vec3(0.0f, 45.0f, -4.25f));

    // The module is the one beside the database library, and a second
    // registration call leaves the type as it was.
    void* module = dlopen(modulePath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr) << "loaded from " << modulePath;
    auto entry = reinterpret_cast<int (*)()>(dlsym(module, "dynobj_register"));
    ASSERT_NE(entry, nullptr);
    Type* type = Type::checkTypeOfClass("oxvEngine");
    capture.clear();
    EXPECT_EQ(entry(), 0);
    EXPECT_EQ(Type::checkTypeOfClass("OXVEngine"), type);
    EXPECT_EQ(capture.text(), "");
    dlclose(module);

    boost::intrusive_ptr<Object> made = Type::createInstanceOfClass("OxvEngine");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->getType(), type);
}

struct ModuleCase
{
    const char* name;
    const char* file;
};
KIVO_NAMED_CASE(ModuleCase)

class PluginModule : public testing::TestWithParam<ModuleCase>
{
};

TEST_P(PluginModule, ModuleExportsOnlyItsEntry)
{
    const std::string path = std::string(KIVO_TEST_BINARY_DIR) + "/lib/" + GetParam().file;
    if (!std::filesystem::exists(path))
        GTEST_SKIP() << path << " is not built";
    FILE* pipe = ::popen(("nm -D --defined-only " + path + " 2>/dev/null").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::ostringstream listing;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe))
        listing << line;
    if (::pclose(pipe) != 0)
        GTEST_SKIP() << "nm cannot read " << path;
    std::istringstream lines(listing.str());
    std::string address, kind, name;
    std::vector<std::string> names;
    while (lines >> address >> kind >> name)
        names.push_back(name);
    EXPECT_EQ(names, std::vector<std::string>{"dynobj_register"});
}

// The depth-range renderer and the manoeuvring unit need the display: checked where it is built
// (every full build), skipped elsewhere.
const ModuleCase moduleCases[] = {
    {"OxvEngine", "kivoPLG_OxvEngine.so"},
    {"SDRMaster", "kivoPLG_SDRMaster.so"},
    {"MMUManipulator", "kivoPLG_MMUManipulator.so"},
};
INSTANTIATE_TEST_SUITE_P(Modules, PluginModule, testing::ValuesIn(moduleCases), kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
