// osgdb_ovtex: DDS textures wrapped in one encrypted record.
#include "../common/EncryptedRecord.h"

#include <osg/Image>
#include <osg/Notify>
#include <osgDB/FileNameUtils>
#include <osgDB/FileUtils>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <fstream>
#include <sstream>

namespace kivo::display::viz3D
{

// Wraps the stock "dds" plug-in: reading decrypts into memory and decodes from there, writing
// encodes into memory and encrypts from there. The public entry points guard against exceptions,
// so the private stream methods may throw.
class ReaderWriterOVTEX : public record::EncryptedReaderWriter
{
public:
    // Read failures go out at NOTICE, so a lower notify level silences them, unlike those of
    // models.
    ReaderWriterOVTEX() : EncryptedReaderWriter("ovtex", "Encrypted texture (dds inside)", osg::NOTICE) {}

    const char* className() const override { return "ReaderWriterOVTEX"; }

    ReadResult readImage(const std::string& file, const Options* options) const override
    {
        return readGuarded(file, options);
    }
    ReadResult readImage(std::istream& in, const Options* options) const override { return readGuarded(in, options); }

    WriteResult writeObject(const osg::Object& object, std::ostream& out, const Options* options) const override
    {
        // The cast gives null for an object of another kind, which is then left to other plug-ins.
        // An image goes on to writeImage, where the guard is.
        const osg::Image* image = dynamic_cast<const osg::Image*>(&object);
        if (image == nullptr)
            return WriteResult(WriteResult::FILE_NOT_HANDLED);
        return writeImage(*image, out, options);
    }

    WriteResult writeObject(const osg::Object& object, const std::string& file, const Options* options) const override
    {
        const osg::Image* image = dynamic_cast<const osg::Image*>(&object);
        if (image == nullptr)
            return WriteResult(WriteResult::FILE_NOT_HANDLED);
        return writeImage(*image, file, options);
    }

    // Written whole or not at all, so tools such as osgconv can make
    // encrypted textures.
    WriteResult writeImage(const osg::Image& image, const std::string& file, const Options* options) const override
    {
        if (!acceptsExtension(osgDB::getLowerCaseFileExtension(file)))
            return WriteResult(WriteResult::FILE_NOT_HANDLED);
        // An unexpected failure names no file, as the stream form's does.
        return record::guardedWrite(std::string(),
                                    [&]
                                    {
                                        // Holds the whole record until it is complete, so the file
                                        // is replaced only after encoding and encryption have both
                                        // succeeded.
                                        std::ostringstream bytes;
                                        const WriteResult result = writeStream(image, bytes, options);
                                        std::string why;
                                        // The && keeps a failed encoding away from the file; its
                                        // result, already logged, is returned below. A failure to
                                        // write the file itself is the one reported with the
                                        // file's name.
                                        if (result.status() == WriteResult::FILE_SAVED &&
                                            !record::writeFileWhole(file, bytes.str(), why))
                                            return record::writeFailure(file, why);
                                        return result;
                                    });
    }

    WriteResult writeImage(const osg::Image& image, std::ostream& out, const Options* options) const override
    {
        return record::guardedWrite(std::string(), [&] { return writeStream(image, out, options); });
    }

private:
    // For failures in writeStream, which serves files and streams alike and does not know a file
    // name.
    static WriteResult writeFailure(const std::string& why) { return record::writeFailure(std::string(), why); }

    ReadResult readOpened(std::istream& in, const std::string&, const std::string& file,
                          const Options* options) const override
    {
        ReadResult result = readStream(in, options, file);
        // The inner reader sees only a stream, so the image gets its name here: the one the caller
        // asked for, not the path it was found at. A failed read has no image and passes through
        // unchanged.
        if (osg::Image* image = result.getImage())
            image->setFileName(file);
        return result;
    }

    ReadResult readStream(std::istream& in, const Options* options, const std::string& file) const override
    {
        std::string plain;
        std::string why;
        bool authentic = false;
        // The order matters: the header check needs the decrypted bytes, and whichever step fails
        // has set `why`. It runs for records with a matching trailer too.
        if (!record::decrypt(in, plain, why, authentic) || !record::looksLikeDds(plain, why))
            return readFailure(file, why);
        // May load the inner plug-in; null means that none is installed or that it did not load.
        ReaderWriter* dds = osgDB::Registry::instance()->getReaderWriterForExtension("dds");
        if (dds == nullptr)
            return readFailure(file, "no reader for the inner \"dds\" format");

        osg::ref_ptr<Options> local = record::localOptions(options);
        // Has the reader turn the image over, as DDS stores the top row first and OpenGL expects
        // the bottom one. This replaces any option string of the caller's, but only in the local
        // copy.
        local->setOptionString("dds_flip");
        // Refers to the bytes in `plain` without copying them, so `plain` has to outlive the read.
        record::ByteInput inner(plain);
        ReadResult result = dds->readImage(inner, local.get());
        if (result.validImage())
            return result;
        // A result without an image is an error even where the inner reader said "not handled", so
        // the registry does not try other readers on an encrypted file.
        return readFailure(file, result.message().empty() ? "the texture inside does not read" : result.message());
    }

    WriteResult writeStream(const osg::Image& image, std::ostream& out, const Options* options) const
    {
        ReaderWriter* dds = osgDB::Registry::instance()->getReaderWriterForExtension("dds");
        if (dds == nullptr)
            return writeFailure("no writer for the inner \"dds\" format");
        // Written by the inner plug-in, then read by encrypt, which needs a seekable source.
        std::stringstream plain;
        const WriteResult inner = dds->writeImage(image, plain, options);
        // Nothing has reached `out` yet, so a failed encoding leaves the caller's stream as it
        // was.
        if (inner.status() != WriteResult::FILE_SAVED)
            return writeFailure("the \"dds\" writer failed" +
                                (inner.message().empty() ? std::string() : ": " + inner.message()));
        std::string why;
        if (!record::encrypt(plain, out, why))
            return writeFailure(why);
        return WriteResult(WriteResult::FILE_SAVED);
    }
};

} // namespace kivo::display::viz3D

// Gives static builds a symbol to refer to through USE_OSGPLUGIN, so that the linker does not drop
// the proxy.
extern "C" OSGDB_EXPORT void osgdb_ovtex(void) {}
// Registers the plug-in while static objects are constructed, so it must not rely on those of
// other source files.
static osgDB::RegisterReaderWriterProxy<kivo::display::viz3D::ReaderWriterOVTEX> gOvtexProxy;
