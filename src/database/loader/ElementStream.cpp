#include "ElementStream.h"

#include <expat.h>

#include <chrono>
#include <cstring>
#include <system_error>

#include <pthread.h>

namespace kivo
{
namespace database
{
namespace detail
{

namespace
{

// The unit in which room is given back to the parsing side: large enough
// that the two sides seldom meet for it.
const std::size_t kBlockSize = 16 * 1024;

// The reader is shown new tags once this much is written, half a block:
// soon enough that it starts early and never lags far behind the parser,
// seldom enough that the parsing side, which is the slower one, seldom
// pays for a showing (a full fence, and the line it is writing handed to
// the reader). Showing every kilobyte made whole loads a few per cent
// slower.
const std::size_t kShowStep = 8 * 1024;

// The most the thread that starts a parse copies before it leaves the rest
// to the parsing thread and builds.
const std::size_t kFirstPartBlocks = 2;

// How long a side that finds nothing to do spins before it sleeps: a few
// tags' worth of parsing, much less than a sleep and a wake-up cost.
const std::chrono::microseconds kReaderSpin(100);
const std::chrono::microseconds kWriterSpin(10);
// How long the parsing thread spins for the parser: until the starting
// thread's next tag.
const std::chrono::microseconds kHandOverSpin(200);

// A tag is laid out as its size in bytes (0 for an end tag), then for a
// start tag where it begins in the document (for messages that name its
// line), the pointers to its strings, NULL-ended, as the reader hands
// them on, then the strings with their terminating NULs, padded so that
// the next tag's size and pointers stay aligned. The parsing side, which
// knows where each string goes, points at them: the reader, whose thread
// builds the scene, only steps from tag to tag.
const std::size_t kAlign = sizeof(const char*);

// In a block's count of bytes shown: the parsing side has gone on.
const std::size_t kSealed = std::size_t(1) << (sizeof(std::size_t) * 8 - 1);

std::size_t aligned(std::size_t size)
{
    return (size + kAlign - 1) & ~(kAlign - 1);
}

inline void pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/// Spins until done() or for at most limit: whether done() came.
template <typename Done> bool spinFor(std::chrono::microseconds limit, Done done)
{
    if (done())
        return true;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        for (int i = 0; i < 16; ++i)
        {
            pause();
            if (done())
                return true;
        }
        if (std::chrono::steady_clock::now() >= until)
            return done();
    }
}

/// One thread kept for the parses of every loader: starting a thread costs
/// as much as parsing some ten kilobytes. A loader that finds it busy, in
/// another thread's load, starts one of its own.
class SharedParsingThread
{
public:
    /// NULL when the thread cannot be made.
    static SharedParsingThread* get()
    {
        // Never destroyed: the thread waits for work until the process ends.
        static SharedParsingThread* shared = make();
        return shared;
    }

    bool run(ElementStream* stream)
    {
        // A forked child has the object without the thread, and maybe a
        // mutex a thread of the parent held: told by the fork itself, not
        // by a call for the process's number on every parse.
        if (_forked.load(std::memory_order_relaxed))
            return false;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_taken)
                return false;
            _taken = true;
            _stream.store(stream, std::memory_order_release);
        }
        _started.notify_one();
        return true;
    }

    void wait()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _ended.wait(lock, [this] { return !_stream.load(std::memory_order_relaxed); });
        _taken = false;
    }

private:
    static SharedParsingThread* make()
    {
        if (::pthread_atfork(nullptr, nullptr, [] { _forked.store(true, std::memory_order_relaxed); }) != 0)
            return nullptr;
        SharedParsingThread* shared = new SharedParsingThread;
        try
        {
            shared->_thread = std::thread(&SharedParsingThread::serve, shared);
        }
        catch (const std::system_error&)
        {
            delete shared;
            return nullptr;
        }
        return shared;
    }

    void serve()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;)
        {
            _started.wait(lock, [this] { return _stream.load(std::memory_order_relaxed) != nullptr; });
            ElementStream* stream = _stream.load(std::memory_order_relaxed);
            lock.unlock();
            stream->parseRest();
            lock.lock();
            _stream.store(nullptr, std::memory_order_relaxed);
            _ended.notify_all();
        }
    }

    std::mutex _mutex;
    std::condition_variable _started;
    std::condition_variable _ended;
    // Set in a child forked after the thread was made.
    static inline std::atomic<bool> _forked{false};

    std::thread _thread;
    bool _taken = false;                          // from run() to wait()
    std::atomic<ElementStream*> _stream{nullptr}; // being parsed
};

} // namespace

unsigned long LineCounter::lineAt(const char* document, const char* place)
{
    if (document != _document || !_counted || place < _counted)
    {
        _document = document;
        _counted = document;
        _line = 1;
    }
    // A "\r" is told from the "\r\n" it may begin by the byte after it,
    // which is in the document even for the last byte counted (place is
    // before its end): counting on from _counted adds what a count from
    // the start would.
    unsigned long line = _line;
    for (const char* p = _counted; p != place; ++p)
        if (*p == '\n' || (*p == '\r' && p[1] != '\n'))
            ++line;
    _scanned += static_cast<std::size_t>(place - _counted);
    _counted = place;
    _line = line;
    return line;
}

ElementStream::ElementStream(std::size_t depthLimit) : _blocks(new Block[kBlocks]), _depthLimit(depthLimit) {}

ElementStream::~ElementStream()
{
    stop();
    finish();
}

bool ElementStream::start(XML_ParserStruct* parser, int length)
{
    SharedParsingThread* shared = SharedParsingThread::get();
    if (shared && shared->run(this))
        _onShared = true;
    else
    {
        try
        {
            _own = std::thread([this] { parseRest(); });
        }
        catch (const std::system_error&)
        {
            return false;
        }
    }
    _parser = parser;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &ElementStream::onStart, &ElementStream::onEnd);
    _firstPart = true;
    const int status = XML_ParseBuffer(parser, length, XML_TRUE);
    _firstPart = false;
    Handed handed = kSuspended;
    if (status != XML_STATUS_SUSPENDED || !_suspended)
    {
        _status = status;
        end();
        handed = kEnded;
    }
    else
    {
        // This thread reads next: every tag it parsed is there to read.
        show();
    }
    _handed.store(handed, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(_mutex);
    _handedOver.notify_one();
    return true;
}

void ElementStream::finish()
{
    if (_onShared)
    {
        SharedParsingThread::get()->wait();
        _onShared = false;
    }
    else if (_own.joinable())
        _own.join();
}

void ElementStream::parseRest()
{
    _parserWanted.store(true, std::memory_order_seq_cst);
    auto handed = [this] { return _handed.load(std::memory_order_acquire) != kNotYet; };
    if (!spinFor(kHandOverSpin, handed))
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _handedOver.wait(lock, handed);
    }
    if (_handed.load(std::memory_order_acquire) == kEnded)
        return;
    _status = XML_ResumeParser(_parser);
    end();
}

void ElementStream::end()
{
    // What was copied before a failure is read before the failure is
    // reported.
    show();
    _done.store(true, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(_mutex);
    _filled.notify_one();
}

void ElementStream::handOverIfDue()
{
    if (_suspended || _halted || _stoppedDeep)
        return;
    // Nothing reads the tags while this thread parses: should the parsing
    // thread be late, this one goes on to build after the first few
    // blocks, ready or not.
    if (!_parserWanted.load(std::memory_order_relaxed) && _writing < kFirstPartBlocks)
        return;
    _suspended = XML_StopParser(_parser, XML_TRUE) == XML_STATUS_OK;
}

template <typename Copy> bool ElementStream::copied(Copy&& copy)
{
    try
    {
        if (copy())
            return true;
    }
    catch (...)
    {
        _failure = std::current_exception();
    }
    halt();
    return false;
}

void ElementStream::onStart(void* stream, const char* name, const char** attributes)
{
    ElementStream* self = static_cast<ElementStream*>(stream);
    if (self->_halted)
        return;
    if (self->_stopWanted.load(std::memory_order_relaxed))
    {
        self->halt();
        return;
    }
    if (!self->copied([&] { return self->copyStart(name, attributes); }))
        return;
    // The reader refuses this element and stops; so does the parse, after
    // the same tags as when the reader's handlers run in the parser.
    if (self->_open >= self->_depthLimit)
    {
        self->_stoppedDeep = true;
        XML_StopParser(self->_parser, XML_FALSE);
    }
    else
        ++self->_open;
    if (self->_firstPart)
        self->handOverIfDue();
}

void ElementStream::onEnd(void* stream, const char*)
{
    ElementStream* self = static_cast<ElementStream*>(stream);
    if (self->_halted)
        return;
    // The end tag of an empty element still comes after a stop at its
    // start; the reader handles it as the parser would have.
    if (!self->_stoppedDeep && self->_stopWanted.load(std::memory_order_relaxed))
    {
        self->halt();
        return;
    }
    if (!self->copied([&] { return self->copyEnd(); }))
        return;
    if (self->_open > 0)
        --self->_open;
    if (self->_firstPart)
        self->handOverIfDue();
}

void ElementStream::halt()
{
    _halted = true;
    if (!_stoppedDeep)
        XML_StopParser(_parser, XML_FALSE);
}

bool ElementStream::copyStart(const char* name, const char** attributes)
{
    // Where the tag begins: the parser's buffer holds the whole document,
    // and the place costs no scan of it here.
    int offset = 0;
    const char* context = XML_GetInputContext(_parser, &offset, nullptr);
    if (context && !_document)
        _document = context;
    const char* place = context == _document && context ? context + offset : nullptr;
    _lengths.clear();
    _lengths.push_back(std::strlen(name));
    std::size_t size = 2 * kAlign + 2 * sizeof(const char*) + _lengths.back() + 1;
    for (const char** attribute = attributes; *attribute; ++attribute)
    {
        _lengths.push_back(std::strlen(*attribute));
        size += sizeof(const char*) + _lengths.back() + 1;
    }
    size = aligned(size);
    char* at = room(size);
    if (!at)
        return false;
    const std::size_t count = _lengths.size();
    *reinterpret_cast<std::size_t*>(at) = size;
    *reinterpret_cast<const char**>(at + kAlign) = place;
    const char** pointers = reinterpret_cast<const char**>(at + 2 * kAlign);
    char* text = at + 2 * kAlign + (count + 1) * sizeof(const char*);
    pointers[0] = text;
    std::memcpy(text, name, _lengths[0] + 1);
    text += _lengths[0] + 1;
    for (std::size_t i = 1; i < count; ++i)
    {
        pointers[i] = text;
        std::memcpy(text, attributes[i - 1], _lengths[i] + 1);
        text += _lengths[i] + 1;
    }
    pointers[count] = nullptr;
    _used += size;
    if (_used - _shownUsed >= kShowStep)
        show();
    return true;
}

bool ElementStream::copyEnd()
{
    char* at = room(kAlign);
    if (!at)
        return false;
    *reinterpret_cast<std::size_t*>(at) = 0;
    _used += kAlign;
    return true;
}

void ElementStream::show(std::size_t sealed)
{
    _shownUsed = _used;
    _blocks[_writing % kBlocks].shown.store(_used | sealed, std::memory_order_seq_cst);
    // Paired with the reader's own store before it sleeps: either it sees
    // the tags, or this sees it asleep.
    if (_readerAsleep.load(std::memory_order_seq_cst))
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _filled.notify_one();
    }
}

char* ElementStream::room(std::size_t size)
{
    Block* block = &_blocks[_writing % kBlocks];
    if (block->capacity - _used >= size)
        return block->bytes.get() + _used;
    if (_used > 0)
    {
        if (!nextBlock())
            return nullptr;
        block = &_blocks[_writing % kBlocks];
    }
    // A tag larger than a block gets a block of its own size, which goes
    // again once the block comes back for ordinary tags. The reader looks
    // at no block's bytes before some of them are shown.
    if (block->capacity < size || (block->capacity > kBlockSize && size <= kBlockSize))
    {
        const std::size_t capacity = size > kBlockSize ? size : kBlockSize;
        block->bytes.reset();
        block->capacity = 0;
        block->bytes.reset(new char[capacity]);
        block->capacity = capacity;
    }
    return block->bytes.get();
}

bool ElementStream::nextBlock()
{
    // The next block is free once the reader has left the block that used
    // it last, kBlocks before.
    const std::size_t next = _writing + 1;
    if (next - _released.load(std::memory_order_acquire) >= kBlocks)
    {
        // Woken once half the blocks are back, not for each one.
        const std::size_t wanted = next - kBlocks / 2;
        auto free = [&] { return _released.load(std::memory_order_seq_cst) >= wanted; };
        if (!spinFor(kWriterSpin, [&] { return free() || _stopWanted.load(std::memory_order_relaxed); }))
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _writerWaitsFor.store(wanted, std::memory_order_seq_cst);
            _emptied.wait(lock, [&] { return free() || _stopWanted.load(std::memory_order_relaxed); });
            _writerWaitsFor.store(0, std::memory_order_relaxed);
        }
        if (!free())
            return false;
    }
    // The block taken starts empty before the reader is sent to it.
    _blocks[next % kBlocks].shown.store(0, std::memory_order_relaxed);
    show(kSealed);
    _writing = next;
    _used = 0;
    _shownUsed = 0;
    return true;
}

bool ElementStream::refill()
{
    for (;;)
    {
        Block& block = _blocks[_reading % kBlocks];
        // Read before the block: once the parse has ended, the block shows
        // all it will.
        const bool done = _done.load(std::memory_order_acquire);
        const std::size_t shown = block.shown.load(std::memory_order_acquire);
        const std::size_t bytes = shown & ~kSealed;
        if (bytes > _readUpTo)
        {
            _at = block.bytes.get() + _readUpTo;
            _end = block.bytes.get() + bytes;
            _readUpTo = bytes;
            return true;
        }
        if (shown & kSealed)
        {
            ++_reading;
            _readUpTo = 0;
            _released.store(_reading, std::memory_order_seq_cst);
            const std::size_t waiting = _writerWaitsFor.load(std::memory_order_seq_cst);
            if (waiting && _reading >= waiting)
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _emptied.notify_one();
            }
            continue;
        }
        if (done)
            return false;
        auto moved = [&]
        { return block.shown.load(std::memory_order_seq_cst) != shown || _done.load(std::memory_order_seq_cst); };
        if (!spinFor(kReaderSpin, moved))
        {
            std::unique_lock<std::mutex> lock(_mutex);
            // Paired with the parsing side's store of what it shows.
            _readerAsleep.store(true, std::memory_order_seq_cst);
            _filled.wait(lock, moved);
            _readerAsleep.store(false, std::memory_order_relaxed);
        }
    }
}

bool ElementStream::next(Element& element)
{
    if (_at == _end && !refill())
    {
        _at = _end = nullptr;
        return false;
    }
    const std::size_t size = *reinterpret_cast<const std::size_t*>(_at);
    if (size == 0)
    {
        element.name = nullptr;
        element.attributes = nullptr;
        _at += kAlign;
        return true;
    }
    _lastStart = *reinterpret_cast<const char* const*>(_at + kAlign);
    const char** pointers = const_cast<const char**>(reinterpret_cast<const char* const*>(_at + 2 * kAlign));
    element.name = pointers[0];
    element.attributes = pointers + 1;
    _at += size;
    return true;
}

unsigned long ElementStream::lineOfLastStart()
{
    // The parsing side set the document before it copied the first start
    // tag, which this side has read since.
    if (!_lastStart || !_document)
        return 0;
    return _lines.lineAt(_document, _lastStart);
}

void ElementStream::stop()
{
    _stopWanted.store(true, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> lock(_mutex);
    _emptied.notify_one();
}

} // namespace detail
} // namespace database
} // namespace kivo
