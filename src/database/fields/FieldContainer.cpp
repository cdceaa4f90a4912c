#include <kivo/database/fields/FieldContainer>
#include <kivo/database/core/Type>

#include <string>

namespace kivo
{
namespace database
{

FieldContainer::FieldContainer() = default;

FieldContainer::~FieldContainer()
{
    // A field kept alive elsewhere (by a route or a script) must not call
    // back into a container that is gone.
    for (FieldMap* map : {&_outputs, &_inputs})
    {
        for (auto& entry : *map)
        {
            KIVOScopedLock guard(entry.second.get());
            if (entry.second->_container == this)
                entry.second->_container = nullptr;
            detachName(entry);
        }
    }
    _outputs.clear();
    _inputs.clear();
}

bool FieldContainer::addField(FieldType type, Field* field)
{
    if (!field)
    {
        KIVO_LOG_AT(FATAL, "src/database/fields/FieldContainer")
            << "kivo::database::FieldContainer::addField : Illegal argument." << endl;
    }
    KIVOScopedLock guard(this);
    const std::string& name = field->nameNoLock();
    if (_inputs.count(name) || _outputs.count(name))
    {
        KIVO_LOG_AT(CRITICAL, "src/database/fields/FieldContainer")
            << "kivo::database::FieldContainer::addField : Could not add field with an already existing name: \""
            << name << "\"" << endl;
        return false;
    }
    auto entry = (type == INPUT ? _inputs : _outputs).emplace(name, field).first;
    KIVOScopedLock fieldGuard(field);
    field->_container = this;
    field->_name.borrow(entry->first);
    return true;
}

void FieldContainer::detachName(const FieldMap::value_type& entry)
{
    Field* field = entry.second.get();
    KIVOScopedLock guard(field);
    if (&field->_name.get() != &entry.first)
        return;
    // A field that outlives its entry keeps a copy; one that goes with it
    // needs no name any more.
    if (field->useCount() > 1)
        field->_name.own();
    else
        field->_name.clear();
}

void FieldContainer::eraseEntry(FieldMap& map, FieldMap::iterator at)
{
    detachName(*at);
    map.erase(at);
}

void FieldContainer::clearMap(FieldMap& map)
{
    for (const auto& entry : map)
        detachName(entry);
    map.clear();
}

boost::intrusive_ptr<Field> FieldContainer::getField(FieldType mask, const std::string& name)
{
    KIVOScopedLock guard(this);
    if (mask & INPUT)
    {
        auto found = _inputs.find(name);
        if (found != _inputs.end())
            return found->second;
    }
    if (mask & OUTPUT)
    {
        auto found = _outputs.find(name);
        if (found != _outputs.end())
            return found->second;
    }
    return nullptr;
}

bool FieldContainer::updateField(IConnectedField*)
{
    KIVO_LOG_AT(CRITICAL, "include/kivo/database/fields/FieldContainer")
        << "kivo::database::FieldContainer::updateField : A dirty Field needs to update but its container was unable "
           "to do it."
        << endl;
    throw std::string(
        "FieldContainer::update() : A dirty Field needs to update but its container was unable to do it.");
}

void FieldContainer::removeField(FieldType mask, const std::string& name)
{
    KIVOScopedLock guard(this);
    for (FieldMap* map : {&_inputs, &_outputs})
    {
        if (!(mask & (map == &_inputs ? INPUT : OUTPUT)))
            continue;
        auto found = map->find(name);
        if (found != map->end())
            eraseEntry(*map, found);
    }
}

void FieldContainer::removeFields(FieldType mask)
{
    KIVOScopedLock guard(this);
    if (mask & INPUT)
        clearMap(_inputs);
    if (mask & OUTPUT)
        clearMap(_outputs);
}

void FieldContainer::removeFieldsExcept(FieldType mask, const std::string& name)
{
    KIVOScopedLock guard(this);
    if (mask & INPUT)
        removeFieldsExceptImpl(_inputs, name);
    if (mask & OUTPUT)
        removeFieldsExceptImpl(_outputs, name);
}

void FieldContainer::removeFieldsExceptImpl(FieldMap& map, const std::string& name)
{
    auto kept = map.find(name);
    for (auto at = map.begin(); at != map.end();)
    {
        auto next = std::next(at);
        if (at != kept)
            eraseEntry(map, at);
        at = next;
    }
}

bool FieldContainer::needCreation(FieldType type, const std::string& name, Type* fieldType)
{
    KIVOScopedLock guard(this);
    auto input = _inputs.find(name);
    if (input != _inputs.end())
    {
        if (type == INPUT && input->second->getType() == fieldType)
            return false;
        eraseEntry(_inputs, input);
        return true;
    }
    auto output = _outputs.find(name);
    if (output != _outputs.end())
    {
        if (type == OUTPUT && output->second->getType() == fieldType)
            return false;
        eraseEntry(_outputs, output);
        return true;
    }
    return true;
}

bool FieldContainer::instanciateIfNeededNoAssign(FieldType type, const std::string& name, Type* fieldType)
{
    if (!fieldType || !needCreation(type, name, fieldType))
        return false;
    Object* made = fieldType->createInstance();
    Field* field = dynamic_cast<Field*>(made);
    if (!field)
    {
        // Not a field: nothing is named or added, and what was made goes.
        if (made)
            boost::intrusive_ptr<Object> drop(made);
        return false;
    }
    boost::intrusive_ptr<Field> hold(field);
    field->setName(name);
    return addField(type, field);
}

void FieldContainer::lockAll()
{
    lock();
    for (auto& entry : _inputs)
        entry.second->lock();
    for (auto& entry : _outputs)
        entry.second->lock();
}

void FieldContainer::unlockAll()
{
    for (auto& entry : _inputs)
        entry.second->unlock();
    for (auto& entry : _outputs)
        entry.second->unlock();
    unlock();
}

void FieldContainer::dirtyOutputs(FieldContainer* container)
{
    KIVOScopedLock guard(container);
    for (auto& entry : container->_outputs)
        entry.second->connected().setDirty(true);
}

void FieldContainer::dirtyOutputsFromCallback(FieldContainer* container, CallbackEvent* event)
{
    const bool later = detail::takeMarkGrant(event);
    KIVOScopedLock guard(container);
    for (auto& entry : container->_outputs)
    {
        IConnectedField& route = entry.second->connected();
        if (later)
            detail::markLater(&route);
        else
            route.setDirty(true);
    }
}

void FieldContainer::dirtyInputs(FieldContainer* container)
{
    KIVOScopedLock guard(container);
    for (auto& entry : container->_inputs)
        entry.second->connected().setDirty(true);
}

void FieldContainer::dirtyOutputs()
{
    dirtyOutputs(this);
}

void FieldContainer::dirtyInputs()
{
    dirtyInputs(this);
}

bool FieldContainer::getFieldsHaveChanged()
{
    KIVOScopedLock guard(this);
    for (auto& entry : _inputs)
        if (entry.second->connected().hasChanged())
            return true;
    return false;
}

void FieldContainer::setFieldsHaveChanged()
{
    KIVOScopedLock guard(this);
    for (auto& entry : _inputs)
        entry.second->connected().setHasChanged(true);
    for (auto& entry : _outputs)
        entry.second->connected().setHasChanged(true);
}

} // namespace database
} // namespace kivo
