/*
 * Reads fonts and images for the display from local files, judged by name before anything is
 * opened: the extension must be on a fixed list, and a scheme other than file is refused. An
 * accepted name is turned into a local path and read with osgDB's registry options. Fonts are kept
 * in a process-wide cache under that path, guarded by one mutex; images pass through no cache
 * here.
 */
#include <kivo/basic/Log>
#include <kivo/database/loader/FilePathContext>
#include <kivo/display/3D/Resources>

#include <osgDB/FileNameUtils>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <osgText/Font>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <map>
#include <mutex>

namespace kivo
{
namespace display
{
namespace viz3D
{

namespace
{

std::string lowerCase(std::string text)
{
    // tolower is defined only for values of unsigned char (and EOF), so the lambda takes its
    // argument as one; a plain char may be negative.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::mutex& fontMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, osg::ref_ptr<osgText::Font>>& fonts()
{
    static std::map<std::string, osg::ref_ptr<osgText::Font>> cache;
    return cache;
}

/// A local file name (or file: URL) whose extension is one of the list.
bool isLocalNameOf(const std::string& name, std::initializer_list<const char*> extensions)
{
    // A NUL inside the name would end it early for C functions, so the extension checked here
    // would not be the one opened.
    if (name.empty() || name.find('\0') != std::string::npos)
        return false;
    // C:/a.ttf has its colon at 1 and passes; a name beginning with http: has it at 4 and is
    // refused.
    std::size_t colon = name.find(':');
    // One letter before the colon is a drive letter, not a scheme.
    if (colon != std::string::npos && colon > 1 && lowerCase(name.substr(0, colon)) != "file")
        return false;
    std::string extension = osgDB::getLowerCaseFileExtension(name);
    for (const char* allowed : extensions)
        if (extension == allowed)
            return true;
    return false;
}

void refused(const std::string& name, const char* method, const char* what)
{
    kivoLog::log(ERROR) << "kivo::display::viz3D::" << method << " : refused " << what << " name \"" << name
                        << "\": only local " << what << " files may be read." << endl;
}

} // namespace

bool Resources::isAllowedFontName(const std::string& name)
{
    return isLocalNameOf(name, {"ttf", "otf", "ttc", "pfb", "pfa", "cff", "fon", "fnt", "woff", "txf"});
}

bool Resources::isAllowedImageName(const std::string& name)
{
    return isLocalNameOf(name, {"png",  "jpg", "jpeg", "bmp", "tga", "gif", "tif", "tiff", "rgb", "rgba", "sgi",  "int",
                                "inta", "bw",  "dds",  "ktx", "pic", "pnm", "ppm", "pgm",  "pbm", "hdr",  "ovtex"});
}

osg::ref_ptr<osgText::Font> Resources::readFont(const std::string& name)
{
    if (!isAllowedFontName(name))
    {
        refused(name, "Resources::readFont", "font");
        return nullptr;
    }
    std::string local = kivo::database::FilePathContext::toLocalPath(name);
    {
        std::lock_guard<std::mutex> guard(fontMutex());
        auto found = fonts().find(local);
        if (found != fonts().end())
            return found->second;
    }
    // Read outside the lock: a face loads slowly, other names need not wait.
    osg::ref_ptr<osgText::Font> font = osgText::readRefFontFile(local, osgDB::Registry::instance()->getOptions());
    if (!font)
        return nullptr;
    // Two threads may have read the same file meanwhile. emplace keeps the first font stored, and
    // both callers get that one. A failed read was not stored, so the next call tries again.
    std::lock_guard<std::mutex> guard(fontMutex());
    return fonts().emplace(local, font).first->second;
}

osg::ref_ptr<osg::Image> Resources::readImage(const std::string& name)
{
    if (name.empty())
        return nullptr;
    if (!isAllowedImageName(name))
    {
        refused(name, "Resources::readImage", "image");
        return nullptr;
    }
    return osgDB::readRefImageFile(kivo::database::FilePathContext::toLocalPath(name),
                                   osgDB::Registry::instance()->getOptions());
}

void Resources::clearFontCache()
{
    // Fonts still in use live on through their own references; the next readFont loads a new
    // object.
    std::lock_guard<std::mutex> guard(fontMutex());
    fonts().clear();
}

} // namespace viz3D
} // namespace display
} // namespace kivo
