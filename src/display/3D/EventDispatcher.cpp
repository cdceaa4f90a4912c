#include <kivo/display/3D/EventDispatcher>

namespace kivo
{
namespace display
{
namespace viz3D
{

bool EventDispatcher::handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& aa, osg::Object* object,
                             osg::NodeVisitor* nv)
{
    // By index and with a reference: a handler may append handlers while it runs.
    if (ea.getEventType() == osgGA::GUIEventAdapter::FRAME)
    {
        for (std::size_t i = 0; i < _handlers->size(); ++i)
        {
            osg::ref_ptr<osgGA::GUIEventHandler> handler = (*_handlers)[i];
            handler->handle(ea, aa, object, nv);
        }
        return false;
    }
    for (std::size_t i = 0; i < _handlers->size(); ++i)
    {
        osg::ref_ptr<osgGA::GUIEventHandler> handler = (*_handlers)[i];
        if (handler->handle(ea, aa, object, nv))
            return true;
    }
    return false;
}

} // namespace viz3D
} // namespace display
} // namespace kivo
