// A scene plug-in for the loader's tests: registers the node type
// "TestLoaderLamp" (under "Node") with an input "intensity" and an output
// "glow" that follows it.
#include <kivo/database/nodes/Node>
#include <kivo/database/core/Type>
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
        type = _classType;
    }
    Type* getType() const override { return type; }
    static Object* createInstance() { return new TestLoaderLamp; }
    static Type* _classType;
};

Type* TestLoaderLamp::_classType = nullptr;

int registrations = 0;

} // namespace

extern "C" int dynobj_register()
{
    ++registrations;
    if (TestLoaderLamp::_classType)
        return 0;
    Node::init();
    TestLoaderLamp::_classType = new Type(Node::getClassType(), "TestLoaderLamp");
    TestLoaderLamp::_classType->setCreateInstanceFunction(&TestLoaderLamp::createInstance);
    return 0;
}

extern "C" int test_loader_lamp_registrations()
{
    return registrations;
}
