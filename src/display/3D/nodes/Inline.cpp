#include <kivo/basic/Log>
#include <kivo/display/3D/nodes/Inline>

#include <osg/StateSet>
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

/// Reads the URL model of the inline nodes of one URL text in one scene
/// folder for the database pager: through the model cache (a model inlined
/// many times is read once), the name beside the scene first, then the bare
/// name in the working directory and OSG_FILE_PATH. The pager is handed
/// the bare name only (the folder lives here, once). A model that cannot be read is logged once and becomes
/// an empty group, so it is drawn as nothing and the pager does not try it
/// again every frame.
class UrlModelReader : public osgDB::ReadFileCallback
{
public:
    UrlModelReader(std::string url, std::string besideScene)
        : _url(std::move(url)), _besideScene(std::move(besideScene))
    {
    }

    osgDB::ReaderWriter::ReadResult readNode(const std::string& fileName, const osgDB::Options*) override
    {
        // A model inlined many times is one cache entry, and every inline's
        // URL node hangs that one model under itself: the URL node is the
        // inline's own (its path, its parents), the model below it is only
        // read.
        osg::ref_ptr<osg::Node> node;
        std::string why;
        if (fileName == _url && !_besideScene.empty())
            node = Node3D::readSharedModelFile(_besideScene, &why);
        if (!node)
            node = Node3D::readSharedModelFile(fileName, &why);
        if (!node && fileName != _url)
            node = Node3D::readSharedModelFile(_url, &why);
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
                                << (why.empty() ? std::string() : ": " + why) << endl;
        return osgDB::ReaderWriter::ReadResult(new osg::Group);
    }

private:
    ~UrlModelReader() override = default;

    std::string _url;
    /// The scene folder and the name joined, or empty for an absolute name
    /// or a scene without a folder.
    std::string _besideScene;
    std::mutex _mutex;
    bool _reported = false;
};

bool isAbsolute(const std::string& name)
{
    return !name.empty() && name[0] == '/';
}

/// What a URL text in one scene folder stands for, worked out once per
/// distinct text: its local name, the name beside the scene, and the model
/// file the pager reads (name, read options, reader), shared by every
/// inline of that model (a model inlined a thousand times costs one copy
/// of the registry's options and one reader, and a broken one is reported
/// once, not once per copy). The pager copies the options it is given
/// before it changes any, so sharing them is safe. Entries whose file no
/// inline holds any more are dropped now and then; a change of the
/// registry's options object makes a new file. Refused names are never
/// kept, so a name found here needs no new check.
class UrlFileCache
{
public:
    /// The model file of the URL, or null for a refused name.
    osg::ref_ptr<InlineModelFile> file(const std::string& folder, const std::string& name)
    {
        const osgDB::Options* source = osgDB::Registry::instance()->getOptions();
        std::lock_guard<std::mutex> guard(_mutex);
        Entry* entry = _last;
        if (!entry || !sameKey(entry->key, folder, name))
        {
            // The key is built in a buffer kept between calls: no
            // allocation for a model already known. No file path holds a
            // NUL, so the folder ends at the first one.
            _key.assign(folder).append(1, '\0').append(name);
            auto found = _entries.find(_key);
            if (found == _entries.end())
            {
                // Refused before anything reaches osgDB: only model files, no
                // network.
                if (!Node3D::isAllowedModelName(name))
                    return nullptr;
                found = add(folder, name);
            }
            entry = &found->second;
            _last = entry;
        }
        if (entry->source != source || !entry->file)
        {
            osg::ref_ptr<osgDB::Options> options = source ? source->cloneOptions() : new osgDB::Options;
            options->setReadFileCallback(new UrlModelReader(entry->local, entry->besideScene));
            entry->file = new InlineModelFile(entry->local, options.get());
            entry->source = source;
        }
        return entry->file;
    }

private:
    struct Entry
    {
        std::string key;
        std::string local;
        std::string besideScene;
        osg::ref_ptr<InlineModelFile> file;
        const osgDB::Options* source = nullptr;
    };

    static bool sameKey(const std::string& key, const std::string& folder, const std::string& name)
    {
        return key.size() == folder.size() + 1 + name.size() && key.compare(0, folder.size(), folder) == 0 &&
               key.compare(folder.size() + 1, name.size(), name) == 0;
    }

    std::unordered_map<std::string, Entry>::iterator add(const std::string& folder, const std::string& name)
    {
        // Entries whose inlines are all gone (the entry holds the only
        // reference to the file) are dropped now and then.
        if (_entries.size() >= _sweepAt)
        {
            _last = nullptr;
            for (auto entry = _entries.begin(); entry != _entries.end();)
                entry = entry->second.file->referenceCount() > 1 ? std::next(entry) : _entries.erase(entry);
            _sweepAt = std::max<std::size_t>(64, 2 * _entries.size());
        }
        Entry entry;
        entry.key = _key;
        entry.local = FilePathContext::toLocalPath(name);
        if (!folder.empty() && !isAbsolute(entry.local))
            entry.besideScene = folder + (folder.back() == '/' ? "" : "/") + entry.local;
        return _entries.emplace(_key, std::move(entry)).first;
    }

    std::mutex _mutex;
    std::unordered_map<std::string, Entry> _entries;
    /// The entry of the last call: a scene that inlines one model many
    /// times asks for it again and again.
    Entry* _last = nullptr;
    std::size_t _sweepAt = 64;
    std::string _key;
};

UrlFileCache& urlFileCache()
{
    static UrlFileCache cache;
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
    // The file's reader asks for the name beside the scene first.
    osg::ref_ptr<InlineModelFile> file = urlFileCache().file(getFilePathContext().getFilePath(), name);
    if (!file)
    {
        kivoLog::log(ERROR) << "kivo::display::viz3D::Inline::loadUrlModel : refused model name \"" << name
                            << "\": only files of a model format may be read." << endl;
        return;
    }
    getGroupInline()->setURLFile(file.get());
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
