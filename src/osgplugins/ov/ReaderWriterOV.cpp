// osgdb_ov: models in the "ive" format wrapped in one encrypted record.
#include "../common/EncryptedRecord.h"
#include "IveCheck.h"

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

// Reading decrypts the record, checks the plaintext and hands it to the stock "ive" reader;
// writing takes the same way back. Files come to readStream through the base class and readOpened,
// streams come to it directly.
class ReaderWriterOV : public record::EncryptedReaderWriter
{
public:
    // A model that does not read is always reported: a scene missing a
    // part is otherwise hard to explain.
    ReaderWriterOV() : EncryptedReaderWriter("ov", "Encrypted model (ive inside)", osg::ALWAYS) {}

    const char* className() const override { return "ReaderWriterOV"; }

    ReadResult readNode(const std::string& file, const Options* options) const override
    {
        return readGuarded(file, options);
    }
    ReadResult readNode(std::istream& in, const Options* options) const override { return readGuarded(in, options); }

    // Passes no node, so writeStream uses the inner writer's writeObject, while the node forms
    // below lead to its writeNode.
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
    ReadResult readOpened(std::istream& in, const std::string& found, const std::string& file,
                          const Options* options) const override
    {
        // Files the model names are looked for next to it.
        osg::ref_ptr<Options> local = record::localOptions(options);
        // The caller's paths are replaced, not added to, and only in the copy. The directory comes
        // from `found`, because the lookup may have resolved a relative `file` elsewhere:
        // "models/a.ov" gives "models".
        local->getDatabasePathList().clear();
        local->getDatabasePathList().push_back(osgDB::getFilePath(found));
        return readStream(in, local.get(), file);
    }

    ReadResult readStream(std::istream& in, const Options* options, const std::string& file) const override
    {
        std::string plain;
        std::string why;
        // Stays false for a record without a trailer, which then has to pass both the child
        // process and the geometry check below.
        bool authentic = false;
        if (!record::decrypt(in, plain, why, authentic))
            return readFailure(file, why);
        if (!record::looksLikeIve(plain))
            return readFailure(file, "not an encrypted model (wrong key or damaged file)");
        // The registry loads the inner plug-in here if need be. That has to happen before the fork
        // in readsInChild, as the child uses the reader it inherits.
        ReaderWriter* ive = osgDB::Registry::instance()->getReaderWriterForExtension("ive");
        if (ive == nullptr)
            return readFailure(file, "no reader for the inner \"ive\" format");
        // A model with a matching trailer is the writer's own; one without
        // may be damaged in ways that crash or hang the "ive" reader, so it
        // is tried in a child process first.
        if (!authentic && !ive::readsInChild(*ive, plain, options, why))
            return readFailure(file, why);

        // Reads from the start again, as the child's tree ended with the child. The stream points
        // into `plain`, which must stay unchanged until the read is over.
        record::ByteInput inner(plain);
        ReadResult result = ive->readNode(inner, options);
        if (result.validNode())
        {
            // Checked again on the tree that is handed out: this read may bring in nested files,
            // which the child refused.
            if (!authentic && !ive::geometrySound(*result.getNode(), why))
                return readFailure(file, why);
            return result;
        }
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
        // setOptionString replaces the whole option string, though only in the copy. writeFile
        // always puts a path in the list first, so this branch is for stream writes whose options
        // name none.
        if (local->getDatabasePathList().empty())
            local->setOptionString("noTexturesInIVEFile");

        std::stringstream plain;
        const WriteResult inner =
            node != nullptr ? ive->writeNode(*node, plain, local.get()) : ive->writeObject(object, plain, local.get());
        // Any other status, "not handled" included, becomes an error, and nothing has been written
        // to `out` by then.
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
        // Not an error: the registry may offer the file to another plug-in.
        if (!acceptsExtension(osgDB::getLowerCaseFileExtension(file)))
            return WriteResult(WriteResult::FILE_NOT_HANDLED);
        osg::ref_ptr<Options> local = record::localOptions(options);
        // Gives a model written without search paths the directory of its target; paths the caller
        // set are kept as they are.
        if (local->getDatabasePathList().empty())
            local->getDatabasePathList().push_back(osgDB::getFilePath(file));

        // The finished record is collected in memory, so a failure in the inner writer or the
        // encryption comes before the target file is touched.
        std::ostringstream bytes;
        const WriteResult result = writeStream(node, &node, bytes, local.get());
        // Returned as it is, since writeStream has logged it already.
        if (result.status() != WriteResult::FILE_SAVED)
            return result;
        std::string why;
        if (!record::writeFileWhole(file, bytes.str(), why))
            return record::writeFailure(file, why);
        return result;
    }
};

} // namespace kivo::display::viz3D

// Empty on purpose: a statically linked program refers to this symbol through USE_OSGPLUGIN, which
// makes the linker keep this object and with it the proxy below.
extern "C" OSGDB_EXPORT void osgdb_ov(void) {}
// Its constructor registers one instance when the library is loaded; its destructor takes it out
// of the registry again.
static osgDB::RegisterReaderWriterProxy<kivo::display::viz3D::ReaderWriterOV> gOvProxy;
