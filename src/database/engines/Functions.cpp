/*
 * Finds, for an index, the two neighbouring key points in a pair of parallel lists and publishes
 * their values and keys as outputs. A change of either list only notes that the sorted key points
 * are stale and forgets the current positions. A change of the index looks up the new positions
 * and marks the outputs of a side only when that side moved. The values are stored later, when an
 * output is evaluated, from the positions and key points that these steps share. Positions are
 * offsets into the sorted arrays, not into the input lists, and End means that there is none.
 */
#include <kivo/database/engines/Functions>
#include <kivo/basic/Log>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kivo
{
namespace database
{

// ---------------------------------------------------------------- Function

KIVO_REGISTER_ABSTRACT_TYPE(Function, Engine)

Function::Function() : Engine() {}

// -------------------------------------------------------------- DataSource

KIVO_REGISTER_BASE_TYPE(DataSource, Engine)

DataSource::DataSource(const std::string& name) : Engine(name) {}

DataSource::DataSource(Node* parent, const std::string& name) : Engine(parent, name) {}

// -------------------------------------------------------- FunctionTemplate

namespace
{

// The parameter Engine hides the class of that name here. A listener of another type is logged and
// gives null, so callers test the result before they lock it.
template <class Engine> Engine* functionOf(Listener* listener, const char* member)
{
    Engine* engine = dynamic_cast<Engine*>(listener);
    if (!engine)
    {
        KIVO_LOG_AT(FATAL, "src/database/engines/Functions")
            << "kivo::database::FunctionTemplate::" << member
            << " : received illegal argument (the listener is not a FunctionTemplate)." << endl;
    }
    return engine;
}

} // namespace

template <class I, class K, class V, class F>
FunctionTemplate<I, K, V, F>::FunctionTemplate() : _previousPosition(End), _nextPosition(End), _keyPointsStale(false)
{
    KIVOScopedLock guard(this);
    _index = new I(INPUT, "index", this);
    _xValues = new K(INPUT, "xValues", this);
    _yValues = new V(INPUT, "yValues", this);
    _prev = new F(OUTPUT, "prev", this);
    _next = new F(OUTPUT, "next", this);
    _prevIndex = new I(OUTPUT, "prevIndex", this);
    _nextIndex = new I(OUTPUT, "nextIndex", this);

    Callback* ranges = registerCallback(&FunctionTemplate::rangesCB);
    // The two lists are of different classes, and a braced list needs one element type, hence the
    // casts to Field.
    for (Field* list : {static_cast<Field*>(_xValues), static_cast<Field*>(_yValues)})
    {
        KIVOScopedLock listGuard(list);
        registerCbInput(ranges, list, nullptr);
    }
    {
        KIVOScopedLock indexGuard(_index);
        registerCbInput(registerCallback(&FunctionTemplate::indexCB), _index, nullptr);
    }
    FieldContainer::dirtyOutputs(this);
}

template <class I, class K, class V, class F> FunctionTemplate<I, K, V, F>::~FunctionTemplate()
{
    _keys.clear();
    _values.clear();
}

template <class I, class K, class V, class F>
void FunctionTemplate<I, K, V, F>::rangesCB(Listener* listener, CallbackEvent* event, void*)
{
    FunctionTemplate* function = functionOf<FunctionTemplate>(listener, "rangesCB");
    if (!function)
        return;
    KIVOScopedLock guard(function);
    // Set before the outputs are marked, since a listener of an output may read it at once. The
    // sorting itself is left to a later lookup.
    function->_keyPointsStale = true;
    function->_previousPosition = End;
    function->_nextPosition = End;
    markOutputsFromCallback(function, event);
}

template <class I, class K, class V, class F>
void FunctionTemplate<I, K, V, F>::indexCB(Listener* listener, CallbackEvent*, void*)
{
    FunctionTemplate* function = functionOf<FunctionTemplate>(listener, "indexCB");
    if (!function)
        return;
    KIVOScopedLock guard(function);
    function->update();
}

// Rebuilds the key points at once. The positions are reset because they were offsets into the
// arrays just replaced.
template <class I, class K, class V, class F> void FunctionTemplate<I, K, V, F>::constructValueMap()
{
    KIVOScopedLock guard(this);
    buildKeyPoints();
    _previousPosition = End;
    _nextPosition = End;
}

// Sorts the list entries by key and drops repeated keys: xValues 2, 1, 2 with yValues 10, 20, 30
// give keys 1, 2 and values 20, 10. Entries of the longer list that have no partner are ignored.
template <class I, class K, class V, class F> void FunctionTemplate<I, K, V, F>::buildKeyPoints() const
{
    _keys.clear();
    _values.clear();
    const unsigned int count = std::min(_yValues->size(), _xValues->size());
    std::vector<std::pair<Key, Value>> points;
    points.reserve(count);
    for (unsigned int i = 0; i < count; ++i)
    {
        const Key key = (*_xValues)[i];
        // A NaN key is not ordered against any other; no index could reach it.
        if (std::isnan(key))
            continue;
        points.emplace_back(key, (*_yValues)[i]);
    }
    // Stable, so that of equal keys the first in the lists comes first and
    // is the one kept.
    std::stable_sort(points.begin(), points.end(),
                     [](const std::pair<Key, Value>& a, const std::pair<Key, Value>& b) { return a.first < b.first; });
    _keys.reserve(points.size());
    _values.reserve(points.size());
    for (const auto& point : points)
    {
        // The points are sorted, so a key not above the last one kept equals it.
        if (!_keys.empty() && !(_keys.back() < point.first))
            continue;
        _keys.push_back(point.first);
        _values.push_back(point.second);
    }
    _keyPointsStale = false;
}

// With keys 0, 10, 20, index 10 gives positions 1 and 2. Outside the range both sides meet at the
// nearest end: index -5 gives 0 and 0, index 25 gives 2 and 2. Without key points both are End.
template <class I, class K, class V, class F>
void FunctionTemplate<I, K, V, F>::getIndexesAt(const Key& index, Position& previous, Position& next) const
{
    ensureKeyPoints();
    // The first key strictly above index: an index equal to a key belongs
    // to the interval that starts there.
    const Position size = _keys.size();
    const Position above = static_cast<Position>(std::upper_bound(_keys.begin(), _keys.end(), index) - _keys.begin());
    const Position upper = above == size ? End : above;
    previous = above == 0 ? upper : above - 1;
    next = upper == End ? previous : upper;
}

// Without key points the caller's previous and next are left untouched.
template <class I, class K, class V, class F>
void FunctionTemplate<I, K, V, F>::getValuesAt(const Key& index, Value& previous, Value& next) const
{
    Position previousPosition, nextPosition;
    getIndexesAt(index, previousPosition, nextPosition);
    if (previousPosition != End)
        previous = _values[previousPosition];
    if (nextPosition != End)
        next = _values[nextPosition];
}

template <class I, class K, class V, class F> void FunctionTemplate<I, K, V, F>::update()
{
    const Key index = _index->getValue();
    Position previous, next;
    getIndexesAt(index, previous, next);
    // The sides are compared separately. With keys 0, 10, 20, moving from 12 to 15 marks nothing,
    // while moving from 15 to 25 changes only the previous position, from 1 to 2.
    if (previous != _previousPosition)
    {
        // Stored before the marks, so that a listener evaluating the output at once finds the new
        // position.
        _previousPosition = previous;
        _prev->connected().setDirty(true);
        _prevIndex->connected().setDirty(true);
    }
    if (next != _nextPosition)
    {
        _nextPosition = next;
        _next->connected().setDirty(true);
        _nextIndex->connected().setDirty(true);
    }
}

template <class I, class K, class V, class F> bool FunctionTemplate<I, K, V, F>::updateField(IConnectedField* field)
{
    EvaluationLock hold(this);
    // Positions other than End always refer to key points built since the
    // lists last changed: a change of the lists resets them.
    // Both taken before the first store, whose listeners may move the
    // positions or rebuild the key points.
    if (field == &_prev->connected() && _previousPosition != End)
    {
        const Value value = _values[_previousPosition];
        const Key key = _keys[_previousPosition];
        _prev->setValue(value);
        _prevIndex->setValue(key);
    }
    if (field == &_next->connected() && _nextPosition != End)
    {
        const Value value = _values[_nextPosition];
        const Key key = _keys[_nextPosition];
        _next->setValue(value);
        _nextIndex->setValue(key);
    }
    return true;
}

// The member templates are defined in this source file, so a further combination of field types
// needs its own instantiation here.
template class FunctionTemplate<SFTime, MFTime, MFInt, SFInt>;

} // namespace database
} // namespace kivo
