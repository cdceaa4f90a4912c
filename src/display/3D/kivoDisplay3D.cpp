// The display library's entry: its load-time line and its type registration.
#include <kivo/display/3D/Avatar>
#include <kivo/display/3D/Group3D>
#include <kivo/display/3D/HUDImage>
#include <kivo/display/3D/HUDText>
#include <kivo/display/3D/Inits>
#include <kivo/display/3D/Inline>
#include <kivo/display/3D/Node3D>
#include <kivo/display/3D/Text>
#include <kivo/display/3D/Viewpoint>
#include <kivo/display/3D/Viewport3D>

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

__attribute__((constructor)) void announceLoad()
{
    std::fputs("MAIN DISPLAY 3D\n", stdout);
}

std::mutex& registrationMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

void inits()
{
    static std::atomic<bool> registered(false);
    if (registered.load())
        return;
    std::lock_guard<std::mutex> guard(registrationMutex());
    if (registered.load())
        return;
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
    registered = true;
}

} // namespace viz3D
} // namespace display
} // namespace kivo
