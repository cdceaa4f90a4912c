#include <kivo/database/fields/FieldContainer>
#include <kivo/database/core/Type>

#include <string>

namespace kivo
{
namespace database
{

namespace
{

// The table's first block: most containers hold a handful of fields, which
// then cost one allocation together.
constexpr std::size_t kFirstCapacity = 6;

} // namespace

FieldContainer::FieldContainer() = default;

FieldContainer::~FieldContainer()
{
    // A field kept alive elsewhere (by a route or a script) must not call
    // back into a container that is gone.
    for (FieldEntry& entry : _fields.entries())
    {
        Field* field = entry.second.get();
        if (field->useCount() == 1)
        {
            // Only the entry has it: it goes with the entry, and no other
            // thread can reach it any more.
            field->_container = nullptr;
            field->_name.clear();
            entry.lent = false;
            continue;
        }
        KIVOScopedLock guard(field);
        if (field->_container == this)
            field->_container = nullptr;
        detachName(entry);
    }
    // Outputs are released before inputs, the order routes have always
    // been taken down in. A field whose last reference this is goes here
    // and now, while it is still in the cache, rather than queued behind
    // the release of this container; it no longer knows the container.
    for (FieldType role : {OUTPUT, INPUT})
        for (FieldEntry& entry : _fields.entries())
            if (entry.role == role)
                detail::releaseAtOnce(entry.second.detach());
    _fields.entries().clear();
}

void FieldContainer::holdMoving(std::size_t from, std::size_t end)
{
    FieldTable::Entries& entries = _fields.entries();
    for (std::size_t i = from; i < end; ++i)
    {
        FieldEntry& entry = entries[i];
        entry.held = entry.lent && entry.second->useCount() > 1;
        if (entry.held)
            entry.second->lock();
    }
}

void FieldContainer::relendMoved(std::size_t from, std::size_t end)
{
    FieldTable::Entries& entries = _fields.entries();
    for (std::size_t i = from; i < end; ++i)
    {
        FieldEntry& entry = entries[i];
        if (!entry.lent)
            continue;
        Field* field = entry.second.get();
        // A field renamed since, or added to another container since, reads
        // a name of its own or that container's key.
        if (field->_container == this && !field->_name.owned())
            field->_name.borrow(entry.first);
        if (entry.held)
            field->unlock();
        entry.held = false;
    }
}

void FieldContainer::insertEntry(std::size_t at, FieldEntry entry)
{
    FieldTable::Entries& entries = _fields.entries();
    const std::size_t size = entries.size();
    const bool grows = size == entries.capacity();
    // A new block moves every entry; otherwise only those after the new one.
    const std::size_t from = grows ? 0 : at;
    holdMoving(from, size);
    try
    {
        if (grows)
            entries.reserve(size < kFirstCapacity ? kFirstCapacity : 2 * size);
        entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
    }
    catch (...)
    {
        relendMoved(from, size);
        throw;
    }
    relendMoved(from, at);
    relendMoved(at + 1, size + 1);
}

boost::intrusive_ptr<Field> FieldContainer::eraseEntry(std::size_t at)
{
    FieldTable::Entries& entries = _fields.entries();
    detachName(entries[at]);
    boost::intrusive_ptr<Field> field = std::move(entries[at].second);
    _fields.counted(entries[at].role, -1);
    const std::size_t size = entries.size();
    holdMoving(at + 1, size);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
    relendMoved(at, size - 1);
    return field;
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
    auto place = _fields.lowerBound(name);
    if (place != _fields.entries().end() && place->first == name)
    {
        KIVO_LOG_AT(CRITICAL, "src/database/fields/FieldContainer")
            << "kivo::database::FieldContainer::addField : Could not add field with an already existing name: \""
            << name << "\"" << endl;
        return false;
    }
    const FieldType role = type == INPUT ? INPUT : OUTPUT;
    const std::size_t at = static_cast<std::size_t>(place - _fields.entries().begin());
    // A field nobody counts yet is the one its own constructor adds: no
    // other thread can have it, and the entry is reached only under this
    // container's monitor, so its own monitor is not needed.
    const bool shared = field->useCount() > 0;
    insertEntry(at, FieldEntry{name, boost::intrusive_ptr<Field>(field), role, false, false});
    _fields.counted(role, 1);
    FieldEntry& entry = _fields.entries()[at];
    KIVOScopedLock fieldGuard(shared ? field : nullptr);
    field->_container = this;
    field->_name.borrow(entry.first);
    entry.lent = true;
    return true;
}

void FieldContainer::detachName(FieldEntry& entry)
{
    if (!entry.lent)
        return;
    entry.lent = false;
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

boost::intrusive_ptr<Field> FieldContainer::getField(FieldType mask, const std::string& name)
{
    KIVOScopedLock guard(this);
    auto found = _fields.find(name);
    if (found != _fields.entries().end() && (found->role & mask))
        return found->second;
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
    // Released after the monitor: a field's end may call back.
    boost::intrusive_ptr<Field> dropped;
    KIVOScopedLock guard(this);
    auto found = _fields.find(name);
    if (found != _fields.entries().end() && (found->role & mask))
        dropped = eraseEntry(static_cast<std::size_t>(found - _fields.entries().begin()));
}

void FieldContainer::eraseRoles(FieldType mask, const std::string* kept,
                                std::vector<boost::intrusive_ptr<Field>>& dropped)
{
    FieldTable::Entries& entries = _fields.entries();
    // From the end: each erasure moves only the entries already kept.
    for (std::size_t i = entries.size(); i-- > 0;)
    {
        if (!(entries[i].role & mask) || (kept && entries[i].first == *kept))
            continue;
        dropped.push_back(eraseEntry(i));
    }
}

void FieldContainer::removeFields(FieldType mask)
{
    std::vector<boost::intrusive_ptr<Field>> dropped;
    KIVOScopedLock guard(this);
    eraseRoles(mask, nullptr, dropped);
}

void FieldContainer::removeFieldsExcept(FieldType mask, const std::string& name)
{
    std::vector<boost::intrusive_ptr<Field>> dropped;
    KIVOScopedLock guard(this);
    eraseRoles(mask, &name, dropped);
}

bool FieldContainer::needCreation(FieldType type, const std::string& name, Type* fieldType)
{
    boost::intrusive_ptr<Field> dropped;
    KIVOScopedLock guard(this);
    auto found = _fields.find(name);
    if (found == _fields.entries().end())
        return true;
    if (found->role == type && found->second->getType() == fieldType)
        return false;
    dropped = eraseEntry(static_cast<std::size_t>(found - _fields.entries().begin()));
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
    for (FieldEntry& entry : _fields.entries())
        if (entry.role == INPUT)
            entry.second->lock();
    for (FieldEntry& entry : _fields.entries())
        if (entry.role == OUTPUT)
            entry.second->lock();
}

void FieldContainer::unlockAll()
{
    for (FieldEntry& entry : _fields.entries())
        if (entry.role == INPUT)
            entry.second->unlock();
    for (FieldEntry& entry : _fields.entries())
        if (entry.role == OUTPUT)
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
