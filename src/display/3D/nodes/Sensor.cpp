/*
 * Creates the sensors' shared InterfaceType on the first interfaceInit call; later calls keep it,
 * so queryInterface can compare pointers.
 */
#include <kivo/display/3D/nodes/Sensor>

namespace kivo
{
namespace display
{
namespace viz3D
{

kivo::database::InterfaceType* Sensor::_interfaceType = nullptr;

Sensor::~Sensor() = default;

void Sensor::interfaceInit()
{
    if (!_interfaceType)
        _interfaceType = new kivo::database::InterfaceType("Sensor");
}

} // namespace viz3D
} // namespace display
} // namespace kivo
