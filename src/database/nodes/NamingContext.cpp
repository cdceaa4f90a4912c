#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/Node>
#include <kivo/database/core/Type>

#include <functional>
#include <utility>

namespace kivo
{
namespace database
{

KIVO_REGISTER_TYPE(NamingContext, Object)

// ---------------------------------------------------------------------------
// The index

std::uint32_t NamingContext::Index::hashOf(const std::string& name)
{
    const std::size_t hash = std::hash<std::string>()(name);
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

const NamingContext::Index::Slot* NamingContext::Index::find(const std::string& name, std::uint32_t hash) const
{
    if (_slots.empty())
        return nullptr;
    const std::size_t mask = _slots.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask)
    {
        const Slot& slot = _slots[at];
        if (!slot.used)
            return nullptr;
        if (slot.hash == hash && slot.entry->first == name)
            return &slot;
    }
}

void NamingContext::Index::add(Map::iterator entry, std::uint32_t hash)
{
    if ((_size + 1) * 4 > _slots.size() * 3)
        grow();
    const std::size_t mask = _slots.size() - 1;
    std::size_t at = hash & mask;
    while (_slots[at].used)
        at = (at + 1) & mask;
    _slots[at].hash = hash;
    _slots[at].entry = entry;
    _slots[at].used = true;
    ++_size;
}

void NamingContext::Index::remove(const std::string& name)
{
    const Slot* found = find(name, hashOf(name));
    if (!found)
        return;
    const std::size_t mask = _slots.size() - 1;
    std::size_t hole = static_cast<std::size_t>(found - _slots.data());
    // Followers that may sit in the hole without passing their home slot
    // move back, so that no probe meets an empty slot before its name.
    for (std::size_t at = (hole + 1) & mask; _slots[at].used; at = (at + 1) & mask)
    {
        const std::size_t home = _slots[at].hash & mask;
        if (((at - home) & mask) >= ((at - hole) & mask))
        {
            _slots[hole] = _slots[at];
            hole = at;
        }
    }
    _slots[hole] = Slot();
    --_size;
}

void NamingContext::Index::clear()
{
    _slots.clear();
    _size = 0;
}

void NamingContext::Index::grow()
{
    std::vector<Slot> old;
    old.swap(_slots);
    _slots.resize(old.empty() ? 64 : old.size() * 2);
    _size = 0;
    for (const Slot& slot : old)
        if (slot.used)
            add(slot.entry, slot.hash);
}

// ---------------------------------------------------------------------------
// NamingContext

NamingContext::NamingContext() : _topMostNode(nullptr)
{
    type = _classType;
}

// The copy's index must point into its own map, never the other's.
NamingContext::NamingContext(const NamingContext& other) : Map(other), Object(other), _topMostNode(other._topMostNode)
{
    indexAll();
}

NamingContext& NamingContext::operator=(const NamingContext& other)
{
    if (this == &other)
        return *this;
    Map::operator=(other);
    Object::operator=(other);
    _topMostNode = other._topMostNode;
    indexAll();
    return *this;
}

NamingContext::~NamingContext() = default;

void NamingContext::trustIndex()
{
    if (!indexTrusted())
        indexAll();
}

void NamingContext::indexAll()
{
    _index.clear();
    for (iterator entry = Map::begin(); entry != Map::end(); ++entry)
        _index.add(entry, Index::hashOf(entry->first));
}

NamingContext::iterator NamingContext::find(const std::string& name)
{
    trustIndex();
    if (const Index::Slot* slot = _index.find(name, Index::hashOf(name)))
        return slot->entry;
    return indexComplete() ? end() : Map::find(name);
}

NamingContext::const_iterator NamingContext::find(const std::string& name) const
{
    if (!indexTrusted())
        return Map::find(name);
    if (const Index::Slot* slot = _index.find(name, Index::hashOf(name)))
        return slot->entry;
    return indexComplete() ? end() : Map::find(name);
}

template <class Name> NamingContext::mapped_type& NamingContext::enter(Name&& name)
{
    trustIndex();
    const std::uint32_t hash = Index::hashOf(name);
    if (const Index::Slot* slot = _index.find(name, hash))
        return slot->entry->second;
    iterator at = indexComplete() ? Map::end() : Map::find(name);
    if (at == Map::end())
        at = Map::emplace(std::forward<Name>(name), mapped_type()).first;
    _index.add(at, hash);
    return at->second;
}

NamingContext::mapped_type& NamingContext::operator[](const std::string& name)
{
    return enter(name);
}

NamingContext::mapped_type& NamingContext::operator[](std::string&& name)
{
    return enter(std::move(name));
}

std::pair<NamingContext::iterator, bool> NamingContext::insert(const value_type& entry)
{
    trustIndex();
    const std::uint32_t hash = Index::hashOf(entry.first);
    if (const Index::Slot* slot = _index.find(entry.first, hash))
        return {slot->entry, false};
    std::pair<iterator, bool> result = Map::insert(entry);
    _index.add(result.first, hash);
    return result;
}

std::pair<NamingContext::iterator, bool> NamingContext::insert(value_type&& entry)
{
    trustIndex();
    const std::uint32_t hash = Index::hashOf(entry.first);
    if (const Index::Slot* slot = _index.find(entry.first, hash))
        return {slot->entry, false};
    std::pair<iterator, bool> result = Map::insert(std::move(entry));
    _index.add(result.first, hash);
    return result;
}

NamingContext::iterator NamingContext::erase(iterator at)
{
    trustIndex();
    _index.remove(at->first);
    return Map::erase(at);
}

NamingContext::iterator NamingContext::erase(const_iterator at)
{
    trustIndex();
    _index.remove(at->first);
    return Map::erase(at);
}

NamingContext::iterator NamingContext::erase(const_iterator first, const_iterator last)
{
    trustIndex();
    for (const_iterator at = first; at != last; ++at)
        _index.remove(at->first);
    return Map::erase(first, last);
}

NamingContext::size_type NamingContext::erase(const std::string& name)
{
    trustIndex();
    _index.remove(name);
    return Map::erase(name);
}

void NamingContext::clear() noexcept
{
    _index.clear();
    Map::clear();
}

NamingContext::node_type NamingContext::extract(const_iterator at)
{
    trustIndex();
    _index.remove(at->first);
    return Map::extract(at);
}

NamingContext::node_type NamingContext::extract(const std::string& name)
{
    trustIndex();
    _index.remove(name);
    return Map::extract(name);
}

void NamingContext::swap(NamingContext& other)
{
    // The maps' entries stay where they are: each index goes with its map.
    Map::swap(other);
    std::swap(_index, other._index);
}

} // namespace database
} // namespace kivo
