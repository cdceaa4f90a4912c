#ifndef KIVO_OSGPLUGINS_OV_IVECHECK_H
#define KIVO_OSGPLUGINS_OV_IVECHECK_H

#include <osg/Node>
#include <osgDB/Options>
#include <osgDB/ReaderWriter>

#include <string>

namespace kivo::display::viz3D::ive
{

/// Whether every geometry below `node` draws only vertices it has: each
/// primitive's indices and ranges lie inside its vertex array, and arrays
/// bound per vertex are not shorter than it. False with `why` set.
bool geometrySound(osg::Node& node, std::string& why);

/// Reads `plain` with `reader` in a child process first, because the stock
/// "ive" reader can crash or loop for ever on damaged data that carries no
/// integrity trailer. The child reads no nested file, checks the geometry,
/// computes the bound and says whether all went well; one that has not
/// ended after a few seconds is killed. False with `why` set.
bool readsInChild(osgDB::ReaderWriter& reader, const std::string& plain, const osgDB::Options* options,
                  std::string& why);

} // namespace kivo::display::viz3D::ive

#endif
