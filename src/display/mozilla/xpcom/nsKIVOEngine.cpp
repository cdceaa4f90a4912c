#include "Bridge.h"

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

} // namespace

std::atomic<nsKIVOEngine::Factory*> nsKIVOEngine::Factory::singleton{nullptr};
kivo::database::Lockable nsKIVOEngine::Factory::singletonGuard;

nsKIVOEngine::Factory* nsKIVOEngine::Factory::getSingleton()
{
    return singletonOf<Factory>(singleton, singletonGuard, [] { return new Factory(); });
}

nsKIVOEngine* nsKIVOEngine::create(Engine* engine)
{
    return new nsKIVOEngine(engine);
}

unsigned long nsKIVOEngine::createdCount()
{
    return gCreated.count.load();
}

nsKIVOEngine::nsKIVOEngine(Engine* engine) : _engine(engine)
{
    ++gCreated.count;
    KIVO_LOG_AT(DEBUG, "src/display/mozilla/xpcom/nsKIVOEngine.cpp")
        << "nsKIVOEngine::nsKIVOEngine : CREATING " << static_cast<const void*>(this) << " for "
        << (engine ? engine->getName() : std::string()) << endl;
}

nsKIVOEngine::~nsKIVOEngine()
{
    ClearWeakReferences();
}

nsresult nsKIVOEngine::QueryInterface(const nsID& iid, void** result)
{
    return platform::queryWeakReferencing<nsIKIVOEngine>(this, iid, result);
}

uint32_t nsKIVOEngine::AddRef()
{
    return addRefCount();
}

uint32_t nsKIVOEngine::Release()
{
    uint32_t now = releaseCount();
    if (now == 0)
        delete this;
    return now;
}

nsresult nsKIVOEngine::GetName(std::u16string* name)
{
    return guarded("nsKIVOEngine::GetName",
                   [&]
                   {
                       if (!name)
                           return NS_ERROR_NULL_POINTER;
                       *name = Utf8ToUtf16(_engine->getName());
                       return NS_OK;
                   });
}

nsresult nsKIVOEngine::SetName(std::u16string_view name)
{
    return guarded("nsKIVOEngine::SetName",
                   [&]
                   {
                       _engine->setName(Utf16ToUtf8(name));
                       return NS_OK;
                   });
}

nsresult nsKIVOEngine::ToString(std::u16string* text)
{
    return guarded("nsKIVOEngine::ToString",
                   [&]
                   {
                       if (!text)
                           return NS_ERROR_NULL_POINTER;
                       *text = WidenBytes(_engine->getName());
                       return NS_OK;
                   });
}

nsresult nsKIVOEngine::GetField(std::u16string_view name, nsIKIVOField** field)
{
    return guarded("nsKIVOEngine::GetField",
                   [&]
                   {
                       if (!field)
                           return NS_ERROR_NULL_POINTER;
                       boost::intrusive_ptr<kivo::database::Field> found =
                           _engine->getField(kivo::database::INPUT_OUTPUT, Utf16ToUtf8(name));
                       if (!found)
                           return NS_ERROR_NOT_AVAILABLE;
                       return FieldFactory::getSingleton()->getField(found.get(), field);
                   });
}

template class WrapperFactory<Engine, nsKIVOEngine, nsIKIVOEngine>;

} // namespace xpcom
} // namespace kivo
