// The loader's name and route binding: names given by DEF enter the
// context in sorted batches; at the end the pending references, routes
// first, are bound against it.
#include "NameBinding.h"

#include "LogText.h"

#include <kivo/database/loader/ConnectFieldTag>
#include <kivo/database/loader/Loader>
#include <kivo/database/nodes/NamingContext>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <typeinfo>

namespace kivo
{
namespace database
{

namespace
{

// The reference part of an object: what its queryInterface answers (the
// fields' way) or, for nodes and the loader's own tags, its class.
NamingContextObjectReference* referenceOf(Object* object)
{
    if (!object)
        return nullptr;
    if (InterfaceType* type = NamingContextObjectReference::getInterfaceType())
    {
        if (Interface* part = object->queryInterface(type))
            return dynamic_cast<NamingContextObjectReference*>(part);
    }
    return dynamic_cast<NamingContextObjectReference*>(object);
}

/// A name to put in order, with its place in the input: sorting these
/// moves no string. The first eight bytes, packed big-endian and padded
/// with zeros, order two names as their bytes do whenever they differ,
/// so most comparisons are one of integers.
struct SortKey
{
    std::uint64_t prefix;
    std::string_view name;
    std::size_t index;

    explicit SortKey(std::string_view text, std::size_t at) : prefix(0), name(text), index(at)
    {
        const std::size_t packed = std::min<std::size_t>(text.size(), 8);
        for (std::size_t i = 0; i < packed; ++i)
            prefix = prefix << 8 | static_cast<unsigned char>(text[i]);
        if (packed > 0)
            prefix <<= 8 * (8 - packed);
    }
    /// Byte order of the names; of two equal names, the earlier first.
    bool operator<(const SortKey& other) const
    {
        if (prefix != other.prefix)
            return prefix < other.prefix;
        if (name != other.name)
            return name < other.name;
        return index < other.index;
    }
};

// How far a search in name order walks on from the last place found
// before it searches the tree from its root again.
const int kFingerSteps = 8;
// The most entries of the context per name looked up for which the
// look-ups walk the whole context once instead of searching it.
const std::size_t kWalkedPerLookup = 16;

/// The first entry whose name is not below name, searched on from from
/// (every entry before it is below name), or from the tree's root when
/// from is the end.
NamingContext::iterator lowerBoundFrom(NamingContext& context, NamingContext::iterator from, std::string_view name,
                                       std::string& key)
{
    if (from != context.end())
    {
        for (int step = 0; step < kFingerSteps && from != context.end(); ++step, ++from)
            if (!(std::string_view(from->first) < name))
                return from;
        if (from == context.end())
            return from;
    }
    key.assign(name);
    return context.lower_bound(key);
}

/// A pending name's index under the first bytes of the name, packed as
/// SortKey packs them: sorting these moves half as much as SortKeys, and
/// only names that share their first eight bytes are read to order them.
struct PendingKey
{
    std::uint64_t prefix;
    std::size_t index;
};

/// Puts keys with packed prefixes (SortKey's) in the order of less, which
/// orders them by their prefixes first. Many keys go through a radix sort
/// of the prefixes, over the bytes in which they differ (the names of one
/// scene mostly share their first byte and their padding): it neither
/// branches on the keys nor reads the names. Only keys of equal prefixes
/// are then compared, by less.
template <typename Key, typename Less> void sortByPrefix(std::vector<Key>& keys, Less less)
{
    // Below this many keys a comparison sort costs less than the counts.
    const std::size_t kRadixFrom = 64;
    const std::size_t size = keys.size();
    if (size < kRadixFrom)
    {
        std::sort(keys.begin(), keys.end(), less);
        return;
    }
    std::uint32_t counts[8][256] = {};
    for (const Key& key : keys)
    {
        const std::uint64_t prefix = key.prefix;
        ++counts[0][prefix & 0xff];
        ++counts[1][(prefix >> 8) & 0xff];
        ++counts[2][(prefix >> 16) & 0xff];
        ++counts[3][(prefix >> 24) & 0xff];
        ++counts[4][(prefix >> 32) & 0xff];
        ++counts[5][(prefix >> 40) & 0xff];
        ++counts[6][(prefix >> 48) & 0xff];
        ++counts[7][prefix >> 56];
    }
    // Room of the keys' size, each place written before it is read.
    std::vector<Key> scratch(keys);
    // The least significant byte first: each pass keeps the order of the
    // keys that it finds equal.
    for (int byte = 0; byte < 8; ++byte)
    {
        std::uint32_t* count = counts[byte];
        if (count[(keys.front().prefix >> (8 * byte)) & 0xff] == size)
            continue;
        std::uint32_t start = 0;
        for (std::uint32_t& slot : counts[byte])
        {
            const std::uint32_t here = slot;
            slot = start;
            start += here;
        }
        const int shift = 8 * byte;
        for (const Key& key : keys)
            scratch[count[(key.prefix >> shift) & 0xff]++] = key;
        keys.swap(scratch);
    }
    for (std::size_t first = 0; first < size;)
    {
        std::size_t end = first + 1;
        while (end < size && keys[end].prefix == keys[first].prefix)
            ++end;
        if (end - first > 1)
            std::sort(keys.begin() + static_cast<std::ptrdiff_t>(first),
                      keys.begin() + static_cast<std::ptrdiff_t>(end), less);
        first = end;
    }
}

} // namespace

namespace detail
{

/// Enters the pending names as operator[] would one by one: a later name
/// replaces an entry of the same name, whether in the context already or
/// given earlier in the batch.
void enterNames(NamingContext& context, std::vector<PendingName>& names)
{
    if (names.empty())
        return;
    struct Clear
    {
        std::vector<PendingName>& names;
        ~Clear() { names.clear(); }
    } clear{names};
    if (names.size() == 1)
    {
        context[std::move(names.front().name)] = std::move(names.front().node);
        return;
    }
    std::vector<PendingKey> order;
    order.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        order.push_back(PendingKey{SortKey(names[i].name, i).prefix, i});
    // Of two equal names the later one is entered last and stays.
    sortByPrefix(order,
                 [&names](const PendingKey& a, const PendingKey& b)
                 {
                     if (a.prefix != b.prefix)
                         return a.prefix < b.prefix;
                     const std::string& first = names[a.index].name;
                     const std::string& second = names[b.index].name;
                     if (first != second)
                         return first < second;
                     return a.index < b.index;
                 });
    std::string key;
    NamingContext::iterator at = context.end();
    for (const PendingKey& sorted : order)
    {
        PendingName& entry = names[sorted.index];
        // In name order each name but a repeated one lies past the entry
        // of the one before (at), which need not be compared again.
        if (&sorted == &order.front())
            at = lowerBoundFrom(context, at, entry.name, key);
        else if (sorted.prefix != (&sorted - 1)->prefix || entry.name != at->first)
        {
            if (++at != context.end())
                at = lowerBoundFrom(context, at, entry.name, key);
        }
        if (at != context.end() && at->first == entry.name)
            at->second = std::move(entry.node);
        else
            at = context.emplace_hint(at, std::move(entry.name), std::move(entry.node));
    }
}

void findNodes(NamingContext& context, const std::vector<NodeLookup>& wanted)
{
    std::vector<SortKey> lookups;
    lookups.reserve(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i)
        lookups.emplace_back(wanted[i].name, i);
    sortByPrefix(lookups, std::less<SortKey>());
    // Where the names are a good part of the context, as a scene's routes'
    // are, one walk through it in name order costs less than a
    // search per name: a step costs a comparison, a search a dozen and
    // the misses of a descent from the root.
    const bool walk = !lookups.empty() && context.size() / lookups.size() < kWalkedPerLookup;
    std::string key;
    NamingContext::iterator at = walk ? context.begin() : context.end();
    for (const SortKey& lookup : lookups)
    {
        if (walk)
            while (at != context.end() && std::string_view(at->first) < lookup.name)
                ++at;
        else
            at = lowerBoundFrom(context, at, lookup.name, key);
        if (at != context.end() && std::string_view(at->first) == lookup.name)
            *wanted[lookup.index].found = at->second;
    }
}
} // namespace detail

void Loader::appendToNamingContext(std::string name, Node* node)
{
    _namingContext->insert(NamingContext::value_type(std::move(name), boost::intrusive_ptr<Node>(node)));
}

void Loader::resolveContext()
{
    resolveContext(_namingContext.get());
}

void Loader::resolveContext(NamingContext* context)
{
    if (!context)
        return;
    // Each reference speaks of the line it was written on.
    detail::SealedSceneScope sealed(_encrypted, _fileName);
    context->setTopMostNode(_root.get());
    // The routes' node names are looked up first, all together and in name
    // order, so that each search starts near the last one instead of at
    // the root of a tree that parsing has long pushed out of the caches.
    // The routes are then made in collection order with the nodes found,
    // held here so that none can go while earlier references resolve.
    struct RouteEnds
    {
        ConnectFieldTag* tag = nullptr;
        boost::intrusive_ptr<Node> source;
        boost::intrusive_ptr<Node> destination;
    };
    std::vector<RouteEnds> routes;
    std::vector<detail::NodeLookup> lookups;
    for (std::size_t i = 0; i < _pending.size(); ++i)
    {
        // Exactly the loader's own route tags: a subclass may bind its way.
        Object* object = _pending[i].object.get();
        if (!object || typeid(*object) != typeid(ConnectFieldTag))
            continue;
        if (routes.empty())
        {
            routes.resize(_pending.size());
            lookups.reserve(2 * _pending.size());
        }
        RouteEnds& ends = routes[i];
        ends.tag = static_cast<ConnectFieldTag*>(object);
        lookups.push_back(detail::NodeLookup{ConnectFieldTag::nodePart(ends.tag->getSource()), &ends.source});
        lookups.push_back(detail::NodeLookup{ConnectFieldTag::nodePart(ends.tag->getDestination()), &ends.destination});
    }
    detail::findNodes(*context, lookups);

    // By index: an entry may be appended while earlier ones resolve.
    for (std::size_t i = 0; i < _pending.size(); ++i)
    {
        if (_encrypted)
            detail::tSealedLine = _pending[i].line;
        // Entries are only ever appended: a route's tag lives on in its
        // entry, wherever an append moves it, for as long as this loader,
        // and needs no count of its own while it binds.
        if (i < routes.size() && routes[i].tag && _pending[i].object.get() == routes[i].tag)
        {
            routes[i].tag->resolveNodes(routes[i].source.get(), routes[i].destination.get());
            continue;
        }
        PendingReference entry = _pending[i];
        if (entry.reference)
            entry.reference->resolveContext(*context);
    }
}

unsigned long Loader::sealedLine() const
{
    return detail::tSealedFile == &_fileName ? detail::tSealedLine : 0;
}

void Loader::addNCOR(boost::intrusive_ptr<Object> reference)
{
    NamingContextObjectReference* part = referenceOf(reference.get());
    _pending.push_back(PendingReference{std::move(reference), part, sealedLine()});
}

} // namespace database
} // namespace kivo
