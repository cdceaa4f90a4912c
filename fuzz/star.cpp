// Star catalogues as text from anywhere: every input must parse without a
// crash, and every point read must have its colour.
#include "../src/osgplugins/star/StarCatalogue.h"

#include <osg/Geometry>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kivo::display::viz3D;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    const StarCatalogue catalogue = parseStarCatalogue(in);
    if (catalogue.vertices->size() != catalogue.colours->size())
        std::abort();
    if (catalogue.binary)
        return 0;
    osg::ref_ptr<osg::Geode> node = buildStarNode(catalogue);
    const osg::Geometry* geometry = node->getDrawable(0)->asGeometry();
    if (geometry->getVertexArray()->getNumElements() != catalogue.vertices->size())
        std::abort();
    return 0;
}
