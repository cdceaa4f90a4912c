// Shared set-up of the depth-range renderer's tests: coloured quads and
// boxes as plain scene-graph content below the renderer's nodes, and the
// drawables a render stage received.
#ifndef KIVO_TESTS_PLUGINS_SDRMASTER_SDRTESTSUPPORT_H
#define KIVO_TESTS_PLUGINS_SDRMASTER_SDRTESTSUPPORT_H

#include "SDRCull.h"
#include "SDRNodes.h"

#include <kivo/database/Inits>
#include <kivo/display/3D/Inits>

#include <osg/Geode>
#include <osg/Geometry>
#include <osg/MatrixTransform>
#include <osg/ShapeDrawable>
#include <osgUtil/RenderStage>
#include <osgUtil/StateGraph>

#include "ViewportHarness.h"

#include <osg/Notify>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

namespace kivo
{
namespace test
{

/// A square of half-size half at depth z in front of the default camera
/// (which looks down -z from the origin), in one colour, unlit.
inline osg::Geode* square(float z, float half, const osg::Vec4& colour)
{
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> corners = new osg::Vec3Array;
    corners->push_back(osg::Vec3(-half, -half, z));
    corners->push_back(osg::Vec3(half, -half, z));
    corners->push_back(osg::Vec3(half, half, z));
    corners->push_back(osg::Vec3(-half, half, z));
    geometry->setVertexArray(corners.get());
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array;
    colours->push_back(colour);
    geometry->setColorArray(colours.get(), osg::Array::BIND_OVERALL);
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_QUADS, 0, 4));
    osg::Geode* geode = new osg::Geode;
    geode->addDrawable(geometry.get());
    geode->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    return geode;
}

/// A box centred at depth z, a tenth of its distance wide (so that none
/// is too small on screen to be drawn).
inline osg::Geode* boxAt(float z)
{
    osg::Geode* geode = new osg::Geode;
    geode->addDrawable(new osg::ShapeDrawable(new osg::Box(osg::Vec3(0.0f, 0.0f, z), std::abs(z) / 10.0f)));
    return geode;
}

/// Every drawable a render bin (and its child bins) received.
inline void collectDrawables(const osgUtil::RenderBin* bin, std::set<const osg::Drawable*>& out)
{
    for (const osgUtil::StateGraph* graph : bin->getStateGraphList())
        for (const auto& leaf : graph->_leaves)
            out.insert(leaf->getDrawable());
    for (const osgUtil::RenderLeaf* leaf : bin->getRenderLeafList())
        out.insert(leaf->getDrawable());
    for (const auto& child : bin->getRenderBinList())
        collectDrawables(child.second.get(), out);
}

inline bool stageDraws(const osgUtil::RenderStage* stage, const osg::Geode* geode)
{
    std::set<const osg::Drawable*> drawables;
    collectDrawables(stage, drawables);
    return drawables.count(geode->getDrawable(0)) != 0;
}

/// OpenSceneGraph's warnings, kept for the life of the object.
class NotifyCapture : public osg::NotifyHandler
{
public:
    void notify(osg::NotifySeverity, const char* message) override { text += message; }
    std::string text;
};

class ScopedNotifyCapture
{
public:
    ScopedNotifyCapture()
        : _capture(new NotifyCapture), _previous(osg::getNotifyHandler()), _level(osg::getNotifyLevel())
    {
        if (_level < osg::WARN)
            osg::setNotifyLevel(osg::WARN);
        osg::setNotifyHandler(_capture.get());
    }
    ~ScopedNotifyCapture()
    {
        osg::notify(osg::WARN).flush();
        osg::setNotifyHandler(_previous.get());
        osg::setNotifyLevel(_level);
    }
    /// What was written so far (pending text flushed first).
    std::string text()
    {
        osg::notify(osg::WARN).flush();
        return _capture->text;
    }

private:
    osg::ref_ptr<NotifyCapture> _capture;
    osg::ref_ptr<osg::NotifyHandler> _previous;
    osg::NotifySeverity _level;
};

/// Drawing tests: skipped where no X display can be opened, failed
/// instead when CI is set.
#define KIVO_SDR_REQUIRE_DISPLAY()                                                                                     \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!::kivo::test::ViewportHarness::displayAvailable())                                                        \
        {                                                                                                              \
            if (std::getenv("CI"))                                                                                     \
                FAIL() << "no X display";                                                                              \
            GTEST_SKIP() << "no X display";                                                                            \
        }                                                                                                              \
    } while (0)

class SdrTest : public testing::Test
{
protected:
    void SetUp() override
    {
        kivo::database::inits();
        kivo::display::viz3D::inits();
        kivo::display::viz3D::SDRMaster::init();
        kivo::display::viz3D::SDRNode::init();
        kivo::display::viz3D::SDRPreNode::init();
    }
};

} // namespace test
} // namespace kivo

#endif
