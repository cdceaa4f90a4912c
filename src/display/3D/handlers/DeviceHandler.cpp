#include <kivo/display/3D/handlers/DeviceHandler>

namespace kivo
{
namespace display
{
namespace viz3D
{

// Type name as the system knows it; no create function (abstract).
::kivo::database::Type* DeviceHandler::_classType = nullptr;

void DeviceHandler::init()
{
    ::kivo::database::registration::registerType<kivo::database::Node>(_classType,
                                                                       "kivo::display::viz3D::DeviceHandler", nullptr);
}

::kivo::database::Object* DeviceHandler::createInstance()
{
    return nullptr;
}

DeviceHandler::DeviceHandler() : Node() {}

DeviceHandler::~DeviceHandler() = default;

} // namespace viz3D
} // namespace display
} // namespace kivo
