#include <kivo/database/engines/ConverterFactory>
#include <kivo/database/engines/Engine>

#include <mutex>
#include <shared_mutex>

namespace kivo
{
namespace database
{

ConverterFactory::FactoryMap* ConverterFactory::_factoryMap = nullptr;

namespace
{

// A scene plug-in may register converters on a loader thread while another
// thread builds routes.
std::shared_mutex& factoryLock()
{
    static std::shared_mutex* lock = new std::shared_mutex;
    return *lock;
}

} // namespace

void ConverterFactory::init()
{
    std::unique_lock<std::shared_mutex> guard(factoryLock());
    if (!_factoryMap)
        _factoryMap = new FactoryMap;
}

void ConverterFactory::addConverterType(Type* inType, Type* outType, Type* converterType)
{
    std::unique_lock<std::shared_mutex> guard(factoryLock());
    if (!_factoryMap)
        _factoryMap = new FactoryMap;
    _factoryMap->emplace(std::make_pair(inType, outType), converterType);
}

Engine* ConverterFactory::create(Type* inType, Type* outType)
{
    Type* converterType = nullptr;
    {
        std::shared_lock<std::shared_mutex> guard(factoryLock());
        if (!_factoryMap)
            return nullptr;
        auto found = _factoryMap->find(std::make_pair(inType, outType));
        if (found == _factoryMap->end())
            return nullptr;
        converterType = found->second;
    }
    return createInstanceAs<Engine>(converterType);
}

} // namespace database
} // namespace kivo
