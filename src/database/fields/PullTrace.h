#ifndef KIVO_DATABASE_FIELDS_PULLTRACE_H
#define KIVO_DATABASE_FIELDS_PULLTRACE_H 1

namespace kivo
{
namespace database
{
namespace detail
{

/// The containers a pull had compute a field, and those fields' route
/// parts, noted for a caller that runs the same pulls frame after frame (a
/// large group's update traversal) and asks for their lines ahead of the
/// next one. Only addresses: they are prefetched, never read through, so a
/// container gone since costs nothing.
struct PullTrace
{
    static constexpr unsigned kEntries = 4;
    const void* containers[kEntries];
    const void* routes[kEntries];
    unsigned count = 0;
    /// Set by a caller's own step that did work without a pull (the update
    /// of a display node of a kind that asks for it, which took a pending
    /// change): the lines it read are worth asking for ahead as well.
    bool changed = false;

    void note(const void* container, const void* route)
    {
        if (count == kEntries)
            return;
        containers[count] = container;
        routes[count] = route;
        ++count;
    }
};

/// Where this thread's pulls note their containers; null: nowhere.
extern __thread PullTrace* tPullTrace __attribute__((tls_model("initial-exec")));

} // namespace detail
} // namespace database
} // namespace kivo

#endif
