// The file plug-ins against their peers, on the same data in the same run:
// a catalogue of 100,000 stars against std::from_chars of its numbers, and
// a 10 MiB model read as ".ov" against the same model read as ".osgb".
#include <kivo/cryptography/Aes>

#include <osg/Geode>
#include <osg/Geometry>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>
#include <osgDB/WriteFile>

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

/// 10 MiB of vertices and normals.
constexpr unsigned int modelVertices = 10 * 1024 * 1024 / 24;

/// Scratch files made once for the whole run.
struct Files
{
    // Scratch directory that holds the three files below; the destructor removes it with all its
    // contents.
    std::filesystem::path directory;
    std::string catalogue;
    std::string ov;
    std::string osgb;

    Files()
    {
        // mkdtemp needs the six X's at the end and overwrites them in place with a unique suffix,
        // so the path is built in a string that can be changed and is read back from it
        // afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "kivo-bench-osgplugins-XXXXXX").string();
        if (::mkdtemp(&pattern[0]) == nullptr)
            std::abort();
        directory = pattern;
        // Put at the front so that this directory is searched before the other library paths. It
        // has to be there before the first plug-in is looked up, which is at the writes below.
        osgDB::Registry::instance()->getLibraryFilePathList().push_front(KIVO_BENCH_LIBRARY_DIR);
        // A key of the benchmark's own; never a content key.
        kivo::cryptography::Aes::getSingleton()->setKey(
            kivo::cryptography::Aes::convertKey("00112233445566778899aabbccddeeff", 'e').c_str());

        // The fixed seed repeats the same draws on each run. The catalogue draws from the
        // generator first, so a change in the number of stars also changes the vertices of the
        // model.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> position(-1000.0f, 1000.0f);
        std::uniform_real_distribution<float> brightness(0.0f, 2.0f);
        catalogue = (directory / "sky.star").string();
        std::ofstream sky(catalogue);
        sky << "# 100,000 stars\n";
        // The longest line, "s -1000.0000 -1000.0000 -1000.0000 2.000" with its newline, is 41
        // characters, so nothing is cut off.
        char line[128];
        for (int i = 0; i < 100000; ++i)
        {
            std::snprintf(line, sizeof line, "s %.4f %.4f %.4f %.3f\n", position(random), position(random),
                          position(random), brightness(random));
            sky << line;
        }
        // Closing flushes the stream, so the catalogue is complete on disk before a benchmark
        // opens it.
        sky.close();

        // 10 MiB of vertices, normals and one primitive set.
        const int count = static_cast<int>(modelVertices);
        osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
        osg::ref_ptr<osg::Vec3Array> normals = new osg::Vec3Array;
        for (int i = 0; i < count; ++i)
        {
            vertices->push_back(osg::Vec3(position(random), position(random), position(random)));
            normals->push_back(osg::Vec3(0.0f, 0.0f, 1.0f));
        }
        osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
        geometry->setVertexArray(vertices.get());
        geometry->setNormalArray(normals.get(), osg::Array::BIND_PER_VERTEX);
        // A triangle list needs a multiple of three. The 436,906 vertices leave one over, so
        // 436,905 are drawn as 145,635 triangles, while the arrays keep all 436,906.
        geometry->addPrimitiveSet(new osg::DrawArrays(osg::PrimitiveSet::TRIANGLES, 0, count - count % 3));
        osg::ref_ptr<osg::Geode> model = new osg::Geode;
        model->addDrawable(geometry.get());
        ov = (directory / "model.ov").string();
        osgb = (directory / "model.osgb").string();
        // The extension picks the writer plug-in, and both files come from the same node, so the
        // two model benchmarks read equal geometry.
        if (!osgDB::writeNodeFile(*model, ov) || !osgDB::writeNodeFile(*model, osgb))
            std::abort();
    }
    ~Files()
    {
        // The overload with an error code reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
};

/// Vertices of the model's geometry, to show that a read got all of it.
unsigned int verticesIn(osg::Node* node)
{
    // A null node, or a shape other than one geode with one geometry, counts as 0. That never
    // equals modelVertices, so callers see it as a failed read.
    osg::Geode* geode = node != nullptr ? node->asGeode() : nullptr;
    if (geode == nullptr || geode->getNumDrawables() != 1 || geode->getDrawable(0)->asGeometry() == nullptr)
        return 0;
    return geode->getDrawable(0)->asGeometry()->getVertexArray()->getNumElements();
}

// The files are made on the first call and removed at program exit. Callers make that first call
// ahead of their timed loop, which keeps the writing out of the figures.
const Files& files()
{
    static Files instance;
    return instance;
}

// files() must run before the lookup, because its constructor adds the plug-in directory to the
// registry and sets the key. The registry owns the returned reader, so callers don't free it.
osgDB::ReaderWriter* readerFor(const char* extension)
{
    files();
    osgDB::ReaderWriter* rw = osgDB::Registry::instance()->getReaderWriterForExtension(extension);
    if (rw == nullptr)
        std::abort();
    return rw;
}

// Calls the reader directly, not through osgDB::readNodeFile, which leaves the registry's search
// for a plug-in out of the loop. The result is dropped at the end of each pass, so freeing the
// nodes is timed too.
void StarCatalogueThroughThePlugin(benchmark::State& state)
{
    osgDB::ReaderWriter* rw = readerFor("star");
    for (auto _ : state)
    {
        auto result = rw->readNode(files().catalogue, nullptr);
        if (!result.validNode())
            state.SkipWithError("no node");
        benchmark::DoNotOptimize(result.getNode());
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(StarCatalogueThroughThePlugin)->Unit(benchmark::kMillisecond);

/// The peer: the same file read whole, its numbers parsed with from_chars
/// into one vector, nothing else.
void StarNumbersWithFromChars(benchmark::State& state)
{
    // This call also makes the files if no earlier benchmark did, before timing starts.
    const std::string path = files().catalogue;
    for (auto _ : state)
    {
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<float> numbers;
        const char* p = text.data();
        const char* const end = p + text.size();
        while (p < end)
        {
            // The heading holds digits of its own, "100,000", that would otherwise be parsed as
            // numbers. The skip stops at the newline, which the next test steps over.
            if (*p == '#')
            {
                while (p < end && *p != '\n')
                    ++p;
                continue;
            }
            // from_chars doesn't skip leading spaces, so the separators are passed by hand.
            if (*p == 's' || *p == ' ' || *p == '\n')
            {
                ++p;
                continue;
            }
            float value;
            const auto parsed = std::from_chars(p, end, value);
            numbers.push_back(value);
            // When nothing could be parsed, ptr is still p, and moving on by one character keeps
            // the loop from standing still.
            p = parsed.ptr == p ? p + 1 : parsed.ptr;
        }
        benchmark::DoNotOptimize(numbers.data());
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(StarNumbersWithFromChars)->Unit(benchmark::kMillisecond);

void ModelAsOv(benchmark::State& state)
{
    osgDB::ReaderWriter* rw = readerFor("ov");
    for (auto _ : state)
    {
        auto result = rw->readNode(files().ov, nullptr);
        if (verticesIn(result.getNode()) != modelVertices)
            state.SkipWithError("the model did not read whole");
        benchmark::DoNotOptimize(result.getNode());
    }
    // The rate counts the bytes of the .ov file on disk, not the 10 MiB in memory. As the two
    // formats may differ in size, compare the times rather than the rates.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(files().ov)));
}
BENCHMARK(ModelAsOv)->Unit(benchmark::kMillisecond);

void ModelAsOsgb(benchmark::State& state)
{
    osgDB::ReaderWriter* rw = readerFor("osgb");
    for (auto _ : state)
    {
        auto result = rw->readNode(files().osgb, nullptr);
        if (verticesIn(result.getNode()) != modelVertices)
            state.SkipWithError("the model did not read whole");
        benchmark::DoNotOptimize(result.getNode());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(std::filesystem::file_size(files().osgb)));
}
BENCHMARK(ModelAsOsgb)->Unit(benchmark::kMillisecond);

} // namespace
