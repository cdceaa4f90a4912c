/*
 * Two visitors built on OSG's segment intersection. The first gathers the touch sensors it passes
 * during traversal, so that their rollOver can be switched off together later. The second tests a
 * pick segment and a collision segment in a single pass over the scene.
 */
#include <kivo/database/fields/SField>
#include <kivo/display/3D/handlers/PickVisitor>
#include <kivo/display/3D/nodes/TouchSensor>

namespace kivo
{
namespace display
{
namespace viz3D
{

PickVisitor::PickVisitor() = default;

PickVisitor::~PickVisitor() = default;

// The sensor is noted before the base class tests the transform, so being in _sensors means it was
// reached, not that it was hit.
void PickVisitor::apply(osg::Transform& transform)
{
    if (TouchSensor* sensor = dynamic_cast<TouchSensor*>(Node3D::getKIVONode(&transform)))
        _sensors.emplace_back(sensor);
    osgUtil::IntersectVisitor::apply(transform);
}

void PickVisitor::turnOffTS()
{
    for (auto& sensor : _sensors)
        if (sensor->rollOver->getValue())
            sensor->rollOver->setValue(false);
}

void PickVisitor::resetGlobal()
{
    reset();
    // Must come before the clear, because it walks _sensors.
    turnOffTS();
    _sensors.clear();
}

PickCollVisitor::PickCollVisitor() = default;

PickCollVisitor::~PickCollVisitor() = default;

void PickCollVisitor::getIntersections(osg::Node* node, const osg::Vec3f& pickStart, const osg::Vec3f& pickEnd,
                                       const osg::Vec3f& collisionStart, const osg::Vec3f& collisionEnd,
                                       std::vector<osgUtil::Hit>& pickHits, std::vector<osgUtil::Hit>& collisionHits)
{
    _pickSegment = new osg::LineSegment(pickStart, pickEnd);
    _collisionSegment = new osg::LineSegment(collisionStart, collisionEnd);
    // OSG calls a segment invalid when its ends coincide. It is then left out of the traversal and
    // its hit list comes back empty.
    if (_pickSegment->valid())
        addLineSegment(_pickSegment.get());
    if (_collisionSegment->valid())
        addLineSegment(_collisionSegment.get());
    if (node)
        node->accept(*this);
    _pickList = getHitList(_pickSegment.get());
    _collisionList = getHitList(_collisionSegment.get());
    pickHits = _pickList;
    collisionHits = _collisionList;
}

} // namespace viz3D
} // namespace display
} // namespace kivo
