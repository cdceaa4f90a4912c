// osgdb_ov: models in the "ive" format wrapped in one encrypted record.
#include "../common/EncryptedRecord.h"

#include <osg/Node>
#include <osg/Notify>
#include <osgDB/FileNameUtils>
#include <osgDB/FileUtils>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <fstream>
#include <sstream>

namespace kivo::display::viz3D
{

class ReaderWriterOV : public osgDB::ReaderWriter
{
public:
    ReaderWriterOV() { supportsExtension("ov", "Encrypted model (ive inside)"); }

    const char* className() const override { return "ReaderWriterOV"; }

    bool acceptsExtension(const std::string& extension) const override
    {
        return osgDB::equalCaseInsensitive(extension, "ov");
    }

    ReadResult readObject(const std::string& file, const Options* options) const override
    {
        return readNode(file, options);
    }
    ReadResult readObject(std::istream& in, const Options* options) const override { return readNode(in, options); }

    ReadResult readNode(const std::string& file, const Options* options) const override
    {
        return record::guardedRead(kFailureLevel, file, [&] { return readFile(file, options); });
    }

    ReadResult readNode(std::istream& in, const Options* options) const override
    {
        return record::guardedRead(kFailureLevel, std::string(),
                                   [&] { return readStream(in, options, std::string()); });
    }

    WriteResult writeObject(const osg::Object& object, std::ostream& out, const Options* options) const override
    {
        return record::guardedWrite(std::string(), [&] { return writeStream(object, nullptr, out, options); });
    }

    WriteResult writeNode(const osg::Node& node, std::ostream& out, const Options* options) const override
    {
        return record::guardedWrite(std::string(), [&] { return writeStream(node, &node, out, options); });
    }

    WriteResult writeNode(const osg::Node& node, const std::string& file, const Options* options) const override
    {
        return record::guardedWrite(file, [&] { return writeFile(node, file, options); });
    }

private:
    // A model that does not read is always reported: a scene missing a
    // part is otherwise hard to explain.
    static constexpr osg::NotifySeverity kFailureLevel = osg::ALWAYS;

    static ReadResult readFailure(const std::string& file, const std::string& why)
    {
        return record::readFailure(kFailureLevel, file, why);
    }

    ReadResult readFile(const std::string& file, const Options* options) const
    {
        if (!acceptsExtension(osgDB::getLowerCaseFileExtension(file)))
            return ReadResult::FILE_NOT_HANDLED;
        // Looked up along the caller's paths too, as every other model is, so
        // an encrypted model named relative to its scene is found like a
        // plain one.
        const std::string found = osgDB::findDataFile(file, options, osgDB::CASE_SENSITIVE);
        if (found.empty())
            return ReadResult::FILE_NOT_FOUND;

        // Files the model names are looked for next to it.
        osg::ref_ptr<Options> local = record::localOptions(options);
        local->getDatabasePathList().clear();
        local->getDatabasePathList().push_back(osgDB::getFilePath(found));

        std::ifstream in(found.c_str(), std::ios::in | std::ios::binary);
        if (!in)
            return readFailure(file, "the file cannot be opened");
        return readStream(in, local.get(), file);
    }

    ReadResult readStream(std::istream& in, const Options* options, const std::string& file) const
    {
        std::string plain;
        std::string why;
        if (!record::decrypt(in, plain, why))
            return readFailure(file, why);
        if (!record::looksLikeIve(plain))
            return readFailure(file, "not an encrypted model (wrong key or damaged file)");
        ReaderWriter* ive = osgDB::Registry::instance()->getReaderWriterForExtension("ive");
        if (ive == nullptr)
            return readFailure(file, "no reader for the inner \"ive\" format");

        record::ByteInput inner(plain);
        ReadResult result = ive->readNode(inner, options);
        if (result.validNode())
            return result;
        // The inner reader has said why; a result without a node is an error
        // here, never "not handled", so the registry does not look elsewhere.
        return readFailure(file, result.message().empty() ? "the model inside does not read" : result.message());
    }

    WriteResult writeStream(const osg::Object& object, const osg::Node* node, std::ostream& out,
                            const Options* options) const
    {
        ReaderWriter* ive = osgDB::Registry::instance()->getReaderWriterForExtension("ive");
        if (ive == nullptr)
            return record::writeFailure(std::string(), "no writer for the inner \"ive\" format");
        osg::ref_ptr<Options> local = record::localOptions(options);
        if (local->getDatabasePathList().empty())
            local->setOptionString("noTexturesInIVEFile");

        std::stringstream plain;
        const WriteResult inner =
            node != nullptr ? ive->writeNode(*node, plain, local.get()) : ive->writeObject(object, plain, local.get());
        if (inner.status() != WriteResult::FILE_SAVED)
            return record::writeFailure(std::string(),
                                        "the \"ive\" writer failed" +
                                            (inner.message().empty() ? std::string() : ": " + inner.message()));
        std::string why;
        if (!record::encrypt(plain, out, why))
            return record::writeFailure(std::string(), why);
        return WriteResult(WriteResult::FILE_SAVED);
    }

    WriteResult writeFile(const osg::Node& node, const std::string& file, const Options* options) const
    {
        if (!acceptsExtension(osgDB::getLowerCaseFileExtension(file)))
            return WriteResult(WriteResult::FILE_NOT_HANDLED);
        osg::ref_ptr<Options> local = record::localOptions(options);
        if (local->getDatabasePathList().empty())
            local->getDatabasePathList().push_back(osgDB::getFilePath(file));

        std::ostringstream bytes;
        const WriteResult result = writeStream(node, &node, bytes, local.get());
        if (result.status() != WriteResult::FILE_SAVED)
            return result;
        std::string why;
        if (!record::writeFileWhole(file, bytes.str(), why))
            return record::writeFailure(file, why);
        return result;
    }
};

} // namespace kivo::display::viz3D

extern "C" OSGDB_EXPORT void osgdb_ov(void) {}
static osgDB::RegisterReaderWriterProxy<kivo::display::viz3D::ReaderWriterOV> gOvProxy;
