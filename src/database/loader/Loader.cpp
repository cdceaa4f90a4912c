// The loader's public calls and the life of one document: the parser set
// up for it, the root handed to whoever waits for it. The stages are
// SceneInput, ElementBuilder, NameBinding and Includes.
#include <kivo/database/loader/Loader>

#include "ElementBuilder.h"
#include "LoaderSemaphore.h"
#include "LogText.h"

#include <kivo/basic/Log>
#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/Node>

#include <expat.h>

#include <atomic>
#include <cstring>
#include <string>

namespace kivo
{
namespace database
{
namespace
{

using detail::printable;

// Numbers the loaders' semaphores, as their log texts show them.
std::atomic<int> loaderCounter(0);

bool endsWith(const std::string& text, const char* suffix)
{
    std::size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

} // namespace

namespace detail
{

__thread const std::string* tSealedFile __attribute__((tls_model("initial-exec"))) = nullptr;
__thread unsigned long tSealedLine __attribute__((tls_model("initial-exec"))) = 0;

} // namespace detail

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
    if (_encrypted)
        return refuseEncryptedStream();
    detail::SealedSceneScope sealed(_encrypted, _fileName);
    return feed(data, length, false, "kivo::database::Loader::parse");
}

bool Loader::refuseEncryptedStream()
{
    // Chunks are never decrypted: fed to the parser, cipher text would be
    // reported as a damaged file or a wrong key, and a user would look
    // for the fault in the wrong place. Said once; the document then ends
    // quietly, as after a parse error.
    if (_parseFailed)
        return false;
    _parseFailed = true;
    const std::size_t slash = _fileName.rfind('/');
    const std::string base = slash == std::string::npos ? _fileName : _fileName.substr(slash + 1);
    kivoLog::log(ERROR) << "kivo::database::Loader::parse : \"" << printable(_fileName)
                        << "\" is an encrypted scene, which is read only as an include of a plain scene "
                        << "(<include url='" << printable(base) << "'/>), never as a stream of its own" << endl;
    return false;
}

void Loader::postset(bool resolve)
{
    detail::SealedSceneScope sealed(_encrypted, _fileName);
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

} // namespace database
} // namespace kivo
