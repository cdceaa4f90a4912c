// The cull side of the depth-range renderer: the callbacks its node kinds
// hang on their scene-graph nodes, the collection that orders them once per
// cull of a master, and the tracker that hands their render stages to the
// enclosing stage in that order.
#ifndef KIVO_PLUGINS_SDRMASTER_SDRCULL_H
#define KIVO_PLUGINS_SDRMASTER_SDRCULL_H

#include <osg/BoundingSphere>
#include <osg/Matrixd>
#include <osg/NodeCallback>
#include <osg/NodeVisitor>
#include <osg/Projection>
#include <osg/Vec4>
#include <osg/ref_ptr>
#include <osgUtil/CullVisitor>
#include <osgUtil/RenderStage>

#include <string>
#include <utility>
#include <vector>

namespace kivo
{
namespace display
{
namespace viz3D
{

/// The GL clear mask named by words found anywhere in text, in any letter
/// case: "color" 0x4000, "depth" 0x100, "accum" 0x200, "stencil" 0x400.
unsigned int clearMaskFromWords(const std::string& text);

/// The drawing-order key of a subgraph whose bound is sphere, seen through
/// the local-to-eye matrix: the squared eye distance of its centre, less
/// its squared eye-space radius unless the eye lies inside it. Larger keys
/// are drawn first.
float sdrSortKey(const osg::BoundingSphere& sphere, const osg::Matrixd& localToEye);

/// The cull callback of a depth-range node: the node's subgraph is drawn in
/// a render stage of its own, with near and far planes computed for it
/// alone, handed to the enclosing stage at the place the master gave it.
class CSDRCullCallback : public osg::NodeCallback
{
public:
    /// The largest float: the explicit planes' "unset" values.
    static constexpr double kUnsetPlane = 3.4028234663852886e38;

    explicit CSDRCullCallback(int nearFarMode = 1, int clearMask = 0x100,
                              const osg::Vec4& clearColor = osg::Vec4(0.0f, 0.0f, 0.0f, 0.0f));

    void operator()(osg::Node* node, osg::NodeVisitor* nv) override;
    virtual bool isPre() const { return false; }

    /// Draws the node's subgraph into a new stage and hands it over.
    void sdrCull(osg::Node* node, osgUtil::CullVisitor* cv);

    /// The place given by the master pass numbered pass; -1 (not drawn)
    /// when that pass did not number this node.
    void setIndex(int index, unsigned int pass)
    {
        _index = index;
        _pass = pass;
    }
    int getIndex() const;

    void setStageClearMask(int mask) { _stageClearMask = mask; }
    int getStageClearMask() const { return _stageClearMask; }
    void setStageClearColor(const osg::Vec4& colour) { _stageClearColor = colour; }
    const osg::Vec4& getStageClearColor() const { return _stageClearColor; }
    int getNearFarMode() const { return _nearFarMode; }
    void setNearFarMode(int mode) { _nearFarMode = mode; }
    void setDepthPlanes(double zNear, double zFar)
    {
        _zNear = zNear;
        _zFar = zFar;
    }
    void setPlainTraversal(bool plain) { _plainTraversal = plain; }
    /// True the first time only: the subgraph's missing bound is reported
    /// once, not on every frame while its content loads.
    bool firstInvalidBound()
    {
        const bool first = !_invalidBoundReported;
        _invalidBoundReported = true;
        return first;
    }

protected:
    ~CSDRCullCallback() override;

private:
    void cullWithComputedPlanes(osg::Node* node, osgUtil::CullVisitor* cv);
    void cullWithExplicitPlanes(osg::Node* node, osgUtil::CullVisitor* cv);

    int _index = -1;
    unsigned int _pass = 0;
    double _zNear = kUnsetPlane;
    double _zFar = -kUnsetPlane;
    bool _plainTraversal = false;
    bool _invalidBoundReported = false;
    int _nearFarMode;
    int _stageClearMask;
    osg::Vec4 _stageClearColor;
    /// Set while the node is culled again below the projection node: the
    /// callback then only lets the children be culled.
    bool _inside = false;
    /// The projection node the subgraph is culled under, made once and
    /// holding the node only while it is culled.
    osg::ref_ptr<osg::Projection> _projection;
};

/// The callback of a pre node: always drawn first, always keeps its stage.
class CSDRPreCullCallback : public CSDRCullCallback
{
public:
    CSDRPreCullCallback() : CSDRCullCallback(1, 0x100, osg::Vec4(0.0f, 0.0f, 0.0f, 0.0f)) {}
    bool isPre() const override { return true; }

protected:
    ~CSDRPreCullCallback() override;
};

/// The cull callback of a master: the enclosing stage no longer clears
/// colour, the nodes below are numbered, and the stages still waiting once
/// they were all culled are handed over in their order.
class CSDRMasterCullCallback : public osg::NodeCallback
{
public:
    void operator()(osg::Node* node, osg::NodeVisitor* nv) override;

protected:
    ~CSDRMasterCullCallback() override;
};

/// The nodes of one master pass.
struct SdrCollection
{
    struct Keyed
    {
        float key;
        osg::Node* node;
        CSDRCullCallback* callback;
    };
    std::vector<std::pair<osg::Node*, CSDRCullCallback*>> preNodes;
    std::vector<Keyed> keyedNodes;

    /// The process's collection (the render thread's: the viewer culls on
    /// one thread).
    static SdrCollection& instance();
    void clear()
    {
        preNodes.clear();
        keyedNodes.clear();
    }
};

/// Collects the depth-range nodes below a master: pre nodes in traversal
/// order, the others keyed by their distance from the eye.
class CCollectSDRCBVisitor : public osg::NodeVisitor
{
public:
    CCollectSDRCBVisitor(SdrCollection& collection, osgUtil::CullVisitor* cv);
    void apply(osg::Node& node) override;

private:
    SdrCollection& _collection;
    osgUtil::CullVisitor* _cv;
};

/// Orders, numbers and hands over the stages of one master pass.
void sdrMasterPass(SdrCollection& collection, osg::Node* master, osgUtil::CullVisitor* cv);

/// Hands the render stages to their parent stages in the numbered order.
class CDepListTracker : public osg::Referenced
{
public:
    static CDepListTracker* instance();

    struct Entry
    {
        int index;
        osg::ref_ptr<osgUtil::RenderStage> parent;
        osg::ref_ptr<osgUtil::RenderStage> stage;
    };

    void store(int index, osgUtil::RenderStage* parent, osgUtil::RenderStage* stage);
    bool take(int index, osg::ref_ptr<osgUtil::RenderStage>& parent, osg::ref_ptr<osgUtil::RenderStage>& stage);
    /// Hands over what still waits, in index order, and empties the list.
    void flush();
    /// Starts a master pass: what still waits is reported and dropped.
    void startPass();

    int nextIndex = 0;
    /// The number of the running master pass.
    unsigned int pass = 0;
    std::vector<Entry> pending;

protected:
    ~CDepListTracker() override;
};

} // namespace viz3D
} // namespace display
} // namespace kivo

#endif
