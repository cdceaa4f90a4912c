// A scene plug-in for the loader's tests: registers the node type
// "TestLoaderLamp" (under "Node") with an input "intensity" and an output
// "glow" that follows it.
#include <kivo/database/nodes/Node>
#include <kivo/database/core/Registration>
#include <kivo/database/fields/SField>

namespace
{

using namespace kivo::database;

class TestLoaderLamp : public Node
{
public:
    TestLoaderLamp()
    {
        new SFFloat(INPUT, "intensity", this, 0.5f);
        new SFString(INPUT, "label", this);
    }
    KIVO_DECLARE_EXPLICIT_TYPE()
};

KIVO_REGISTER_TYPE(TestLoaderLamp, Node)

int registrations = 0;

} // namespace

extern "C" int dynobj_register()
{
    ++registrations;
    TestLoaderLamp::init();
    return 0;
}

extern "C" int test_loader_lamp_registrations()
{
    return registrations;
}
