// The things a walk of the scene has met, so that each is followed once.
#ifndef KIVO_SRC_DATABASE_CORE_SEENSET_H
#define KIVO_SRC_DATABASE_CORE_SEENSET_H

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstddef>
#include <unordered_set>

namespace kivo
{
namespace database
{

/// Most walks meet a handful of things: those are kept in a short list
/// searched in place, and only a walk that grows long moves them into a
/// hash set.
template <class T> class SeenSet
{
public:
    /// False when thing was met before.
    bool insert(T thing)
    {
        if (!_many.empty())
            return _many.insert(thing).second;
        if (std::find(_few.begin(), _few.end(), thing) != _few.end())
            return false;
        if (_few.size() < kFew)
        {
            _few.push_back(thing);
            return true;
        }
        _many.insert(_few.begin(), _few.end());
        return _many.insert(thing).second;
    }

private:
    static constexpr std::size_t kFew = 16;
    boost::container::small_vector<T, kFew> _few;
    std::unordered_set<T> _many;
};

} // namespace database
} // namespace kivo

#endif
