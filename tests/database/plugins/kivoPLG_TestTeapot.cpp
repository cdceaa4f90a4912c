// A scene plug-in for the tests: registers "TestTeapot" and "TestTeapotLid".
#include <kivo/database/core/Object>
#include <kivo/database/core/Registration>

namespace
{

using kivo::database::Object;
using kivo::database::Type;

class TestTeapot : public Object
{
public:
    KIVO_DECLARE_EXPLICIT_TYPE()
};

class TestTeapotLid : public Object
{
public:
    KIVO_DECLARE_EXPLICIT_TYPE()
};

KIVO_REGISTER_TYPE(TestTeapot, Object)
KIVO_REGISTER_TYPE(TestTeapotLid, Object)

int registrations = 0;

} // namespace

extern "C" int dynobj_register()
{
    // The count goes up on each call of the entry, while the number of types registered stays the
    // same, so test_registrations tells how often the entry ran, not how many types it brought.
    ++registrations;
    TestTeapot::init();
    TestTeapotLid::init();
    return 0;
}

extern "C" int test_registrations()
{
    return registrations;
}
