// The number of the scene structure's current state: it moves on whenever a
// container gains, loses or drops its children or a node changes its name,
// so a name lookup remembered under one number holds while it is unchanged.
#ifndef KIVO_DATABASE_NODES_STRUCTUREGENERATION_H
#define KIVO_DATABASE_NODES_STRUCTUREGENERATION_H

#include <atomic>

namespace kivo
{
namespace database
{
namespace detail
{

std::atomic<unsigned long>& structureGeneration();

inline void structureChanged()
{
    structureGeneration().fetch_add(1, std::memory_order_acq_rel);
}

} // namespace detail
} // namespace database
} // namespace kivo

#endif
