#include <kivo/database/engines/ConverterFactory>
#include <kivo/database/engines/Engine>
#include <kivo/database/core/Type>

#include <boost/intrusive_ptr.hpp>

#include <typeinfo>

#include <mutex>
#include <shared_mutex>

namespace kivo
{
namespace database
{

ConverterFactory::FactoryMap* ConverterFactory::_factoryMap = nullptr;

namespace
{

// The classes of converters met on this thread whose engine part a plain
// conversion reaches, told apart by the address of their type description:
// a class once checked needs no search through the type descriptions for
// each route that makes one of its kind.
constexpr unsigned kKnownConverterClasses = 8;
__thread const std::type_info* tConverterClasses[kKnownConverterClasses] __attribute__((tls_model("initial-exec")));
__thread unsigned tConverterClassCount __attribute__((tls_model("initial-exec"))) = 0;

Engine* asEngine(Object* made)
{
    if (!made)
        return nullptr;
    const std::type_info* kind = &typeid(*made);
    for (unsigned i = 0; i < tConverterClassCount; ++i)
        if (tConverterClasses[i] == kind)
            return static_cast<Engine*>(made);
    Engine* engine = dynamic_cast<Engine*>(made);
    if (engine && engine == static_cast<Engine*>(made) && tConverterClassCount < kKnownConverterClasses)
        tConverterClasses[tConverterClassCount++] = kind;
    return engine;
}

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
    Object* made = converterType->createInstance();
    Engine* engine = asEngine(made);
    if (!engine && made)
        boost::intrusive_ptr<Object> drop(made);
    return engine;
}

} // namespace database
} // namespace kivo
