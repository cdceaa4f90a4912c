#include <kivo/database/fields/Field>
#include <kivo/database/fields/FieldClassList>
#include <kivo/database/fields/FieldContainer>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>
#include <kivo/database/core/Type>

#include <typeinfo>

namespace kivo
{
namespace database
{

KIVO_REGISTER_BASE_TYPE(Field, Object)
KIVO_REGISTER_ABSTRACT_TYPE(SField, Field)
KIVO_REGISTER_ABSTRACT_TYPE(MField, Field)

namespace detail
{

int& updateDepth()
{
    thread_local int depth = 0;
    return depth;
}

void reportUpdateTooDeep(const char* fieldClass)
{
    kivoLog::log(ERROR) << "kivo::database::ConnectedField<class kivo::database::" << fieldClass
                        << ">::update : Fields computed from fields nest too deeply; the stored value is used." << endl;
}

bool updateThroughContainer(FieldContainer* container, IConnectedField* field)
{
    return container->updateField(field);
}

void retainContainer(FieldContainer* container)
{
    intrusive_ptr_add_ref(container);
}

void releaseContainer(FieldContainer* container)
{
    intrusive_ptr_release(container);
}

} // namespace detail

Field::Field(FieldType type, const std::string& name, FieldContainer* container)
    : _route(nullptr), _name(name), _container(container)
{
    if (container)
        container->addField(type, this);
}

Field::~Field() = default;

std::string Field::getName()
{
    KIVOScopedLock guard(this);
    return _name;
}

void Field::setName(std::string name)
{
    KIVOScopedLock guard(this);
    _name = std::move(name);
}

FieldContainer* Field::getContainer()
{
    KIVOScopedLock guard(this);
    return _container;
}

void Field::touch()
{
    detail::AnnounceGuard guard(this, [] { return false; });
    notifyListeners();
}

IConnectedField& Field::connected() const
{
    if (!_route)
        throw std::bad_cast();
    return *_route;
}

const Field& Field::copyValue(Field* other)
{
    if (!_route)
    {
        KIVO_LOG_AT(FATAL, "include/kivo/database/fields/Field")
            << "kivo::database::Field::copyValue : Cannot copy non IConnectedField fields (Implementation not done)."
            << endl;
    }
    _route->copyValue(other);
    return *this;
}

void Field::notifyListeners()
{
    KIVOScopedLock guard(this);
    if (!hasCallbacks())
        return;
    // A listener may drop the last reference to this field; it stays alive
    // until every listener has been called.
    detail::KeepAlive keep(this);
    raise([this](Callback* callback)
          { return boost::intrusive_ptr<CallbackEvent>(new CallbackEvent(callback, this)); });
}

namespace
{

template <class F> void connectAs(Field* field, Field* source, bool init)
{
    static_cast<F*>(field)->connect(static_cast<F*>(source), init);
}

struct Connector
{
    Type* (*classType)();
    void (*connect)(Field*, Field*, bool);
};

#define KIVO_CONNECTOR(Class, Base) Connector{&Class::getClassType, &connectAs<Class>},
const Connector kConnectors[] = {KIVO_FOR_EACH_FIELD_CLASS(KIVO_CONNECTOR)};
#undef KIVO_CONNECTOR

} // namespace

void Field::connectSameType(Field* source, bool init)
{
    if (!source)
    {
        KIVO_LOG_AT(CRITICAL, "src/database/fields/Field")
            << "kivo::database::Field::connectSameType : Illegal argument." << endl;
        return;
    }
    Type* mine = getType();
    if (mine != source->getType())
    {
        kivoLog::log(ERROR) << "kivo::database::Field::connectSameType : Cannot connect two fields of different types."
                            << endl;
        return;
    }
    for (const Connector& connector : kConnectors)
    {
        if (mine && connector.classType() == mine)
        {
            connector.connect(this, source, init);
            return;
        }
    }
    KIVO_LOG_AT(FATAL, "src/database/fields/Field")
        << "kivo::database::Field::connectSameType : Unimplemented field type." << endl;
}

} // namespace database
} // namespace kivo
