#include <kivo/database/core/Lockable>

namespace kivo
{
namespace database
{

Lockable::~Lockable()
{
    // Wait for any thread still inside the monitor before it goes.
    _monitor.lock();
    _monitor.unlock();
}

} // namespace database
} // namespace kivo
