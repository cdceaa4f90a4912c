#ifndef KIVO_OSGPLUGINS_STAR_STARCATALOGUE_H
#define KIVO_OSGPLUGINS_STAR_STARCATALOGUE_H

#include <osg/Array>
#include <osg/Geode>
#include <osg/ref_ptr>

#include <cstddef>
#include <istream>
#include <string>

namespace kivo::display::viz3D
{

/// What one pass over a star catalogue found.
struct StarCatalogue
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array;
    std::size_t malformedLines = 0;     ///< tagged lines without four readable numbers, skipped
    std::size_t firstMalformedLine = 0; ///< 1-based number of the first of them
    std::size_t otherLines = 0;         ///< lines that are neither blank, comments nor stars
    bool binary = false;                ///< a NUL byte was met: the input is not text
    bool readError = false;             ///< the stream failed before its end
};

/// Reads a catalogue from `in` line by line, whole lines however long.
/// Stops early, with `binary` set, at the first NUL byte.
StarCatalogue parseStarCatalogue(std::istream& in);

/// Parses one line (without its line feed) into `catalogue`.
void parseStarLine(const char* begin, const char* end, std::size_t lineNumber, StarCatalogue& catalogue);

/// The node that draws a catalogue: one geometry of grey points, unlit.
osg::ref_ptr<osg::Geode> buildStarNode(const StarCatalogue& catalogue);

} // namespace kivo::display::viz3D

#endif
