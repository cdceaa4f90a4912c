/*
 * Groups its children under a state set whose polygon offset of -1, -1 moves their filled polygons
 * slightly nearer in depth, so they win over coplanar surfaces under the usual less-than depth
 * test.
 */
#include <kivo/display/3D/nodes/PolygonOffset>

#include <osg/PolygonOffset>
#include <osg/StateSet>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(PolygonOffset, Group3D, "PolygonOffset", new PolygonOffset)

PolygonOffset::PolygonOffset(Manager* manager, CallbackThread* thread) : Group3D(manager, thread)
{
    osg::StateSet* state = new osg::StateSet;
    state->setAttributeAndModes(new osg::PolygonOffset(-1.0f, -1.0f), osg::StateAttribute::ON);
    getOsgNode()->setStateSet(state);
    markFieldsChanged();
}

PolygonOffset::~PolygonOffset() = default;

} // namespace viz3D
} // namespace display
} // namespace kivo
