#include <kivo/basic/Log>
#include <kivo/database/loader/FilePathContext>
#include <kivo/display/3D/Resources>

#include <osgDB/FileNameUtils>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <osgText/Font>

#include <algorithm>
#include <cctype>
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

bool checked(const std::string& name, const char* method, const char* what)
{
    if (Resources::isAllowedFileName(name))
        return true;
    kivoLog::log(ERROR) << "kivo::display::viz3D::" << method << " : refused " << what << " name \"" << name
                        << "\": only local files may be read." << endl;
    return false;
}

} // namespace

bool Resources::isAllowedFileName(const std::string& name)
{
    if (name.empty() || name.find('\0') != std::string::npos)
        return false;
    std::size_t colon = name.find(':');
    // One letter before the colon is a drive letter, not a scheme.
    if (colon != std::string::npos && colon > 1 && lowerCase(name.substr(0, colon)) != "file")
        return false;
    // "name.curl" makes osgDB hand the rest of the name to its network reader.
    return lowerCase(osgDB::getLowerCaseFileExtension(name)) != "curl";
}

osg::ref_ptr<osgText::Font> Resources::readFont(const std::string& name)
{
    if (!checked(name, "Resources::readFont", "font"))
        return nullptr;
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
    std::lock_guard<std::mutex> guard(fontMutex());
    return fonts().emplace(local, font).first->second;
}

osg::ref_ptr<osg::Image> Resources::readImage(const std::string& name)
{
    if (name.empty() || !checked(name, "Resources::readImage", "image"))
        return nullptr;
    return osgDB::readRefImageFile(kivo::database::FilePathContext::toLocalPath(name),
                                   osgDB::Registry::instance()->getOptions());
}

void Resources::clearFontCache()
{
    std::lock_guard<std::mutex> guard(fontMutex());
    fonts().clear();
}

} // namespace viz3D
} // namespace display
} // namespace kivo
