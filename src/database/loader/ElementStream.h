#ifndef KIVO_DATABASE_LOADER_ELEMENTSTREAM_H
#define KIVO_DATABASE_LOADER_ELEMENTSTREAM_H 1

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct XML_ParserStruct;

namespace kivo
{
namespace database
{
namespace detail
{

/// The start and end tags of one document, parsed on one thread and read
/// on another: the parsing thread copies each tag into blocks and hands
/// them over whole; the reading thread gets them back as the parser gave
/// them, a name and a NULL-ended name, value, ... array for a start tag.
///
/// A few blocks only are in flight: the parsing side waits while the
/// reader has them all, so that the copy never holds more than a few
/// blocks beyond the largest tag.
class ElementStream
{
public:
    struct Element
    {
        /// NULL for an end tag.
        const char* name;
        const char** attributes;
    };

    /// The parse stops by itself at a start tag with depthLimit elements
    /// open, after copying it, as the reader's own element handling stops
    /// it there.
    explicit ElementStream(std::size_t depthLimit);
    ~ElementStream();

    /// Starts parsing what the parser's buffer holds (length bytes, the
    /// last of the document) into the stream, on another thread; false
    /// when no thread could be had.
    bool start(XML_ParserStruct* parser, int length);
    /// Waits until the parse has ended: the parser is the caller's again.
    void finish();

    /// The parse itself, on the parsing thread. Never throws: a failure
    /// stops the parse and is kept for failure().
    void parse(XML_ParserStruct* parser, int length);

    /// Reading side: the next tag, valid until the next call; false once
    /// the parse has ended and every tag before its end was read.
    bool next(Element& element);
    /// Reading side: no more tags are wanted; the parse stops at its next
    /// tag.
    void stop();

    /// Once the parsing side has ended: what the parser returned, and what
    /// stopped it while copying, if anything.
    int status() const { return _status; }
    std::exception_ptr failure() const { return _failure; }

private:
    ElementStream(const ElementStream&) = delete;
    ElementStream& operator=(const ElementStream&) = delete;

    struct Block
    {
        std::unique_ptr<char[]> bytes;
        std::size_t capacity = 0;
        std::size_t used = 0;
    };

    static void onStart(void* stream, const char* name, const char** attributes);
    static void onEnd(void* stream, const char* name);

    /// Room for size more bytes in the block being written; NULL when the
    /// reader asked to stop while every block was full.
    char* room(std::size_t size);
    /// Hands the block written over and takes the next; false when the
    /// reader asked to stop while it held every block.
    bool handOver();
    /// False when the reader asked to stop while it held every block.
    bool copyStart(const char* name, const char** attributes);
    bool copyEnd();
    /// Runs a copy; when it fails or throws (the failure kept), stops the
    /// parse: whether the tag was copied.
    template <typename Copy> bool copied(Copy&& copy);
    /// Stops the parser once, from inside one of its handlers.
    void halt();

    static constexpr std::size_t kBlocks = 8;

    std::mutex _mutex;
    std::condition_variable _filled;  // the reader waits for a block
    std::condition_variable _emptied; // the parsing side waits for room
    Block _blocks[kBlocks];
    std::size_t _ready = 0; // blocks handed over and not yet given back
    bool _done = false;
    std::atomic<bool> _stopWanted{false};

    // Parsing side only.
    XML_ParserStruct* _parser = nullptr;
    std::size_t _writing = 0; // the block being filled
    bool _owning = true;      // the block being filled is this side's
    std::size_t _fill;        // bytes after which a block goes over
    std::vector<std::uint32_t> _lengths;
    std::size_t _open = 0; // elements open
    std::size_t _depthLimit;
    bool _stoppedDeep = false;
    bool _halted = false;
    int _status = 0;
    std::exception_ptr _failure;

    // The thread parsing: the shared one, or one of this stream's own.
    bool _onShared = false;
    std::thread _own;

    // Reading side only.
    std::size_t _reading = 0; // the block being read
    bool _holding = false;
    const char* _at = nullptr;
    const char* _end = nullptr;
    std::vector<const char*> _pointers;
};

} // namespace detail
} // namespace database
} // namespace kivo

#endif
