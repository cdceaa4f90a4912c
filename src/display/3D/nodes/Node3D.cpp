#include <kivo/basic/Log>
#include <kivo/database/core/Type>
#include <kivo/database/detail/PullTrace>
#include <kivo/display/3D/nodes/Node3D>
#include <kivo/display/3D/viewer/Viewport3D>
#include <kivo/display/3D/viewer/ModelCache>

#include "../FloatMatrices.h"
#include "Announcements.h"
#include "UpdateReadAhead.h"

#include <osg/NodeVisitor>
#include <osg/Transform>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <ostream>
#include <typeinfo>

using namespace kivo::database;

OsgUpdateNodeCallback::UserDataKind OsgUpdateNodeCallback::kindOf(const osg::Referenced* data)
{
    if (!data)
        return kNoUserData;
    return typeid(*data) == typeid(OsgNodeKIVOInfo) ? kDisplayNodeInfo : kOtherUserData;
}

void* OsgUpdateNodeCallback::operator new(std::size_t size)
{
    return kivo::database::detail::allocateBesideInstance(size);
}

void OsgUpdateNodeCallback::operator delete(void* memory, std::size_t size) noexcept
{
    kivo::database::detail::freeBesideInstance(memory, size);
}

// Inline: a changed node's update and each of its read-ahead stages ask,
// and the call would cost more than the look.
inline OsgUpdateNodeCallback::UserDataKind OsgUpdateNodeCallback::kindAt(const osg::Node* node) const
{
    const osg::UserDataContainer* container = node->getUserDataContainer();
    return container && container == _watched.get()
               ? static_cast<UserDataKind>(_userDataKind.load(std::memory_order_relaxed))
               : kindOf(node->getUserData());
}

// Inline: every changed node's update runs it from the callback below.
inline void kivo::display::viz3D::Node3D::takeUpdate(std::atomic<std::uint32_t>& pendingFields, std::uint32_t pending,
                                                     osg::Node* node, osg::NodeVisitor* nv)
{
    // Cleared before the copy, so a change made during it is seen next
    // frame. A kind that holds every watched field for its copy needs
    // no more: a writer's note made between the load and the store was
    // made under a field monitor the copy then waits for. A kind that
    // holds only the fields that announced (it tracks them) must
    // not lose a note: it takes the mask in one exchange.
    if (_tracksAnnouncedFields)
    {
        const std::uint32_t taken = pendingFields.exchange(0, std::memory_order_acq_rel) | pending;
        _announcedFields = (taken & detail::Announcements::kEveryField) ? kAllFields : taken;
    }
    else
    {
        pendingFields.store(0, std::memory_order_relaxed);
        _announcedFields = kAllFields;
    }
    osgUpdateNodeCallback(node, nv);
    // A call from elsewhere (a constructor, a kind's own path) looks at
    // every field.
    _announcedFields = kAllFields;
    noteUpdated();
}

inline void OsgUpdateNodeCallback::traverseOn(osg::Node* node, osg::NodeVisitor* nv)
{
    if (_nestedCallback.valid())
        _nestedCallback->run(node, nv);
    else
        nv->traverse(*node);
}

bool OsgUpdateNodeCallback::run(osg::Object* object, osg::Object* data)
{
    osg::Node* node = object ? object->asNode() : nullptr;
    osg::NodeVisitor* nv = data ? data->asNodeVisitor() : nullptr;
    if (!node || !nv)
        return osg::Callback::traverse(object, data);
    (*this)(node, nv);
    return true;
}

void OsgUpdateNodeCallback::updateOutOfLine(std::uint32_t pending, osg::Node* node, osg::NodeVisitor* nv)
{
    const UserDataKind kind = kindAt(node);
    // A node stripped of its user data is cut off: nothing below it updates.
    if (kind == kNoUserData)
        return;
    if (kind == kDisplayNodeInfo && pending)
        _owner->takeUpdate(_pendingFields, pending, node, nv);
    traverseOn(node, nv);
}

void OsgUpdateNodeCallback::operator()(osg::Node* node, osg::NodeVisitor* nv)
{
    // Acquire: what a writer did before asking (the mask's note) is seen.
    const std::uint32_t pending = _pendingFields.load(std::memory_order_acquire);
    if (pending)
    {
        // The owner's lines are asked for before the look at the
        // scene-graph node's container: their misses overlap (a group that
        // looks ahead asked for them earlier).
        kivo::display::viz3D::detail::UpdateReadAhead::ownerLines(*this);
        if (_readAheadKind)
            if (kivo::database::detail::PullTrace* trace = kivo::database::detail::currentPullTrace())
                trace->changed = true;
        updateOutOfLine(pending, node, nv);
        return;
    }
    // Unchanged, with the watched container and user data: on it goes.
    const osg::UserDataContainer* container = node->getUserDataContainer();
    if (container && container == _watched.get() && _userDataKind.load(std::memory_order_relaxed) != kNoUserData)
        traverseOn(node, nv);
    else
        updateOutOfLine(pending, node, nv);
}

namespace kivo
{
namespace display
{
namespace viz3D
{
namespace detail
{

namespace
{
/// The kinds' own lines, by their number less 2; filled as kinds opt in.
constexpr std::size_t kReadAheadKinds = 16;
std::atomic<UpdateReadAhead::KindLines> readAheadKinds[kReadAheadKinds];
} // namespace

std::uint8_t UpdateReadAhead::kindOf(KindLines lines)
{
    if (!lines)
        return 1;
    for (std::size_t i = 0; i < kReadAheadKinds; ++i)
    {
        KindLines held = readAheadKinds[i].load(std::memory_order_acquire);
        if (!held && readAheadKinds[i].compare_exchange_strong(held, lines, std::memory_order_acq_rel))
            return static_cast<std::uint8_t>(i + 2);
        if (held == lines)
            return static_cast<std::uint8_t>(i + 2);
    }
    return 1;
}

void UpdateReadAhead::readAhead(const OsgUpdateNodeCallback& callback, const osg::Node* node, Stage stage)
{
    const std::uint32_t pending = callback._pendingFields.load(std::memory_order_relaxed);
    if (!pending)
        return;
    // Only where the callback would run the owner's update, which reads the
    // owner as well.
    if (callback.kindAt(node) != OsgUpdateNodeCallback::kDisplayNodeInfo)
        return;
    if (stage == kOwnerLines)
    {
        // The lines the callback asks for, earlier.
        ownerLines(callback);
        return;
    }
    // The fields whose bits are pending (all of them for an update asked
    // without a field): those the update holds and reads.
    const std::uint32_t mask = (pending & Announcements::kEveryField) ? Node3D::kAllFields : pending;
    Announcements::forEachWatched(*callback._owner, mask,
                                  [](Field* field) { kivo::database::detail::prefetchField(field); });
    if (callback._readAheadKind > 1)
        readAheadKinds[callback._readAheadKind - 2].load(std::memory_order_relaxed)(*callback._owner);
}

} // namespace detail
} // namespace viz3D
} // namespace display
} // namespace kivo

OsgUpdateNodeCallback::~OsgUpdateNodeCallback()
{
    watch(nullptr);
}

void OsgUpdateNodeCallback::watch(OsgNodeKIVOUserData* container)
{
    if (_watched == container)
        return;
    if (_watched.valid())
    {
        auto& watchers = _watched->_watchers;
        watchers.erase(std::remove(watchers.begin(), watchers.end(), this), watchers.end());
    }
    _watched = container;
    _userDataKind.store(container ? kindOf(container->getUserData()) : kNoUserData, std::memory_order_relaxed);
    if (container)
        container->_watchers.push_back(this);
}

void OsgNodeKIVOUserData::setUserData(osg::Referenced* data)
{
    osg::DefaultUserDataContainer::setUserData(data);
    const OsgUpdateNodeCallback::UserDataKind kind = OsgUpdateNodeCallback::kindOf(data);
    for (OsgUpdateNodeCallback* watcher : _watchers)
        watcher->_userDataKind.store(kind, std::memory_order_relaxed);
}

namespace kivo
{
namespace display
{
namespace viz3D
{

namespace
{

/// The line of a cache hit, written outside the cache's lock.
void reportCacheHit(const std::string& path)
{
    kivoLog::log(WARNING) << "kivo::display::viz3D::Node3D::readNodeFromFile : Node " << path
                          << " already loaded. Take it from existing model." << endl;
}

} // namespace

KIVO_REGISTER_TYPE(Node3D, Node)

Node3D::Node3D(Manager* manager, CallbackThread* thread)
    : Node(), Listener(manager, thread), _changeCallback(nullptr), _updateCallback(new OsgUpdateNodeCallback(this)),
      _updateCount(0), _nodeMaskPending(true)
{
    init();
    nodeMask = new SFUInt(INPUT, "nodeMask", this, 0xFFFFFFFFu);
    registerCbInput(registerCallback(&Node3D::nodeMaskCallBack), nodeMask, nullptr);
    _changeCallback = registerCallback(&Node3D::fieldChanged);
    // It only asks for the next update, which reads the values afresh.
    _changeCallback->setMarksOnly(true);
    watchField(nodeMask);
}

Node3D::~Node3D()
{
    // The scene-graph node may outlive this node inside the scene graph: it
    // must neither call back into it nor point to it.
    cleanOsgNode();
    // A shallow copy of the scene-graph node may still run the callback:
    // with nothing pending it never reaches this node again.
    _updateCallback->_pendingFields.store(0, std::memory_order_relaxed);
    _osgNode = nullptr;
    _viewports.clear();
}

namespace
{

std::atomic<std::uint64_t>& updateRuns()
{
    static std::atomic<std::uint64_t> count(0);
    return count;
}

std::atomic<std::uint64_t>& shapeChanges()
{
    static std::atomic<std::uint64_t> count(0);
    return count;
}

} // namespace

std::uint64_t Node3D::updatesRun()
{
    return updateRuns().load(std::memory_order_acquire);
}

std::uint64_t Node3D::sceneShapeChanges()
{
    return shapeChanges().load(std::memory_order_acquire);
}

void Node3D::sceneShapeChanged()
{
    shapeChanges().fetch_add(1, std::memory_order_acq_rel);
}

void Node3D::noteUpdated()
{
    // Updates run one at a time (in frames, under the global lock): plain
    // increments, no locked instruction per node. The counts are only
    // compared for a change, which a lost increment would still show.
    _updateCount.store(_updateCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    updateRuns().store(updateRuns().load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void Node3D::setOsgNode(osg::Node* node)
{
    sceneShapeChanged();
    cleanOsgNode();
    if (node != _osgNode.get())
        _osgNode = node;
    if (!node)
        return;
    // The node gets our container, which tells the callbacks bound to the
    // node what its user data is, unless it has one of its own: a plain
    // one nothing else holds is taken over; any other stays, and the
    // update then asks it.
    osg::UserDataContainer* container = node->getUserDataContainer();
    OsgNodeKIVOUserData* ours = dynamic_cast<OsgNodeKIVOUserData*>(container);
    if (!container)
        node->setUserDataContainer(ours = new OsgNodeKIVOUserData);
    else if (!ours && typeid(*container) == typeid(osg::DefaultUserDataContainer) && container->referenceCount() == 1)
        node->setUserDataContainer(
            ours = new OsgNodeKIVOUserData(static_cast<const osg::DefaultUserDataContainer&>(*container)));
    _updateCallback->watch(ours);
    node->setUserData(new OsgNodeKIVOInfo(this));
    if (osg::Callback* existing = node->getUpdateCallback())
        existing->addNestedCallback(_updateCallback.get());
    else
        node->setUpdateCallback(_updateCallback.get());
    requestUpdate();
}

void Node3D::cleanOsgNode()
{
    if (!_osgNode)
        return;
    OsgNodeKIVOInfo* info = dynamic_cast<OsgNodeKIVOInfo*>(_osgNode->getUserData());
    bool ownBackPointer = info && info->getNode() == this;
    _updateCallback->watch(nullptr);
    osg::Callback* top = _osgNode->getUpdateCallback();
    osg::ref_ptr<osg::Callback> after = _updateCallback->getNestedCallback();
    _updateCallback->setNestedCallback(nullptr);
    if (top == _updateCallback.get())
        // Callbacks nested after ours (another binder's) stay on the node.
        _osgNode->setUpdateCallback(after.get());
    else if (top)
    {
        top->removeNestedCallback(_updateCallback.get());
        // removeNestedCallback drops what followed ours; put it back.
        if (after.valid())
            top->addNestedCallback(after.get());
    }
    if (!ownBackPointer)
        return; // a display node that bound the node after us keeps its back pointer
    // The back pointer goes to a display node still bound to the node, if any.
    Node3D* remaining = nullptr;
    for (osg::Callback* walk = _osgNode->getUpdateCallback(); walk && !remaining; walk = walk->getNestedCallback())
        if (OsgUpdateNodeCallback* other = dynamic_cast<OsgUpdateNodeCallback*>(walk))
            remaining = other->getOwner();
    _osgNode->setUserData(remaining ? new OsgNodeKIVOInfo(remaining) : nullptr);
}

Node3D* Node3D::getKIVONode(osg::Node* node)
{
    if (!node)
        return nullptr;
    OsgNodeKIVOInfo* info = dynamic_cast<OsgNodeKIVOInfo*>(node->getUserData());
    return info ? info->getNode() : nullptr;
}

Path* Node3D::getKIVOPath(const std::vector<osg::Node*>& path)
{
    Path* result = new Path(nullptr, nullptr, nullptr);
    for (osg::Node* node : path)
        if (Node3D* display = getKIVONode(node))
            result->pushBack(display);
    return result;
}

std::vector<osg::Node*> Node3D::getOSGPath(const Path& path)
{
    std::vector<osg::Node*> result;
    for (Node* node : path.getNodeList())
    {
        Node3D* display = dynamic_cast<Node3D*>(node);
        if (!display)
        {
            kivoLog::log(WARNING) << "kivo::display::viz3D::Node3D::getOSGPath : A node noo 3D was found in the kivo "
                                     "path. It won't be added tothe osg NodePath."
                                  << endl;
            continue;
        }
        if (display->getOsgNode())
            result.push_back(display->getOsgNode());
    }
    return result;
}

osg::Matrixd Node3D::getOSGMatrix(const Path& path)
{
    std::vector<osg::Node*> nodes = getOSGPath(path);
    if (nodes.empty())
        return osg::Matrixd::identity();
    return osg::computeLocalToWorld(nodes, true);
}

void Node3D::setName(const std::string& name)
{
    Node::setName(name);
    if (_osgNode)
        _osgNode->setName(name);
}

void Node3D::write(std::ostream& stream)
{
    stream << "Node Name : " << getName();
}

void Node3D::addViewport3D(Viewport3D* viewport)
{
    _viewports.insert(viewport);
    sceneShapeChanged();
}

void Node3D::removeViewport3D(Viewport3D* viewport)
{
    _viewports.erase(viewport);
    sceneShapeChanged();
}

void Node3D::applyLocalTransform(osg::Matrixf&)
{
    _noLocalTransform.store(true, std::memory_order_relaxed);
}

void Node3D::receiveWorldMatrix(const osg::Matrixf& world)
{
    detail::copyMatrix(_transformMatrix, world);
}

void Node3D::takeNodeMask(osg::Node* node)
{
    _nodeMaskPending.store(false, std::memory_order_relaxed);
    if (!nodeMask->hasChanged())
        return;
    node->setNodeMask(nodeMask->getValue());
    nodeMask->setHasChanged(false);
}

void Node3D::markFieldsChanged()
{
    {
        KIVOScopedLock guard(this);
        for (auto& entry : inputs())
            watchField(entry.second.get());
    }
    setFieldsHaveChanged();
    _nodeMaskPending.store(true, std::memory_order_relaxed);
    requestUpdate();
}

void Node3D::watchField(Field* field)
{
    if (!field || _changeCallback->isManaged(field))
        return;
    // The field's announce bit rides along as the callback's data: the
    // writer's note names the field without a search.
    const std::size_t slot = _announceOrder.size();
    const unsigned int fieldBits = detail::Announcements::kFieldBits;
    const std::uint32_t bit = std::uint32_t(1) << (slot < fieldBits ? slot : fieldBits - 1);
    _announceOrder.push_back(field);
    registerCbInput(_changeCallback, field, reinterpret_cast<void*>(static_cast<std::uintptr_t>(bit)));
    // The lock list follows the container's order (that of lockAll), so
    // a thread holding the node's fields in that order never waits on us
    // while we wait on it.
    KIVOScopedLock guard(this);
    // Built aside: the old list holds the only reference to a watched field
    // already taken out of the container, which must not be freed while it
    // is still to be carried over.
    std::vector<boost::intrusive_ptr<Field>> refs;
    for (const FieldMap* map : {&inputs(), &outputs()})
        for (const auto& entry : *map)
            if (entry.second.get() != nodeMask && _changeCallback->isManaged(entry.second.get()))
                refs.push_back(entry.second);
    // A watched field not (or no longer) in the container goes last.
    bool listed = std::find(refs.begin(), refs.end(), field) != refs.end();
    if (!listed && field != nodeMask)
        refs.emplace_back(field);
    detail::Announcements::forEachWatched(*this, kAllFields,
                                          [&refs](Field* kept)
                                          {
                                              if (std::find(refs.begin(), refs.end(), kept) == refs.end())
                                                  refs.emplace_back(kept);
                                          });
    _watchedFieldRefs.swap(refs);
    _inlineWatchedCount = 0;
    _moreWatchedFields.clear();
    for (const auto& kept : _watchedFieldRefs)
    {
        const std::uint32_t keptBit = detail::Announcements::announceBit(*this, kept.get());
        if (_inlineWatchedCount < kInlineWatched)
        {
            _inlineWatched[_inlineWatchedCount] = kept.get();
            _inlineWatchedShift[_inlineWatchedCount++] = static_cast<std::uint8_t>(__builtin_ctz(keptBit));
        }
        else
            _moreWatchedFields.push_back(WatchedField{kept.get(), keptBit});
    }
    _moreWatched = !_moreWatchedFields.empty();
}

void Node3D::fieldChanged(Listener* listener, CallbackEvent*, void* data)
{
    const std::uint32_t bit = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data));
    detail::Announcements::notePending(*static_cast<Node3D*>(listener), bit ? bit : detail::Announcements::kEveryField);
}

void Node3D::requestUpdate()
{
    detail::Announcements::requestUpdate(*this);
}

bool Node3D::isUpdatePending() const
{
    return detail::Announcements::pendingFields(*this).load(std::memory_order_relaxed) != 0;
}

void Node3D::runUpdate(osg::Node* node, osg::NodeVisitor* nv)
{
    std::atomic<std::uint32_t>& pending = detail::Announcements::pendingFields(*this);
    // Acquire: what a writer did before asking (the mask's note) is seen.
    const std::uint32_t taken = pending.load(std::memory_order_acquire);
    if (taken)
        takeUpdate(pending, taken, node, nv);
}

void Node3D::nodeMaskCallBack(Listener* listener, CallbackEvent*, void*)
{
    // Drawn nodes take the mask in the update traversal (render thread); a
    // node no viewport shows takes it at once.
    Node3D* self = static_cast<Node3D*>(listener);
    if (!self)
        return;
    self->_nodeMaskPending.store(true, std::memory_order_relaxed);
    if (self->_osgNode && !self->hasViewport())
    {
        self->_osgNode->setNodeMask(self->nodeMask->getValue());
        self->nodeMask->setHasChanged(false);
    }
}

bool Node3D::isAllowedModelName(const std::string& name)
{
    return ModelCache::isAllowedModelName(name);
}

osg::Node* Node3D::readNodeFromFile(std::string path)
{
    kivoLog::log(ALWAYS) << getType()->getName() << " \"" << getName() << "\"" << endl;
    return readModelFile(path);
}

osg::Node* Node3D::readModelFile(const std::string& path, bool reportHit)
{
    bool hit = false;
    osg::ref_ptr<osg::Node> node = ModelCache::shared().lookUp(path, true, hit);
    // Written outside the lock: the log's own writing never holds up readers.
    if (node && hit && reportHit)
        reportCacheHit(path);
    return node.release();
}

osg::ref_ptr<osg::Node> Node3D::readSharedModelFile(const std::string& path, std::string* why)
{
    bool hit = false;
    return ModelCache::shared().lookUp(path, false, hit, why);
}

void Node3D::clearModelCache()
{
    ModelCache::shared().clear();
}

} // namespace viz3D
} // namespace display
} // namespace kivo
