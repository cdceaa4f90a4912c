#include <kivo/display/3D/handlers/EventDispatcher>
#include <kivo/platform/KeyState>

namespace kivo
{
namespace display
{
namespace viz3D
{

void EventDispatcher::noteKeys(const osgGA::GUIEventAdapter& ea)
{
    typedef osgGA::GUIEventAdapter EA;
    switch (ea.getEventType())
    {
    case EA::KEYDOWN:
    case EA::KEYUP:
    {
        // With Ctrl held a letter comes as its control character; the
        // unmodified key names the key itself.
        int symbol = ea.getUnmodifiedKey() ? ea.getUnmodifiedKey() : ea.getKey();
        kivo::platform::keys::eventTable().setKeyDown(kivo::platform::virtualKeyOfKeySymbol(symbol),
                                                      ea.getEventType() == EA::KEYDOWN);
        break;
    }
    case EA::CLOSE_WINDOW:
    case EA::QUIT_APPLICATION:
        // No key-up will come from a window that goes away.
        kivo::platform::keys::eventTable().clear();
        break;
    default:
        break;
    }
}

bool EventDispatcher::handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& aa, osg::Object* object,
                             osg::NodeVisitor* nv)
{
    noteKeys(ea);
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
