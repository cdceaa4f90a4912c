// The module's one entry: the database calls it when a scene first names
// "SDRMaster", "SDRNode" or "SDRPreNode" (in any letter case); each name
// leads to this module (see CMakeLists.txt).
#include "SDRNodes.h"

extern "C" __attribute__((visibility("default"))) int dynobj_register()
{
    using namespace kivo::display::viz3D;
    // A second call finds the types registered and does nothing.
    if (!SDRMaster::getClassType())
    {
        SDRMaster::init();
        SDRNode::init();
        SDRPreNode::init();
    }
    return 0;
}
