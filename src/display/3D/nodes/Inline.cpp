#include <kivo/basic/Log>
#include <kivo/display/3D/Inline>

#include <osg/ProxyNode>
#include <osg/StateSet>
#include <osg/observer_ptr>
#include <osgDB/Callbacks>
#include <osgDB/FileUtils>
#include <osgDB/Options>
#include <osgDB/Registry>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <mutex>
#include <unordered_map>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

namespace
{

/// Reads the URL model of one inline node for the database pager: through
/// the model cache (a model inlined many times is read once), with the
/// bare name in the working directory and OSG_FILE_PATH as the fallback for
/// a name not found beside the scene. A model that cannot be read is logged
/// once and becomes an empty group, so it is drawn as nothing and the pager
/// does not try it again every frame.
class UrlModelReader : public osgDB::ReadFileCallback
{
public:
    explicit UrlModelReader(std::string url) : _url(std::move(url)) {}

    osgDB::ReaderWriter::ReadResult readNode(const std::string& fileName, const osgDB::Options*) override
    {
        // A model inlined many times is one cache entry: no line per copy.
        osg::ref_ptr<osg::Node> node = Node3D::readModelFile(fileName, false);
        if (!node && fileName != _url)
            node = Node3D::readModelFile(_url, false);
        if (node)
            return osgDB::ReaderWriter::ReadResult(node.get());
        bool first = false;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            first = !_reported;
            _reported = true;
        }
        if (first)
            kivoLog::log(ERROR) << "kivo::display::viz3D::Inline::loadUrlModel : cannot load URL model " << _url
                                << endl;
        return osgDB::ReaderWriter::ReadResult(new osg::Group);
    }

private:
    ~UrlModelReader() override = default;

    std::string _url;
    std::mutex _mutex;
    bool _reported = false;
};

bool isAbsolute(const std::string& name)
{
    return !name.empty() && name[0] == '/';
}

/// The pager's read options of one URL model in one scene folder, shared by
/// every proxy of that model (a model inlined a thousand times costs one
/// copy of the registry's options and one reader, and a broken one is
/// reported once, not once per copy). The pager copies the options it is
/// given before it changes any, so sharing them is safe. They are held
/// weakly and go with the last proxy that uses them; a change of the
/// registry's options object makes new ones.
class UrlOptionsCache
{
public:
    osg::ref_ptr<osgDB::Options> get(const std::string& folder, const std::string& local)
    {
        const osgDB::Options* source = osgDB::Registry::instance()->getOptions();
        std::lock_guard<std::mutex> guard(_mutex);
        // The key is built in a buffer kept between calls: no allocation
        // for a model already known.
        _key.assign(folder).append(1, '\n').append(local);
        auto found = _entries.find(_key);
        osg::ref_ptr<osgDB::Options> options;
        if (found != _entries.end() && found->second.source == source && found->second.options.lock(options))
            return options;
        options = source ? source->cloneOptions() : new osgDB::Options;
        options->setReadFileCallback(new UrlModelReader(local));
        if (found != _entries.end())
        {
            found->second = Entry{options, source};
            return options;
        }
        // Entries whose proxies are all gone are dropped now and then.
        if (_entries.size() >= _sweepAt)
        {
            for (auto entry = _entries.begin(); entry != _entries.end();)
                entry = entry->second.options.valid() ? std::next(entry) : _entries.erase(entry);
            _sweepAt = std::max<std::size_t>(64, 2 * _entries.size());
        }
        _entries.emplace(_key, Entry{options, source});
        return options;
    }

private:
    struct Entry
    {
        osg::observer_ptr<osgDB::Options> options;
        const osgDB::Options* source;
    };
    std::mutex _mutex;
    std::unordered_map<std::string, Entry> _entries;
    std::size_t _sweepAt = 64;
    std::string _key;
};

UrlOptionsCache& urlOptionsCache()
{
    static UrlOptionsCache cache;
    return cache;
}

/// The state of every drawn box: the box material over the model's own, in
/// the bin of transparent geometry. One state set for all boxes, made with
/// the material.
osg::ref_ptr<osg::StateSet>& boxState()
{
    static osg::ref_ptr<osg::StateSet> state;
    return state;
}

} // namespace

KIVO_REGISTER_TYPE_AS(Inline, Node3D, "inline", new Inline)

osg::ref_ptr<osg::Material> Inline::_boxMaterial;
bool Inline::_displayBox = false;

Inline::Inline(Manager* manager, CallbackThread* thread) : Node3D(manager, thread)
{
    init();
    type = _classType;
    url = new SFString(INPUT, "url", this, std::string());
    box = new SFString(INPUT, "box", this, std::string());
    setOsgNode(new GroupInline);
    registerCbInput(registerCallback(&Inline::urlCallBack), url, nullptr);
    registerCbInput(registerCallback(&Inline::boxCallBack), box, nullptr);
    // Inline nodes are made while scenes load, one thread at a time; the
    // once-flag only keeps two first nodes from racing for the statics.
    static std::once_flag statics;
    std::call_once(statics,
                   []
                   {
                       osg::ref_ptr<osg::Material> material = new osg::Material;
                       material->setAmbient(osg::Material::FRONT_AND_BACK, osg::Vec4(1.0f, 0.0f, 0.0f, 0.0f));
                       material->setTransparency(osg::Material::FRONT_AND_BACK, 0.2f);
                       _boxMaterial = material;
                       osg::ref_ptr<osg::StateSet> state = new osg::StateSet;
                       state->setAttribute(material.get(), osg::StateAttribute::ON | osg::StateAttribute::OVERRIDE);
                       state->setRenderingHint(osg::StateSet::TRANSPARENT_BIN);
                       boxState() = state;
                       _displayBox = std::getenv("OV.KIVO.3D.DISPLAYBOX") != nullptr;
                   });
}

Inline::~Inline() = default;

void Inline::write()
{
    std::cout << "Inline Name : " << getName() << std::endl;
    std::cout << "URL Field   : " << url->getValue() << std::endl;
    std::cout << "BOX Field   : " << box->getValue() << std::endl;
}

void Inline::urlCallBack(Listener* listener, CallbackEvent*, void*)
{
    static_cast<Inline*>(static_cast<Node3D*>(listener))->loadUrlModel();
}

void Inline::boxCallBack(Listener* listener, CallbackEvent*, void*)
{
    static_cast<Inline*>(static_cast<Node3D*>(listener))->loadBoxModel();
}

void Inline::loadUrlModel()
{
    std::string name = url->getValue();
    if (name.empty())
        return;
    // Refused before anything reaches osgDB: only model files, no network.
    if (!isAllowedModelName(name))
    {
        kivoLog::log(ERROR) << "kivo::display::viz3D::Inline::loadUrlModel : refused model name \"" << name
                            << "\": only files of a model format may be read." << endl;
        return;
    }
    std::string local = FilePathContext::toLocalPath(name);
    osg::ref_ptr<osg::ProxyNode> proxy = new osg::ProxyNode;
    // The pager asks for the scene folder joined with the name first.
    const std::string& folder = getFilePathContext().getFilePath();
    if (!folder.empty() && !isAbsolute(local))
        proxy->setDatabasePath(folder);
    proxy->setCenterMode(osg::ProxyNode::USE_BOUNDING_SPHERE_CENTER);
    proxy->setFileName(0, local);
    proxy->setDatabaseOptions(urlOptionsCache().get(folder, local).get());
    getGroupInline()->setURL(proxy.get());
}

void Inline::loadBoxModel()
{
    std::string name = box->getValue();
    if (name.empty())
        return;
    osg::ref_ptr<osg::Node> model = readNodeFromFile(getFilePathContext().resolve(name));
    if (!model)
    {
        kivoLog::log(ERROR) << "kivo::display::viz3D::Inline::loadBoxModel : cannot load Box model " << name << endl;
        return;
    }
    // The material goes on a group of the box's own, so the cached model
    // (which a URL of the same file shares) keeps its own look; every box
    // shares the one state set that holds it.
    osg::ref_ptr<osg::Group> holder = new osg::Group;
    holder->addChild(model.get());
    holder->setStateSet(boxState().get());
    getGroupInline()->setBox(holder.get());
}

} // namespace viz3D
} // namespace display
} // namespace kivo
