// The depth-range renderer's node kinds. Below an SDRMaster, each SDRNode
// subgraph is drawn in a render stage of its own with near and far planes
// computed for it alone, from the farthest subgraph to the nearest, each
// clearing the depth buffer first; SDRPreNode subgraphs are drawn before
// all of them, with a clear of their own (colour and depth by default).
#ifndef KIVO_PLUGINS_SDRMASTER_SDRNODES_H
#define KIVO_PLUGINS_SDRMASTER_SDRNODES_H

#include <kivo/database/fields/SField>
#include <kivo/display/3D/nodes/Group3D>

#include <osg/Callback>

namespace kivo
{
namespace display
{
namespace viz3D
{

/// Orders the depth-range nodes below it once per cull; the stage that
/// encloses it no longer clears colour (a pre node does, when wanted).
class SDRMaster : public Group3D
{
    KIVO_DECLARE_TYPE()

public:
    SDRMaster();
    ~SDRMaster() override;
};

/// A subgraph drawn with a depth range of its own.
class SDRNode : public Group3D
{
    KIVO_DECLARE_TYPE()

public:
    SDRNode();
    ~SDRNode() override;
};

/// A subgraph drawn first, in a stage that clears what clearMode names
/// ("color", "depth", "accum", "stencil", in any case, anywhere in the
/// text) with clearColor (alpha 0).
class SDRPreNode : public Group3D
{
    KIVO_DECLARE_TYPE()

public:
    SDRPreNode();
    ~SDRPreNode() override;

    void osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv) override;

    kivo::database::SFString* clearMode;
    kivo::database::SFVec3* clearColor;
};

/// Installs callback as node's cull callback, with the one it had (if
/// any) nested under it so that it still runs when the new one traverses;
/// the node is never frustum-culled, so the callback is always reached.
void installSdrCullCallback(osg::Node* node, osg::Callback* callback);

} // namespace viz3D
} // namespace display
} // namespace kivo

#endif
