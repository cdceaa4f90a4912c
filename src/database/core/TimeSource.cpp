#include <kivo/database/core/TimeSource>

namespace kivo
{
namespace database
{

TimeSource::TimeSource() : _secondsPerTick(1e-9) {}

TimeSource::~TimeSource() {}

const TimeSource* TimeSource::instance()
{
    // A function-local static is made exactly once even when threads race
    // to the first call.
    static const TimeSource shared;
    return &shared;
}

} // namespace database
} // namespace kivo
