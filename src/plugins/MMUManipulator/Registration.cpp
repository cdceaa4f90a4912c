// The module's one entry: the database calls it when a scene or script
// first names "MMUManipulator" (in any letter case).
#include "MMUManipulatorNode.h"

extern "C" __attribute__((visibility("default"))) int dynobj_register()
{
    // A second call finds the type registered and does nothing.
    if (!kivo::display::viz3D::MMUManipulatorNode::getClassType())
        kivo::display::viz3D::MMUManipulatorNode::init();
    return 0;
}
