// The display library's entry: its load-time line and its type registration.
#include <kivo/display/3D/nodes/ActionList>
#include <kivo/display/3D/nodes/Animation>
#include <kivo/display/3D/nodes/Avatar>
#include <kivo/display/3D/nodes/CameraNode>
#include <kivo/display/3D/nodes/Group3D>
#include <kivo/display/3D/nodes/HUDImage>
#include <kivo/display/3D/nodes/HUDText>
#include <kivo/display/3D/Inits>
#include <kivo/display/3D/nodes/Inline>
#include <kivo/display/3D/nodes/KeyHandlerNode>
#include <kivo/display/3D/nodes/LOD>
#include <kivo/display/3D/nodes/Light>
#include <kivo/display/3D/nodes/ManipulatorNodes>
#include <kivo/display/3D/nodes/Node3D>
#include <kivo/display/3D/nodes/PickHandlerNode>
#include <kivo/display/3D/nodes/PolygonOffset>
#include <kivo/display/3D/nodes/Portal>
#include <kivo/display/3D/nodes/ProximitySensor>
#include <kivo/display/3D/nodes/Sensor>
#include <kivo/display/3D/nodes/Switch>
#include <kivo/display/3D/nodes/Text>
#include <kivo/display/3D/nodes/ToggleButton>
#include <kivo/display/3D/nodes/TouchSensor>
#include <kivo/display/3D/nodes/Transform>
#include <kivo/display/3D/nodes/Viewpoint>
#include <kivo/display/3D/viewer/Viewport3D>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kivo
{
namespace display
{
namespace viz3D
{

namespace
{

// Runs when the library is loaded, ahead of main() if it is linked in. C stdio is ready by then,
// while C++ stream objects may not be constructed yet.
__attribute__((constructor)) void announceLoad()
{
    std::fputs("MAIN DISPLAY 3D\n", stdout);
}

// A local static is built on first use, so inits() can be called from another file's static
// initializer, whatever the order of those.
std::mutex& registrationMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

// Registers the library's types once per process, and later calls return at once. A new node type
// needs its init() in this list, or this function leaves it unregistered. None of the functions
// called here may call inits() again: the flag is still false and the mutex, which is not
// recursive, is held.
void inits()
{
    static std::atomic<bool> registered(false);
    if (registered.load())
        return;
    std::lock_guard<std::mutex> guard(registrationMutex());
    // Checked again under the lock: of two threads that both saw false above, the second waits
    // here and must not register everything twice.
    if (registered.load())
        return;
    Sensor::interfaceInit();
    Node3D::init();
    Group3D::init();
    Inline::init();
    Viewpoint::init();
    RelativeViewpoint::init();
    User3D::init();
    Avatar::init();
    Text::init();
    HUDText::init();
    HUDImage::init();
    Viewport3D::init();
    // Group node kinds (CameraConfig stays unregistered), lights,
    // animation, and visibility by rooms.
    Transform::init();
    Place::init();
    Switch::init();
    LOD::init();
    PolygonOffset::init();
    CameraNode::init();
    PostRender::init();
    Light::init();
    DirectionalLight::init();
    PointLight::init();
    ControlPoint::init();
    AnimationPath::init();
    Animation::init();
    Portal::init();
    Room::init();
    Door::init();
    FlyManipulatorNode::init();
    LookThroughManipulatorNode::init();
    TrackballManipulatorNode::init();
    ViewpointManipulatorNode::init();
    TouchSensor::init();
    ToggleButton::init();
    ProximitySensor::init();
    PickHandlerNode::init();
    KeyHandlerNode::init();
    ActionList::init();
    // Set last, so a thread that reads true without the lock finds all registrations finished. If
    // one of the calls throws, the flag stays false and the next inits() starts again from the
    // top.
    registered = true;
}

} // namespace viz3D
} // namespace display
} // namespace kivo
