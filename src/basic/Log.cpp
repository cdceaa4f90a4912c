/*
 * Builds log messages separately on each thread and writes each finished one to the console as a
 * single line. begin() opens a message on the calling thread's stack, the << operators fill its
 * fixed buffer if its level is printed, and endl flushes it, closes it and throws if it was FATAL.
 * Threads share the console pointer and its lock, which is held only to write the line or to read
 * or change the pointer. Each begin() needs its endl, since later output goes to the innermost
 * message still open.
 */
#include <kivo/basic/Log>

#include <nspr.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <locale>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <vector>

namespace
{

// Indexed by severity value, so the order must follow the enum: 3 gives "ERROR:", and anything
// outside 0 to DEBUG is labelled "UNKNOWN:" by levelText.
const char* const kLevelText[] = {
    "ALWAYS:  ", "FATAL:   ", "CRITICAL:", "ERROR:   ", "WARNING: ", "NOTICE:  ", "INFO:    ", "DEBUG:   "};

const char* levelText(int level)
{
    return level >= 0 && level <= DEBUG ? kLevelText[level] : "UNKNOWN: ";
}

// A message is cut at this many characters; the rest is dropped, as a
// line is meant to stay a line.
constexpr std::size_t kMessageCapacity = 1023;

// Fixed-size buffer for one message: it never grows and never overruns.
class MessageBuffer : public std::streambuf
{
public:
    MessageBuffer() { reset(); }

    void reset() { setp(_data, _data + kMessageCapacity); }
    const char* data() const { return _data; }
    std::size_t size() const { return static_cast<std::size_t>(pptr() - pbase()); }

    // Copies past the ostream but moves the same write pointer, so text and formatted numbers stay
    // in order. With 1020 characters held, room is 3 and a text of 10 adds only its first 3.
    void put(const char* text, std::size_t length)
    {
        std::size_t room = static_cast<std::size_t>(epptr() - pptr());
        if (length > room)
            length = room;
        std::memcpy(pptr(), text, length);
        pbump(static_cast<int>(length));
    }

protected:
    // Returning eof makes the ostream set badbit, so later formatted output to a full message does
    // nothing until clear().
    int_type overflow(int_type) override { return traits_type::eof(); }

private:
    char _data[kMessageCapacity + 1];
};

// One message being built on a thread.
struct Message
{
    // The classic locale keeps '.' as the decimal point and adds no digit grouping, whatever the
    // global locale is.
    Message() : stream(&buffer) { stream.imbue(std::locale::classic()); }

    void open(severity lvl, bool printed)
    {
        level = lvl;
        active = printed;
        // A message that will not be printed is never written to, so only
        // a printed one needs a clean buffer.
        if (printed)
        {
            buffer.reset();
            stream.clear();
        }
    }

    // Must stay declared before stream, so that it is constructed first and destroyed last.
    MessageBuffer buffer;
    std::ostream stream;
    severity level = WARNING;
    bool active = false;
};

// Messages open on this thread, innermost last. A value printed into a
// message may log a message of its own: it goes one level deeper and is
// written first. A message abandoned by an exception stays open until the
// stack is full, then every open message is dropped.
struct ThreadMessages
{
    static constexpr std::size_t kMaxDepth = 16;

    Message* open(severity level, bool printed)
    {
        if (depth == kMaxDepth)
            depth = 0;
        // Messages are created the first time a depth is reached and then reused. Holding them by
        // pointer keeps an outer message's address valid when a nested one makes the vector grow.
        if (depth == messages.size())
            messages.push_back(std::make_unique<Message>());
        Message* message = messages[depth++].get();
        message->open(level, printed);
        lastLevel = level;
        return message;
    }

    Message* current()
    {
        // With nothing open, an unprinted message is opened, so callers get a valid pointer and
        // depth becomes 1.
        if (depth == 0)
            return open(lastLevel, false);
        return messages[depth - 1].get();
    }

    void close()
    {
        // depth is unsigned: decrementing it at 0 would wrap round to a huge index.
        if (depth > 0)
            --depth;
    }

    std::vector<std::unique_ptr<Message>> messages;
    std::size_t depth = 0;
    severity lastLevel = WARNING;
};

// The plain pointer has no dynamic initialisation, so reaching it costs no
// guard check; the owner below creates and frees the messages once.
thread_local ThreadMessages* tMessages = nullptr;

ThreadMessages& createThreadMessages()
{
    thread_local std::unique_ptr<ThreadMessages> owner(new ThreadMessages);
    tMessages = owner.get();
    return *tMessages;
}

inline ThreadMessages& threadMessages()
{
    ThreadMessages* messages = tMessages;
    return messages ? *messages : createThreadMessages();
}

// Unset gives WARNING. Text without a leading number gives 0, because atoi reports no error.
int thresholdFromEnvironment()
{
    const char* text = std::getenv("KIVO_NTFY_PRINT");
    return text ? std::atoi(text) : WARNING;
}

} // namespace

struct kivoLogStream::Impl
{
    // NSPR locks are not re-entrant: code that runs while this is held must not flush a message or
    // call setConsole or getConsole.
    PRLock* lock = PR_NewLock();
};

kivoLogStream::kivoLogStream()
    : _consoleThreshold(thresholdFromEnvironment()), _fileThreshold(WARNING), _console(nullptr), _impl(new Impl)
{
}

kivoLogStream::~kivoLogStream()
{
    PR_DestroyLock(_impl->lock);
    delete _impl;
}

void kivoLogStream::lock()
{
    PR_Lock(_impl->lock);
}

void kivoLogStream::unlock()
{
    PR_Unlock(_impl->lock);
}

void kivoLogStream::setCurrentLevel(severity level)
{
    Message* message = threadMessages().current();
    bool printed = prints(level);
    // An open message that stays printed is only relabelled. Otherwise it is reopened: going from
    // printed to unprinted drops its text, and the reverse starts empty.
    if (message->active && printed)
        message->level = level; // keep what the message holds so far
    else
        message->open(level, printed);
    threadMessages().lastLevel = level;
}

severity kivoLogStream::getCurrentLevel() const
{
    ThreadMessages& messages = threadMessages();
    return messages.depth ? messages.messages[messages.depth - 1]->level : messages.lastLevel;
}

// The console is not owned and must outlive its use here; null turns output off. Because logFlush
// writes under the same lock, no flush is still using the old console once this returns.
void kivoLogStream::setConsole(std::ostream* console)
{
    lock();
    _console = console;
    unlock();
}

std::ostream* kivoLogStream::getConsole() const
{
    PR_Lock(_impl->lock);
    std::ostream* console = _console;
    PR_Unlock(_impl->lock);
    return console;
}

// Writing to an unprinted message is harmless: logFlush skips it, and the buffer is reset before
// that message is next opened as printed.
std::ostream& kivoLogStream::getLogBuffer()
{
    return threadMessages().current()->stream;
}

bool kivoLogStream::shallIPrint() const
{
    return prints(getCurrentLevel());
}

bool kivoLogStream::shallIFile() const
{
    severity level = getCurrentLevel();
    return level == ALWAYS || level <= _fileThreshold;
}

kivoLogStream& kivoLogStream::begin(severity level)
{
    // Unprinted messages are opened too; otherwise their endl would close the enclosing message.
    threadMessages().open(level, prints(level));
    return *this;
}

bool kivoLogStream::active() const
{
    ThreadMessages& messages = threadMessages();
    return messages.depth && messages.messages[messages.depth - 1]->active;
}

void kivoLogStream::append(const char* text, std::size_t length)
{
    Message* message = threadMessages().current();
    if (message->active)
        message->buffer.put(text, length);
}

void kivoLogStream::logFlush()
{
    ThreadMessages& messages = threadMessages();
    Message* message = messages.current();
    if (message->active)
    {
        char timeText[32];
        std::time_t now = std::time(nullptr);
        std::tm utc;
        gmtime_r(&now, &utc);
        std::size_t timeLength = std::strftime(timeText, sizeof timeText, "%H:%M:%S ", &utc);
        // strftime returns 0 and leaves the array unspecified if the text does not fit, so the end
        // is set by hand.
        timeText[timeLength] = '\0';
        const void* thread = PR_GetCurrentThread();

        // Only the finished line is written under the lock.
        lock();
        if (_console)
        {
            std::ostream& out = *_console;
            // An empty message prints only a line break, which is how the constructor of kivoLog
            // ends its banner with a blank line.
            if (message->buffer.size())
            {
                out << "KIVO " << levelText(message->level) << "[ (" << thread << ") " << timeText;
                out.write(message->buffer.data(), static_cast<std::streamsize>(message->buffer.size()));
                out << " ]";
            }
            out << std::endl;
        }
        unlock();
        // The message is still open here, so without the reset a second flush would print the same
        // text again.
        message->buffer.reset();
        message->stream.clear();
    }
}

namespace
{

std::atomic<kivoLog*> gInstance{nullptr};
std::once_flag gInstanceOnce;

} // namespace

kivoLog::kivoLog() : _stream(new kivoLogStream)
{
    _stream->setConsole(&std::cout);
    static const char* const banner[] = {
        "================================================", "= KIVO release 0.9                             =",
        "= DEV RELEASE                                  =", "================================================"};
    // Uses _stream directly: kivoLog::stream() is still inside call_once at this point, and
    // calling it again would deadlock.
    for (const char* line : banner)
        _stream->begin(ALWAYS) << line << endl;
    _stream->begin(ALWAYS) << "kivoLog::kivoLog()"
                           << "log recording started" << endl;
    _stream->begin(ALWAYS) << endl;
}

kivoLog::~kivoLog()
{
    delete _stream;
}

kivoLogStream& kivoLog::stream()
{
    // The acquire load pairs with the release store below, so a thread that sees the pointer also
    // sees the finished object.
    if (kivoLog* log = gInstance.load(std::memory_order_acquire))
        return *log->_stream;
    std::call_once(gInstanceOnce, [] { gInstance.store(new kivoLog, std::memory_order_release); });
    return *gInstance.load(std::memory_order_acquire)->_stream;
}

kivoLogStream& kivoLog::log(severity level, const char*)
{
    return stream().begin(level);
}

kivoLogStream& endl(kivoLogStream& stream)
{
    // The level is the one this message was opened with, whatever other
    // threads logged meanwhile.
    severity level = stream.getCurrentLevel();
    // The level has to be read before close(), after which getCurrentLevel would report the
    // enclosing message's level.
    stream.logFlush();
    threadMessages().close();
    // Thrown after the line is written and the message closed, and even when FATAL is not printed.
    // It is a const char*, so a handler for std::exception does not catch it.
    if (level == FATAL)
        throw "Fatal error output in kivoLogStream.";
    return stream;
}

kivoLogStream& operator<<(kivoLogStream& s, const char* text)
{
    if (text && s.active())
        s.append(text, std::strlen(text));
    return s;
}

kivoLogStream& operator<<(kivoLogStream& s, const std::string& text)
{
    // Measured with strlen, so a string holding a null character is cut there: "ab", null, "cd"
    // logs "ab".
    if (s.active())
        s.append(text.c_str(), std::strlen(text.c_str()));
    return s;
}

namespace
{

// Checking active() first spares unprinted messages the cost of formatting.
template <typename T> kivoLogStream& streamValue(kivoLogStream& s, T value)
{
    if (s.active())
        s.getLogBuffer() << value;
    return s;
}

} // namespace

kivoLogStream& operator<<(kivoLogStream& s, int value)
{
    return streamValue(s, value);
}

kivoLogStream& operator<<(kivoLogStream& s, unsigned int value)
{
    return streamValue(s, value);
}

kivoLogStream& operator<<(kivoLogStream& s, long value)
{
    return streamValue(s, value);
}

kivoLogStream& operator<<(kivoLogStream& s, unsigned long value)
{
    return streamValue(s, value);
}

kivoLogStream& operator<<(kivoLogStream& s, float value)
{
    return streamValue(s, value);
}

kivoLogStream& operator<<(kivoLogStream& s, double value)
{
    return streamValue(s, value);
}

kivoLogStream& operator<<(kivoLogStream& s, const void* pointer)
{
    return streamValue(s, pointer);
}

// Lets endl be written with <<; what it throws for FATAL passes through to the logging statement.
kivoLogStream& operator<<(kivoLogStream& s, kivoLogStream& (*manipulator)(kivoLogStream&))
{
    return manipulator(s);
}
