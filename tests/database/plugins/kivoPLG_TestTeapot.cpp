// A scene plug-in for the tests: registers "TestTeapot" and "TestTeapotLid".
#include <kivo/database/core/Object>
#include <kivo/database/core/Type>

namespace
{

using kivo::database::Object;
using kivo::database::Type;

class TestTeapot : public Object
{
public:
    TestTeapot() { type = _classType; }
    Type* getType() const override { return type; }
    static Object* createInstance() { return new TestTeapot; }
    static Type* _classType;
};

class TestTeapotLid : public Object
{
public:
    TestTeapotLid() { type = _classType; }
    Type* getType() const override { return type; }
    static Object* createInstance() { return new TestTeapotLid; }
    static Type* _classType;
};

Type* TestTeapot::_classType = nullptr;
Type* TestTeapotLid::_classType = nullptr;

int registrations = 0;

} // namespace

extern "C" int dynobj_register()
{
    ++registrations;
    if (TestTeapot::_classType)
        return 0;
    Object::init();
    TestTeapot::_classType = new Type(Object::getClassType(), "TestTeapot");
    TestTeapot::_classType->setCreateInstanceFunction(&TestTeapot::createInstance);
    Object::getClassType()->addChild(TestTeapot::_classType);
    TestTeapotLid::_classType = new Type(Object::getClassType(), "TestTeapotLid");
    TestTeapotLid::_classType->setCreateInstanceFunction(&TestTeapotLid::createInstance);
    Object::getClassType()->addChild(TestTeapotLid::_classType);
    return 0;
}

extern "C" int test_registrations()
{
    return registrations;
}
