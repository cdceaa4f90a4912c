// osgdb_star: star catalogues as one geometry of grey points.
#include "StarCatalogue.h"

#include <osg/Notify>
#include <osgDB/FileNameUtils>
#include <osgDB/FileUtils>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <exception>
#include <fstream>

namespace kivo::display::viz3D
{

// Checks and opens the file, then leaves the parsing to parseStarCatalogue and the node to
// buildStarNode. It has no data members of its own, so nothing carries over from one read to the
// next.
class ReaderWriterSTAR : public osgDB::ReaderWriter
{
public:
    ReaderWriterSTAR() { supportsExtension("star", "Star catalogue"); }

    const char* className() const override { return "star file loader"; }

    bool acceptsExtension(const std::string& extension) const override
    {
        return osgDB::equalCaseInsensitive(extension, "star");
    }

    // The stock osgconv reads its inputs as objects.
    ReadResult readObject(const std::string& file, const Options* options) const override
    {
        return readNode(file, options);
    }

    ReadResult readNode(const std::string& file, const Options* options) const override
    {
        // Nothing may escape to the registry: a reader that throws takes the
        // calling program down with it.
        try
        {
            return read(file, options);
        }
        catch (const std::exception& e)
        {
            return failure(file, e.what());
        }
        catch (...)
        {
            return failure(file, "unexpected failure");
        }
    }

private:
    // Puts one text into both the log and the result, so the caller and the log give the same
    // reason.
    static ReadResult failure(const std::string& file, const std::string& why)
    {
        const std::string message = "ReaderWriterSTAR: \"" + file + "\": " + why;
        OSG_NOTICE << message << std::endl;
        return ReadResult(message);
    }

    ReadResult read(const std::string& file, const Options* options) const
    {
        // Tested before the file is looked for, so a foreign extension costs no disk access. The
        // extension is lowered first: "sky.STAR" gives "star".
        if (!acceptsExtension(osgDB::getLowerCaseFileExtension(file)))
            return ReadResult::FILE_NOT_HANDLED;
        OSG_DEBUG << "ReaderWriterSTAR( \"" << file << "\" )" << std::endl;

        const std::string found = osgDB::findDataFile(file, options, osgDB::CASE_SENSITIVE);
        if (found.empty())
            return ReadResult::FILE_NOT_FOUND;
        // Binary mode hands the parser the bytes unchanged; it treats '\r' as a blank itself.
        std::ifstream in(found.c_str(), std::ios::in | std::ios::binary);
        if (!in)
            return ReadResult::FILE_NOT_FOUND;

        const StarCatalogue catalogue = parseStarCatalogue(in);
        // Must be tested before the counts: on a NUL byte the parser returns at once, so the
        // catalogue holds only the stars before it.
        if (catalogue.binary)
            return failure(file, "not a star catalogue (the file holds binary data)");
        // Stars read before the error are dropped with the catalogue rather than shown as a
        // complete one.
        if (catalogue.readError)
            return failure(file, "the file could not be read to its end");
        if (catalogue.malformedLines > 0)
        {
            OSG_NOTICE << "ReaderWriterSTAR: \"" << file << "\": " << catalogue.malformedLines
                       << " star line(s) without four numbers skipped, the first at line "
                       << catalogue.firstMalformedLine << std::endl;
        }
        else if (catalogue.vertices->empty() && catalogue.otherLines > 0)
        {
            // A file that is empty or holds only comments has otherLines at 0 and loads without
            // this notice.
            OSG_NOTICE << "ReaderWriterSTAR: \"" << file << "\": no star lines" << std::endl;
        }
        // The temporary ref_ptr lives until the end of this statement, by which time the
        // ReadResult holds its own reference to the node.
        return ReadResult(buildStarNode(catalogue).get(), ReadResult::FILE_LOADED);
    }
};

} // namespace kivo::display::viz3D

// The registry finds the library by this entry's name and keeps the reader
// registered while the library is loaded.
extern "C" OSGDB_EXPORT void osgdb_star(void) {}
static osgDB::RegisterReaderWriterProxy<kivo::display::viz3D::ReaderWriterSTAR> gStarProxy;
