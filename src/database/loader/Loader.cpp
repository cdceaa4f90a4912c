#include <kivo/database/loader/Loader>

#include "ElementStream.h"
#include "LogText.h"
#include "../fields/TextCodec.h"
#include "../nodes/StructureGeneration.h"

#include <kivo/basic/Log>
#include <kivo/basic/WholeFile>
#include <kivo/cryptography/Aes>
#include <kivo/database/nodes/Group>
#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/Node>
#include <kivo/database/nodes/NodeContainer>
#include <kivo/database/core/Type>
#include <kivo/database/engines/ConverterFactory>
#include <kivo/database/engines/Engine>
#include <kivo/database/fields/Field>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>

#include <expat.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <algorithm>
#include <locale>
#include <mutex>
#include <streambuf>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

// The source position that FATAL, CRITICAL and DEBUG lines of this file name.
#define KIVO_LOADER_SOURCE "src/database/Loader"

namespace kivo
{
namespace database
{

namespace detail
{

/// Hands the end of a load to the threads waiting for the root. Once
/// posted it stays open until the next document starts, so every later ask
/// is answered at once. Only threads of this process wait on it, so it needs
/// no name in the system; its name "LGCS<n>" appears in log texts only.
class LoaderSemaphore
{
public:
    explicit LoaderSemaphore(std::string name) : _name(std::move(name)), _open(false) {}

    void post()
    {
        {
            std::lock_guard<std::mutex> guard(_lock);
            _open = true;
        }
        _posted.notify_all();
    }

    void wait()
    {
        std::unique_lock<std::mutex> guard(_lock);
        _posted.wait(guard, [this] { return _open; });
    }

    /// A new document starts: askers wait for its end.
    void reset()
    {
        std::lock_guard<std::mutex> guard(_lock);
        _open = false;
    }

    const std::string& name() const { return _name; }

private:
    std::string _name;
    std::mutex _lock;
    std::condition_variable _posted;
    bool _open;
};

/// The bytes of one scene file, read once from its start: a regular file
/// read no further than the size it had when opened, or the plaintext of
/// an encrypted one. The file is closed when this goes.
class SceneInput
{
public:
    SceneInput() = default;
    SceneInput(const SceneInput&) = delete;
    SceneInput& operator=(const SceneInput&) = delete;
    ~SceneInput()
    {
        if (_fd >= 0)
            ::close(_fd);
    }

    enum class Opened
    {
        Ok,
        CannotOpen,
        NotRegular
    };
    Opened openPlain(const std::string& name);
    void takePlaintext(std::unique_ptr<std::stringstream> plaintext) { _plaintext = std::move(plaintext); }

    /// The next bytes: their count, 0 at the end, -1 on a read error.
    long read(char* buffer, std::size_t size);

    /// How many bytes are left to read, -1 when that is not known.
    long long size() const;

private:
    int _fd = -1;
    unsigned long long _left = 0;
    std::unique_ptr<std::stringstream> _plaintext;
};

/// An attribute as the parser reports it: texts that stay valid while the
/// element's start is handled. Names sort in the byte order of
/// Loader::Attributes (strcmp's). The names of one element mostly differ
/// in their first byte, which is kept at hand: most comparisons look at
/// nothing else.
struct AttributeRef
{
    AttributeRef(const char* name, const char* value, std::size_t valueSize)
        : name(name), value(value), valueSize(valueSize), first(static_cast<unsigned char>(name[0]))
    {
    }
    /// Whether the name is word: compared in place, byte by byte up to the
    /// first that differs, mostly the first.
    template <std::size_t N> bool is(const char (&word)[N]) const
    {
        for (std::size_t i = 0; i < N; ++i)
            if (name[i] != word[i])
                return false;
        return true;
    }
    bool operator<(const AttributeRef& other) const
    {
        if (first != other.first)
            return first < other.first;
        return std::strcmp(name, other.name) < 0;
    }

    const char* name;
    const char* value;
    std::size_t valueSize;
    unsigned char first;
};

/// What one loader's element handling reuses from element to element, so
/// that a node costs little more than its own construction and fields: the
/// attribute order, the types found by name, and what
/// each node class is besides a node (asked once per class, not per node).
class LoaderWorkspace
{
public:
    struct ClassTraits
    {
        bool filePathSensitive;
        bool reference;
        bool engine;
        /// Where the last node of the class that had an attribute at each
        /// place of its sorted list found that attribute's field: the nodes
        /// of a scene mostly give their class's fields alike.
        std::vector<FieldPlace> attributeFields;
    };

    /// The element's attributes in ascending byte order of their names, as
    /// the parser hands them over, without copying a text.
    const std::vector<AttributeRef>& sortedAttributes(const char** attributes)
    {
        _sorted.clear();
        for (const char** attribute = attributes; attribute && attribute[0]; attribute += 2)
            _sorted.emplace_back(attribute[0], attribute[1], std::strlen(attribute[1]));
        // The parser refuses an element that names an attribute twice, so
        // no two names are equal and any sort gives the one order. The few
        // attributes of an element are put in place one by one; elements
        // with very many take a sort that stays n log n.
        if (_sorted.size() > kInsertedAttributes)
            std::sort(_sorted.begin(), _sorted.end());
        else
            for (std::size_t i = 1; i < _sorted.size(); ++i)
            {
                if (!(_sorted[i] < _sorted[i - 1]))
                    continue;
                const AttributeRef moved = _sorted[i];
                std::size_t at = i;
                do
                {
                    _sorted[at] = _sorted[at - 1];
                    --at;
                } while (at > 0 && moved < _sorted[at - 1]);
                _sorted[at] = moved;
            }
        return _sorted;
    }

    /// Names given by DEF since the context last took them, in the order
    /// given. They enter the context together, in name order, before
    /// anything can look them up: before a USE, before an include is read,
    /// and before the parser hands control back. A tree search then starts
    /// where the last one ended, and the new entries lie together in memory
    /// for the searches of the routes at the end.
    struct PendingName
    {
        std::string name;
        boost::intrusive_ptr<Node> node;
    };
    std::vector<PendingName> names;

    /// Input that waits for the parser's unfinished token to be completed.
    std::string held;
    /// Bytes of an unfinished token that the parser keeps to scan again.
    std::size_t unfinished = 0;

    Type* knownType(const char* name)
    {
        // Elements of a scene name a handful of classes, mostly the same
        // one again: the last one found is asked first.
        if (_lastType && std::strcmp(name, _lastTypeName.c_str()) == 0)
            return _lastType;
        auto found = _types.find(std::string_view(name));
        if (found == _types.end())
            return nullptr;
        _lastTypeName.assign(found->first);
        _lastType = found->second;
        return _lastType;
    }
    void rememberType(const char* name, Type* type) { _types.emplace(name, type); }

    /// The node that an object made by a type is, or null: the classes met
    /// are told apart by the address of their type description, each one
    /// checked once.
    Node* asNode(Object* made)
    {
        if (!made)
            return nullptr;
        const std::type_info* kind = &typeid(*made);
        for (const std::type_info* known : _nodeKinds)
            if (known == kind)
                return static_cast<Node*>(made);
        Node* node = dynamic_cast<Node*>(made);
        // Only where the cast is a plain offset, as for every class
        // derived once from Node.
        if (node && node == static_cast<Node*>(made) && _nodeKinds.size() < kRecentClasses)
            _nodeKinds.push_back(kind);
        return node;
    }

    ClassTraits& traitsOf(Node* node)
    {
        // A scene uses a handful of classes, mostly the same one again:
        // their type descriptions are compared by address first, the last
        // one asked first of all, before the name hash of the map.
        const std::type_info* kind = &typeid(*node);
        if (kind == _last.kind)
            return *_last.traits;
        for (const RecentClass& recent : _recent)
            if (recent.kind == kind)
            {
                _last = recent;
                return *recent.traits;
            }
        auto found = _traits.find(std::type_index(*kind));
        if (found == _traits.end())
        {
            ClassTraits traits{dynamic_cast<FilePathContextSensitive*>(node) != nullptr,
                               dynamic_cast<NamingContextObjectReference*>(node) != nullptr,
                               dynamic_cast<Engine*>(node) != nullptr,
                               {}};
            found = _traits.emplace(std::type_index(*kind), traits).first;
        }
        _last = RecentClass{kind, &found->second};
        if (_recent.size() < kRecentClasses)
            _recent.push_back(_last);
        return found->second;
    }

private:
    // Beyond this many attributes an element's are sorted, not inserted.
    static constexpr std::size_t kInsertedAttributes = 16;
    std::vector<AttributeRef> _sorted;
    // Registered types never go away, so a type once found stays right.
    std::map<std::string, Type*, std::less<>> _types;
    std::string _lastTypeName;
    Type* _lastType = nullptr;
    std::vector<const std::type_info*> _nodeKinds;
    std::unordered_map<std::type_index, ClassTraits> _traits;
    // The first classes met, by the address of their type description;
    // the map's entries never move, so the pointers stay good.
    struct RecentClass
    {
        const std::type_info* kind;
        ClassTraits* traits;
    };
    static constexpr std::size_t kRecentClasses = 8;
    std::vector<RecentClass> _recent;
    RecentClass _last{nullptr, nullptr};
};

SceneInput::Opened SceneInput::openPlain(const std::string& name)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer for ever.
    _fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (_fd < 0)
        return Opened::CannotOpen;
    struct stat info;
    if (::fstat(_fd, &info) != 0 || !S_ISREG(info.st_mode) || basic::isPseudoFileSystem(_fd))
        return Opened::NotRegular;
    // Of the flags it was opened with, only O_NONBLOCK can be changed
    // afterwards: clearing all that can be leaves the others as they are,
    // without a call to read them first.
    ::fcntl(_fd, F_SETFL, 0);
    _left = static_cast<unsigned long long>(info.st_size);
    return Opened::Ok;
}

long long SceneInput::size() const
{
    if (_plaintext)
    {
        // The plaintext lies whole in memory: its size is found by seeking.
        std::streambuf* buffer = _plaintext->rdbuf();
        const std::streampos at = buffer->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
        const std::streampos end = buffer->pubseekoff(0, std::ios_base::end, std::ios_base::in);
        if (at == std::streampos(-1) || end == std::streampos(-1) ||
            buffer->pubseekpos(at, std::ios_base::in) == std::streampos(-1))
            return -1;
        return static_cast<long long>(end - at);
    }
    if (_fd < 0)
        return -1;
    return static_cast<long long>(_left);
}

long SceneInput::read(char* buffer, std::size_t size)
{
    if (_plaintext)
        return static_cast<long>(_plaintext->rdbuf()->sgetn(buffer, static_cast<std::streamsize>(size)));
    if (_fd < 0)
        return -1;
    // A file that grows while it is read ends where it ended when opened.
    std::size_t want = static_cast<std::size_t>(std::min<unsigned long long>(size, _left));
    if (want == 0)
        return 0;
    for (;;)
    {
        ssize_t got = ::read(_fd, buffer, want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        _left -= static_cast<unsigned long long>(got);
        if (got == 0)
            _left = 0;
        return static_cast<long>(got);
    }
}

} // namespace detail

namespace
{

using detail::appendEscaped;
using detail::printable;

// Numbers the loaders' semaphores, as their log texts show them.
std::atomic<int> loaderCounter(0);

bool endsWith(const std::string& text, const char* suffix)
{
    std::size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

std::string canonicalName(const std::string& name)
{
    if (name.empty())
        return std::string();
    char* real = realpath(name.c_str(), nullptr);
    if (!real)
        return std::string();
    std::string result(real);
    std::free(real);
    return result;
}

// The loader's own elements besides nodes, told apart by their first
// byte before any comparison: most elements are nodes and need none.
enum class ElementKind
{
    Node,
    Include,
    Route
};

ElementKind kindOfElement(const char* name)
{
    switch (name[0])
    {
    case 'i':
        return std::strcmp(name, "include") == 0 ? ElementKind::Include : ElementKind::Node;
    case 'C':
        return std::strcmp(name, "ConnectField") == 0 ? ElementKind::Route : ElementKind::Node;
    case 'L':
        return std::strcmp(name, "LinkField") == 0 ? ElementKind::Route : ElementKind::Node;
    case 'R':
        return std::strcmp(name, "ROUTE") == 0 ? ElementKind::Route : ElementKind::Node;
    default:
        return ElementKind::Node;
    }
}

// Errors the parser gives when the input stops before the document does.
bool endsEarly(XML_Error code)
{
    return code == XML_ERROR_NO_ELEMENTS || code == XML_ERROR_UNCLOSED_TOKEN || code == XML_ERROR_PARTIAL_CHAR ||
           code == XML_ERROR_UNCLOSED_CDATA_SECTION;
}

// The reference part of an object: what its queryInterface answers (the
// fields' way) or, for nodes and the loader's own tags, its class.
NamingContextObjectReference* referenceOf(Object* object)
{
    if (!object)
        return nullptr;
    if (InterfaceType* type = NamingContextObjectReference::getInterfaceType())
    {
        if (Interface* part = object->queryInterface(type))
            return dynamic_cast<NamingContextObjectReference*>(part);
    }
    return dynamic_cast<NamingContextObjectReference*>(object);
}

const std::string kTrue("true");

// The most names given by DEF that wait together to enter the context.
const std::size_t kNameBatch = 1024;

constexpr char kDefName[] = "DEF";
constexpr char kUseName[] = "USE";

/// A name to put in order, with its place in the input: sorting these
/// moves no string. The first eight bytes, packed big-endian and padded
/// with zeros, order two names as their bytes do whenever they differ,
/// so most comparisons are one of integers.
struct SortKey
{
    std::uint64_t prefix;
    std::string_view name;
    std::size_t index;

    explicit SortKey(std::string_view text, std::size_t at) : prefix(0), name(text), index(at)
    {
        const std::size_t packed = std::min<std::size_t>(text.size(), 8);
        for (std::size_t i = 0; i < packed; ++i)
            prefix = prefix << 8 | static_cast<unsigned char>(text[i]);
        if (packed > 0)
            prefix <<= 8 * (8 - packed);
    }
    /// Byte order of the names; of two equal names, the earlier first.
    bool operator<(const SortKey& other) const
    {
        if (prefix != other.prefix)
            return prefix < other.prefix;
        if (name != other.name)
            return name < other.name;
        return index < other.index;
    }
};

// How far a search in name order walks on from the last place found
// before it searches the tree from its root again.
const int kFingerSteps = 8;
// The most entries of the context per name looked up for which the
// look-ups walk the whole context once instead of searching it.
const std::size_t kWalkedPerLookup = 16;

/// The first entry whose name is not below name, searched on from from
/// (every entry before it is below name), or from the tree's root when
/// from is the end.
NamingContext::iterator lowerBoundFrom(NamingContext& context, NamingContext::iterator from, std::string_view name,
                                       std::string& key)
{
    if (from != context.end())
    {
        for (int step = 0; step < kFingerSteps && from != context.end(); ++step, ++from)
            if (!(std::string_view(from->first) < name))
                return from;
        if (from == context.end())
            return from;
    }
    key.assign(name);
    return context.lower_bound(key);
}

/// A pending name's index under the first bytes of the name, packed as
/// SortKey packs them: sorting these moves half as much as SortKeys, and
/// only names that share their first eight bytes are read to order them.
struct PendingKey
{
    std::uint64_t prefix;
    std::size_t index;
};

/// Puts keys with packed prefixes (SortKey's) in the order of less, which
/// orders them by their prefixes first. Many keys go through a radix sort
/// of the prefixes, over the bytes in which they differ (the names of one
/// scene mostly share their first byte and their padding): it neither
/// branches on the keys nor reads the names. Only keys of equal prefixes
/// are then compared, by less.
template <typename Key, typename Less> void sortByPrefix(std::vector<Key>& keys, Less less)
{
    // Below this many keys a comparison sort costs less than the counts.
    const std::size_t kRadixFrom = 64;
    const std::size_t size = keys.size();
    if (size < kRadixFrom)
    {
        std::sort(keys.begin(), keys.end(), less);
        return;
    }
    std::uint32_t counts[8][256] = {};
    for (const Key& key : keys)
    {
        const std::uint64_t prefix = key.prefix;
        ++counts[0][prefix & 0xff];
        ++counts[1][(prefix >> 8) & 0xff];
        ++counts[2][(prefix >> 16) & 0xff];
        ++counts[3][(prefix >> 24) & 0xff];
        ++counts[4][(prefix >> 32) & 0xff];
        ++counts[5][(prefix >> 40) & 0xff];
        ++counts[6][(prefix >> 48) & 0xff];
        ++counts[7][prefix >> 56];
    }
    // Room of the keys' size, each place written before it is read.
    std::vector<Key> scratch(keys);
    // The least significant byte first: each pass keeps the order of the
    // keys that it finds equal.
    for (int byte = 0; byte < 8; ++byte)
    {
        std::uint32_t* count = counts[byte];
        if (count[(keys.front().prefix >> (8 * byte)) & 0xff] == size)
            continue;
        std::uint32_t start = 0;
        for (std::uint32_t& slot : counts[byte])
        {
            const std::uint32_t here = slot;
            slot = start;
            start += here;
        }
        const int shift = 8 * byte;
        for (const Key& key : keys)
            scratch[count[(key.prefix >> shift) & 0xff]++] = key;
        keys.swap(scratch);
    }
    for (std::size_t first = 0; first < size;)
    {
        std::size_t end = first + 1;
        while (end < size && keys[end].prefix == keys[first].prefix)
            ++end;
        if (end - first > 1)
            std::sort(keys.begin() + static_cast<std::ptrdiff_t>(first),
                      keys.begin() + static_cast<std::ptrdiff_t>(end), less);
        first = end;
    }
}

// The most attributes per element whose fields' places are remembered.
const std::size_t kRememberedAttributes = 16;

/// Whether the NUL-terminated name has the bytes of text, which holds no
/// NUL: a shorter name differs at its end, where the text has none.
bool sameText(const std::string& text, const char* name)
{
    const char* wanted = text.data();
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size; ++i)
        if (name[i] != wanted[i])
            return false;
    return name[size] == '\0';
}

/// getUnsharedField for the attribute at index at of a node's sorted list:
/// asked first at the place where the class's last node had the field of
/// that attribute, which a node laid out alike has the same.
Field* unsharedFieldOf(Node* node, std::vector<FieldPlace>& remembered, std::size_t at, const char* name)
{
    if (at < remembered.size())
    {
        const FieldPlace& place = remembered[at];
        if (Field* field = node->getUnsharedFieldAt(INPUT_OUTPUT, place))
            if (sameText(*place.laidOutName, name))
                return field;
    }
    FieldPlace place;
    Field* field = node->getUnsharedField(INPUT_OUTPUT, name, place);
    if (field && place.laidOutName && at < kRememberedAttributes && place.laidOutName->find('\0') == std::string::npos)
    {
        if (remembered.size() <= at)
            remembered.resize(at + 1);
        remembered[at] = place;
    }
    return field;
}

/// Enters the pending names as operator[] would one by one: a later name
/// replaces an entry of the same name, whether in the context already or
/// given earlier in the batch.
void enterNames(NamingContext& context, std::vector<detail::LoaderWorkspace::PendingName>& names)
{
    if (names.empty())
        return;
    struct Clear
    {
        std::vector<detail::LoaderWorkspace::PendingName>& names;
        ~Clear() { names.clear(); }
    } clear{names};
    if (names.size() == 1)
    {
        context[std::move(names.front().name)] = std::move(names.front().node);
        return;
    }
    std::vector<PendingKey> order;
    order.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        order.push_back(PendingKey{SortKey(names[i].name, i).prefix, i});
    // Of two equal names the later one is entered last and stays.
    sortByPrefix(order,
                 [&names](const PendingKey& a, const PendingKey& b)
                 {
                     if (a.prefix != b.prefix)
                         return a.prefix < b.prefix;
                     const std::string& first = names[a.index].name;
                     const std::string& second = names[b.index].name;
                     if (first != second)
                         return first < second;
                     return a.index < b.index;
                 });
    std::string key;
    NamingContext::iterator at = context.end();
    for (const PendingKey& sorted : order)
    {
        detail::LoaderWorkspace::PendingName& entry = names[sorted.index];
        // In name order each name but a repeated one lies past the entry
        // of the one before (at), which need not be compared again.
        if (&sorted == &order.front())
            at = lowerBoundFrom(context, at, entry.name, key);
        else if (sorted.prefix != (&sorted - 1)->prefix || entry.name != at->first)
        {
            if (++at != context.end())
                at = lowerBoundFrom(context, at, entry.name, key);
        }
        if (at != context.end() && at->first == entry.name)
            at->second = std::move(entry.node);
        else
            at = context.emplace_hint(at, std::move(entry.name), std::move(entry.node));
    }
}

// Room for held input that a loader keeps from one document to the next.
const std::size_t kKeptHeldCapacity = 64 * 1024;

// The largest file read whole into the parser's buffer; larger ones go in
// blocks, so that a huge scene does not need its size twice in memory.
const long long kWholeReadLimit = 64ll * 1024 * 1024;
// Past this size a document read whole leaves its parser renewed.
const long long kKeptParserBuffer = 64 * 1024;
// From this size a scene read whole is parsed on a second thread while
// its elements are handled: below it, handing the parse over and back
// costs about what it saves.
const long long kParseAlongsideFrom = 32 * 1024;

} // namespace

// ---------------------------------------------------------------------------
// Loader

KIVO_REGISTER_TYPE_AS(Loader, Object, "Loader", new Loader(std::string(), nullptr))

Loader::Loader(const std::string& fileName, NamingContext* context)
    : _firstNode(true), _parser(nullptr), _namingContext(context ? context : new NamingContext),
      _filePathContext(fileName), _fileName(FilePathContext::toLocalPath(fileName)), _includer(nullptr),
      _includeDepth(0), _depthBase(0), _tooDeep(false), _encrypted(false), _workspace(new detail::LoaderWorkspace),
      _rootReady(false), _fedBytes(0), _sawElement(false), _parsing(false), _ended(false), _parseFailed(false),
      _truncated(false), _readFailed(false), _includeFailed(false), _rootWithheld(false), _includeLoads(0),
      _includeBoundReported(false), _ownNames(context == nullptr), _alongside(nullptr)
{
    // The file is opened only by read(), and closed once read: a loader fed
    // in chunks never holds one, and a scene's includes never hold theirs
    // for the scene's life. Its canonical name is resolved only when an
    // include is checked against cycles: most scenes include nothing.
    if (!_fileName.empty())
        _encrypted = endsWith(_fileName, ".ovxml");

    _parser = XML_ParserCreate(nullptr);

    int number = loaderCounter.fetch_add(1, std::memory_order_relaxed);
    _semaphore.reset(new detail::LoaderSemaphore("LGCS" + std::to_string(number)));
}

Loader::~Loader()
{
    if (_parser)
        XML_ParserFree(_parser);
    // A context that outlives this loader must not keep pointing at a root
    // that goes with it.
    if (_namingContext && _root && _namingContext->getTopMostNode() == _root.get() && _root->useCount() == 1 &&
        _namingContext->useCount() > 1)
        _namingContext->setTopMostNode(nullptr);
}

NamingContext* Loader::getNamingContext() const
{
    return _namingContext.get();
}

void Loader::preset()
{
    if (!_parser)
        return;
    XML_ParserReset(_parser, nullptr);
    XML_SetUserData(_parser, this);
    XML_SetElementHandler(_parser, &Loader::loadSE, &Loader::loadEE);
    _objectStack.clear();
    _handlerFailure = nullptr;
    _sawElement = false;
    _tooDeep = false;
    _fedBytes = 0;
    _parsing = true;
    _ended = false;
    _parseFailed = false;
    _truncated = false;
    _readFailed = false;
    _includeFailed = false;
    _rootWithheld = false;
    _includeLoads = 0;
    _includeBoundReported = false;
    _workspace->held.clear();
    _workspace->unfinished = 0;
    _semaphore->reset();
}

bool Loader::parse(const char* data, int length)
{
    if (!_parser)
    {
        KIVO_LOG_AT(CRITICAL, KIVO_LOADER_SOURCE) << "kivo::database::Loader::parse : parser is NULL" << endl;
        return false;
    }
    if (length < 0 || (!data && length > 0))
    {
        kivoLog::log(ERROR) << "kivo::database::Loader::parse : invalid chunk (length " << length << ")" << endl;
        return false;
    }
    if (!_parsing)
    {
        if (_ended)
        {
            kivoLog::log(ERROR) << "kivo::database::Loader::parse : the document has already ended" << endl;
            return false;
        }
        preset();
    }
    if (length == 0)
        return !_parseFailed;
    return feed(data, length, false, "kivo::database::Loader::parse");
}

bool Loader::feed(const char* data, int length, bool final, const char* method)
{
    // A parser that met an error stays in it; the error was reported once.
    if (_parseFailed)
        return false;
    // The parser scans an unfinished token again from its start each time
    // it is given more: a long value arriving in small pieces would cost
    // its length squared. Input is held back until it at least doubles
    // what the parser keeps, so each byte is scanned a bounded number of
    // times.
    std::string& held = _workspace->held;
    if (!held.empty() && static_cast<std::size_t>(length) > static_cast<std::size_t>(INT_MAX) - held.size())
    {
        // Too much for one call of the parser: what is held goes first.
        std::string first;
        first.swap(held);
        _workspace->unfinished = 0;
        if (!feed(first.data(), static_cast<int>(first.size()), false, method))
            return false;
    }
    if (!final && _workspace->unfinished > 0 && held.size() + static_cast<std::size_t>(length) < _workspace->unfinished)
    {
        held.append(data, static_cast<std::size_t>(length));
        return true;
    }
    if (!held.empty())
    {
        held.append(data, static_cast<std::size_t>(length));
        data = held.data();
        length = static_cast<int>(held.size());
    }
    XML_Status status = XML_Parse(_parser, data, length, final ? XML_TRUE : XML_FALSE);
    // Handed over: the held input goes, and so does the room that a long
    // value made for it.
    struct ClearHeld
    {
        std::string& held;
        ~ClearHeld()
        {
            if (held.capacity() > kKeptHeldCapacity)
                std::string().swap(held);
            else
                held.clear();
        }
    } clearHeld{held};
    return afterParse(status, data, length, final, method);
}

bool Loader::afterParse(int status, const char* data, int length, bool final, const char* method)
{
    // Between two calls of the parser the context holds every name read.
    enterNames(*_namingContext, _workspace->names);
    _fedBytes += length;
    int offset = 0;
    int size = 0;
    _workspace->unfinished =
        XML_GetInputContext(_parser, &offset, &size) && size > offset ? static_cast<std::size_t>(size - offset) : 0;
    if (_handlerFailure)
    {
        std::exception_ptr failure = _handlerFailure;
        _handlerFailure = nullptr;
        _parseFailed = true;
        std::rethrow_exception(failure);
    }
    if (status == XML_STATUS_ERROR)
    {
        if (_tooDeep)
        {
            // Reported where the nesting was found.
            _parseFailed = true;
            return false;
        }
        if (final && endsEarly(XML_GetErrorCode(_parser)))
            return false;
        _parseFailed = true;
        reportParseError(data, length, method);
        return false;
    }
    return true;
}

void Loader::reportParseError(const char* data, int length, const char* method)
{
    const int kAround = 48;
    XML_Error code = XML_GetErrorCode(_parser);

    // The text around the failing byte, from the parser's own buffer where
    // it keeps one, else from the chunk just handed over. Only once the
    // input has shown itself to be markup: text that fails before its
    // first element may be any file a scene named, a key file among them,
    // and none of it goes into the log.
    const char* text = nullptr;
    int size = 0;
    int offset = 0;
    if (!_sawElement)
        text = nullptr;
    else if (const char* context = XML_GetInputContext(_parser, &offset, &size))
        text = context;
    else if (data && length > 0)
    {
        text = data;
        size = length;
        long long at = static_cast<long long>(XML_GetCurrentByteIndex(_parser)) - (_fedBytes - length);
        offset = at < 0 ? 0 : (at > length ? length : static_cast<int>(at));
    }
    std::string excerpt;
    if (text && size > 0)
    {
        offset = std::min(std::max(offset, 0), size);
        int from = offset > kAround ? offset - kAround : 0;
        int to = size - offset > kAround ? offset + kAround : size;
        if (from > 0)
            excerpt += "...";
        appendEscaped(excerpt, text + from, static_cast<std::size_t>(to - from), true);
        if (to < size)
            excerpt += "...";
        excerpt += ' ';
    }
    kivoLog::log(ERROR) << method << " : Loader : error during parsing: " << excerpt << "(" << XML_ErrorString(code)
                        << ", line " << static_cast<unsigned long>(XML_GetCurrentLineNumber(_parser)) << ", column "
                        << static_cast<unsigned long>(XML_GetCurrentColumnNumber(_parser) + 1) << ")" << endl;
}

bool Loader::finish(const char* method)
{
    bool wasParsing = _parsing;
    _parsing = false;
    _ended = true;
    if (!wasParsing || _parseFailed)
        return !_parseFailed;
    return endDocument(feed("", 0, true, "kivo::database::Loader::parse"), method);
}

bool Loader::endDocument(bool parsed, const char* method)
{
    if (parsed)
        return true;
    if (_parseFailed)
        return false;
    _truncated = true;
    if (_fedBytes == 0)
        kivoLog::log(ERROR) << method << " : the document is empty" << endl;
    else if (!_sawElement)
        kivoLog::log(ERROR) << method << " : the document ends before its first element" << endl;
    else
        kivoLog::log(ERROR) << method << " : the document ends before its last end tag ("
                            << static_cast<unsigned long>(_objectStack.size()) << " element(s) left open)" << endl;
    // Elements left open were never attached; what they made goes now.
    _objectStack.clear();
    return false;
}

Node* Loader::read(bool resolve)
{
    if (!_parser)
    {
        KIVO_LOG_AT(CRITICAL, KIVO_LOADER_SOURCE) << "kivo::database::Loader::read : parser is NULL" << endl;
        return nullptr;
    }
    preset();
    // A read that fails hands no root over: whoever asks for it is told so
    // at once instead of waiting for a postset that never comes.
    auto fail = [this](bool unreadable)
    {
        _readFailed = _readFailed || unreadable;
        _parsing = false;
        _ended = true;
        _rootWithheld = true;
        _semaphore->post();
        return nullptr;
    };
    std::unique_ptr<detail::SceneInput> input = openInput();
    if (!input)
        return fail(true);

    // A parser that took a large document whole keeps a buffer of its
    // size: it is made anew once the document is read.
    struct RenewParser
    {
        XML_Parser& parser;
        bool renew = false;
        ~RenewParser()
        {
            if (!renew)
                return;
            XML_ParserFree(parser);
            parser = XML_ParserCreate(nullptr);
        }
    } renewParser{_parser};
    bool readWhole = false;
    try
    {
        // A file of known, moderate size is parsed whole in one call: on
        // every call before the last the parser scans its unfinished token
        // again, and the bytes are copied once, into its own buffer.
        const long long size = input->size();
        if (size > 0 && size <= kWholeReadLimit)
        {
            renewParser.renew = size > kKeptParserBuffer;
            char* buffer = static_cast<char*>(XML_GetBuffer(_parser, static_cast<int>(size)));
            if (buffer)
            {
                long long total = 0;
                while (total < size)
                {
                    long got = input->read(buffer + total, static_cast<std::size_t>(size - total));
                    if (got < 0)
                    {
                        kivoLog::log(ERROR)
                            << "kivo::database::Loader::read : cannot read " << printable(_fileName) << endl;
                        return fail(true);
                    }
                    if (got == 0)
                        break;
                    total += got;
                }
                // Closed before any include is read.
                input.reset();
                _parsing = false;
                _ended = true;
                // Includes are read on this thread as their elements come:
                // only the scene's own loader parses alongside, so that
                // nested includes never stack up threads.
                const XML_Status status = !_includer && total >= kParseAlongsideFrom
                                              ? static_cast<XML_Status>(parseAlongside(static_cast<int>(total)))
                                              : XML_ParseBuffer(_parser, static_cast<int>(total), XML_TRUE);
                const bool parsed =
                    afterParse(status, buffer, static_cast<int>(total), true, "kivo::database::Loader::parse");
                if (!endDocument(parsed, "kivo::database::Loader::read") && _parseFailed)
                    return fail(false);
                readWhole = true;
            }
        }
    }
    catch (...)
    {
        fail(false);
        throw;
    }
    if (readWhole)
        return readEnds(resolve);

    // Other input goes to the parser as it is, in blocks that need not end
    // at a line or a tag: the parser joins them.
    const std::size_t kBlock = 64 * 1024;
    std::unique_ptr<char[]> block(new char[kBlock]);
    try
    {
        for (;;)
        {
            long got = input->read(block.get(), kBlock);
            if (got < 0)
            {
                kivoLog::log(ERROR) << "kivo::database::Loader::read : cannot read " << printable(_fileName) << endl;
                return fail(true);
            }
            if (got == 0)
                break;
            if (!feed(block.get(), static_cast<int>(got), false, "kivo::database::Loader::parse"))
                return fail(false);
        }
    }
    catch (...)
    {
        fail(false);
        throw;
    }
    // Closed before the resolution and before any include of a later
    // element is read.
    input.reset();
    if (!finish("kivo::database::Loader::read") && _parseFailed)
        return fail(false);
    return readEnds(resolve);
}

Node* Loader::readEnds(bool resolve)
{
    postset(resolve);
    KIVO_LOG_AT(DEBUG, KIVO_LOADER_SOURCE) << "kivo::database::Loader::read : Fin read loader" << endl;
    return _root.get();
}

std::unique_ptr<detail::SceneInput> Loader::openInput()
{
    if (_fileName.empty())
    {
        kivoLog::log(ERROR) << "kivo::database::Loader::read : no input file" << endl;
        return nullptr;
    }
    std::unique_ptr<detail::SceneInput> input(new detail::SceneInput);
    if (_encrypted)
    {
        // Decryption takes regular files only, and reads them whole.
        using kivo::cryptography::Aes;
        std::unique_ptr<std::stringstream> plain = Aes::getSingleton()->decrypt_file(_fileName.c_str());
        Aes::Status status = Aes::lastStatus();
        if (status != Aes::Status::Ok)
        {
            kivoLog::log(ERROR) << "kivo::database::Loader::read : cannot decrypt " << printable(_fileName) << " ("
                                << Aes::describe(status) << ")" << endl;
            return nullptr;
        }
        input->takePlaintext(std::move(plain));
        return input;
    }
    switch (input->openPlain(_fileName))
    {
    case detail::SceneInput::Opened::Ok:
        return input;
    case detail::SceneInput::Opened::CannotOpen:
        kivoLog::log(ERROR) << "kivo::database::Loader::read : cannot open " << printable(_fileName) << endl;
        return nullptr;
    case detail::SceneInput::Opened::NotRegular:
        kivoLog::log(ERROR) << "kivo::database::Loader::read : " << printable(_fileName) << " is not a regular file"
                            << endl;
        return nullptr;
    }
    return nullptr;
}

void Loader::postset(bool resolve)
{
    if (_parsing)
        finish("kivo::database::Loader::postset");
    if (resolve)
        resolveContext();
    _semaphore->post();
}

Node* Loader::getNode()
{
    if (!_rootReady.load(std::memory_order_acquire))
        return nullptr;
    KIVO_LOG_AT(DEBUG, KIVO_LOADER_SOURCE)
        << "kivo::database::Loader::getNode : waiting on semaphore " << _semaphore->name() << endl;
    _semaphore->wait();
    return _rootWithheld ? nullptr : _root.get();
}

bool Loader::isComplete() const
{
    return _ended && !_parseFailed && !_truncated && !_readFailed && !_includeFailed;
}

void Loader::appendToNamingContext(std::string name, Node* node)
{
    _namingContext->insert(NamingContext::value_type(std::move(name), boost::intrusive_ptr<Node>(node)));
}

void Loader::resolveContext()
{
    resolveContext(_namingContext.get());
}

void Loader::resolveContext(NamingContext* context)
{
    if (!context)
        return;
    context->setTopMostNode(_root.get());
    // The routes' node names are looked up first, all together and in name
    // order, so that each search starts near the last one instead of at
    // the root of a tree that parsing has long pushed out of the caches.
    // The routes are then made in collection order with the nodes found,
    // held here so that none can go while earlier references resolve.
    struct RouteEnds
    {
        ConnectFieldTag* tag = nullptr;
        boost::intrusive_ptr<Node> source;
        boost::intrusive_ptr<Node> destination;
    };
    std::vector<RouteEnds> routes;
    std::vector<boost::intrusive_ptr<Node>*> found;
    std::vector<SortKey> lookups;
    for (std::size_t i = 0; i < _pending.size(); ++i)
    {
        // Exactly the loader's own route tags: a subclass may bind its way.
        Object* object = _pending[i].object.get();
        if (!object || typeid(*object) != typeid(ConnectFieldTag))
            continue;
        if (routes.empty())
        {
            routes.resize(_pending.size());
            lookups.reserve(2 * _pending.size());
            found.reserve(2 * _pending.size());
        }
        RouteEnds& ends = routes[i];
        ends.tag = static_cast<ConnectFieldTag*>(object);
        lookups.emplace_back(ConnectFieldTag::nodePart(ends.tag->getSource()), found.size());
        found.push_back(&ends.source);
        lookups.emplace_back(ConnectFieldTag::nodePart(ends.tag->getDestination()), found.size());
        found.push_back(&ends.destination);
    }
    sortByPrefix(lookups, std::less<SortKey>());
    // Where the routes name a good part of the context, as a scene's
    // routes do, one walk through it in name order costs less than a
    // search per name: a step costs a comparison, a search a dozen and
    // the misses of a descent from the root.
    const bool walk = !lookups.empty() && context->size() / lookups.size() < kWalkedPerLookup;
    std::string key;
    NamingContext::iterator at = walk ? context->begin() : context->end();
    for (const SortKey& lookup : lookups)
    {
        if (walk)
            while (at != context->end() && std::string_view(at->first) < lookup.name)
                ++at;
        else
            at = lowerBoundFrom(*context, at, lookup.name, key);
        if (at != context->end() && std::string_view(at->first) == lookup.name)
            *found[lookup.index] = at->second;
    }

    // By index: an entry may be appended while earlier ones resolve.
    for (std::size_t i = 0; i < _pending.size(); ++i)
    {
        // Entries are only ever appended: a route's tag lives on in its
        // entry, wherever an append moves it, for as long as this loader,
        // and needs no count of its own while it binds.
        if (i < routes.size() && routes[i].tag && _pending[i].object.get() == routes[i].tag)
        {
            routes[i].tag->resolveNodes(routes[i].source.get(), routes[i].destination.get());
            continue;
        }
        PendingReference entry = _pending[i];
        if (entry.reference)
            entry.reference->resolveContext(*context);
    }
}

void Loader::addNCOR(boost::intrusive_ptr<Object> reference)
{
    NamingContextObjectReference* part = referenceOf(reference.get());
    _pending.push_back(PendingReference{std::move(reference), part});
}

int Loader::open(const char* fileName)
{
    std::string name = fileName ? fileName : "";
    kivoLog::log(INFO) << "kivo::database::Loader::open : Filename: " << printable(name) << endl;
    // Read by the next read(), plain whatever its name.
    _fileName = FilePathContext::toLocalPath(name);
    _encrypted = false;
    _realPath.clear();
    return 0;
}

// ----- element handling

Type* Loader::findType(const char* name)
{
    // Only a name that could name a registered class or a plug-in file goes
    // to the registry, which may load a library for it.
    if (!name || !Type::isValidClassName(name))
    {
        kivoLog::log(ERROR) << "kivo::database::Loader::findType : not a type name: '" << printable(name ? name : "")
                            << "'" << endl;
        return nullptr;
    }
    return Type::getTypeOfClass(name);
}

Type* Loader::typeOfElement(const char* name)
{
    if (Type* known = _workspace->knownType(name))
        return known;
    Type* type = findType(name);
    if (type)
        _workspace->rememberType(name, type);
    return type;
}

Node* Loader::findReUse(const Type* type)
{
    for (const boost::intrusive_ptr<Node>& node : _reUseSet)
        if (node && node->getType() == type)
            return node.get();
    return nullptr;
}

Node* Loader::createNode(const char* name)
{
    bool typed = false;
    Node* node = makeNode(name, typed);
    if (typed)
        noteFirstNode(node);
    return node;
}

void Loader::noteFirstNode(Node* node)
{
    if (_firstNode)
    {
        _root = node;
        _rootReady.store(node != nullptr, std::memory_order_release);
        _firstNode = false;
    }
}

Node* Loader::makeNode(const char* name, bool& typed)
{
    Type* type = typeOfElement(name);
    typed = type != nullptr;
    if (!type)
        return nullptr;
    Node* node = findReUse(type);
    if (!node)
    {
        // Objects that are no nodes are not even made; a type without
        // create function has said so itself.
        Type* nodeType = Node::getClassType();
        bool isNodeType = !nodeType || type->isSubClassOf(nodeType);
        Object* made = isNodeType ? type->createInstance() : nullptr;
        node = _workspace->asNode(made);
        if (made && !node)
        {
            boost::intrusive_ptr<Object> drop(made);
            isNodeType = false;
        }
        if (!isNodeType)
            kivoLog::log(ERROR) << "kivo::database::Loader::createNode : " << printable(name)
                                << " does not name a node type" << endl;
    }
    return node;
}

Node* Loader::getPreviousStackedNode()
{
    return _objectStack.empty() ? nullptr : _objectStack.back().node;
}

Field* Loader::findFieldInStackedNode(const char* name)
{
    Node* node = getPreviousStackedNode();
    if (!node)
        return nullptr;
    boost::intrusive_ptr<Field> field = node->getField(INPUT_OUTPUT, name);
    // The node owns its fields, so the pointer stays good while it is stacked.
    return field.get();
}

void Loader::stackObject(Object* object)
{
    StackEntry entry{boost::intrusive_ptr<Object>(object), nullptr, nullptr, nullptr, false, false};
    if (object)
    {
        entry.node = dynamic_cast<Node*>(object);
        if (!entry.node)
            entry.field = dynamic_cast<Field*>(object);
    }
    _objectStack.push_back(std::move(entry));
}

template <typename Handler> void Loader::guarded(Handler&& handler)
{
    if (_handlerFailure)
        return;
    try
    {
        handler();
    }
    catch (...)
    {
        // An exception must not cross the parser's C frames: it is kept,
        // the parse stops, and the caller of parse() or read() gets it.
        _handlerFailure = std::current_exception();
        stopParser();
    }
}

void Loader::stopParser()
{
    if (_alongside)
        _alongside->stop();
    else
        XML_StopParser(_parser, XML_FALSE);
}

int Loader::parseAlongside(int length)
{
    detail::ElementStream stream(kMaxElementDepth - _depthBase);
    // The parse ends on every way out; the parser is this thread's again
    // after.
    struct Alongside
    {
        Loader& loader;
        detail::ElementStream& stream;
        ~Alongside()
        {
            stream.stop();
            stream.finish();
            loader._alongside = nullptr;
            XML_SetUserData(loader._parser, &loader);
            XML_SetElementHandler(loader._parser, &Loader::loadSE, &Loader::loadEE);
        }
    } alongside{*this, stream};
    if (!stream.start(_parser, length))
        return XML_ParseBuffer(_parser, length, XML_TRUE);
    _alongside = &stream;

    detail::ElementStream::Element element;
    while (!_handlerFailure && stream.next(element))
    {
        if (element.name)
            loadSE(this, element.name, element.attributes);
        else
            loadEE(this, nullptr);
    }
    stream.stop();
    stream.finish();
    if (!_handlerFailure)
        _handlerFailure = stream.failure();
    // The parser may have gone on past a stop asked for here; what it
    // found there is not this document's outcome.
    if (_handlerFailure || _tooDeep)
        return XML_STATUS_ERROR;
    return stream.status();
}

void Loader::loadSE(void* loader, const char* name, const char** attributes)
{
    Loader* self = static_cast<Loader*>(loader);
    self->guarded([&] { self->startElement(name, attributes); });
}

void Loader::loadEE(void* loader, const char*)
{
    Loader* self = static_cast<Loader*>(loader);
    self->guarded([&] { self->endProcess(); });
}

void Loader::startElement(const char* name, const char** attributes)
{
    if (_depthBase + _objectStack.size() >= kMaxElementDepth)
    {
        kivoLog::log(ERROR) << "kivo::database::Loader::loadSE : elements nest deeper than " << kMaxElementDepth
                            << " levels at " << printable(name) << endl;
        _tooDeep = true;
        stopParser();
        return;
    }
    const std::vector<detail::AttributeRef>& sorted = _workspace->sortedAttributes(attributes);
    auto valueOf = [&sorted](const char* wanted) -> const char*
    {
        // In name order: the search ends at the first name past the one wanted.
        for (const detail::AttributeRef& attribute : sorted)
        {
            int order = std::strcmp(attribute.name, wanted);
            if (order == 0)
                return attribute.value;
            if (order > 0)
                break;
        }
        return nullptr;
    };

    _sawElement = true;
    if (Field* field = findFieldInStackedNode(name))
    {
        _objectStack.push_back(StackEntry{field, nullptr, field, nullptr, false, false});
        return;
    }

    boost::intrusive_ptr<Node> node;
    const ElementKind kind = kindOfElement(name);
    const char* useValue = nullptr;
    // In name order: the search ends at the first name past it.
    for (const detail::AttributeRef& attribute : sorted)
    {
        if (attribute.first < 'U')
            continue;
        const int order = attribute.first > 'U' ? 1 : std::strcmp(attribute.name, kUseName);
        if (order == 0)
            useValue = attribute.value;
        if (order >= 0)
            break;
    }
    if (useValue)
    {
        enterNames(*_namingContext, _workspace->names);
        const std::string used(useValue);
        NamingContext::iterator found = _namingContext->find(used);
        if (found == _namingContext->end() || !found->second)
            kivoLog::log(ERROR) << "kivo::database::Loader::loadSE : impossible to find node " << printable(used)
                                << endl;
        else if (found->second->getType() != typeOfElement(name))
            kivoLog::log(ERROR) << "kivo::database::Loader::loadSE : types mismatch for node " << printable(used)
                                << endl;
        else if (!found->second->isMultiInstantiable())
            kivoLog::log(ERROR) << "kivo::database::Loader::loadSE : this node isn't multiInstantiable "
                                << printable(used) << endl;
        else
            node = found->second;
    }
    else if (kind == ElementKind::Include)
    {
        if (const char* url = valueOf("url"))
        {
            // The included file's names come after this file's so far: a
            // name it gives again replaces the earlier entry.
            enterNames(*_namingContext, _workspace->names);
            if (boost::intrusive_ptr<SubLoader> sub = loadInclude(url))
            {
                addNCOR(sub);
                node = sub->getLoader()->getNode();
            }
        }
    }
    else if (kind == ElementKind::Route)
    {
        const char* source = valueOf("source");
        const char* destination = valueOf("destination");
        const char* init = valueOf("init");
        // The tag's reference part is known without asking the object.
        ConnectFieldTag* tag =
            new ConnectFieldTag(source ? source : "", destination ? destination : "", init ? init : kTrue);
        _pending.push_back(PendingReference{boost::intrusive_ptr<Object>(tag), tag});
    }
    else
    {
        bool typed = false;
        Node* made = makeNode(name, typed);
        startNode(made, typed, sorted);
        return;
    }

    if (node && _workspace->traitsOf(node.get()).filePathSensitive)
        dynamic_cast<FilePathContextSensitive&>(*node).setFilePathContext(_filePathContext);
    _objectStack.push_back(StackEntry{node, node.get(), nullptr, nullptr, false, false});
    applyAttributes(node.get(), sorted.data(), sorted.size());
}

void Loader::startNode(Node* made, bool typed, const std::vector<detail::AttributeRef>& sorted)
{
    // A plain group just made, that nobody counts, is reached by no other
    // thread until it is closed and linked to its parent: the loader holds
    // it, and so does the scene's naming context if it names it, which no
    // other thread may use while the scene is read (a context the caller
    // gave may be known elsewhere, though). Its class adds it nowhere.
    // Only once the parser has been told the document ends, though: the
    // rest is then read in one call, whereas between chunks the caller may
    // take the group from the context and hand it on. The root is excluded
    // too: it is the scene's to hand out.
    const bool unsharedGroup =
        _ended && made && made->useCount() == 0 && typeid(*made) == typeid(Group) && !(typed && _firstNode);
    if (made)
    {
        // A node just made, that nobody counts yet, takes its attributes
        // before the loader's references let anybody else reach it: its
        // look-ups then need not enter its monitor.
        detail::UnsharedScope unshared(made);
        try
        {
            if (_workspace->traitsOf(made).filePathSensitive)
                dynamic_cast<FilePathContextSensitive&>(*made).setFilePathContext(_filePathContext);
            applyAttributes(made, sorted.data(), sorted.size());
        }
        catch (...)
        {
            if (made->useCount() == 0)
                boost::intrusive_ptr<Node> drop(made);
            throw;
        }
    }
    // An element of no known type leaves the root to the next one.
    if (typed)
        noteFirstNode(made);
    boost::intrusive_ptr<Object> held;
    if (made && made->useCount() == 0)
    {
        // Nobody else counts it, so nobody else holds it (and tryAddRef
        // refuses a count of 0): the stack's is its first reference.
        made->countFirstReference();
        held.reset(made, false);
    }
    else
        held = made;
    _objectStack.push_back(StackEntry{std::move(held), made, nullptr, nullptr, false, false,
                                      unsharedGroup && (_ownNames || made->getName().empty())});
}

void Loader::beginProcess(Node* node, const Attributes& attributes)
{
    std::vector<detail::AttributeRef> sorted;
    sorted.reserve(attributes.size());
    for (const Attributes::value_type& attribute : attributes)
        sorted.emplace_back(attribute.first.c_str(), attribute.second.c_str(), attribute.second.size());
    applyAttributes(node, sorted.data(), sorted.size());
    enterNames(*_namingContext, _workspace->names);
}

void Loader::applyAttributes(Node* node, const detail::AttributeRef* attributes, std::size_t count)
{
    if (!node)
        return;
    InterfaceType* referenceType = NamingContextObjectReference::getInterfaceType();
    // The name waits for the other attributes: its entry counts the node,
    // which a node just made is not yet while they are applied.
    std::string name;
    bool named = false;
    std::vector<FieldPlace>* remembered = nullptr;
    for (const detail::AttributeRef* attribute = attributes; attribute != attributes + count; ++attribute)
    {
        if (attribute->is(kDefName))
        {
            // Made once, read by the node and moved into the entry.
            name = std::string(attribute->value, attribute->valueSize);
            node->setName(name);
            named = true;
            continue;
        }
        if (attribute->is(kUseName))
            continue;
        // A node just made that nobody counts is reached by no other thread
        // while its attributes are applied (see startNode): its fields are
        // held by the node alone, and need no count of their own for the
        // while. Asked each time: what a field does with its value may
        // hand the node on.
        boost::intrusive_ptr<Field> counted;
        Field* field;
        if (detail::tUnsharedContainer == node && node->useCount() == 0)
        {
            if (!remembered)
                remembered = &_workspace->traitsOf(node).attributeFields;
            field =
                unsharedFieldOf(node, *remembered, static_cast<std::size_t>(attribute - attributes), attribute->name);
        }
        else
            field = (counted = node->getField(INPUT_OUTPUT, attribute->name)).get();
        if (!field)
        {
            kivoLog::log(ERROR) << "kivo::database::Loader::beginProcess : Cannot find field "
                                << printable(attribute->name) << endl;
            continue;
        }
        if (referenceType && field->queryInterface(referenceType))
            addNCOR(field);
        field->readText(std::string_view(attribute->value, attribute->valueSize));
    }
    if (!named)
        return;
    boost::intrusive_ptr<Node> entry;
    if (detail::tUnsharedContainer == node && node->useCount() == 0)
    {
        // Still nobody else's: the entry's is its first reference.
        node->countFirstReference();
        entry.reset(node, false);
    }
    else
        entry = node;
    _workspace->names.push_back(detail::LoaderWorkspace::PendingName{std::move(name), std::move(entry)});
    // A document parsed in one call would otherwise gather all its names
    // before the first enters: batches keep the sort short and the entries
    // near each other in the caches.
    if (_workspace->names.size() >= kNameBatch)
        enterNames(*_namingContext, _workspace->names);
}

void Loader::endProcess()
{
    if (_objectStack.empty())
        return;
    StackEntry closing = std::move(_objectStack.back());
    _objectStack.pop_back();
    Node* child = closing.node;
    if (!child)
        return;
    // Its children were linked without moving the scene's structure on:
    // it moves once, now the group is whole.
    if (closing.unshared)
        detail::structureChanged();
    const detail::LoaderWorkspace::ClassTraits& traits = _workspace->traitsOf(child);

    if (!_objectStack.empty())
    {
        StackEntry& top = _objectStack.back();
        if (Node* parent = top.node)
        {
            if (!top.containerKnown)
            {
                top.container = NodeContainer::asNodeContainer(parent);
                // A plain group links the child to itself as it takes it;
                // asked once per parent, not once per child.
                top.addChildLinksParent = typeid(*parent) == typeid(Group);
                top.containerKnown = true;
            }
            if (NodeContainer* container = top.container)
            {
                // Engines compute beside the tree, never in it. A child the
                // container refuses gets no parent link: it would outlive
                // the parent with a pointer to it.
                if (!traits.engine && top.addChildLinksParent)
                {
                    // The stack's reference is handed to the group, which
                    // touches the child no more once it holds it: one count
                    // less to take and drop.
                    if (traits.reference)
                        addNCOR(closing.object);
                    closing.object.detach();
                    boost::intrusive_ptr<Node> passed(child, false);
                    if (top.unshared)
                        static_cast<Group*>(parent)->addChildUnshared(std::move(passed));
                    else
                        container->addChild(std::move(passed));
                    return;
                }
                if (!traits.engine && container->addChild(child))
                    child->addParent(parent);
            }
            else
            {
                KIVO_LOG_AT(CRITICAL, KIVO_LOADER_SOURCE)
                    << "kivo::database::Loader::endProcess : Cannot assign " << child->getName() << " to parent "
                    << parent->getName() << endl;
                return;
            }
        }
        else if (Field* field = top.field)
        {
            SFNode* single = dynamic_cast<SFNode*>(field);
            MFNode* multiple = single ? nullptr : dynamic_cast<MFNode*>(field);
            if (single || multiple)
            {
                // bind refuses, and says so, a node that holds the field's.
                if (!enclosesFieldNode(child, field, single ? "refer to" : "list"))
                {
                    if (single)
                        single->bind(boost::intrusive_ptr<Node>(child));
                    else
                        multiple->bind(boost::intrusive_ptr<Node>(child));
                }
            }
            else
            {
                Type* fieldType = field->getType();
                KIVO_LOG_AT(CRITICAL, KIVO_LOADER_SOURCE)
                    << "kivo::database::Loader::endProcess : Cannot assign " << child->getName() << " to a "
                    << (fieldType ? fieldType->getName() : "") << endl;
                return;
            }
        }
    }
    if (traits.reference)
        addNCOR(closing.object);
}

bool Loader::enclosesFieldNode(const Node* child, Field* field, const char* verb) const
{
    // The elements still open around the field will hold its node once it
    // closes: a reference to one of them (USE of an enclosing element) is
    // the ring the field's bind refuses, before its parent links are there
    // to show it. The field's own node is left to bind, which says so.
    const FieldContainer* owner = field->getContainer();
    for (const StackEntry& open : _objectStack)
    {
        if (open.node != child || static_cast<const FieldContainer*>(open.node) == owner)
            continue;
        const Node* ownerNode = dynamic_cast<const Node*>(owner);
        kivoLog::log(ERROR) << "kivo::database::Loader::endProcess : Node " << (ownerNode ? ownerNode->getName() : "")
                            << " cannot " << verb << " " << child->getName()
                            << ", which holds it; the reference is not bound." << endl;
        return true;
    }
    return false;
}

boost::intrusive_ptr<SubLoader> Loader::loadInclude(const std::string& url)
{
    std::string path = _filePathContext.resolve(url);
    if (path.empty() || !FilePathContext::exists(path))
    {
        kivoLog::log(ERROR) << "kivo::database::Loader::loadInclude : cannot find include " << printable(url) << endl;
        _includeFailed = true;
        return nullptr;
    }
    if (_includeDepth + 1 > kMaxIncludeDepth)
    {
        kivoLog::log(ERROR) << "kivo::database::Loader::loadInclude : includes nest deeper than " << kMaxIncludeDepth
                            << " levels at " << printable(url) << endl;
        _includeFailed = true;
        return nullptr;
    }
    // One count for the whole scene, kept by the loader that reads it: a
    // few small files that each include the next ones twice would
    // otherwise make the scene a tree of millions of loads.
    Loader* scene = this;
    while (scene->_includer)
        scene = scene->_includer;
    if (scene->_includeLoads >= kMaxIncludeLoads)
    {
        if (!scene->_includeBoundReported)
            kivoLog::log(ERROR) << "kivo::database::Loader::loadInclude : the scene includes more than "
                                << kMaxIncludeLoads << " files; " << printable(url)
                                << " and every later include are left out" << endl;
        scene->_includeBoundReported = true;
        _includeFailed = true;
        return nullptr;
    }
    std::string real = canonicalName(path);
    for (Loader* reading = this; reading; reading = reading->_includer)
    {
        // Resolved once, by the first include that asks; a name that could
        // not be resolved is asked again.
        if (reading->_realPath.empty())
            reading->_realPath = canonicalName(reading->_fileName);
        if (!real.empty() && reading->_realPath == real)
        {
            kivoLog::log(ERROR) << "kivo::database::Loader::loadInclude : include cycle: " << printable(url)
                                << " is being read already (" << printable(real) << ")" << endl;
            _includeFailed = true;
            return nullptr;
        }
    }

    ++scene->_includeLoads;
    boost::intrusive_ptr<Loader> included(new Loader(path, _namingContext.get()));
    included->_includer = this;
    included->_ownNames = _ownNames;
    included->_includeDepth = _includeDepth + 1;
    included->_depthBase = _depthBase + _objectStack.size();
    Node* root = included->read(false);
    included->_includer = nullptr;
    if (!included->isComplete())
        _includeFailed = true;
    if (!root)
        return nullptr;
    return boost::intrusive_ptr<SubLoader>(new SubLoader(included.get()));
}

} // namespace database
} // namespace kivo
