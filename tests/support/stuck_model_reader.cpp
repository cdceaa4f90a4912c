// An osgDB reader for ".ac" models that never returns: a stand-in for a
// stock reader caught in a corrupt file, which no thread can stop. The
// host tests put it first in OSG_LIBRARY_PATH.
#include <osgDB/Registry>

#include <chrono>
#include <thread>

namespace
{

class StuckModelReader : public osgDB::ReaderWriter
{
public:
    StuckModelReader() { supportsExtension("ac", "a model whose reading never ends"); }
    const char* className() const override { return "stuck model reader"; }
    ReadResult readNode(const std::string&, const osgDB::Options*) const override { stuck(); }
    ReadResult readNode(std::istream&, const osgDB::Options*) const override { stuck(); }

private:
    [[noreturn]] static void stuck()
    {
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }
};

} // namespace

REGISTER_OSGPLUGIN(ac, StuckModelReader)
