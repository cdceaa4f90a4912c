#include <kivo/basic/Ascii>
#include <kivo/basic/Log>
#include <kivo/display/3D/viewer/ModelCache>

#include <osgDB/FileNameUtils>
#include <osgDB/FileUtils>
#include <osgDB/ReadFile>
#include <osgDB/Registry>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

namespace kivo
{
namespace display
{
namespace viz3D
{

namespace
{

/// Whether text starts with prefix (lower case), in any case.
bool startsWithAnyCase(const std::string& text, const char* prefix)
{
    std::size_t i = 0;
    for (; prefix[i]; ++i)
        if (i >= text.size() || basic::ascii::toLower(text[i]) != prefix[i])
            return false;
    return true;
}

/// The absolute path a model name from a scene stands for, or empty when it
/// is refused or names no file.
std::string resolveModelName(const std::string& given)
{
    if (!ModelCache::isAllowedModelName(given))
    {
        kivoLog::log(ERROR) << "kivo::display::viz3D::Node3D::readNodeFromFile : refused model name \"" << given
                            << "\": only files of a model format may be read." << endl;
        return std::string();
    }
    std::string name = given;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (startsWithAnyCase(name, "file://"))
        name = name.substr(7);
    else if (startsWithAnyCase(name, "file:"))
        name = name.substr(5);
    std::string found = osgDB::findDataFile(name);
    if (found.empty())
        return std::string();
    char resolved[PATH_MAX];
    if (!realpath(found.c_str(), resolved))
        return std::string();
    return resolved;
}

/// Why no reader took a model, when no plug-in reads its kind of file at
/// all: the plug-in and where it was looked for. Empty when there is a
/// reader, so that the file itself is at fault.
std::string missingReader(const std::string& file)
{
    osgDB::Registry* registry = osgDB::Registry::instance();
    const std::string extension = osgDB::getLowerCaseFileExtension(file);
    if (extension.empty() || registry->getReaderWriterForExtension(extension))
        return std::string();
    const std::string library = registry->createLibraryNameForExtension(extension);
    std::string why = "no reader for ." + extension + " files (";
    const std::string found = osgDB::findLibraryFile(library);
    if (!found.empty())
        return why + found + " could not be loaded)";
    why += osgDB::getSimpleFileName(library) + " was not found in " + osgDB::getFilePath(library) + " below";
    const char* separator = " ";
    for (const std::string& folder : registry->getLibraryFilePathList())
    {
        why += separator + folder;
        separator = ", ";
    }
    return why + ")";
}

/// Says why a model was not read. A missing plug-in is said once for its
/// kind of file: every model of that kind fails alike.
void reportUnread(const std::string& file, const osgDB::ReaderWriter::ReadResult& read)
{
    const std::string missing = missingReader(file);
    if (missing.empty())
    {
        if (!read.success())
            OSG_WARN << "Error reading file " << file << ": " << read.statusMessage() << std::endl;
        return;
    }
    static std::mutex mutex;
    static std::set<std::string> said;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!said.insert(osgDB::getLowerCaseFileExtension(file)).second)
            return;
    }
    kivoLog::log(ERROR) << "kivo::display::viz3D::Node3D::readNodeFromFile : cannot read \"" << file
                        << "\": " << missing << endl;
}

/// A node of its own for a reader of a cached model: made under the lock,
/// as it adds itself as a parent of the cached model's children, which
/// other readers' copies share.
osg::Node* shallowCopy(const osg::Node* model)
{
    return static_cast<osg::Node*>(model->clone(osg::CopyOp(osg::CopyOp::SHALLOW_COPY)));
}

} // namespace

ModelCache& ModelCache::shared()
{
    static ModelCache cache;
    return cache;
}

bool ModelCache::isAllowedModelName(const std::string& name)
{
    static const char* const extensions[] = {"ive", "osg",  "osgt", "osgb", "osgx", "3ds", "obj",
                                             "flt", "star", "ov",   "stl",  "ply",  "ac",  "lwo"};
    // Compared in place, in ASCII: every inline node asks, a thousand times
    // for a model inlined a thousand times.
    auto lower = basic::ascii::toLower;
    if (name.empty())
        return false;
    std::size_t colon = name.find(':');
    if (colon != std::string::npos && colon > 1)
    {
        // A URL scheme other than file: is refused.
        if (colon != 4 || lower(name[0]) != 'f' || lower(name[1]) != 'i' || lower(name[2]) != 'l' ||
            lower(name[3]) != 'e')
            return false;
    }
    // The extension as osgDB takes it: after the last dot of the last part.
    char extension[5] = {};
    std::size_t length = 0;
    for (std::size_t i = name.size(); i-- > 0;)
    {
        char c = name[i];
        if (c == '.')
        {
            for (const char* allowed : extensions)
                if (std::strcmp(extension + sizeof(extension) - 1 - length, allowed) == 0)
                    return true;
            return false;
        }
        if (c == '/' || c == '\\' || ++length >= sizeof(extension))
            return false; // no extension, or one longer than any allowed
        extension[sizeof(extension) - 1 - length] = lower(c);
    }
    return false;
}

osg::ref_ptr<osg::Node> ModelCache::cachedLocked(const std::string& path, const std::string& key, bool copy)
{
    auto found = _models.find(key);
    if (found == _models.end())
        return nullptr;
    if (!path.empty() && path[0] == '/')
        _resolvedNames.emplace(path, found->second.get());
    return copy ? shallowCopy(found->second.get()) : found->second.get();
}

osg::ref_ptr<osg::Node> ModelCache::lookUp(const std::string& path, bool copy, bool& hit, std::string* why)
{
    const bool absolute = !path.empty() && path[0] == '/';
    hit = true;
    if (absolute)
    {
        // A name already resolved: no search on disk, one look-up.
        std::lock_guard<std::mutex> guard(_mutex);
        auto known = _resolvedNames.find(path);
        if (known != _resolvedNames.end())
            return copy ? shallowCopy(known->second) : known->second;
    }
    std::string key = resolveModelName(path);
    if (key.empty())
        return nullptr;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (osg::ref_ptr<osg::Node> node = cachedLocked(path, key, copy))
            return node;
    }
    // Only a regular file is read: a FIFO or a device could keep a reader
    // waiting, or never end.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(key, error);
    if (!error && !std::filesystem::is_regular_file(status))
    {
        if (why != nullptr)
            *why = "not a regular file";
        return nullptr;
    }
    // An empty file holds no model (and osgDB's native reader leaks its
    // options on one).
    if (std::filesystem::file_size(key, error) == 0 || error)
        return nullptr;
    // Read outside the lock: a slow file must not hold up other readers.
    osgDB::ReaderWriter::ReadResult read =
        osgDB::Registry::instance()->readNode(key, osgDB::Registry::instance()->getOptions());
    osg::ref_ptr<osg::Node> node = read.getNode();
    if (!node)
    {
        reportUnread(key, read);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(_mutex);
    auto inserted = _models.emplace(key, node);
    if (inserted.second)
    {
        if (absolute)
            _resolvedNames.emplace(path, node.get());
        hit = false;
        return node;
    }
    // Another reader stored the file first: its model is the one cached,
    // and this reader gets it like any later one.
    return cachedLocked(path, key, copy);
}

void ModelCache::clear()
{
    std::lock_guard<std::mutex> guard(_mutex);
    _models.clear();
    _resolvedNames.clear();
}

std::size_t ModelCache::size() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _models.size();
}

} // namespace viz3D
} // namespace display
} // namespace kivo
