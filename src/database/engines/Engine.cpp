#include <kivo/database/engines/Engine>
#include <kivo/basic/Log>
#include <kivo/database/core/Lockable>

#include <functional>

#include <vector>

namespace kivo
{
namespace database
{

KIVO_REGISTER_BASE_TYPE(Engine, Node)
Engine* Engine::_firstEngine = nullptr;

namespace
{

// The repository's lock. Entered once per engine made and gone: while the
// process has a single thread it costs no atomic operation.
detail::CompactRecursiveMutex& repositoryLock()
{
    static detail::CompactRecursiveMutex* lock = new detail::CompactRecursiveMutex;
    return *lock;
}

struct RepositoryGuard
{
    RepositoryGuard() { repositoryLock().lock(); }
    ~RepositoryGuard() { repositoryLock().unlock(); }
    RepositoryGuard(const RepositoryGuard&) = delete;
    RepositoryGuard& operator=(const RepositoryGuard&) = delete;
};

} // namespace

Engine::Engine() : Listener(nullptr, nullptr)
{
    enterRepository();
}

Engine::Engine(const std::string& name) : Node(name), Listener(nullptr, nullptr)
{
    enterRepository();
}

void Engine::enterRepository()
{
    RepositoryGuard guard;
    _nextEngine = _firstEngine;
    if (_firstEngine)
        _firstEngine->_previousEngine = this;
    _firstEngine = this;
    _listed = true;
}

Engine::Engine(Node* parent, const std::string& name) : Node(parent, name), Listener(nullptr, nullptr) {}

Engine::~Engine()
{
    if (!_listed)
        return;
    RepositoryGuard guard;
    if (_previousEngine)
        _previousEngine->_nextEngine = _nextEngine;
    else
        _firstEngine = _nextEngine;
    if (_nextEngine)
        _nextEngine->_previousEngine = _previousEngine;
}

boost::intrusive_ptr<Engine> Engine::findInstance(const std::string& name)
{
    RepositoryGuard guard;
    // The lowest address of that name whose count can be taken; one whose
    // count has dropped to 0 meanwhile gives way to the next one up.
    Engine* above = nullptr;
    for (;;)
    {
        Engine* lowest = nullptr;
        for (Engine* engine = _firstEngine; engine; engine = engine->_nextEngine)
        {
            // Names are written under this lock, and the Node part outlives
            // the derived parts being torn down, so the name can be read
            // while the destructor waits here; the count decides whether
            // the engine may still be handed out.
            if ((above && !std::less<Engine*>()(above, engine)) || (lowest && !std::less<Engine*>()(engine, lowest)))
                continue;
            if (engine->useCount() > 0 && engine->getName() == name)
                lowest = engine;
        }
        if (!lowest)
            return nullptr;
        if (lowest->tryAddRef())
            return boost::intrusive_ptr<Engine>(lowest, false);
        above = lowest;
    }
}

void Engine::setName(const std::string& name)
{
    RepositoryGuard guard;
    Node::setName(name);
}

bool Engine::updateField(IConnectedField* field)
{
    return FieldContainer::updateField(field);
}

// ------------------------------------------------------------ field list

const Engine::FieldList* Engine::fieldList()
{
    const std::size_t inputCount = inputs().size();
    const std::size_t outputCount = outputs().size();
    FieldList& list = _fieldList;
    if (list.made && list.inputCount == inputCount && list.outputCount == outputCount)
        return &list;
    if (_fieldListUsers)
        return nullptr;
    // The old list may hold the last reference to a field taken out of the
    // container, which a walk of marks may be on without a reference of
    // its own: its input callbacks only mark.
    detail::pinWalk();
    std::vector<boost::intrusive_ptr<Field>> fields;
    fields.reserve(inputCount + outputCount);
    for (const auto& entry : inputs())
        fields.push_back(entry.second);
    const std::size_t outputsFrom = fields.size();
    for (const auto& entry : outputs())
        fields.push_back(entry.second);
    // The old references go once the list is whole again.
    list.fields.swap(fields);
    list.outputsFrom = outputsFrom;
    list.inputCount = inputCount;
    list.outputCount = outputCount;
    list.made = true;
    return &list;
}

const Engine::FieldList* Engine::holdForEvaluation()
{
    Lockable::lock();
    const FieldList* list = fieldList();
    if (!list)
    {
        // Changed while an evaluation of this engine is under way on this
        // thread: the maps, as before the list.
        lockAll();
        return nullptr;
    }
    ++_fieldListUsers;
    // Lockable's own enter: the field classes do not replace it, and the
    // call is then direct.
    for (const auto& field : list->fields)
        field->Lockable::lock();
    return list;
}

void Engine::releaseAfterEvaluation(const FieldList* list)
{
    if (!list)
    {
        unlockAll();
        Lockable::unlock();
        return;
    }
    for (const auto& field : list->fields)
        field->Lockable::unlock();
    --_fieldListUsers;
    Lockable::unlock();
}

void Engine::markOutputsFromCallback(Engine* engine, CallbackEvent* event)
{
    const bool later = detail::takeMarkGrant(event);
    KIVOScopedLock guard(engine);
    const FieldList* list = engine->fieldList();
    if (!list)
    {
        for (auto& entry : engine->outputs())
        {
            IConnectedField& route = entry.second->connected();
            if (later)
                detail::markLater(&route);
            else
                route.setDirty(true);
        }
        return;
    }
    if (later)
    {
        // Nothing runs meanwhile: the marks are only left to the walk.
        for (std::size_t i = list->outputsFrom; i < list->fields.size(); ++i)
            detail::markLater(&list->fields[i]->connected());
        return;
    }
    // Listeners run inside each mark and may add fields: the list stays.
    ++engine->_fieldListUsers;
    try
    {
        for (std::size_t i = list->outputsFrom; i < list->fields.size(); ++i)
            list->fields[i]->connected().setDirty(true);
    }
    catch (...)
    {
        --engine->_fieldListUsers;
        throw;
    }
    --engine->_fieldListUsers;
}

namespace
{

// The user data of the inputs that listenToInputs attaches to cbFunction.
// Only this file can hand it over, and only on an engine's own callback, so
// cbFunction may take such a listener for an engine without the checked
// downcast, which would otherwise cost as much as the rest of the callback.
char attachedByListenToInputs;

} // namespace

void Engine::listenToInputs(CallbackFunction fn)
{
    KIVOScopedLock guard(this);
    Callback* callback = registerCallback(fn ? fn : &Engine::cbFunction);
    // A callback that only marks the outputs is not told a computed
    // input's value after its mark: it would mark them again for nothing.
    // Set before any input can deliver to it.
    callback->setMarksOnly(inputCallbackMarksOnly(fn ? fn : &Engine::cbFunction));
    void* data = fn ? nullptr : &attachedByListenToInputs;
    for (auto& entry : inputs())
    {
        Field* field = entry.second.get();
        KIVOScopedLock fieldGuard(field);
        registerCbInput(callback, field, data);
    }
}

void Engine::cbFunction(Listener* listener, CallbackEvent* event, void* data)
{
    Engine* engine =
        data == &attachedByListenToInputs ? static_cast<Engine*>(listener) : dynamic_cast<Engine*>(listener);
    if (!engine)
    {
        KIVO_LOG_AT(FATAL, "src/database/engines/Engine")
            << "kivo::database::Engine::cbFunction : received illegal argument (the listener is not an Engine)."
            << endl;
        return;
    }
    markOutputsFromCallback(engine, event);
}

} // namespace database
} // namespace kivo
