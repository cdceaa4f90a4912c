/*
 * On a FRAME event, brings the viewport's transforms up to date and then gives the camera's
 * position to the listed sensors that can test it. The result is false on all paths, so the event
 * stays open to other handlers.
 */
#include <kivo/display/3D/handlers/AnimationUpdateHandler>
#include <kivo/display/3D/Converter>
#include <kivo/display/3D/handlers/Providers>
#include <kivo/display/3D/viewer/Viewport3D>

namespace kivo
{
namespace display
{
namespace viz3D
{

bool AnimationUpdateHandler::handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter&)
{
    if (ea.getEventType() != osgGA::GUIEventAdapter::FRAME || !_viewport)
        return false;
    _viewport->computeTransforms();
    _viewport->getProximitySensorList().snapshot(_sensors);
    if (!_sensors.empty())
    {
        // The inverse view matrix takes eye space to world space, so its translation is the eye's
        // world position.
        osg::Vec3d eye = _viewport->getCamera()->getInverseViewMatrix().getTrans();
        kivo::basic::Vec3 position(static_cast<float>(eye.x()), static_cast<float>(eye.y()),
                                   static_cast<float>(eye.z()));
        for (auto& sensor : _sensors)
            if (EyePositionTest* test = dynamic_cast<EyePositionTest*>(sensor.get()))
                test->contains(position);
        _sensors.clear();
    }
    return false;
}

} // namespace viz3D
} // namespace display
} // namespace kivo
