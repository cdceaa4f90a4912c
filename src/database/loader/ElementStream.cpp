#include "ElementStream.h"

#include <expat.h>

#include <cstring>
#include <system_error>

#include <unistd.h>

namespace kivo
{
namespace database
{
namespace detail
{

namespace
{

// Small enough that the reader starts soon after the parser, large enough
// that the two sides meet at the lock a few times per hundred elements.
const std::size_t kBlockSize = 16 * 1024;

// What the first block holds when it goes over.
const std::size_t kFirstFill = 2 * 1024;

// A tag is laid out as its count of strings (0 for an end tag), the length
// of each, then the strings with their terminating NULs, padded so that
// the next tag's counts stay aligned.
const std::size_t kAlign = sizeof(std::uint32_t);

std::size_t aligned(std::size_t size)
{
    return (size + kAlign - 1) & ~(kAlign - 1);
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

    bool run(ElementStream* stream, XML_ParserStruct* parser, int length)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // A forked child has the object without the thread.
        if (_taken || _process != ::getpid())
            return false;
        _taken = true;
        _stream = stream;
        _parser = parser;
        _length = length;
        _started.notify_one();
        return true;
    }

    void wait()
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _ended.wait(lock, [this] { return !_stream; });
        _taken = false;
    }

private:
    static SharedParsingThread* make()
    {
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
            _started.wait(lock, [this] { return _stream != nullptr; });
            ElementStream* stream = _stream;
            XML_ParserStruct* parser = _parser;
            const int length = _length;
            lock.unlock();
            stream->parse(parser, length);
            lock.lock();
            _stream = nullptr;
            _ended.notify_all();
        }
    }

    std::mutex _mutex;
    std::condition_variable _started;
    std::condition_variable _ended;
    std::thread _thread;
    pid_t _process = ::getpid();
    bool _taken = false;              // from run() to wait()
    ElementStream* _stream = nullptr; // being parsed
    XML_ParserStruct* _parser = nullptr;
    int _length = 0;
};

} // namespace

ElementStream::ElementStream(std::size_t depthLimit) : _fill(kFirstFill), _depthLimit(depthLimit) {}

ElementStream::~ElementStream()
{
    stop();
    finish();
}

bool ElementStream::start(XML_ParserStruct* parser, int length)
{
    SharedParsingThread* shared = SharedParsingThread::get();
    if (shared && shared->run(this, parser, length))
    {
        _onShared = true;
        return true;
    }
    try
    {
        _own = std::thread([this, parser, length] { parse(parser, length); });
    }
    catch (const std::system_error&)
    {
        return false;
    }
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

void ElementStream::parse(XML_ParserStruct* parser, int length)
{
    _parser = parser;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &ElementStream::onStart, &ElementStream::onEnd);
    _status = XML_ParseBuffer(parser, length, XML_TRUE);
    std::lock_guard<std::mutex> lock(_mutex);
    // What was copied before a failure is read before the failure is
    // reported.
    if (_owning && _blocks[_writing].used > 0)
        ++_ready;
    _done = true;
    _filled.notify_one();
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
}

void ElementStream::halt()
{
    _halted = true;
    if (!_stoppedDeep)
        XML_StopParser(_parser, XML_FALSE);
}

bool ElementStream::copyStart(const char* name, const char** attributes)
{
    _lengths.clear();
    std::size_t size = kAlign;
    _lengths.push_back(static_cast<std::uint32_t>(std::strlen(name)));
    size += kAlign + _lengths.back() + 1;
    for (const char** attribute = attributes; *attribute; ++attribute)
    {
        _lengths.push_back(static_cast<std::uint32_t>(std::strlen(*attribute)));
        size += kAlign + _lengths.back() + 1;
    }
    size = aligned(size);
    char* at = room(size);
    if (!at)
        return false;
    const std::uint32_t count = static_cast<std::uint32_t>(_lengths.size());
    std::memcpy(at, &count, kAlign);
    std::memcpy(at + kAlign, _lengths.data(), count * kAlign);
    char* text = at + kAlign + count * kAlign;
    std::memcpy(text, name, _lengths[0] + 1);
    text += _lengths[0] + 1;
    for (std::uint32_t i = 1; i < count; ++i)
    {
        std::memcpy(text, attributes[i - 1], _lengths[i] + 1);
        text += _lengths[i] + 1;
    }
    _blocks[_writing].used += size;
    return true;
}

bool ElementStream::copyEnd()
{
    char* at = room(kAlign);
    if (!at)
        return false;
    const std::uint32_t none = 0;
    std::memcpy(at, &none, kAlign);
    _blocks[_writing].used += kAlign;
    return true;
}

char* ElementStream::room(std::size_t size)
{
    Block* block = &_blocks[_writing];
    if (block->capacity - block->used >= size && block->used + size <= _fill)
        return block->bytes.get() + block->used;
    if (block->used > 0)
    {
        if (!handOver())
            return nullptr;
        block = &_blocks[_writing];
    }
    // A tag larger than a block gets a block of its own size, which goes
    // again once the block comes back for ordinary tags.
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

bool ElementStream::handOver()
{
    // The first blocks go over part filled, so that the reader starts
    // soon; later ones full, so that the two sides meet less often.
    if (_fill < kBlockSize)
        _fill *= 2;
    std::unique_lock<std::mutex> lock(_mutex);
    ++_ready;
    _owning = false;
    _filled.notify_one();
    if (_ready == kBlocks)
    {
        // Woken once half the blocks are back, not for each one.
        _emptied.wait(lock, [this] { return _ready <= kBlocks / 2 || _stopWanted.load(std::memory_order_relaxed); });
        if (_ready == kBlocks)
            return false;
    }
    _writing = (_writing + 1) % kBlocks;
    _blocks[_writing].used = 0;
    _owning = true;
    return true;
}

bool ElementStream::next(Element& element)
{
    while (_at == _end)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        if (_holding)
        {
            _holding = false;
            --_ready;
            _reading = (_reading + 1) % kBlocks;
            if (_ready == kBlocks / 2)
                _emptied.notify_one();
        }
        _filled.wait(lock, [this] { return _ready > 0 || _done; });
        if (_ready == 0)
        {
            _at = _end = nullptr;
            return false;
        }
        _holding = true;
        const Block& block = _blocks[_reading];
        _at = block.bytes.get();
        _end = _at + block.used;
    }
    std::uint32_t count;
    std::memcpy(&count, _at, kAlign);
    if (count == 0)
    {
        element.name = nullptr;
        element.attributes = nullptr;
        _at += kAlign;
        return true;
    }
    if (_pointers.size() <= count)
        _pointers.resize(count + 1);
    const char* lengths = _at + kAlign;
    const char* text = lengths + count * kAlign;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        std::uint32_t length;
        std::memcpy(&length, lengths + i * kAlign, kAlign);
        _pointers[i] = text;
        text += length + 1;
    }
    _pointers[count] = nullptr;
    element.name = _pointers[0];
    element.attributes = _pointers.data() + 1;
    _at += aligned(static_cast<std::size_t>(text - _at));
    return true;
}

void ElementStream::stop()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopWanted.store(true, std::memory_order_relaxed);
    }
    _emptied.notify_one();
}

} // namespace detail
} // namespace database
} // namespace kivo
