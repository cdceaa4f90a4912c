// The loader's input stage: the scene file opened and read (plain or
// decrypted, whole or in blocks), the bytes fed to the parser, a large
// scene parsed on a second thread (ElementStream), and the end of the
// document with its errors.
#include "SceneInput.h"

#include "ElementStream.h"
#include "LoaderSemaphore.h"
#include "LogText.h"
#include "NameBinding.h"
#include "ElementBuilder.h"

#include <kivo/basic/Log>
#include <kivo/basic/WholeFile>
#include <kivo/cryptography/Aes>
#include <kivo/database/loader/Loader>

#include <expat.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <streambuf>

namespace kivo
{
namespace database
{
namespace detail
{

SceneInput::~SceneInput()
{
    if (_fd >= 0)
        ::close(_fd);
}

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

// Errors the parser gives when the input stops before the document does.
bool endsEarly(XML_Error code)
{
    return code == XML_ERROR_NO_ELEMENTS || code == XML_ERROR_UNCLOSED_TOKEN || code == XML_ERROR_PARTIAL_CHAR ||
           code == XML_ERROR_UNCLOSED_CDATA_SECTION;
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
    // and none of it goes into the log. Nor does any of a decrypted scene,
    // which is someone's secret however well it parses: its line and
    // column say where.
    const char* text = nullptr;
    int size = 0;
    int offset = 0;
    if (!_sawElement || _encrypted)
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
    // Decrypted text that does not parse most often comes of a wrong key:
    // the line says which file, and where its key came from.
    std::string decrypted;
    if (_encrypted)
        decrypted = " in the encrypted file " + printable(_fileName) +
                    ": it is damaged or the content key may be wrong (the key in use: " +
                    kivo::cryptography::Aes::getSingleton()->keySource() + ")";
    kivoLog::log(ERROR) << method << " : Loader : error during parsing: " << excerpt << "(" << XML_ErrorString(code)
                        << ", line " << static_cast<unsigned long>(XML_GetCurrentLineNumber(_parser)) << ", column "
                        << static_cast<unsigned long>(XML_GetCurrentColumnNumber(_parser) + 1) << ")" << decrypted
                        << endl;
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
    detail::SealedSceneScope sealed(_encrypted, _fileName);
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
                                << Aes::describe(status)
                                << (status == Aes::Status::Damaged
                                        ? "; the key in use: " + Aes::getSingleton()->keySource()
                                        : std::string())
                                << ")" << endl;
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

} // namespace database
} // namespace kivo
