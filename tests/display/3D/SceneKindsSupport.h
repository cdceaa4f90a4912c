// Helpers of the scene node kind tests: update traversals at chosen frame
// times (never the wall clock); scenes are read by LoadedScene.
#ifndef KIVO_TESTS_DISPLAY3D_SCENEKINDSSUPPORT_H
#define KIVO_TESTS_DISPLAY3D_SCENEKINDSSUPPORT_H

#include "ViewportHarness.h"

#include <osg/FrameStamp>
#include <osg/Node>
#include <osgUtil/UpdateVisitor>

#include <boost/intrusive_ptr.hpp>

#include <string>

namespace kivo
{
namespace test
{

/// One update traversal of a scene-graph subtree at frame time seconds.
inline void updateAt(osg::Node* root, double seconds)
{
    static int frame = 0;
    osg::ref_ptr<osgUtil::UpdateVisitor> visitor = new osgUtil::UpdateVisitor;
    osg::ref_ptr<osg::FrameStamp> stamp = new osg::FrameStamp;
    stamp->setFrameNumber(++frame);
    stamp->setReferenceTime(seconds);
    stamp->setSimulationTime(seconds);
    visitor->setFrameStamp(stamp.get());
    root->accept(*visitor);
}

} // namespace test
} // namespace kivo

#endif
