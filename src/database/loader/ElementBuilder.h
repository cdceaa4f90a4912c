// The element builder of the loader: what turns the parser's elements into
// nodes and fields, kept from element to element.
#ifndef KIVO_SRC_DATABASE_LOADER_ELEMENTBUILDER_H
#define KIVO_SRC_DATABASE_LOADER_ELEMENTBUILDER_H

#include "NameBinding.h"

#include <kivo/database/engines/Engine>
#include <kivo/database/fields/FieldContainer>
#include <kivo/database/loader/FilePathContext>
#include <kivo/database/nodes/NamingContextObjectReference>
#include <kivo/database/nodes/Node>
#include <kivo/database/core/Type>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace kivo
{
namespace database
{
namespace detail
{

/// An attribute as the parser reports it: texts that stay valid while the
/// element's start is handled. Names sort in the byte order of
/// Loader::Attributes (strcmp's). The names of one element mostly differ
/// in their first byte, which is kept at hand: most comparisons look at
/// nothing else.
struct AttributeRef
{
    AttributeRef(const char* name, const char* value, std::size_t valueSize)
        : name(name), value(value), valueSize(valueSize), first(static_cast<unsigned char>(name[0]))
    {
    }
    /// Whether the name is word: compared in place, byte by byte up to the
    /// first that differs, mostly the first.
    template <std::size_t N> bool is(const char (&word)[N]) const
    {
        for (std::size_t i = 0; i < N; ++i)
            if (name[i] != word[i])
                return false;
        return true;
    }
    bool operator<(const AttributeRef& other) const
    {
        if (first != other.first)
            return first < other.first;
        return std::strcmp(name, other.name) < 0;
    }

    const char* name;
    const char* value;
    std::size_t valueSize;
    unsigned char first;
};

/// What one loader's element handling reuses from element to element, so
/// that a node costs little more than its own construction and fields: the
/// attribute order, the types found by name, and what
/// each node class is besides a node (asked once per class, not per node).
class LoaderWorkspace
{
public:
    struct ClassTraits
    {
        bool filePathSensitive;
        bool reference;
        bool engine;
        /// Where the last node of the class that had an attribute at each
        /// place of its sorted list found that attribute's field: the nodes
        /// of a scene mostly give their class's fields alike.
        std::vector<FieldPlace> attributeFields;
    };

    /// The element's attributes in ascending byte order of their names, as
    /// the parser hands them over, without copying a text.
    const std::vector<AttributeRef>& sortedAttributes(const char** attributes)
    {
        _sorted.clear();
        for (const char** attribute = attributes; attribute && attribute[0]; attribute += 2)
            _sorted.emplace_back(attribute[0], attribute[1], std::strlen(attribute[1]));
        // The parser refuses an element that names an attribute twice, so
        // no two names are equal and any sort gives the one order. The few
        // attributes of an element are put in place one by one; elements
        // with very many take a sort that stays n log n.
        if (_sorted.size() > kInsertedAttributes)
            std::sort(_sorted.begin(), _sorted.end());
        else
            for (std::size_t i = 1; i < _sorted.size(); ++i)
            {
                if (!(_sorted[i] < _sorted[i - 1]))
                    continue;
                const AttributeRef moved = _sorted[i];
                std::size_t at = i;
                do
                {
                    _sorted[at] = _sorted[at - 1];
                    --at;
                } while (at > 0 && moved < _sorted[at - 1]);
                _sorted[at] = moved;
            }
        return _sorted;
    }

    /// Names given by DEF since the context last took them, in the order
    /// given. They enter the context together, in name order, before
    /// anything can look them up: before a USE, before an include is read,
    /// and before the parser hands control back. A tree search then starts
    /// where the last one ended, and the new entries lie together in memory
    /// for the searches of the routes at the end.
    std::vector<PendingName> names;

    /// Input that waits for the parser's unfinished token to be completed.
    std::string held;
    /// Bytes of an unfinished token that the parser keeps to scan again.
    std::size_t unfinished = 0;

    Type* knownType(const char* name)
    {
        // Elements of a scene name a handful of classes, mostly the same
        // one again: the last one found is asked first.
        if (_lastType && std::strcmp(name, _lastTypeName.c_str()) == 0)
            return _lastType;
        auto found = _types.find(std::string_view(name));
        if (found == _types.end())
            return nullptr;
        _lastTypeName.assign(found->first);
        _lastType = found->second;
        return _lastType;
    }
    void rememberType(const char* name, Type* type) { _types.emplace(name, type); }

    /// The node that an object made by a type is, or null: the classes met
    /// are told apart by the address of their type description, each one
    /// checked once.
    Node* asNode(Object* made)
    {
        if (!made)
            return nullptr;
        const std::type_info* kind = &typeid(*made);
        for (const std::type_info* known : _nodeKinds)
            if (known == kind)
                return static_cast<Node*>(made);
        Node* node = dynamic_cast<Node*>(made);
        // Only where the cast is a plain offset, as for every class
        // derived once from Node.
        if (node && node == static_cast<Node*>(made) && _nodeKinds.size() < kRecentClasses)
            _nodeKinds.push_back(kind);
        return node;
    }

    ClassTraits& traitsOf(Node* node)
    {
        // A scene uses a handful of classes, mostly the same one again:
        // their type descriptions are compared by address first, the last
        // one asked first of all, before the name hash of the map.
        const std::type_info* kind = &typeid(*node);
        if (kind == _last.kind)
            return *_last.traits;
        for (const RecentClass& recent : _recent)
            if (recent.kind == kind)
            {
                _last = recent;
                return *recent.traits;
            }
        auto found = _traits.find(std::type_index(*kind));
        if (found == _traits.end())
        {
            ClassTraits traits{dynamic_cast<FilePathContextSensitive*>(node) != nullptr,
                               dynamic_cast<NamingContextObjectReference*>(node) != nullptr,
                               dynamic_cast<Engine*>(node) != nullptr,
                               {}};
            found = _traits.emplace(std::type_index(*kind), traits).first;
        }
        _last = RecentClass{kind, &found->second};
        if (_recent.size() < kRecentClasses)
            _recent.push_back(_last);
        return found->second;
    }

private:
    // Beyond this many attributes an element's are sorted, not inserted.
    static constexpr std::size_t kInsertedAttributes = 16;
    std::vector<AttributeRef> _sorted;
    // Registered types never go away, so a type once found stays right.
    std::map<std::string, Type*, std::less<>> _types;
    std::string _lastTypeName;
    Type* _lastType = nullptr;
    std::vector<const std::type_info*> _nodeKinds;
    std::unordered_map<std::type_index, ClassTraits> _traits;
    // The first classes met, by the address of their type description;
    // the map's entries never move, so the pointers stay good.
    struct RecentClass
    {
        const std::type_info* kind;
        ClassTraits* traits;
    };
    static constexpr std::size_t kRecentClasses = 8;
    std::vector<RecentClass> _recent;
    RecentClass _last{nullptr, nullptr};
};

// The loader's own elements besides nodes, told apart by their first
// byte before any comparison: most elements are nodes and need none.
enum class ElementKind
{
    Node,
    Include,
    Route
};

inline ElementKind kindOfElement(const char* name)
{
    switch (name[0])
    {
    case 'i':
        return std::strcmp(name, "include") == 0 ? ElementKind::Include : ElementKind::Node;
    case 'C':
        return std::strcmp(name, "ConnectField") == 0 ? ElementKind::Route : ElementKind::Node;
    case 'L':
        return std::strcmp(name, "LinkField") == 0 ? ElementKind::Route : ElementKind::Node;
    case 'R':
        return std::strcmp(name, "ROUTE") == 0 ? ElementKind::Route : ElementKind::Node;
    default:
        return ElementKind::Node;
    }
}

} // namespace detail
} // namespace database
} // namespace kivo

#endif
