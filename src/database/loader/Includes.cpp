// The loader's includes: an included file is read by a loader of its
// own that shares the scene's naming context, within bounds of depth,
// count and cycles.
#include <kivo/database/loader/Loader>

#include "LogText.h"

#include <kivo/basic/Log>

#include <cstdlib>
#include <string>

namespace kivo
{
namespace database
{

namespace
{

using detail::sceneText;

std::string canonicalName(const std::string& name)
{
    if (name.empty())
        return std::string();
    char* real = realpath(name.c_str(), nullptr);
    if (!real)
        return std::string();
    std::string result(real);
    std::free(real);
    return result;
}

} // namespace

boost::intrusive_ptr<SubLoader> Loader::loadInclude(const std::string& url)
{
    std::string path = _filePathContext.resolve(url);
    if (path.empty() || !FilePathContext::exists(path))
    {
        kivoLog::log(ERROR) << "kivo::database::Loader::loadInclude : cannot find include " << sceneText(url) << endl;
        _includeFailed = true;
        return nullptr;
    }
    if (_includeDepth + 1 > kMaxIncludeDepth)
    {
        kivoLog::log(ERROR) << "kivo::database::Loader::loadInclude : includes nest deeper than " << kMaxIncludeDepth
                            << " levels at " << sceneText(url) << endl;
        _includeFailed = true;
        return nullptr;
    }
    // One count for the whole scene, kept by the loader that reads it: a
    // few small files that each include the next ones twice would
    // otherwise make the scene a tree of millions of loads.
    Loader* scene = this;
    while (scene->_includer)
        scene = scene->_includer;
    if (scene->_includeLoads >= kMaxIncludeLoads)
    {
        if (!scene->_includeBoundReported)
            kivoLog::log(ERROR) << "kivo::database::Loader::loadInclude : the scene includes more than "
                                << kMaxIncludeLoads << " files; " << sceneText(url)
                                << " and every later include are left out" << endl;
        scene->_includeBoundReported = true;
        _includeFailed = true;
        return nullptr;
    }
    std::string real = canonicalName(path);
    for (Loader* reading = this; reading; reading = reading->_includer)
    {
        // Resolved once, by the first include that asks; a name that could
        // not be resolved is asked again.
        if (reading->_realPath.empty())
            reading->_realPath = canonicalName(reading->_fileName);
        if (!real.empty() && reading->_realPath == real)
        {
            kivoLog::log(ERROR) << "kivo::database::Loader::loadInclude : include cycle: " << sceneText(url)
                                << " is being read already (" << sceneText(real) << ")" << endl;
            _includeFailed = true;
            return nullptr;
        }
    }

    ++scene->_includeLoads;
    boost::intrusive_ptr<Loader> included(new Loader(path, _namingContext.get()));
    included->_includer = this;
    included->_ownNames = _ownNames;
    included->_includeDepth = _includeDepth + 1;
    included->_depthBase = _depthBase + _objectStack.size();
    Node* root = included->read(false);
    included->_includer = nullptr;
    if (!included->isComplete())
        _includeFailed = true;
    if (!root)
        return nullptr;
    return boost::intrusive_ptr<SubLoader>(new SubLoader(included.get()));
}

} // namespace database
} // namespace kivo
