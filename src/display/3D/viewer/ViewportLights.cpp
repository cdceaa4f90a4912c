// The viewport's global light switching: a light that shines everywhere is
// switched on in the state set of every light node the viewport lists.
#include <kivo/display/3D/viewer/Viewport3D>

#include <osg/StateSet>

namespace kivo
{
namespace display
{
namespace viz3D
{

namespace
{

void setLightModes(const DisplayNodeList& lights, osg::LightSource* source, osg::StateAttribute::GLModeValue value)
{
    if (!source)
        return;
    for (const boost::intrusive_ptr<Node3D>& light : lights.snapshot())
        if (osg::Node* node = light->getOsgNode())
            source->setStateSetModes(*node->getOrCreateStateSet(), value);
}

} // namespace

void Viewport3D::switchOn(osg::LightSource* source)
{
    setLightModes(getLightList(), source, osg::StateAttribute::ON);
}

void Viewport3D::switchOff(osg::LightSource* source)
{
    setLightModes(getLightList(), source, osg::StateAttribute::OFF);
}

} // namespace viz3D
} // namespace display
} // namespace kivo
