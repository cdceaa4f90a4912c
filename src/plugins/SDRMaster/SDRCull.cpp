#include "SDRCull.h"

#include <osg/Notify>
#include <osg/Transform>

#include <algorithm>
#include <cctype>

namespace kivo
{
namespace display
{
namespace viz3D
{

unsigned int clearMaskFromWords(const std::string& text)
{
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    unsigned int mask = 0;
    if (lower.find("color") != std::string::npos)
        mask |= 0x4000;
    if (lower.find("depth") != std::string::npos)
        mask |= 0x100;
    if (lower.find("accum") != std::string::npos)
        mask |= 0x200;
    if (lower.find("stencil") != std::string::npos)
        mask |= 0x400;
    return mask;
}

float sdrSortKey(const osg::BoundingSphere& sphere, const osg::Matrixd& localToEye)
{
    osg::Matrixd eyeToLocal;
    eyeToLocal.invert(localToEye);
    const osg::Vec3d eye = eyeToLocal.preMult(osg::Vec3d(0.0, 0.0, 0.0));
    const osg::Vec3d centre = localToEye.preMult(osg::Vec3d(sphere.center()));
    const double centreDistance2 = centre.length2();
    if (sphere.contains(eye))
        return static_cast<float>(centreDistance2);
    const osg::Vec4d radius = localToEye.preMult(osg::Vec4d(sphere.radius(), 0.0, 0.0, 0.0));
    return static_cast<float>(centreDistance2 - radius.length2());
}

// ---------------------------------------------------------------- tracker

CDepListTracker* CDepListTracker::instance()
{
    // Made once and never freed: stages may be handed over by any cull of
    // the process, up to its end.
    static CDepListTracker* tracker = []
    {
        CDepListTracker* made = new CDepListTracker;
        made->ref();
        return made;
    }();
    return tracker;
}

CDepListTracker::~CDepListTracker() = default;

void CDepListTracker::store(int index, osgUtil::RenderStage* parent, osgUtil::RenderStage* stage)
{
    pending.push_back(Entry{index, parent, stage});
}

bool CDepListTracker::take(int index, osg::ref_ptr<osgUtil::RenderStage>& parent,
                           osg::ref_ptr<osgUtil::RenderStage>& stage)
{
    for (auto entry = pending.begin(); entry != pending.end(); ++entry)
    {
        if (entry->index == index)
        {
            parent = std::move(entry->parent);
            stage = std::move(entry->stage);
            pending.erase(entry);
            return true;
        }
    }
    parent = nullptr;
    stage = nullptr;
    return false;
}

void CDepListTracker::flush()
{
    if (pending.empty())
        return;
    // A node numbered but never culled (below a switched-off switch, a
    // frustum-culled group, a hidden room) leaves a gap: without this the
    // stages after it would wait for ever, and every nearer subgraph would
    // vanish with it.
    std::stable_sort(pending.begin(), pending.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
    for (Entry& entry : pending)
        if (entry.parent && entry.stage)
            entry.parent->addPreRenderStage(entry.stage.get(), 0);
    pending.clear();
}

void CDepListTracker::startPass()
{
    if (!pending.empty())
    {
        const std::size_t n = pending.size();
        osg::notify(osg::WARN) << "Non-empty dependancy list tracker found : " << n << " object" << (n == 1 ? "" : "s")
                               << (n == 1 ? " has" : " have") << " not been rendered.\n";
    }
    pending.clear();
    nextIndex = 0;
    ++pass;
}

// ---------------------------------------------------------------- collection

SdrCollection& SdrCollection::instance()
{
    static SdrCollection* collection = new SdrCollection;
    return *collection;
}

CCollectSDRCBVisitor::CCollectSDRCBVisitor(SdrCollection& collection, osgUtil::CullVisitor* cv)
    : osg::NodeVisitor(osg::NodeVisitor::TRAVERSE_ALL_CHILDREN), _collection(collection), _cv(cv)
{
}

void CCollectSDRCBVisitor::apply(osg::Node& node)
{
    if (CSDRCullCallback* callback = dynamic_cast<CSDRCullCallback*>(node.getCullCallback()))
    {
        // Numbered anew by this pass, or not drawn: an index left from an
        // earlier pass could take a live node's place.
        callback->setIndex(-1, 0);
        if (callback->isPre())
            _collection.preNodes.emplace_back(&node, callback);
        else
        {
            const osg::BoundingSphere& sphere = node.getBound();
            if (sphere.radius() < 0.0f)
            {
                if (callback->firstInvalidBound())
                    osg::notify(osg::WARN) << "Invalid bounding sphere in SDR : subgraph ignored." << std::endl;
            }
            else
            {
                const osg::Matrixd localToEye = osg::computeLocalToEye(*_cv->getModelViewMatrix(), getNodePath(), true);
                _collection.keyedNodes.push_back(SdrCollection::Keyed{sdrSortKey(sphere, localToEye), &node, callback});
            }
        }
    }
    traverse(node);
}

void sdrMasterPass(SdrCollection& collection, osg::Node* master, osgUtil::CullVisitor* cv)
{
    CDepListTracker* tracker = CDepListTracker::instance();
    tracker->startPass();
    collection.clear();
    CCollectSDRCBVisitor collect(collection, cv);
    // The collector sees what the cull visitor sees of node masks.
    collect.setTraversalMask(cv->getTraversalMask());
    collect.setNodeMaskOverride(cv->getNodeMaskOverride());
    master->accept(collect);
    std::sort(collection.keyedNodes.begin(), collection.keyedNodes.end(),
              [](const SdrCollection::Keyed& a, const SdrCollection::Keyed& b) { return a.key > b.key; });
    int i = 0;
    for (auto& pre : collection.preNodes)
        pre.second->setIndex(i++, tracker->pass);
    for (SdrCollection::Keyed& keyed : collection.keyedNodes)
        keyed.callback->setIndex(i++, tracker->pass);
}

// ---------------------------------------------------------------- master

CSDRMasterCullCallback::~CSDRMasterCullCallback() = default;

void CSDRMasterCullCallback::operator()(osg::Node* node, osg::NodeVisitor* nv)
{
    osgUtil::CullVisitor* cv = nv ? nv->asCullVisitor() : nullptr;
    if (!cv)
    {
        traverse(node, nv);
        return;
    }
    // The stage that encloses the master, also below a nested camera of
    // its own (the visitor's root stage would be another camera's).
    osgUtil::RenderStage* enclosing = cv->getCurrentRenderBin()->getStage();
    enclosing->setClearMask(enclosing->getClearMask() & ~GLbitfield(0x4000));
    SdrCollection& collection = SdrCollection::instance();
    sdrMasterPass(collection, node, cv);
    traverse(node, nv);
    CDepListTracker::instance()->flush();
    // Nothing of this pass is kept: its nodes may be gone by the next one.
    collection.clear();
}

// ---------------------------------------------------------------- nodes

CSDRCullCallback::CSDRCullCallback(int nearFarMode, int clearMask, const osg::Vec4& clearColor)
    : _nearFarMode(nearFarMode), _stageClearMask(clearMask), _stageClearColor(clearColor)
{
}

CSDRCullCallback::~CSDRCullCallback() = default;
CSDRPreCullCallback::~CSDRPreCullCallback() = default;

int CSDRCullCallback::getIndex() const
{
    return _pass == CDepListTracker::instance()->pass ? _index : -1;
}

void CSDRCullCallback::operator()(osg::Node* node, osg::NodeVisitor* nv)
{
    if (_inside)
    {
        // The second visit, below the projection node: the children only.
        nv->traverse(*node);
        return;
    }
    osgUtil::CullVisitor* cv = nv ? nv->asCullVisitor() : nullptr;
    if (cv && (cv->getTraversalMode() == osg::NodeVisitor::TRAVERSE_ALL_CHILDREN ||
               cv->getTraversalMode() == osg::NodeVisitor::TRAVERSE_ACTIVE_CHILDREN))
        sdrCull(node, cv);
    else
        traverse(node, nv);
}

void CSDRCullCallback::cullWithComputedPlanes(osg::Node* node, osgUtil::CullVisitor* cv)
{
    if (node->getBound().radius() < 0.0f)
    {
        // Nothing to draw, and no number to draw it at; but what loads
        // once culled (an inline's model) must still be asked for, or the
        // subgraph never gets the bound it waits for.
        traverse(node, cv);
        return;
    }
    // The visitor pushed a transform's own matrix before calling us; the
    // projection node's visit pushes it again.
    osg::ref_ptr<osg::RefMatrix> modelView;
    if (node->asTransform())
    {
        modelView = cv->getModelViewMatrix();
        cv->popModelViewMatrix();
    }
    const osg::CullSettings::ComputeNearFarMode oldMode = cv->getComputeNearFarMode();
    const unsigned int oldInheritance = cv->getInheritanceMask();
    cv->setComputeNearFarMode(static_cast<osg::CullSettings::ComputeNearFarMode>(_nearFarMode));
    if (!_projection)
        _projection = new osg::Projection;
    _projection->setMatrix(*cv->getProjectionMatrix());
    _projection->addChild(node);
    _inside = true;
    _projection->accept(*cv);
    _inside = false;
    // Holds the node only while it is culled: a node never holds itself.
    _projection->removeChildren(0, _projection->getNumChildren());
    cv->setComputeNearFarMode(oldMode);
    cv->setInheritanceMask(oldInheritance);
    if (modelView)
        cv->pushModelViewMatrix(modelView.get(), osg::Transform::RELATIVE_RF);
}

void CSDRCullCallback::cullWithExplicitPlanes(osg::Node* node, osgUtil::CullVisitor* cv)
{
    if (_zNear == kUnsetPlane && _zFar == -kUnsetPlane)
    {
        osg::notify(osg::WARN) << "Depth values zNear and zFar have not been set in CSDRCullCallback. Unpredictable "
                                  "results may happen."
                               << std::endl;
        // A perspective from the unset values would draw nothing sensible:
        // the subgraph keeps the enclosing projection.
        traverse(node, cv);
        return;
    }
    double fovy = 0.0, aspect = 0.0, oldNear = 0.0, oldFar = 0.0;
    cv->getProjectionMatrix()->getPerspective(fovy, aspect, oldNear, oldFar);
    osg::ref_ptr<osg::RefMatrix> projection = new osg::RefMatrix;
    projection->makePerspective(fovy, aspect, _zNear, _zFar);
    // The visitor would clamp the explicit planes to what it computed on
    // the pop.
    const osg::CullSettings::ComputeNearFarMode oldMode = cv->getComputeNearFarMode();
    const unsigned int oldInheritance = cv->getInheritanceMask();
    cv->setComputeNearFarMode(osg::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
    cv->pushProjectionMatrix(projection.get());
    traverse(node, cv);
    cv->popProjectionMatrix();
    cv->setComputeNearFarMode(oldMode);
    cv->setInheritanceMask(oldInheritance);
}

void CSDRCullCallback::sdrCull(osg::Node* node, osgUtil::CullVisitor* cv)
{
    osgUtil::RenderBin* previousBin = cv->getCurrentRenderBin();
    osgUtil::RenderStage* parent = previousBin->getStage();

    osg::ref_ptr<osgUtil::RenderStage> stage = new osgUtil::RenderStage;
    stage->setPositionalStateContainer(parent->getPositionalStateContainer());
    stage->setClearMask(static_cast<GLbitfield>(_stageClearMask));
    stage->setClearColor(_stageClearColor);
    cv->setCurrentRenderBin(stage.get());

    if (_plainTraversal)
        traverse(node, cv);
    else if (_nearFarMode != 0)
        cullWithComputedPlanes(node, cv);
    else
        cullWithExplicitPlanes(node, cv);

    cv->setCurrentRenderBin(previousBin);

    const bool kept = isPre() || !stage->getStateGraphList().empty() || !stage->getRenderBinList().empty() ||
                      !stage->getRenderLeafList().empty();
    if (kept)
        // A stage without a viewport is not drawn at all.
        stage->setViewport(parent->getViewport());

    const int index = getIndex();
    if (index < 0)
        return; // numbered by no master pass of this cull: not drawn
    CDepListTracker* tracker = CDepListTracker::instance();
    if (index == tracker->nextIndex)
    {
        if (kept)
            parent->addPreRenderStage(stage.get(), 0);
        ++tracker->nextIndex;
        osg::ref_ptr<osgUtil::RenderStage> waitingParent, waiting;
        while (tracker->take(tracker->nextIndex, waitingParent, waiting))
        {
            if (waitingParent && waiting)
                waitingParent->addPreRenderStage(waiting.get(), 0);
            ++tracker->nextIndex;
        }
    }
    else if (kept)
        tracker->store(index, parent, stage.get());
    else
        tracker->store(index, nullptr, nullptr);
}

} // namespace viz3D
} // namespace display
} // namespace kivo
