#include "Allocator.h"
#include "../loader/LogText.h"

#include <kivo/database/core/Type>
#include <kivo/database/fields/FieldContainer>
#include <kivo/basic/Ascii>
#include <kivo/basic/Log>

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace kivo
{
namespace database
{

namespace
{

struct CaseInsensitiveLess
{
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](char x, char y)
                                            { return basic::ascii::toLower(x) < basic::ascii::toLower(y); });
    }
};

// The registry outlives every library that registers into it, so it is
// never destroyed; its lock lets a plug-in register on one thread while
// another looks types up.
struct Registry
{
    std::shared_mutex lock;
    std::map<std::string, Type*, CaseInsensitiveLess> types;
    // Names whose plug-in could not provide them: not loaded again. The
    // names come from scene files and page script, so the memory of them
    // is bounded; once full it starts over.
    static constexpr std::size_t kMaxMisses = 4096;
    std::set<std::string, CaseInsensitiveLess> misses;
    // Loading runs plug-in code that registers types and may ask for more.
    std::recursive_mutex loading;
    // The types' field layouts, kept for as long as the types.
    std::mutex layoutsLock;
    std::vector<std::unique_ptr<detail::FieldLayout>> layouts;
};

Registry& registry()
{
    static Registry* instance = new Registry;
    return *instance;
}

const std::string emptyName;

// Past this, a construction's objects get their own allocations: a block
// stays whole while any of its objects lives.
constexpr std::size_t kMaxInstanceBytes = 16384;

} // namespace

const std::string& Type::invalidName = emptyName;

Type::Type(Type* parent, const std::string& name) : _parent(parent), _name(name), _create(nullptr)
{
    Registry& r = registry();
    {
        std::unique_lock<std::shared_mutex> guard(r.lock);
        if (r.types.find(std::string_view(name)) == r.types.end())
        {
            r.types.emplace(name, this);
            if (parent)
                parent->_children.push_back(this);
            return;
        }
    }
    KIVO_LOG_AT(FATAL, "src/database/Type") << "kivo::database::Type::Type : A type with the name: " << name
                                            << " has already been declared, aborting" << endl;
}

Type::Type(const Type& other)
    : _parent(other._parent), _name(other._name), _children(other.getChilds()), _create(other._create.load()),
      _instanceBytes(other._instanceBytes.load()), _fieldLayout(other._fieldLayout.load())
{
}

Type& Type::operator=(const Type& other)
{
    if (this != &other)
    {
        _parent = other._parent;
        _name = other._name;
        _children = other.getChilds();
        _create = other._create.load();
        _instanceBytes = other._instanceBytes.load();
        _fieldLayout = other._fieldLayout.load();
    }
    return *this;
}

bool Type::isSubClassOf(const Type* t) const
{
    for (const Type* walk = this; walk; walk = walk->_parent)
        if (walk == t)
            return true;
    return false;
}

void Type::setCreateInstanceFunction(CreateFunction function)
{
    CreateFunction none = nullptr;
    if (!_create.compare_exchange_strong(none, function))
    {
        kivoLog::log(ERROR) << "kivo::database::Type::setCreateInstanceFunction : Failed to modify the "
                               "createInstance function of: "
                            << _name << endl;
    }
}

Object* Type::createInstance()
{
    CreateFunction create = _create.load();
    if (!create)
    {
        kivoLog::log(ERROR) << "kivo::database::Type::createInstance : Instance creator function for: " << _name
                            << " type hasn't been set, exiting" << endl;
        return nullptr;
    }
    // The first instance tells the layout of its fields; later ones get
    // their places ready at once.
    detail::Creation creation(fieldLayout());
    const std::uint32_t learned = _instanceBytes.load(std::memory_order_relaxed);
    if (learned == kOwnAllocations)
    {
        Object* made = create();
        completeLayout(creation, made);
        return made;
    }
    // The instance and what its construction makes (a node's fields) share
    // one block: one allocation instead of one each, side by side in
    // memory. The first instance only measures.
    detail::Allocator::InstanceScope shared(learned);
    Object* made = create();
    completeLayout(creation, made);
    // A later instance that makes more than the first (a value-dependent
    // field) widens the block of the next ones; the excess is allocated as
    // usual meanwhile.
    const std::size_t requested = shared.requested();
    if (shared.made() < 2 || requested > kMaxInstanceBytes)
        _instanceBytes.store(kOwnAllocations, std::memory_order_relaxed);
    else if (requested > learned)
        _instanceBytes.store(static_cast<std::uint32_t>(requested), std::memory_order_relaxed);
    return made;
}

void Type::completeLayout(detail::Creation& creation, Object* made)
{
    if (std::unique_ptr<detail::FieldLayout> learned = detail::completeFieldLayout(creation, made))
        setFieldLayout(std::move(learned));
}

void Type::setFieldLayout(std::unique_ptr<detail::FieldLayout> layout)
{
    if (!layout || fieldLayout())
        return;
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.layoutsLock);
    // Two first instances made at once learn the same: the first stays.
    const detail::FieldLayout* kept = layout.get();
    r.layouts.push_back(std::move(layout));
    const detail::FieldLayout* none = nullptr;
    if (!_fieldLayout.compare_exchange_strong(none, kept, std::memory_order_release))
        r.layouts.pop_back();
}

void Type::addChild(Type* child)
{
    std::unique_lock<std::shared_mutex> guard(registry().lock);
    _children.push_back(child);
}

std::vector<Type*> Type::getChilds() const
{
    std::shared_lock<std::shared_mutex> guard(registry().lock);
    return _children;
}

void Type::displayChilds() const
{
    for (Type* child : getChilds())
        std::cout << child->getName() << '\n';
}

Type* Type::checkTypeOfClass(std::string_view name)
{
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> guard(r.lock);
    auto found = r.types.find(name);
    return found == r.types.end() ? nullptr : found->second;
}

Type* Type::getTypeOfClass(std::string_view name)
{
    if (Type* type = checkTypeOfClass(name))
        return type;
    return registerClass(name);
}

bool Type::isValidClassName(std::string_view name)
{
    if (name.empty())
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

Type* Type::registerClass(std::string_view name)
{
    if (Type* type = checkTypeOfClass(name))
        return type;

    Registry& r = registry();
    const std::string text(name);
    bool loaded = false;
    {
        std::lock_guard<std::recursive_mutex> loading(r.loading);
        if (Type* type = checkTypeOfClass(name))
            return type;
        bool knownMiss;
        {
            std::shared_lock<std::shared_mutex> guard(r.lock);
            knownMiss = r.misses.count(name) != 0;
        }
        if (!knownMiss)
        {
            loaded = DynamicLoader::load(text.c_str());
            if (!loaded || !checkTypeOfClass(name))
            {
                std::unique_lock<std::shared_mutex> guard(r.lock);
                if (r.misses.size() >= Registry::kMaxMisses)
                    r.misses.clear();
                r.misses.insert(text);
            }
        }
    }
    if (loaded)
    {
        if (Type* type = checkTypeOfClass(name))
        {
            kivoLog::log(INFO) << "kivo::database::Type::registerClass : Successfully loaded dynamic object class: "
                               << detail::rawSceneText(text) << endl;
            return type;
        }
    }
    kivoLog::log(ERROR) << "kivo::database::Type::registerClass : Dynamic class initialization error for: "
                        << detail::rawSceneText(text) << endl;
    return nullptr;
}

boost::intrusive_ptr<Object> Type::createInstanceOfClass(const char* name)
{
    Type* type = getTypeOfClass(name ? name : "");
    if (!type)
        return nullptr;
    return boost::intrusive_ptr<Object>(type->createInstance());
}

} // namespace database
} // namespace kivo
