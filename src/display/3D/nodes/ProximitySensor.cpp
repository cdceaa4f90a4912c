/*
 * Tells whether a point lies inside a sphere that is also drawn in the scene. receiveWorldMatrix
 * keeps the inverse of the sensor's world matrix, containsPoint uses it to test points in the
 * sensor's own frame and updates the in field, and osgUpdateNodeCallback carries center and radius
 * over to the drawn shape. The test reads the fields directly, so it does not wait for the
 * drawing.
 */
#include <kivo/display/3D/Converter>
#include <kivo/display/3D/nodes/ProximitySensor>
#include <kivo/display/3D/viewer/Viewport3D>

#include <iostream>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(ProximitySensor, Node3D, "proximitysensor", new ProximitySensor)

ProximitySensor::ProximitySensor(Manager* manager, CallbackThread* thread)
    : Node3D(manager, thread), _inverse(osg::Matrixf::identity()), _placed(true)
{
    Sensor::interfaceInit();
    center = new SFVec3(INPUT, "center", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    radius = new SFFloat(INPUT, "radius", this, 0.0f);
    in = new SFBool(INPUT, "in", this, false);
    active = new SFBool(INPUT, "active", this, true);
    _sphere = new osg::Sphere(osg::Vec3f(0.0f, 0.0f, 0.0f), radius->getValue());
    osg::ref_ptr<osg::TessellationHints> hints = new osg::TessellationHints;
    // Half the default detail gives the drawn sphere fewer polygons; containsPoint does not use
    // the mesh, so its result is unaffected.
    hints->setDetailRatio(0.5f);
    _drawable = new osg::ShapeDrawable(_sphere.get(), hints.get());
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(_drawable.get());
    setOsgNode(geode.get());
    markFieldsChanged();
}

ProximitySensor::~ProximitySensor() = default;

Interface* ProximitySensor::queryInterface(InterfaceType* interfaceType)
{
    if (interfaceType && interfaceType == Sensor::getInterfaceType())
        return static_cast<Sensor*>(this);
    return nullptr;
}

void ProximitySensor::write() {}

void ProximitySensor::write(ProximitySensor* sensor)
{
    if (!sensor)
        std::cout << "ProximitySensor node null" << std::endl;
}

void ProximitySensor::addViewport3D(Viewport3D* viewport)
{
    if (!viewport)
        return;
    viewport->addProximitySensor(this);
    Node3D::addViewport3D(viewport);
}

void ProximitySensor::removeViewport3D(Viewport3D* viewport)
{
    if (!viewport)
        return;
    viewport->removeProximitySensor(this);
    Node3D::removeViewport3D(viewport);
}

void ProximitySensor::setInverseTransformMatrix(const osg::Matrixf& matrix)
{
    _inverse = matrix;
    _placed = true;
}

void ProximitySensor::receiveWorldMatrix(const osg::Matrixf& world)
{
    Node3D::receiveWorldMatrix(world);
    osg::Matrixf inverse;
    // On failure _inverse keeps its old value, which containsPoint disregards while _placed is
    // false; the next matrix that can be inverted sets _placed again.
    if (inverse.invert(world))
        setInverseTransformMatrix(inverse);
    else
        // A transform that flattens space (a zero scale) leaves no region
        // to be in.
        _placed = false;
}

bool ProximitySensor::containsPoint(const kivo::basic::Vec3& p)
{
    // The sphere is drawn under the transforms above the sensor; the point
    // is brought into that same frame before it is compared.
    osg::Vec3f local = Converter::convertToOsg(p) * _inverse;
    // With radius 2, center at the origin and the sensor moved to (10, 0, 0), the point (11, 0, 0)
    // becomes (1, 0, 0): 1 <= 4, so it is inside. Comparing squares saves the square root, and a
    // point exactly on the surface counts as inside.
    osg::Vec3f offset = local - Converter::convertToOsg(center->getValue());
    float r = radius->getValue();
    bool inside = _placed && offset.length2() <= r * r;
    // in is written only when the answer differs from it, on entering or leaving. While active is
    // false it holds its last value, yet the return value still gives the geometric answer.
    if (!in->getValue())
    {
        if (inside && active->getValue())
            in->setValue(true);
    }
    else if (!inside && active->getValue())
        in->setValue(false);
    return inside;
}

void ProximitySensor::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    Node3D::osgUpdateNodeCallback(node, nv);
    bool rebuild = false;
    if (center->hasChanged())
    {
        _sphere->setCenter(Converter::convertToOsg(center->getValue()));
        center->setHasChanged(false);
        rebuild = true;
    }
    if (radius->hasChanged())
    {
        _sphere->setRadius(radius->getValue());
        radius->setHasChanged(false);
        rebuild = true;
    }
    // The drawable keeps the vertices of its last build; a moved or resized
    // sphere must be built again to be seen where it is tested.
    if (rebuild)
    {
        _drawable->build();
        _drawable->dirtyBound();
    }
}

} // namespace viz3D
} // namespace display
} // namespace kivo
