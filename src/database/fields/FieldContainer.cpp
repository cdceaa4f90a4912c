#include <kivo/database/fields/FieldContainer>
#include <kivo/database/core/Type>

#include <algorithm>
#include <string>
#include <utility>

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

namespace detail
{

__thread Creation* tCreation __attribute__((tls_model("initial-exec"))) = nullptr;
__thread FieldContainer* tUnsharedContainer __attribute__((tls_model("initial-exec"))) = nullptr;
__thread const Object* tUnsharedObject __attribute__((tls_model("initial-exec"))) = nullptr;

UnsharedScope::UnsharedScope(FieldContainer* container) : _outer(tUnsharedContainer), _outerObject(tUnsharedObject)
{
    // A container somebody counts may be reached by another thread at any
    // time: it keeps its monitor.
    tUnsharedContainer = container && container->useCount() == 0 ? container : nullptr;
    tUnsharedObject = tUnsharedContainer;
}

FieldLayout::FieldLayout(std::vector<Added> added) : _added(std::move(added))
{
    _sorted.reserve(_added.size());
    for (const Added& field : _added)
        _sorted.push_back(&field);
    std::sort(_sorted.begin(), _sorted.end(), [](const Added* a, const Added* b) { return a->name < b->name; });
    for (std::size_t i = 0; i < _sorted.size(); ++i)
        const_cast<Added*>(_sorted[i])->place = static_cast<std::uint32_t>(i);
}

Creation::Creation(const FieldLayout* replayed) : layout(replayed), outer(tCreation)
{
    if (replayed)
    {
        nextPlace = replayed->added().data();
        endPlace = nextPlace + replayed->added().size();
    }
    tCreation = this;
}

Creation::~Creation()
{
    // A construction that threw: its claimant, when it lives on, keeps
    // only the fields it got.
    if (container)
        container->leaveCreation();
    tCreation = outer;
}

std::unique_ptr<FieldLayout> completeFieldLayout(Creation& creation, Object* made)
{
    FieldContainer* container = creation.container;
    const bool followed = container && static_cast<Object*>(container) == made && !creation.gaveUp;
    if (container)
        container->leaveCreation();
    creation.open = false;
    if (creation.layout)
        return nullptr;
    // Learned either way: a type whose first instance did not add its own
    // fields in one go (or added none) has later ones give the creation
    // up at their first field.
    if (!followed)
        return std::make_unique<FieldLayout>();
    return std::make_unique<FieldLayout>(std::move(creation.noted));
}

} // namespace detail

FieldContainer::FieldContainer() = default;

FieldContainer::~FieldContainer()
{
    // A helper container dropped while its maker is being built.
    if (_fields.claimed())
        leaveCreation();
    // A field kept alive elsewhere (by a route or a script) must not call
    // back into a container that is gone.
    for (FieldEntry& entry : _fields.entries())
    {
        Field* field = entry.second.get();
        if (!field)
            continue;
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
            field->_name.borrow(entry.first.str());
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
    _fields.noteFilling();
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
    return addNamedField(type, field, field->nameNoLock());
}

bool FieldContainer::noteField(detail::Creation& creation, FieldType type, Field* field, std::string_view name)
{
    if (!creation.container)
    {
        if (!_fields.entries().empty())
        {
            creation.open = false;
            return insertField(type, field, name);
        }
        creation.container = this;
        _fields.setClaimed(true);
    }
    try
    {
        creation.noted.push_back(detail::FieldLayout::Added{std::string(name), type == INPUT ? INPUT : OUTPUT, 0});
    }
    catch (const std::bad_alloc&)
    {
        creation.gaveUp = true;
        creation.open = false;
    }
    if (insertField(type, field, name))
        return true;
    // A name used twice: not a layout to follow.
    creation.gaveUp = true;
    creation.open = false;
    return false;
}

bool FieldContainer::claimCreation(detail::Creation& creation)
{
    FieldTable::Entries& entries = _fields.entries();
    if (!entries.empty())
        return false;
    const auto& sorted = creation.layout->sorted();
    // Room for as many as a table gets at first anyway, so that a field
    // added later does not move the block at once.
    _fields.noteFilling();
    entries.reserve(std::max(sorted.size(), kFirstCapacity));
    // The layout outlives the container: its names need no copy.
    for (const detail::FieldLayout::Added* place : sorted)
        entries.emplace_back(FieldKey::Shared(), place->name);
    creation.container = this;
    _fields.setClaimed(true);
    return true;
}

// Inlined into addFieldInCreation, the only caller: one call per field less.
inline __attribute__((always_inline)) bool FieldContainer::fillPlace(detail::Creation& creation, FieldType type,
                                                                     Field* field, std::string_view name)
{
    const detail::FieldLayout::Added* place = creation.nextPlace;
    const FieldType role = type == INPUT ? INPUT : OUTPUT;
    if (place == creation.endPlace || place->role != role || !FieldTable::sameName(place->name, name) ||
        (!creation.container && !claimCreation(creation)))
    {
        // Not the recorded layout: this container goes on as any other.
        giveUpCreation(creation);
        return false;
    }
    FieldEntry& entry = _fields.entries()[place->place];
    if (__builtin_expect(useCount() == 0 && field->useCount() == 0, 1))
        fillUnshared(entry, role, field);
    else
        fillShared(entry, role, field);
    placeFilled(creation);
    return true;
}

void FieldContainer::giveUpCreation(detail::Creation& creation)
{
    creation.gaveUp = true;
    creation.open = false;
    if (creation.container)
        leaveCreation();
}

bool FieldContainer::addFieldInCreation(FieldType type, Field* field, std::string_view name)
{
    detail::Creation* creation = detail::tCreation;
    if (creation && creation->open && (!creation->container || creation->container == this))
    {
        if (!creation->layout)
            return noteField(*creation, type, field, name);
        if (fillPlace(*creation, type, field, name))
            return true;
    }
    return insertField(type, field, name);
}

void FieldContainer::fillShared(FieldEntry& entry, FieldType role, Field* field)
{
    KIVOScopedLock guard(useCount() > 0 ? this : nullptr);
    const bool shared = field->useCount() > 0;
    if (shared)
        entry.second = field;
    else
    {
        // The field's constructor adds it: this is its first reference.
        field->countFirstReference();
        entry.second = boost::intrusive_ptr<Field>(field, false);
    }
    entry.role = role;
    _fields.counted(role, 1);
    KIVOScopedLock fieldGuard(shared ? field : nullptr);
    field->_container = this;
    field->_name.borrow(entry.first.str());
    entry.lent = true;
}

void FieldContainer::leaveCreation()
{
    for (detail::Creation* creation = detail::tCreation; creation; creation = creation->outer)
        if (creation->container == this)
        {
            creation->container = nullptr;
            creation->open = false;
            creation->gaveUp = true;
        }
    _fields.setClaimed(false);
    dropUnfilledPlaces();
}

void FieldContainer::dropUnfilledPlaces()
{
    FieldTable::Entries& entries = _fields.entries();
    auto first = std::find_if(entries.begin(), entries.end(), [](const FieldEntry& entry) { return !entry.role; });
    if (first == entries.end())
        return;
    const std::size_t from = static_cast<std::size_t>(first - entries.begin());
    const std::size_t size = entries.size();
    holdMoving(from, size);
    entries.erase(std::remove_if(first, entries.end(), [](const FieldEntry& entry) { return !entry.role; }),
                  entries.end());
    relendMoved(from, entries.size());
}

bool FieldContainer::insertField(FieldType type, Field* field, std::string_view name)
{
    KIVOScopedLock guard(this);
    auto place = _fields.lowerBound(name);
    if (place != _fields.entries().end() && place->first == name)
    {
        KIVO_LOG_AT(CRITICAL, "src/database/fields/FieldContainer")
            << "kivo::database::FieldContainer::addField : Could not add field with an already existing name: \""
            << std::string(name) << "\"" << endl;
        return false;
    }
    const FieldType role = type == INPUT ? INPUT : OUTPUT;
    const std::size_t at = static_cast<std::size_t>(place - _fields.entries().begin());
    // A field nobody counts yet is the one its own constructor adds: no
    // other thread can have it, and the entry is reached only under this
    // container's monitor, so its own monitor is not needed.
    const bool shared = field->useCount() > 0;
    // The field's constructor adds it: the entry's is its first reference.
    if (!shared)
        field->countFirstReference();
    insertEntry(at, FieldEntry{FieldKey(name), boost::intrusive_ptr<Field>(field, shared), role, false, false});
    _fields.counted(role, 1);
    FieldEntry& entry = _fields.entries()[at];
    KIVOScopedLock fieldGuard(shared ? field : nullptr);
    field->_container = this;
    field->_name.borrow(entry.first.str());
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
    if (&field->_name.get() != &entry.first.str())
        return;
    // A field that outlives its entry keeps a copy; one that goes with it
    // needs no name any more.
    if (field->useCount() > 1)
        field->_name.own();
    else
        field->_name.clear();
}

boost::intrusive_ptr<Field> FieldContainer::getField(FieldType mask, std::string_view name)
{
    // The container its maker is setting up on this thread is reached by
    // no other while nobody counts it (see detail::UnsharedScope); once
    // counted, it may have been handed on.
    // A container that never had a field (most often a group, asked for
    // each element read below it whether that is the name of one of its
    // fields) answers without entering its monitor: a field another thread
    // adds meanwhile is one added after the question.
    if (!_fields.everFilled())
        return nullptr;
    const bool unshared = detail::tUnsharedContainer == this && useCount() == 0;
    KIVOScopedLock guard(unshared ? nullptr : this);
    auto found = _fields.find(name);
    if (found != _fields.entries().end() && (found->role & mask))
        return found->second;
    return nullptr;
}

Field* FieldContainer::getUnsharedField(FieldType mask, std::string_view name)
{
    auto found = _fields.find(name);
    if (found != _fields.entries().end() && (found->role & mask))
        return found->second.get();
    return nullptr;
}

Field* FieldContainer::getUnsharedField(FieldType mask, std::string_view name, FieldPlace& place)
{
    auto found = _fields.find(name);
    if (found == _fields.entries().end() || !(found->role & mask))
        return nullptr;
    place.index = static_cast<std::uint32_t>(found - _fields.entries().begin());
    place.laidOutName = found->first.borrowed() ? &found->first.str() : nullptr;
    return found->second.get();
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
    // Entries move: a creation that claimed this container is given up.
    if (_fields.claimed())
        leaveCreation();
    auto found = _fields.find(name);
    if (found != _fields.entries().end() && (found->role & mask))
        dropped = eraseEntry(static_cast<std::size_t>(found - _fields.entries().begin()));
}

void FieldContainer::eraseRoles(FieldType mask, const std::string* kept,
                                std::vector<boost::intrusive_ptr<Field>>& dropped)
{
    if (_fields.claimed())
        leaveCreation();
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
    if (_fields.claimed())
    {
        leaveCreation();
        found = _fields.find(name);
    }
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
