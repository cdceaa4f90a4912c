/*
 * Forwards resolveContext to the Loader given at construction, ignoring the context argument. The
 * registered factory passes no loader, and then the call does nothing. queryInterface answers for
 * NamingContextObjectReference alone.
 */
#include <kivo/database/loader/SubLoader>
#include <kivo/database/loader/Loader>

namespace kivo
{
namespace database
{

KIVO_REGISTER_TYPE_AS(SubLoader, Object, "SubLoader", new SubLoader(nullptr))

SubLoader::SubLoader(Loader* loader) : _loader(loader) {}

SubLoader::~SubLoader() = default;

Interface* SubLoader::queryInterface(InterfaceType* interfaceType)
{
    if (interfaceType && interfaceType == NamingContextObjectReference::getInterfaceType())
        return static_cast<NamingContextObjectReference*>(this);
    return nullptr;
}

void SubLoader::resolveContext(const NamingContext&)
{
    if (_loader)
        _loader->resolveContext();
}

} // namespace database
} // namespace kivo
