#include <kivo/database/engines/Engine>
#include <kivo/basic/Log>

namespace kivo
{
namespace database
{

KIVO_REGISTER_BASE_TYPE(Engine, Node)
std::set<Engine*> Engine::_engineRepository;
std::mutex Engine::_repositoryLock;

Engine::Engine(const std::string& name) : Node(name), Listener(nullptr, nullptr)
{
    std::lock_guard<std::mutex> guard(_repositoryLock);
    _engineRepository.insert(this);
}

Engine::Engine(Node* parent, const std::string& name) : Node(parent, name), Listener(nullptr, nullptr) {}

Engine::~Engine()
{
    std::lock_guard<std::mutex> guard(_repositoryLock);
    _engineRepository.erase(this);
}

boost::intrusive_ptr<Engine> Engine::findInstance(const std::string& name)
{
    std::lock_guard<std::mutex> guard(_repositoryLock);
    for (Engine* engine : _engineRepository)
    {
        // Names are written under this lock, and the Node part outlives the
        // derived parts being torn down, so the name can be read while the
        // destructor waits here; the count decides whether the engine may
        // still be handed out.
        if (engine->getName() == name && engine->tryAddRef())
            return boost::intrusive_ptr<Engine>(engine, false);
    }
    return nullptr;
}

void Engine::setName(const std::string& name)
{
    std::lock_guard<std::mutex> guard(_repositoryLock);
    Node::setName(name);
}

bool Engine::updateField(IConnectedField* field)
{
    return FieldContainer::updateField(field);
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
    FieldContainer::dirtyOutputsFromCallback(engine, event);
}

} // namespace database
} // namespace kivo
