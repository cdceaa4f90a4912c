// A scene that inlines one model 1,000 times, loaded and its models read
// as the database pager reads them (through each URL node's read callback),
// set against loading a scene of 1,000 inline nodes without a model and
// then reading the model once: inline nodes with no url at all, and inline
// nodes whose url is set to the empty text (the field and its change
// callback run, no model). The model cache makes the first no more than
// the others plus the proxies. No display is needed. "allocs" counts the
// heap allocations (operator new) per iteration.
//
// Both sides do their work in the same order (scene first, then the model,
// as the pager reads models after the scene is loaded; the scene released
// before the model), and the heap is kept between iterations: otherwise
// glibc hands the model's pages back at the end of one iteration and the
// next faults them in again, a cost of the loop (a thousand page faults per
// iteration) that falls on whichever side happens to read the model last.
#include <kivo/database/Inits>
#include <kivo/database/loader/Loader>
#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/Inits>
#include <kivo/display/3D/nodes/Inline>

#include "support/AllocationCount.h"

#include <benchmark/benchmark.h>

#include <osg/Geode>
#include <osg/ShapeDrawable>
#include <osgDB/Callbacks>
#include <osgDB/Options>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <malloc.h>

using namespace kivo::database;
using namespace kivo::display::viz3D;

namespace
{

constexpr int kInlines = 1000;

/// Keeps freed memory in the heap (no trimming, no separate mappings for
/// large blocks), for both sides alike.
[[maybe_unused]] const bool heapKept = []
{
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    return true;
}();

struct Files
{
    std::filesystem::path dir;
    std::string model, withUrl, withoutUrl, withEmptyUrl;

    Files()
    {
        dir = std::filesystem::temp_directory_path() / ("kivo_bench_inline_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        // A model worth reading: a finely tessellated sphere.
        osg::ref_ptr<osg::TessellationHints> hints = new osg::TessellationHints;
        hints->setDetailRatio(8.0f);
        osg::ref_ptr<osg::Geode> geode = new osg::Geode;
        geode->addDrawable(new osg::ShapeDrawable(new osg::Sphere(osg::Vec3(), 1.0f), hints.get()));
        model = (dir / "model.osgt").string();
        osgDB::writeNodeFile(*geode, model);
        withUrl = write("with.xml", " url='model.osgt'");
        withoutUrl = write("without.xml", "");
        withEmptyUrl = write("empty.xml", " url=''");
    }
    ~Files() { std::filesystem::remove_all(dir); }

    std::string write(const char* name, const char* attribute)
    {
        std::ostringstream text;
        text << "<group3d DEF='root'>\n";
        for (int i = 0; i < kInlines; ++i)
            text << "  <inline" << attribute << "/>\n";
        text << "</group3d>\n";
        std::ofstream((dir / name).string()) << text.str();
        return (dir / name).string();
    }
};

Files& files()
{
    static Files made;
    return made;
}

boost::intrusive_ptr<Node> load(const std::string& file)
{
    boost::intrusive_ptr<Loader> loader(new Loader(file, nullptr));
    return boost::intrusive_ptr<Node>(loader->read(true));
}

void InlineScene_Kivo(benchmark::State& state)
{
    kivo::database::inits();
    kivo::display::viz3D::inits();
    AllocationCount allocations(state);
    Node3D::clearModelCache();
    for (auto _ : state)
    {
        boost::intrusive_ptr<Node> root = load(files().withUrl);
        // The inlines' URL nodes are found in the scene graph, where the
        // cull finds them for the pager.
        osg::Group* drawn = static_cast<Group3D*>(root.get())->getOsgNode()->asGroup();
        unsigned int read = 0;
        for (unsigned int i = 0; i < drawn->getNumChildren(); ++i)
        {
            // What the pager does for a URL node's request: read its file
            // with its options, then hang the model under the node.
            InlineUrlNode* place = static_cast<InlineUrlNode*>(static_cast<GroupInline*>(drawn->getChild(i))->getURL());
            const InlineModelFile* file = place->getFile();
            osg::ref_ptr<osg::Node> model =
                file->getOptions()->getReadFileCallback()->readNode(file->getName(), file->getOptions()).getNode();
            if (model && model->asGroup() && model->asGroup()->getNumChildren() > 0)
                ++read;
            place->addChild(model.get());
        }
        if (read != kInlines)
            state.SkipWithError("a model was not read");
        benchmark::DoNotOptimize(root);
        // The scene goes first, then the model, as on the other side.
        root.reset();
        Node3D::clearModelCache();
    }
}
BENCHMARK(InlineScene_Kivo)->Unit(benchmark::kMillisecond);

void modelOncePlusInlines(benchmark::State& state, const std::string& scene)
{
    kivo::database::inits();
    kivo::display::viz3D::inits();
    AllocationCount allocations(state);
    for (auto _ : state)
    {
        osg::ref_ptr<osg::Node> model;
        boost::intrusive_ptr<Node> root = load(scene);
        model = osgDB::readRefNodeFile(files().model);
        if (!model || static_cast<Group3D*>(root.get())->getNumChildren() != kInlines)
            state.SkipWithError("nothing loaded");
        benchmark::DoNotOptimize(root);
    }
}

void ModelOncePlusEmptyInlines(benchmark::State& state)
{
    modelOncePlusInlines(state, files().withoutUrl);
}
BENCHMARK(ModelOncePlusEmptyInlines)->Unit(benchmark::kMillisecond);

void ModelOncePlusInlinesOfEmptyUrl(benchmark::State& state)
{
    modelOncePlusInlines(state, files().withEmptyUrl);
}
BENCHMARK(ModelOncePlusInlinesOfEmptyUrl)->Unit(benchmark::kMillisecond);

} // namespace
