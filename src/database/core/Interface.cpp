/*
 * Keeps one process-wide table from name to InterfaceType, guarded by its own mutex. Constructing
 * an InterfaceType enters it there; the lookup functions only read the table and never create a
 * type, so an interface must be constructed before its name is asked for.
 */
#include <kivo/database/core/Interface>
#include <kivo/basic/Log>

#include <map>
#include <mutex>
#include <string>

namespace kivo
{
namespace database
{

namespace
{

struct InterfaceRegistry
{
    std::mutex lock;
    // std::less<> lets find take a string_view without building a std::string.
    std::map<std::string, InterfaceType*, std::less<>> byName;
};

InterfaceRegistry& interfaceRegistry()
{
    // Never destroyed, so static initialisers and destructors can still use the table.
    static InterfaceRegistry* instance = new InterfaceRegistry;
    return *instance;
}

} // namespace

InterfaceType* Interface::_interfaceType = nullptr;

InterfaceType::InterfaceType(const char* name) : _name(name)
{
    InterfaceRegistry& r = interfaceRegistry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        // emplace leaves an existing entry alone: on a duplicate name the first type stays
        // registered, and the fatal message is logged after the lock is released.
        if (r.byName.emplace(name ? name : "", this).second)
            return;
    }
    KIVO_LOG_AT(FATAL, "src/database/InterfaceType")
        << "kivo::database::InterfaceType::InterfaceType : A type with the name: " << name
        << " has already been declared, aborting" << endl;
}

InterfaceType* InterfaceType::checkInterfaceTypeOfInterface(const char* name)
{
    if (!name)
        return nullptr;
    InterfaceRegistry& r = interfaceRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto found = r.byName.find(std::string_view(name));
    return found == r.byName.end() ? nullptr : found->second;
}

InterfaceType* InterfaceType::registerInterface(const char* name)
{
    if (InterfaceType* type = checkInterfaceTypeOfInterface(name))
        return type;
    kivoLog::log(ERROR) << "kivo::database::InterfaceType::registerInterface : Dynamic class initialization error for: "
                        << name << endl;
    return nullptr;
}

InterfaceType* InterfaceType::getInterfaceTypeOfInterface(const char* name)
{
    return registerInterface(name);
}

void Interface::interfaceInit()
{
    if (!_interfaceType)
        _interfaceType = new InterfaceType("Interface");
}

} // namespace database
} // namespace kivo
