#ifndef KIVO_TESTS_LOGCAPTURE_H
#define KIVO_TESTS_LOGCAPTURE_H

#include <kivo/basic/Log>

#include <sstream>
#include <string>
#include <vector>

namespace kivo
{
namespace test
{

/// Sends the log to a string for the life of the object, with a threshold
/// that prints every level; restores the console after.
class LogCapture
{
public:
    explicit LogCapture(int threshold = DEBUG)
        : _stream(kivoLog::stream()), _oldConsole(_stream.getConsole()), _oldThreshold(_stream.getConsoleThreshold())
    {
        _stream.setConsole(&_text);
        _stream.setConsoleThreshold(threshold);
    }
    ~LogCapture()
    {
        _stream.setConsole(_oldConsole);
        _stream.setConsoleThreshold(_oldThreshold);
    }

    std::string text() const { return _text.str(); }
    void clear() { _text.str(std::string()); }

    /// The message texts, without the "KIVO LEVEL [ (thread) time " prefix
    /// and the " ]" suffix, each with its level name in front: "ERROR: text".
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        std::istringstream in(_text.str());
        std::string line;
        while (std::getline(in, line))
        {
            if (line.rfind("KIVO ", 0) != 0)
                continue;
            std::string level = line.substr(5, line.find(':') - 5);
            std::size_t afterThread = line.find(") ", 0);
            std::size_t textStart = afterThread == std::string::npos ? 0 : afterThread + 2 + 9; // "HH:MM:SS "
            std::string body = line.substr(textStart);
            if (body.size() >= 2 && body.compare(body.size() - 2, 2, " ]") == 0)
                body.resize(body.size() - 2);
            out.push_back(level + ": " + body);
        }
        return out;
    }

    bool contains(const std::string& piece) const { return _text.str().find(piece) != std::string::npos; }

private:
    kivoLogStream& _stream;
    std::ostream* _oldConsole;
    int _oldThreshold;
    std::ostringstream _text;
};

} // namespace test
} // namespace kivo

#endif
