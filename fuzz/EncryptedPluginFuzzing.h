// What the encrypted model and texture targets share: the fuzz key, a quiet
// console, and a stand-in for the inner format's reader.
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
#include <iterator>
#include <string>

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

} // namespace kivo::fuzz

#endif
