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

/// The lines of places in one document, asked for as its start tags come,
/// in document order: each count goes on from the place asked for before,
/// so that a document is scanned once however many of its places are
/// asked for.
class LineCounter
{
public:
    /// The line at which place (in the document that begins at document,
    /// and before its end) lies, counted as the parser counts: 1 for the
    /// first, a line ending at "\n", "\r\n" or a lone "\r". A place before
    /// the last one, or in another document, is counted from the start.
    unsigned long lineAt(const char* document, const char* place);
    /// The bytes looked at so far.
    std::size_t scanned() const { return _scanned; }

private:
    const char* _document = nullptr;
    const char* _counted = nullptr; // lines are counted up to here
    unsigned long _line = 1;        // the line _counted lies on
    std::size_t _scanned = 0;
};

/// The start and end tags of one document, parsed on one thread and read
/// on another: the parsing thread copies each tag into blocks and shows
/// the reader what it wrote every few kilobytes; the reading thread gets
/// the tags back as the parser gave them, a name and a NULL-ended name,
/// value, ... array for a start tag.
///
/// A bounded number of blocks is in flight, taken as they are needed: the
/// parsing side waits while the reader holds them all, so that the copy
/// never holds more than a few megabytes beyond the largest tag. That is
/// room enough to carry the parse ahead through parts of a scene that are
/// slow to build, for the parts that are quick to build. Either side that finds nothing to do
/// spins a little before it sleeps, and is woken only when it sleeps:
/// waking a thread costs more here than parsing a few tags.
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
    /// last of the document) into the stream: on this thread until another
    /// thread is ready to go on with it, so that the reader's first tags
    /// never wait for a thread to wake up. False when no thread could be
    /// had, the parser untouched.
    bool start(XML_ParserStruct* parser, int length);
    /// Waits until the parse has ended: the parser is the caller's again.
    void finish();

    /// The rest of the parse, on the parsing thread. Never throws: a
    /// failure stops the parse and is kept for failure().
    void parseRest();

    /// Reading side: the next tag, valid until the next call; false once
    /// the parse has ended and every tag before its end was read.
    bool next(Element& element);
    /// Reading side: no more tags are wanted; the parse stops at its next
    /// tag.
    void stop();
    /// Reading side: the line of the document at which the last start tag
    /// read begins, counted as the parser counts (1 for the first), or 0
    /// when the parser could not tell where it was. Counted only when
    /// asked, for a message.
    unsigned long lineOfLastStart();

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
        /// The bytes the reader may read, with kSealed once the parsing
        /// side has gone on to the next block.
        alignas(64) std::atomic<std::size_t> shown{0};
    };

    static void onStart(void* stream, const char* name, const char** attributes);
    static void onEnd(void* stream, const char* name);

    /// Room for size more bytes in the block being written; NULL when the
    /// reader asked to stop while it held every block.
    char* room(std::size_t size);
    /// Seals the block written and takes the next; false when the reader
    /// asked to stop while it held every block.
    bool nextBlock();
    /// Shows the reader what was written so far.
    void show(std::size_t sealed = 0);
    /// False when the reader asked to stop while it held every block.
    bool copyStart(const char* name, const char** attributes);
    bool copyEnd();
    /// Runs a copy; when it fails or throws (the failure kept), stops the
    /// parse: whether the tag was copied.
    template <typename Copy> bool copied(Copy&& copy);
    /// Stops the parser once, from inside one of its handlers.
    void halt();
    /// On the thread that started the parse, after a tag: suspends the
    /// parse once the parsing thread is ready, or before the blocks run
    /// out, as nobody reads them yet.
    void handOverIfDue();
    /// Shows the last tags and tells the reader the parse has ended.
    void end();
    /// Reading side: points _at and _end at bytes not read yet; false
    /// once there are none and the parse has ended.
    bool refill();

    static constexpr std::size_t kBlocks = 256; // of 16 KiB

    std::unique_ptr<Block[]> _blocks; // kBlocks of them
    // Blocks the reader is done with, counted from the first.
    alignas(64) std::atomic<std::size_t> _released{0};
    alignas(64) std::atomic<bool> _done{false};
    std::atomic<bool> _stopWanted{false};
    // The parsing thread is ready for the parser.
    alignas(64) std::atomic<bool> _parserWanted{false};
    // Where the part parsed on the starting thread left the parse.
    enum Handed : int
    {
        kNotYet,
        kSuspended,
        kEnded
    };
    std::atomic<int> _handed{kNotYet};
    std::condition_variable _handedOver;
    // Set by a side before it sleeps: the reader while it waits for tags,
    // the parsing side with the count of released blocks it waits for.
    alignas(64) std::atomic<bool> _readerAsleep{false};
    alignas(64) std::atomic<std::size_t> _writerWaitsFor{0};
    std::mutex _mutex;
    std::condition_variable _filled;  // the reader waits for tags
    std::condition_variable _emptied; // the parsing side waits for room

    // Parsing side only.
    alignas(64) XML_ParserStruct* _parser = nullptr;
    std::size_t _writing = 0; // the block being filled, counted from the first
    std::size_t _used = 0;    // bytes written in it
    std::size_t _shownUsed = 0;
    std::vector<std::size_t> _lengths;
    std::size_t _open = 0; // elements open
    std::size_t _depthLimit;
    // The document the parser reads, where each start tag's place is
    // given; set at the first start tag, before the reader sees any.
    const char* _document = nullptr;
    bool _stoppedDeep = false;
    bool _halted = false;
    bool _firstPart = false; // parsing on the thread that started the parse
    bool _suspended = false;
    int _status = 0;
    std::exception_ptr _failure;

    // The thread parsing: the shared one, or one of this stream's own.
    bool _onShared = false;
    std::thread _own;

    // Reading side only.
    alignas(64) std::size_t _reading = 0; // the block being read, counted from the first
    std::size_t _readUpTo = 0;            // bytes of it read
    const char* _at = nullptr;
    const char* _end = nullptr;
    const char* _lastStart = nullptr; // in the document, or NULL
    LineCounter _lines;
};

} // namespace detail
} // namespace database
} // namespace kivo

#endif
