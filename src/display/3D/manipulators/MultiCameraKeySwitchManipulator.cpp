/*
 * Keeps its own list of manipulators beside the base class's numbered ones and passes each event
 * to all of them, whichever is selected.
 */
#include <kivo/display/3D/manipulators/MultiCameraKeySwitchManipulator>

void MultiCameraKeySwitchManipulator::addManipulator(osgGA::CameraManipulator* manipulator)
{
    if (!manipulator)
        return;
    // Null never enters the list, so handle() can call each entry untested.
    _manipulators.push_back(manipulator);
    addNumberedMatrixManipulator(manipulator);
}

osgGA::CameraManipulator* MultiCameraKeySwitchManipulator::getMatrixManipulator(unsigned int i)
{
    return i < _manipulators.size() ? _manipulators[i].get() : nullptr;
}

osgGA::CameraManipulator* MultiCameraKeySwitchManipulator::getMatrixManipulator(const osg::Camera*)
{
    return nullptr;
}

bool MultiCameraKeySwitchManipulator::handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& aa)
{
    // By index and with a reference: a manipulator may be added meanwhile.
    for (std::size_t i = 0; i < _manipulators.size(); ++i)
    {
        osg::ref_ptr<osgGA::CameraManipulator> manipulator = _manipulators[i];
        manipulator->handle(ea, aa);
    }
    // Reported as handled whatever the manipulators answered.
    return true;
}
