// The span of a field that a write or a walk of routes reads, for the
// walks that ask for it ahead (Field.cpp, the display's read-ahead) and the
// tests that check it.
#ifndef KIVO_DATABASE_FIELDS_FIELDHOT_H
#define KIVO_DATABASE_FIELDS_FIELDHOT_H 1

#include <kivo/database/fields/Field>

#include <cstddef>
#include <cstdint>

namespace kivo
{
namespace database
{
namespace detail
{

/// The bytes of a field that a write or a walk of routes reads, from its
/// use count on: its callbacks, its monitor, then (for the field templates)
/// the route part and the first bytes of the value. prefetchField asks for
/// the same span.
constexpr std::size_t kFieldHotBytes = 96;

// The span starts one word ahead of the callbacks' part, which follows
// the Object part in Field: that word must be the Object part's last, its
// use count and block offset, with no padding before the callbacks.
static_assert(sizeof(Object) == sizeof(InterfaceObject) + sizeof(Type*) + sizeof(std::int32_t) + sizeof(std::uint32_t),
              "the Object part ends with the word of its use count");
static_assert(sizeof(Object) % alignof(CallbackSource) == 0, "the callbacks' part starts where the Object part ends");

/// Where that span starts: the use count.
inline const char* fieldHotStart(const Field* field)
{
    return reinterpret_cast<const char*>(static_cast<const CallbackSource*>(field)) - sizeof(std::uint64_t);
}

/// Asks for the span ahead of a write to the field, so that its misses
/// overlap other work: for the display's animations, which write their
/// translation every frame (src/display/3D/nodes/Animation.cpp).
inline void prefetchField(const Field* field)
{
    const char* at = fieldHotStart(field);
    // No two asks more than a line apart: every line of the span is asked.
    __builtin_prefetch(at, 1);
    __builtin_prefetch(at + 64, 1);
    __builtin_prefetch(at + kFieldHotBytes - 1, 1);
}

} // namespace detail
} // namespace database
} // namespace kivo

#endif
