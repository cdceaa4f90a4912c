/*
 * Defines three scene group types that do their rendering work through cull callbacks installed by
 * their constructors. The master's callback numbers the subgraphs below it, and the other two draw
 * theirs in separate render stages. The pre node's update also copies its changed fields into its
 * callback.
 */
#include "SDRNodes.h"

#include "SDRCull.h"

#include <kivo/basic/Log>
#include <kivo/display/3D/Converter>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(SDRMaster, Group3D, "SDRMaster", new SDRMaster)
KIVO_REGISTER_TYPE_AS(SDRNode, Group3D, "SDRNode", new SDRNode)
KIVO_REGISTER_TYPE_AS(SDRPreNode, Group3D, "SDRPreNode", new SDRPreNode)

void installSdrCullCallback(osg::Node* node, osg::Callback* callback)
{
    // With culling active, a node outside the view would be skipped before its callback ran,
    // leaving a gap in the numbered order.
    node->setCullingActive(false);
    node->getOrCreateStateSet();
    // The reference keeps the earlier callback alive while setCullCallback replaces it. The new
    // one must be outermost, because the collector casts what getCullCallback returns.
    osg::ref_ptr<osg::Callback> previous = node->getCullCallback();
    node->setCullCallback(callback);
    if (previous)
        callback->addNestedCallback(previous.get());
}

SDRMaster::SDRMaster() : Group3D(nullptr, nullptr)
{
    installSdrCullCallback(getOsgNode(), new CSDRMasterCullCallback);
}

SDRMaster::~SDRMaster() = default;

SDRNode::SDRNode() : Group3D(nullptr, nullptr)
{
    // Mode 1 is nonzero, which selects computed near and far planes.
    installSdrCullCallback(getOsgNode(), new CSDRCullCallback(1));
}

SDRNode::~SDRNode() = default;

SDRPreNode::SDRPreNode() : Group3D(nullptr, nullptr)
{
    clearMode = new SFString(INPUT, "clearMode", this, "color depth");
    clearColor = new SFVec3(INPUT, "clearColor", this, kivo::basic::Vec3(0.2f, 0.2f, 0.5f));
    // Must precede the update call below, which looks this callback up to store the field values.
    installSdrCullCallback(getOsgNode(), new CSDRPreCullCallback);
    markFieldsChanged();
    // The stage carries the field values from the first frame on.
    SDRPreNode::osgUpdateNodeCallback(getOsgNode(), nullptr);
}

SDRPreNode::~SDRPreNode() = default;

void SDRPreNode::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    // The node mask still follows its field.
    Node3D::osgUpdateNodeCallback(node, nv);
    CSDRPreCullCallback* callback = node ? dynamic_cast<CSDRPreCullCallback*>(node->getCullCallback()) : nullptr;
    if (!callback)
    {
        kivoLog::log(WARNING) << "kivo::display::viz3D::SDRPreNode::osgUpdateNodeCallback : Cannot find pre-callback "
                                 "in node. No update done."
                              << endl;
        return;
    }
    if (clearMode->hasChanged())
    {
        // The initial "color depth" gives 0x4000 | 0x100 = 0x4100.
        callback->setStageClearMask(static_cast<int>(clearMaskFromWords(clearMode->getValue())));
        clearMode->setHasChanged(false);
    }
    if (clearColor->hasChanged())
    {
        callback->setStageClearColor(Converter::convertTCtoOC(clearColor->getValue()));
        clearColor->setHasChanged(false);
    }
}

} // namespace viz3D
} // namespace display
} // namespace kivo
