// The viewer plug-in through the windowless host: a 10,000-node scene
// streamed in 1 KiB chunks against the loader's whole-file road, and a
// script's GetNode / GetField / SetValue loop against the same calls made
// straight on the bridge's wrappers. And kivohost's start-up: from the
// program's start to its first drawn frame of a small scene.
#include <kivo/database/Inits>
#include <kivo/database/loader/Loader>
#include <kivo/display/3D/DatabaseLock>
#include <kivo/display/3D/Inits>
#include <kivo/display/3D/viewer/Viewport3D>
#include <kivo/display/mozilla/viewer/nsIKIVOPlugin>
#include <kivo/display/mozilla/xpcom/nsIKIVOField>
#include <kivo/display/mozilla/xpcom/nsKIVONode>
#include <kivo/host/HostCore>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{

using namespace kivo;
using platform::ComPtr;

/// 100 groups of 99 groups and a viewpoint: 10,000 nodes and the root.
const std::string& sceneText()
{
    static const std::string text = []
    {
        std::string s = "<group3d DEF='root'>\n";
        int n = 0;
        for (int g = 0; g < 100; ++g)
        {
            s += " <group3d DEF='g" + std::to_string(g) + "'>\n";
            ++n;
            for (int i = 0; i < 98; ++i, ++n)
                s += "  <group3d DEF='n" + std::to_string(n) + "'/>\n";
            s += "  <viewpoint DEF='v" + std::to_string(g) + "' position='0 0 10'/>\n </group3d>\n";
            ++n;
        }
        s += "</group3d>\n";
        return s;
    }();
    return text;
}

const std::string& sceneFile()
{
    static const std::string file = []
    {
        std::string path =
            (std::filesystem::temp_directory_path() / ("kivo_bench_viewer_" + std::to_string(getpid()) + ".xml"))
                .string();
        std::ofstream(path) << sceneText();
        return path;
    }();
    return file;
}

host::HostCore& core()
{
    static host::HostCore* made = []
    {
        auto* c = new host::HostCore;
        std::string error;
        if (!c->loadPlugin(KIVO_BENCH_NPKIVO, &error))
            std::fprintf(stderr, "%s\n", error.c_str());
        return c;
    }();
    return *made;
}

void WholeFileRoad(benchmark::State& state)
{
    kivo::database::inits();
    display::viz3D::inits();
    const std::string& file = sceneFile();
    for (auto _ : state)
    {
        boost::intrusive_ptr<database::Loader> loader(new database::Loader(file, nullptr));
        boost::intrusive_ptr<database::Node> root(loader->read(true));
        // The stream road ends in a viewport too; make it here as well.
        boost::intrusive_ptr<display::viz3D::Viewport3D> viewport =
            display::viz3D::Viewport3D::createDefault(root.get());
        benchmark::DoNotOptimize(viewport.get());
    }
    state.counters["bytes"] = static_cast<double>(sceneText().size());
}
BENCHMARK(WholeFileRoad)->Unit(benchmark::kMillisecond);

void StreamedInChunks(benchmark::State& state)
{
    host::HostCore& host = core();
    host.setChunkSize(static_cast<std::size_t>(state.range(0)));
    const std::string& file = sceneFile();
    for (auto _ : state)
    {
        host::Instance* instance = host.createInstance("application/kivo-3D", {}, "/");
        host.requestURL(instance, file);
        host.pumpAll();
        state.PauseTiming();
        host.destroyInstance(instance);
        state.ResumeTiming();
    }
}
BENCHMARK(StreamedInChunks)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

/// One instance with the scene, kept for the script loops.
ComPtr<viewer::nsIKIVOPlugin>& scriptPeer()
{
    static ComPtr<viewer::nsIKIVOPlugin> peer = []
    {
        host::HostCore& host = core();
        host.setChunkSize(65536);
        host::Instance* instance = host.createInstance("application/kivo-3D", {}, "/");
        host.requestURL(instance, sceneFile());
        host.pumpAll();
        return platform::queryInterface<viewer::nsIKIVOPlugin>(host.scriptablePeer(instance).get());
    }();
    return peer;
}

void ScriptLoop(benchmark::State& state)
{
    viewer::nsIKIVOPlugin* peer = scriptPeer().get();
    for (auto _ : state)
    {
        ComPtr<xpcom::nsIKIVONode> node;
        peer->GetNode("v50", node.put());
        ComPtr<xpcom::nsIKIVOField> field;
        node->GetField(u"position", field.put());
        field->SetValue(u"1 2 3");
    }
}
BENCHMARK(ScriptLoop);

void BridgeLoop(benchmark::State& state)
{
    viewer::nsIKIVOPlugin* peer = scriptPeer().get();
    ComPtr<xpcom::nsIKIVONode> viewportNode;
    peer->GetViewport(viewportNode.put());
    auto* viewport = static_cast<xpcom::nsKIVONode*>(viewportNode.get())->getNode();
    boost::intrusive_ptr<database::Node> target;
    {
        display::viz3D::DatabaseLock hold;
        target = dynamic_cast<display::viz3D::Viewport3D*>(viewport)->find(std::string("v50"));
    }
    for (auto _ : state)
    {
        // The same three steps with the node already in hand.
        ComPtr<xpcom::nsIKIVONode> node;
        xpcom::nsKIVONode::Factory::getSingleton()->getNode(target.get(), node.put());
        ComPtr<xpcom::nsIKIVOField> field;
        node->GetField(u"position", field.put());
        field->SetValue(u"1 2 3");
    }
}
BENCHMARK(BridgeLoop);

/// One kivohost run on a small scene with --snapshot; the milliseconds it
/// reports from its start to the first frame drawn, -1 when it failed.
/// ownServer: DISPLAY is left out, so that kivohost starts its private
/// Xvfb and the server's start counts; otherwise the display that the
/// benchmark runs on is the host's (its start is not the host's).
double kivohostStartUp(const std::string& program, bool ownServer)
{
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kivo_bench_startup_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path scene = folder / "small.xml", png = folder / "small.png", err = folder / "err.txt";
    std::ofstream(scene) << "<group3d DEF='top'>\n"
                            "  <transform DEF='moved' translation='0 0 -5'><group3d DEF='leaf'/></transform>\n"
                            "  <viewpoint DEF='VP' position='0 0 10'/>\n"
                            "</group3d>\n";
    std::vector<std::string> args = {program, "--frames", "1", "--snapshot", png.string(), scene.string()};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (!ownServer || std::strncmp(*e, "DISPLAY=", 8) != 0)
            envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 1;
    if (rc == 0)
        waitpid(pid, &status, 0);
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove_all(folder);
    const std::string marker = "kivohost: drawn after ";
    std::size_t at = text.str().find(marker);
    if (rc != 0 || status != 0 || at == std::string::npos)
        return -1.0;
    return std::atof(text.str().c_str() + at + marker.size());
}

/// Arg 0: on the display the benchmark runs on; 1: with a private Xvfb.
/// KIVO_BENCH_KIVOHOST names another kivohost to measure (a build of an
/// earlier version, for a before and after in one run).
void KivohostStartUp(benchmark::State& state)
{
    const char* other = std::getenv("KIVO_BENCH_KIVOHOST");
    const std::string program = other && *other ? other : KIVO_BENCH_KIVOHOST;
    const bool ownServer = state.range(0) != 0;
    const char* display = std::getenv("DISPLAY");
    if (!ownServer && (!display || !*display))
    {
        state.SkipWithError("no DISPLAY: run through with-display");
        return;
    }
    for (auto _ : state)
    {
        double ms = kivohostStartUp(program, ownServer);
        if (ms < 0)
        {
            state.SkipWithError("kivohost failed");
            return;
        }
        state.SetIterationTime(ms / 1000.0);
    }
}
BENCHMARK(KivohostStartUp)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
