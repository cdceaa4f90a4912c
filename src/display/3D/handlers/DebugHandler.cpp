/*
 * Shows the frame rate as text: frame times add up until they pass a third of a second, then the
 * average is written and counting starts again.
 */
#include <kivo/display/3D/handlers/DebugHandler>
#include <kivo/display/3D/viewer/Viewport3D>

#include <cstdio>

namespace kivo
{
namespace display
{
namespace viz3D
{

DebugHandler::DebugHandler(Viewport3D* viewport, osg::ref_ptr<osgText::Text> text)
    : _viewport(viewport), _text(text), _time(0.0), _frames(0), _buffer{}
{
}

void DebugHandler::setLabel(const std::string& label)
{
    if (_text)
        _text->setText(label);
}

bool DebugHandler::handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter&)
{
    if (ea.getEventType() != osgGA::GUIEventAdapter::FRAME)
        return false;
    _time += _viewport ? _viewport->getLastFrameTime() : 0.0f;
    ++_frames;
    // 20 frames in 0.4 s give 20 / 0.4 = "50.0"; the test also keeps the divisor above zero.
    if (_time > 0.33333)
    {
        std::snprintf(_buffer, sizeof(_buffer), "%.1f", _frames / _time);
        _time = 0.0;
        _frames = 0;
    }
    // Runs on each FRAME, so a text from setLabel() lasts only until the next one.
    if (_text)
        _text->setText(_buffer);
    return false;
}

} // namespace viz3D
} // namespace display
} // namespace kivo
