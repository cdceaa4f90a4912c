/*
 * Connects sources of change to the functions of listeners. Callback::addCallbackSource links both
 * sides, and whichever of the two is destroyed first takes itself off the other. An event given to
 * Callback::schedule goes on to the listener, which drops it while suspended, queues it for its
 * callback thread or triggers it at once; trigger then looks up the user data for the event's
 * source and calls the function. Events come from per-thread free lists rather than straight from
 * the heap.
 */
#include <kivo/database/core/Callback>
#include <kivo/database/core/CallbackThread>
#include <kivo/database/core/Type>
#include <kivo/basic/Log>

#include <memory>
#include <new>

namespace kivo
{
namespace database
{

namespace
{

// The order that keeps _data sorted for its binary searches. std::less orders unrelated pointers
// totally, which the built-in < does not promise.
bool sourceLess(const std::pair<CallbackSource*, void*>& entry, CallbackSource* source)
{
    return std::less<CallbackSource*>()(entry.first, source);
}

} // namespace

// ---------------------------------------------------------------- Callback

Callback::Callback(Listener* listener, CallbackFunction function)
    : _listener(listener), _function(function), _firstSource(nullptr), _firstData(nullptr), _suspended(false),
      _marksOnly(false), _direct(false), _noData(true)
{
}

// removeCallback changes only the source's side, so the loop over _sources stays valid. A source
// listed twice does no harm: the second removal finds nothing and returns.
Callback::~Callback()
{
    // Whoever frees a callback first takes it off every source.
    for (CallbackSource* source : _sources)
        source->removeCallback(this);
}

// Each source caches in its pointer word whether its callbacks only mark, so a change here has to
// reach every source that holds this callback.
void Callback::setMarksOnly(bool marksOnly)
{
    if (_marksOnly == marksOnly)
        return;
    _marksOnly = marksOnly;
    for (CallbackSource* source : _sources)
        source->refreshMarking();
}

// Data lives in two places: the newest source in _firstSource and _firstData, the others in _data,
// sorted by address. Setting A and then B leaves B in the pair and moves A to _data; setting A
// again updates it there, without moving it back. A source is thus in one place at a time.
void Callback::setCbData(CallbackSource* source, void* data)
{
    // Only non-null data clears this flag, and nothing here sets it again, so true means that
    // every lookup would give null.
    if (data)
        _noData = false;
    if (source && source == _firstSource)
    {
        _firstData = data;
        return;
    }
    auto at = std::lower_bound(_data.begin(), _data.end(), source, sourceLess);
    if (at != _data.end() && at->first == source)
    {
        at->second = data;
        return;
    }
    // A null source has to go to _data, because a null _firstSource means that the pair is empty.
    if (!source)
    {
        _data.insert(at, std::make_pair(source, data));
        return;
    }
    // The newest source rides with the callback: a display node watches
    // its own kind's fields after the node mask, and those are the ones
    // that change every frame.
    if (_firstSource)
        _data.insert(std::lower_bound(_data.begin(), _data.end(), _firstSource, sourceLess),
                     std::make_pair(_firstSource, _firstData));
    _firstSource = source;
    _firstData = data;
}

// Null is the answer both for an unknown source and for one whose data is null; callers can't tell
// the two apart.
void* Callback::getCbData(CallbackSource* source) const
{
    if (_noData)
        return nullptr;
    if (source && source == _firstSource)
        return _firstData;
    if (_data.empty())
        return nullptr;
    auto at = std::lower_bound(_data.begin(), _data.end(), source, sourceLess);
    return at != _data.end() && at->first == source ? at->second : nullptr;
}

bool Callback::addCallbackSource(CallbackSource* source)
{
    if (!source)
        return false;
    _sources.insert(_sources.begin(), source);
    source->addCallback(this);
    return true;
}

bool Callback::removeCallbackSource(CallbackSource* source)
{
    if (!source)
        return false;
    auto at = std::find(_sources.begin(), _sources.end(), source);
    if (at == _sources.end())
        return false;
    _sources.erase(at);
    source->removeCallback(this);
    return true;
}

bool Callback::isManaged(CallbackSource* source) const
{
    return std::find(_sources.begin(), _sources.end(), source) != _sources.end();
}

// Runs from the source's destructor, so it cleans up this side only and never calls back into the
// source. All entries of the source go, even if it was added twice.
void Callback::forgetSource(CallbackSource* source)
{
    _sources.erase(std::remove(_sources.begin(), _sources.end(), source), _sources.end());
    // A later source at the same address must not inherit this user pointer.
    if (source && source == _firstSource)
    {
        _firstSource = nullptr;
        _firstData = nullptr;
    }
    auto at = std::lower_bound(_data.begin(), _data.end(), source, sourceLess);
    if (at != _data.end() && at->first == source)
        _data.erase(at);
}

void Callback::schedule(CallbackEvent* event)
{
    // An event that arrives while suspended is dropped, not kept for later.
    if (_suspended || !_listener)
        return;
    if (_direct)
    {
        // What the listener would do, without reading its state.
        if (event && event->getCallback())
            event->getCallback()->trigger(event);
        return;
    }
    _listener->schedule(event);
}

void Callback::trigger(CallbackEvent* event)
{
    if (!_function)
        return;
    // Most callbacks carry no data, or only for their first source: no
    // call to find it.
    CallbackSource* source = event ? event->getCallbackSource() : nullptr;
    // Without an event the source is null, and the function gets whatever data was set for the
    // null source.
    void* data = _noData ? nullptr : source && source == _firstSource ? _firstData : getCbData(source);
    _function(_listener, event, data);
}

// ---------------------------------------------------------- CallbackSource

void CallbackSource::setCallbacks(Callback* callbacks)
{
    // The word is a pointer with tag bits: kList says that it points to a List rather than to one
    // Callback, kNotOnlyMarks that at least one callback does more than mark. Null counts as only
    // marking and so stays plain zero, which is what lets the other methods test for an empty
    // source with !_callbacks.
    std::uintptr_t word = reinterpret_cast<std::uintptr_t>(callbacks);
    bool onlyMark;
    if (word & kList)
    {
        const List& many = *reinterpret_cast<const List*>(word & ~kList);
        onlyMark =
            std::all_of(many.begin(), many.end(), [](const Callback* callback) { return callback->marksOnly(); });
    }
    else
        onlyMark = !callbacks || callbacks->marksOnly();
    _callbacks = reinterpret_cast<Callback*>(onlyMark ? word : word | kNotOnlyMarks);
}

CallbackSource::~CallbackSource()
{
    if (!_callbacks)
        return;
    if (!holdsList())
    {
        singleCallback()->forgetSource(this);
        _callbacks = nullptr;
        return;
    }
    // Takes the list over, so that it is freed after the loop while the source already reads as
    // empty.
    std::unique_ptr<List> many(heldList());
    _callbacks = nullptr;
    for (Callback* callback : *many)
        callback->forgetSource(this);
}

// A source holds no callback as null, one directly in the pointer, and two or more in a heap List
// sorted by address, so a single callback costs no allocation. Adding one that is already held
// changes nothing and still returns true.
bool CallbackSource::addCallback(Callback* callback)
{
    if (!callback)
    {
        kivoLog::log(ERROR) << "kivo::database::CallbackSource::addCallback : Invalid callback" << endl;
        return false;
    }
    if (!_callbacks)
    {
        setCallbacks(callback);
        return true;
    }
    if (!holdsList())
    {
        Callback* single = singleCallback();
        if (single == callback)
            return true;
        List* many = new List;
        many->reserve(2);
        // The pair must start out sorted, since later additions and removals find their place with
        // lower_bound.
        if (std::less<Callback*>()(callback, single))
            many->assign({callback, single});
        else
            many->assign({single, callback});
        setCallbacks(reinterpret_cast<Callback*>(reinterpret_cast<std::uintptr_t>(many) | kList));
        return true;
    }
    List& callbacks = *heldList();
    auto at = std::lower_bound(callbacks.begin(), callbacks.end(), callback, std::less<Callback*>());
    if (at == callbacks.end() || *at != callback)
    {
        callbacks.insert(at, callback);
        // The pointer to the list is the same as before, but the new callback may do more than
        // mark.
        refreshMarking();
    }
    return true;
}

// Only a null callback gives false; one that isn't held counts as removed already.
bool CallbackSource::removeCallback(Callback* callback)
{
    if (!callback)
    {
        kivoLog::log(ERROR) << "kivo::database::CallbackSource::removeCallback : Callback is NULL, aborting" << endl;
        return false;
    }
    if (!_callbacks)
        return true;
    if (!holdsList())
    {
        if (singleCallback() == callback)
            _callbacks = nullptr;
        return true;
    }
    List* many = heldList();
    auto at = std::lower_bound(many->begin(), many->end(), callback, std::less<Callback*>());
    if (at == many->end() || *at != callback)
        return true;
    many->erase(at);
    // Back to the single form: a raise under way looks the list up afresh
    // after each delivery, so nothing reads the old one.
    if (many->size() == 1)
    {
        // The survivor is read out of the list, so this has to come before the delete.
        setCallbacks(many->front());
        delete many;
    }
    else
        refreshMarking();
    return true;
}

Callback* CallbackSource::getCallback(const Listener* listener) const
{
    Callback* const* begin;
    Callback* const* end;
    Callback* single;
    list(begin, end, single);
    for (Callback* const* at = begin; at != end; ++at)
        if ((*at)->getListener() == listener)
            return *at;
    return nullptr;
}

// ---------------------------------------------------------------- Listener

Listener::Listener(Manager* manager, CallbackThread* thread)
{
    // With neither argument _state stays null, which the other methods take as no callbacks and
    // delivery on the caller's thread.
    if (manager || thread)
        state().delivery.reset(new Delivery{manager, thread, thread ? thread->queue() : nullptr});
}

// A copy listens to nothing: callbacks belong to the listener that made them.
Listener::Listener(const Listener& other)
{
    if (other._state && other._state->delivery)
        state().delivery.reset(new Delivery(*other._state->delivery));
}

// Takes over only how events are delivered; the callbacks of this listener stay its own. They
// cache whether delivery is direct, hence updateDirect afterwards.
Listener& Listener::operator=(const Listener& other)
{
    if (this == &other)
        return *this;
    if (other._state && other._state->delivery)
        state().delivery.reset(new Delivery(*other._state->delivery));
    else if (_state)
        _state->delivery.reset();
    updateDirect();
    return *this;
}

void Listener::updateDirect()
{
    if (!_state)
        return;
    const bool direct = delivers();
    // Unlisted callbacks count too: they may still be linked to sources and receive events.
    for (const std::vector<Callback*>* owned : {&_state->callbacks, &_state->unlisted})
        for (Callback* callback : *owned)
            if (callback->_listener == this)
                callback->_direct = direct;
}

Listener::~Listener()
{
    if (!_state)
        return;
    // Cancelled before the callbacks are deleted, because queued events lead to them through
    // getCallback().
    if (_state->delivery && _state->delivery->queue)
        CallbackThread::cancel(std::static_pointer_cast<CallbackThread::State>(_state->delivery->queue), this);
    // Callbacks leave every source still holding them, so no later change
    // calls a function with this dead listener.
    for (Callback* callback : _state->callbacks)
        delete callback;
    for (Callback* callback : _state->unlisted)
        delete callback;
}

Callback* Listener::registerCallback(CallbackFunction function)
{
    if (!function)
    {
        kivoLog::log(ERROR) << "kivo::database::Listener::registerCallback : Invalid function pointer" << endl;
        return nullptr;
    }
    // One listed callback per function: registering it again returns the first, with its sources
    // and data. After unregisterCallback the function is no longer found, and a new callback is
    // made.
    if (Callback* existing = getCallback(function))
    {
        kivoLog::log(NOTICE) << "kivo::database::Listener::registerCallback : Callback already exists" << endl;
        return existing;
    }
    State& own = state();
    // Owned from the start: the listed ones through the list itself, one
    // allocation less per listener.
    std::unique_ptr<Callback> made(new Callback(this, function));
    // Newest first, so index 0 is the latest registered. Until release() the unique_ptr still owns
    // the callback, in case the insertion throws.
    own.callbacks.insert(own.callbacks.begin(), made.get());
    Callback* callback = made.release();
    // The constructor leaves this false, which sends each event through Listener::schedule; true
    // lets Callback::schedule trigger it without that step.
    callback->_direct = delivers();
    return callback;
}

namespace
{

bool checkInput(const char* operation, Callback* callback, CallbackSource* source)
{
    if (!source)
    {
        kivoLog::log(ERROR) << operation << " : Invalid callbackSource" << endl;
        return false;
    }
    if (!callback)
    {
        kivoLog::log(ERROR) << operation << " : Invalid callback (maybe not registered)" << endl;
        return false;
    }
    return true;
}

} // namespace

bool Listener::registerCbInput(Callback* callback, CallbackSource* source, void* data)
{
    if (!checkInput("kivo::database::Listener::registerCbInput", callback, source))
        return false;
    // The result needs no check: this fails only for a null source, which checkInput has ruled
    // out.
    callback->addCallbackSource(source);
    callback->setCbData(source, data);
    return true;
}

bool Listener::unregisterCbInput(Callback* callback, CallbackSource* source)
{
    if (!checkInput("kivo::database::Listener::unregisterCbInput", callback, source))
        return false;
    callback->removeCallbackSource(source);
    return true;
}

// Takes the callback out of the lookups by function and index, but neither frees it nor detaches
// it from its sources, so it can still be called until it is detached or the listener goes.
bool Listener::unregisterCallback(Callback* callback)
{
    if (!callback || !_state)
        return false;
    std::vector<Callback*>& callbacks = _state->callbacks;
    auto at = std::find(callbacks.begin(), callbacks.end(), callback);
    if (at == callbacks.end())
        return false;
    // Still this listener's to free.
    _state->unlisted.push_back(callback);
    // Erased only once it is in unlisted: if push_back throws, this list still owns the callback.
    callbacks.erase(at);
    return true;
}

// A callback that isn't listed ends this at the first step and leaves the source alone. Other
// sources of the callback stay linked.
bool Listener::unregisterCallback(Callback* callback, CallbackSource* source)
{
    return unregisterCallback(callback) && unregisterCbInput(callback, source);
}

Callback* Listener::getCallback(CallbackSource* source) const
{
    return source ? source->getCallback(this) : nullptr;
}

Callback* Listener::getCallback(int index) const
{
    if (index < 0 || index >= getCallbackNr())
        return nullptr;
    return _state->callbacks[static_cast<std::size_t>(index)];
}

Callback* Listener::getCallback(CallbackFunction function) const
{
    if (!_state)
        return nullptr;
    for (Callback* callback : _state->callbacks)
        if (callback->getCbFunction() == function)
            return callback;
    return nullptr;
}

void Listener::schedule(CallbackEvent* event)
{
    // A queued event is left to the callback thread; with no queue the function runs right here,
    // before schedule returns.
    if (_state)
    {
        if (_state->suspended)
            return;
        if (_state->delivery && _state->delivery->queue)
        {
            // Through the queue, which stays valid even when the thread
            // object has already gone.
            CallbackThread::enqueue(std::static_pointer_cast<CallbackThread::State>(_state->delivery->queue), event);
            return;
        }
    }
    if (event && event->getCallback())
        event->getCallback()->trigger(event);
}

// ----------------------------------------------------------- CallbackEvent

KIVO_REGISTER_TYPE(CallbackEvent, Object)

namespace
{

// Per-thread free lists of event blocks, by size class of 16 bytes. Events
// are made and dropped once per callback per change, so they are recycled
// instead of going through the general allocator each time.
struct EventPool
{
    static constexpr std::size_t kClasses = 8; // blocks up to 128 bytes
    // Bounds what an idle thread holds on to: 256 blocks in each of the 8 classes come to 256 *
    // (16 + 32 + ... + 128) = 147456 bytes.
    static constexpr std::size_t kKeep = 256;  // blocks kept per class

    // The link is written into the freed memory itself, so even the smallest block, 16 bytes, has
    // to hold a pointer.
    struct Block
    {
        Block* next;
    };

    ~EventPool()
    {
        for (Block*& head : free)
            while (head)
            {
                Block* next = head->next;
                ::operator delete(head);
                head = next;
            }
    }

    Block* free[kClasses] = {};
    std::size_t count[kClasses] = {};
};

// Read at every event: in the static TLS block, where a read is one
// instruction.
__thread EventPool* tPool __attribute__((tls_model("initial-exec"))) = nullptr;
// Tells a thread whose pool is already destroyed from one that has none yet, so events freed late
// in thread exit go to the heap and don't revive the pool.
__thread bool tPoolGone __attribute__((tls_model("initial-exec"))) = false;

EventPool* eventPool()
{
    if (!tPool && !tPoolGone)
    {
        // Built at the thread's first event and destroyed at its exit. Later calls read only the
        // plain pointer tPool.
        thread_local struct Owner
        {
            EventPool pool;
            ~Owner()
            {
                // This body runs before the pool member is destroyed, so tPool never points to a
                // pool whose blocks are being freed.
                tPool = nullptr;
                tPoolGone = true;
            }
        } owner;
        tPool = &owner.pool;
    }
    return tPool;
}

// Rounds up to steps of 16, counted from zero: 1 to 16 bytes give 0, 17 gives 1, and 128 gives 7,
// the last pooled class. 129 gives 8 and is left to the general heap.
std::size_t sizeClass(std::size_t size)
{
    return (size + 15) / 16 - 1;
}

} // namespace

void* CallbackEvent::operator new(std::size_t size)
{
    std::size_t index = sizeClass(size);
    if (index < EventPool::kClasses)
    {
        if (EventPool* pool = eventPool())
        {
            if (EventPool::Block* block = pool->free[index])
            {
                pool->free[index] = block->next;
                --pool->count[index];
                return block;
            }
        }
        // Asks for the full class size, since the block may later serve a larger event of the same
        // class: a 40-byte event is class 2 and gets 48 bytes.
        return ::operator new((index + 1) * 16);
    }
    return ::operator new(size);
}

// The size must be the one operator new was given, or the block would join the wrong class and be
// handed out for events it can't hold.
void CallbackEvent::operator delete(void* memory, std::size_t size)
{
    if (!memory)
        return;
    std::size_t index = sizeClass(size);
    if (index < EventPool::kClasses)
    {
        // The block joins the list of the thread that frees it, which need not be the one that
        // made it. Each thread touches only its own pool, so no lock is needed; with a full class
        // or no pool the block goes back to the heap.
        EventPool* pool = eventPool();
        if (pool && pool->count[index] < EventPool::kKeep)
        {
            auto* block = static_cast<EventPool::Block*>(memory);
            block->next = pool->free[index];
            pool->free[index] = block;
            ++pool->count[index];
            return;
        }
    }
    ::operator delete(memory);
}

} // namespace database
} // namespace kivo
