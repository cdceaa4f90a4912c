/*
 * Wraps osg::Camera in group nodes whose children are drawn after the scene and over it.
 * CameraNode takes its projection from a field, which its update callback copies to the camera
 * when the changed flag is set. PostRender has no such field and works within the matrices it
 * inherits.
 */
#include <kivo/display/3D/nodes/CameraNode>
#include <kivo/display/3D/Converter>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

namespace
{

/// The settings both post-render cameras share: drawn after the scene,
/// over it, with only the depth buffer cleared, never culled away.
void setUpPostRenderCamera(osg::Camera* camera, osg::Camera::ReferenceFrame frame)
{
    camera->setCullingActive(false);
    camera->setReferenceFrame(frame);
    camera->setTransformOrder(osg::Camera::POST_MULTIPLY);
    // The colours already drawn stay, while the scene's depths are dropped so that they cannot
    // hide these children.
    camera->setClearMask(GL_DEPTH_BUFFER_BIT);
    camera->setRenderOrder(osg::Camera::POST_RENDER, 0);
}

} // namespace

KIVO_REGISTER_TYPE_AS(CameraNode, Group3D, "CameraNode", new CameraNode)

const kivo::basic::Matrix& CameraNode::defaultProjection()
{
    static const kivo::basic::Matrix frustum = []
    {
        kivo::basic::Matrix m;
        // The near plane at 0.1 is 0.4 wide; the far plane at 0.5 is five times as far, hence 2.0
        // wide.
        m.makeFrustum(-0.2f, 0.2f, -0.2f, 0.2f, 0.1f, 0.5f);
        return m;
    }();
    return frustum;
}

CameraNode::CameraNode(Manager* manager, CallbackThread* thread) : Group3D(new osg::Camera, manager, thread)
{
    projectionMatrix = new SFMatrix(INPUT, "projectionMatrix", this, defaultProjection());
    osg::Camera* camera = static_cast<osg::Camera*>(getOsgNode());
    // Absolute: the view and projection of the cameras above are not combined with this one's.
    setUpPostRenderCamera(camera, osg::Camera::ABSOLUTE_RF);
    // The same frustum as defaultProjection(), so the camera agrees with the field's default
    // before any update has run.
    camera->setProjectionMatrix(osg::Matrixd::frustum(-0.2, 0.2, -0.2, 0.2, 0.1, 0.5));
    markFieldsChanged();
}

CameraNode::~CameraNode() = default;

void CameraNode::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    Node3D::osgUpdateNodeCallback(node, nv);
    if (!projectionMatrix->hasChanged())
        return;
    if (osg::Camera* camera = dynamic_cast<osg::Camera*>(node))
        camera->setProjectionMatrix(osg::Matrixd(Converter::convertToOsg(projectionMatrix->getValue())));
    // Cleared only after the value was read; until the flag is set again, updates stop at the test
    // above.
    projectionMatrix->setHasChanged(false);
}

KIVO_REGISTER_TYPE_AS(PostRender, Group3D, "PostRender", new PostRender)

PostRender::PostRender(Manager* manager, CallbackThread* thread) : Group3D(new osg::Camera, manager, thread)
{
    osg::Camera* camera = static_cast<osg::Camera*>(getOsgNode());
    setUpPostRenderCamera(camera, osg::Camera::RELATIVE_RF);
    markFieldsChanged();
}

PostRender::~PostRender() = default;

void PostRender::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    Node3D::osgUpdateNodeCallback(node, nv);
}

KIVO_REGISTER_TYPE_AS(CameraConfig, kivo::database::Node, "CameraConfig", new CameraConfig)

CameraConfig::CameraConfig() : Node() {}

CameraConfig::~CameraConfig() = default;

} // namespace viz3D
} // namespace display
} // namespace kivo
