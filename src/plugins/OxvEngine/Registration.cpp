// The module's one entry: the database calls it when a scene first names
// "OXVEngine" (in any letter case).
#include "OXVEngine.h"

extern "C" __attribute__((visibility("default"))) int dynobj_register()
{
    // A second call finds the type registered and does nothing.
    if (!kivo::OXVEngine::getClassType())
        kivo::OXVEngine::init();
    return 0;
}
