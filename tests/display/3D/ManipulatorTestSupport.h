// Events and an action adapter for driving camera manipulators directly.
#ifndef KIVO_TESTS_DISPLAY3D_MANIPULATORTESTSUPPORT_H
#define KIVO_TESTS_DISPLAY3D_MANIPULATORTESTSUPPORT_H

#include <osg/Matrixd>
#include <osg/io_utils>
#include <osg/Vec3d>
#include <osgGA/GUIActionAdapter>
#include <osgGA/GUIEventAdapter>

#include <utility>
#include <vector>

namespace kivo
{
namespace test
{

typedef osgGA::GUIEventAdapter EA;

/// Records what a manipulator asks of its action adapter.
class RecordingAdapter : public osgGA::GUIActionAdapter
{
public:
    void requestRedraw() override { ++redraws; }
    void requestContinuousUpdate(bool on) override { continuous.push_back(on); }
    void requestWarpPointer(float x, float y) override { warps.emplace_back(x, y); }

    int redraws = 0;
    std::vector<bool> continuous;
    std::vector<std::pair<float, float>> warps;
};

/// An event with its pointer given in -1..1 (0 = centre, y upwards).
inline osg::ref_ptr<EA> makeEvent(EA::EventType type, float x = 0.0f, float y = 0.0f, double time = 0.0,
                                  int buttonMask = 0, int modifiers = 0)
{
    osg::ref_ptr<EA> ea = new EA;
    ea->setEventType(type);
    ea->setInputRange(-1.0f, -1.0f, 1.0f, 1.0f);
    ea->setMouseYOrientation(EA::Y_INCREASING_UPWARDS);
    ea->setX(x);
    ea->setY(y);
    ea->setTime(time);
    ea->setButtonMask(static_cast<unsigned int>(buttonMask));
    ea->setModKeyMask(static_cast<unsigned int>(modifiers));
    if (type == EA::PUSH || type == EA::RELEASE)
        ea->setButton(buttonMask);
    return ea;
}

inline osg::ref_ptr<EA> keyEvent(EA::EventType type, int key, int modifiers = 0, int unmodifiedKey = 0)
{
    osg::ref_ptr<EA> ea = makeEvent(type, 0.0f, 0.0f, 0.0, 0, modifiers);
    ea->setKey(key);
    ea->setUnmodifiedKey(unmodifiedKey ? unmodifiedKey : key);
    return ea;
}

/// The camera's forward (-Z) and up (+Y) axes in world coordinates.
inline osg::Vec3d forwardOf(const osg::Matrixd& camera)
{
    return osg::Matrixd::transform3x3(osg::Vec3d(0.0, 0.0, -1.0), camera);
}
inline osg::Vec3d upOf(const osg::Matrixd& camera)
{
    return osg::Matrixd::transform3x3(osg::Vec3d(0.0, 1.0, 0.0), camera);
}

} // namespace test
} // namespace kivo

#endif
