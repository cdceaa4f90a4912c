/*
 * Wraps an Engine for XPCOM; the methods script calls come from NamedWrapper and the factory's
 * work from WrapperFactory, while the code here adds the factory singleton, a creation count and a
 * log line.
 */
#include "Bridge.h"
#include "NamedWrapper.h"

#include <kivo/display/mozilla/xpcom/nsKIVOEngine>
#include <kivo/display/mozilla/xpcom/nsKIVOField>
#include <kivo/platform/Utf>

namespace kivo
{
namespace xpcom
{

using kivo::database::Engine;

namespace
{

CreationCounter gCreated;

std::atomic<nsKIVOEngine::Factory*> gFactory{nullptr};
kivo::database::Lockable gFactoryGuard;

} // namespace

nsKIVOEngine::Factory* nsKIVOEngine::Factory::getSingleton()
{
    return singletonOf<Factory>(gFactory, gFactoryGuard, [] { return new Factory(); });
}

nsKIVOEngine* nsKIVOEngine::create(Engine* engine)
{
    return new nsKIVOEngine(engine);
}

unsigned long nsKIVOEngine::createdCount()
{
    // Counts wrappers ever created, not those alive: the destructor does not lower it.
    return gCreated.count.load();
}

nsKIVOEngine::nsKIVOEngine(Engine* engine) : NamedWrapper(engine)
{
    ++gCreated.count;
    KIVO_LOG_AT(DEBUG, "src/display/mozilla/xpcom/nsKIVOEngine.cpp")
        << "nsKIVOEngine::nsKIVOEngine : CREATING " << static_cast<const void*>(this) << " for "
        << (engine ? engine->getName() : std::string()) << endl;
}

nsKIVOEngine::~nsKIVOEngine() = default;

// Explicit instantiation emits the template bodies here, so users of the class need not include
// NamedWrapper.h.
template class NamedWrapper<nsKIVOEngine, Engine, nsIKIVOEngine>;
template class WrapperFactory<Engine, nsKIVOEngine, nsIKIVOEngine>;

} // namespace xpcom
} // namespace kivo
