#include <kivo/database/fields/Field>
#include <kivo/database/fields/FieldClassList>
#include <kivo/database/fields/FieldContainer>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>
#include <kivo/database/core/Type>

#include <typeinfo>
#include <unordered_set>
#include <vector>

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

bool routeMayCountContainer(FieldContainer* source, FieldContainer* target)
{
    if (!source || source == target || !source->keptAliveByRoutes())
        return false;
    if (!target)
        return true;
    // Walk the containers that target keeps alive, following counted
    // routes downwards; meeting source means the count would close a loop.
    // Chains are usually built from their heads, so a new target keeps
    // nothing alive yet and the walk ends at once.
    std::vector<boost::intrusive_ptr<FieldContainer>> pending;
    std::unordered_set<FieldContainer*> seen{target};
    if (target->tryAddRef())
        pending.emplace_back(target, false);
    std::vector<FieldContainer*> found;
    std::vector<boost::intrusive_ptr<Field>> fields;
    while (!pending.empty())
    {
        boost::intrusive_ptr<FieldContainer> container = std::move(pending.back());
        pending.pop_back();
        fields.clear();
        {
            KIVOScopedLock guard(container.get());
            for (const FieldContainer::FieldMap* map : {&container->inputs(), &container->outputs()})
                for (const auto& entry : *map)
                    fields.push_back(entry.second);
        }
        found.clear();
        for (const auto& field : fields)
            field->connected().appendCountingContainers(found);
        for (FieldContainer* next : found)
        {
            if (next == source)
                return false;
            if (seen.insert(next).second && next->tryAddRef())
                pending.emplace_back(next, false);
        }
    }
    return true;
}

namespace
{

/// Dirty, computed fields that the computation of field's container reads
/// through its inputs' routes.
void dirtySources(Field* field, std::vector<boost::intrusive_ptr<Field>>& sources)
{
    FieldContainer* container = field->containerNoLock();
    if (!container)
        return;
    std::vector<boost::intrusive_ptr<Field>> inputs;
    {
        KIVOScopedLock guard(container);
        for (const auto& entry : container->inputs())
            inputs.push_back(entry.second);
    }
    for (const auto& input : inputs)
    {
        Field* root = input->connected().routeRoot();
        if (root != input.get() && root->containerNoLock() && root->connected().isDirty())
            sources.emplace_back(root);
    }
}

} // namespace

void settleUpstream(Field* field)
{
    thread_local bool settling = false;
    if (settling)
        return;
    settling = true;
    try
    {
        // Depth first, children before the field that needs them; each
        // field is computed once its sources are, so no computation nests.
        struct Frame
        {
            boost::intrusive_ptr<Field> field;
            std::vector<boost::intrusive_ptr<Field>> sources;
            std::size_t next;
        };
        std::unordered_set<Field*> seen{field};
        std::vector<Frame> stack;
        stack.push_back(Frame{field, {}, 0});
        dirtySources(field, stack.back().sources);
        while (!stack.empty())
        {
            Frame& top = stack.back();
            if (top.next < top.sources.size())
            {
                boost::intrusive_ptr<Field> source = top.sources[top.next++];
                if (!seen.insert(source.get()).second)
                    continue;
                Frame frame{source, {}, 0};
                dirtySources(source.get(), frame.sources);
                stack.push_back(std::move(frame));
                continue;
            }
            boost::intrusive_ptr<Field> done = std::move(top.field);
            stack.pop_back();
            if (done.get() != field)
                done->connected().update();
        }
    }
    catch (...)
    {
        settling = false;
        throw;
    }
    settling = false;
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

namespace detail
{

const std::string& FieldName::empty()
{
    static const std::string* text = new std::string;
    return *text;
}

} // namespace detail

Field::Field(FieldType type, const std::string& name, FieldContainer* container) : _container(container)
{
    // The container's entry shares the name; read from the argument until
    // then, copied only when the field stays out of the map.
    _name.borrow(name);
    if (!container || !container->addField(type, this))
        _name.own();
}

Field::~Field() = default;

std::string Field::getName()
{
    KIVOScopedLock guard(this);
    return _name.get();
}

void Field::setName(std::string name)
{
    KIVOScopedLock guard(this);
    _name.set(std::move(name));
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

void Field::throwNoRoute()
{
    throw std::bad_cast();
}

const Field& Field::copyValue(Field* other)
{
    IConnectedField* route = routePart();
    if (!route)
    {
        KIVO_LOG_AT(FATAL, "include/kivo/database/fields/Field")
            << "kivo::database::Field::copyValue : Cannot copy non IConnectedField fields (Implementation not done)."
            << endl;
    }
    route->copyValue(other);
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
