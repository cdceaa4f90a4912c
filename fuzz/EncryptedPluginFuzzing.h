// What the encrypted model and texture targets share: the fuzz key, a quiet
// console, a stand-in for the inner format's reader, and reading each input
// from a stream and from a file.
//
// The stand-in takes the place of OpenSceneGraph's own "ive" or "dds"
// reader, whose parsers are not made for hostile input and are not ours to
// fuzz; what is fuzzed is everything the plug-in does before and after it.
#ifndef KIVO_FUZZ_ENCRYPTEDPLUGINFUZZING_H
#define KIVO_FUZZ_ENCRYPTEDPLUGINFUZZING_H

#include <kivo/cryptography/Aes>

#include <osg/Image>
#include <osg/Node>
#include <osg/Notify>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <unistd.h>

namespace kivo::fuzz
{

class InnerReaderStandIn : public osgDB::ReaderWriter
{
public:
    explicit InnerReaderStandIn(const char* extension) : _extension(extension) {}
    bool acceptsExtension(const std::string& extension) const override { return extension == _extension; }
    ReadResult readNode(std::istream& in, const Options*) const override
    {
        return consume(in) ? ReadResult(new osg::Node) : ReadResult("stand-in: empty");
    }
    ReadResult readImage(std::istream& in, const Options* options) const override
    {
        if (options == nullptr || options->getOptionString() != "dds_flip")
            std::abort();
        return consume(in) ? ReadResult(new osg::Image) : ReadResult("stand-in: empty");
    }

private:
    static bool consume(std::istream& in)
    {
        return std::distance(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) > 0;
    }
    std::string _extension;
};

inline void prepare(const char* innerExtension)
{
    // The libraries report bad input on standard output and through
    // OpenSceneGraph's notices; libFuzzer speaks on standard error.
    if (!std::freopen("/dev/null", "w", stdout))
        std::abort();
    osg::setNotifyLevel(osg::FATAL);
    // A key of the tests' own; never a content key.
    kivo::cryptography::Aes::getSingleton()->setKey(
        kivo::cryptography::Aes::convertKey("00112233445566778899aabbccddeeff", 'e').c_str());
    auto& list = osgDB::Registry::instance()->getReaderWriterList();
    list.insert(list.begin(), new InnerReaderStandIn(innerExtension));
}

/// The plug-in under test and a scratch file of its own extension, removed
/// at exit.
class EncryptedPluginTarget
{
public:
    using ReadResult = osgDB::ReaderWriter::ReadResult;

    /// False when no plug-in reads `extension`.
    bool start(const char* innerExtension, const std::string& extension)
    {
        prepare(innerExtension);
        _reader = osgDB::Registry::instance()->getReaderWriterForExtension(extension);
        std::string path = "/tmp/kivo_fuzz_" + extension + "_XXXXXX." + extension;
        const int fd = mkstemps(path.data(), static_cast<int>(extension.size() + 1));
        if (fd >= 0)
            close(fd);
        scratch() = path;
        std::atexit([] { std::remove(scratch().c_str()); });
        return _reader != nullptr;
    }

    /// Reads `input` from a stream with `readStream` and from the scratch
    /// file with readObject; each result must be whole as `holds` says, or
    /// an error in reading. Returns the file's result.
    template <typename ReadStream, typename Holds>
    ReadResult readBothWays(const std::string& input, ReadStream readStream, Holds holds) const
    {
        {
            std::istringstream in(input);
            ReadResult fromStream = readStream(*_reader, in);
            check(fromStream, holds);
        }
        std::ofstream(scratch(), std::ios::binary | std::ios::trunc) << input;
        ReadResult result = _reader->readObject(scratch(), nullptr);
        check(result, holds);
        return result;
    }

    const std::string& file() const { return scratch(); }

private:
    static std::string& scratch()
    {
        static std::string path;
        return path;
    }

    template <typename Holds> static void check(ReadResult& result, Holds holds)
    {
        if (!holds(result) && result.status() != ReadResult::ERROR_IN_READING_FILE)
            std::abort();
    }

    osgDB::ReaderWriter* _reader = nullptr;
};

} // namespace kivo::fuzz

#endif
