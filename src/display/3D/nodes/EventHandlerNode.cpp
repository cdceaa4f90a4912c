/*
 * Connects database nodes to osgGA event handling. ManipulatorNode puts each camera manipulator it
 * is given inside an InnerPlayListManipulator and installs that wrapper as its event handler.
 * Events and matrices pass through the wrapper to the manipulator, and each frame event first
 * calls the node's update hook. The node only observes its wrappers, which others may keep alive,
 * and detaches those that remain when it is destroyed.
 */
#include <kivo/basic/Log>
#include <kivo/display/3D/nodes/EventHandlerNode>
#include <kivo/display/3D/nodes/ManipulatorNode>

#include <algorithm>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

EventHandlerNode::EventHandlerNode() : Node() {}

EventHandlerNode::~EventHandlerNode()
{
    _handler = nullptr;
}

void EventHandlerNode::setEventHandler(osgGA::GUIEventHandler* handler)
{
    if (handler == _handler.get())
        return;
    _handler = handler;
}

InnerPlayListManipulator::InnerPlayListManipulator(ManipulatorNode* node, osgGA::CameraManipulator* manipulator)
    : _manipulator(manipulator), _node(node)
{
}

InnerPlayListManipulator::~InnerPlayListManipulator() = default;

bool InnerPlayListManipulator::handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& us)
{
    // Without an owner the event is reported as not handled, and the manipulator does not see it
    // either.
    if (!_node)
        return false;
    // The hook runs before the manipulator handles the same frame event, so what it changes there
    // counts in this frame.
    if (ea.getEventType() == osgGA::GUIEventAdapter::FRAME)
        _node->updateManipulatorCallback();
    return _manipulator ? _manipulator->handle(ea, us) : false;
}

void InnerPlayListManipulator::setByMatrix(const osg::Matrixd& matrix)
{
    if (_manipulator)
        _manipulator->setByMatrix(matrix);
}

void InnerPlayListManipulator::setByInverseMatrix(const osg::Matrixd& matrix)
{
    if (_manipulator)
        _manipulator->setByInverseMatrix(matrix);
}

osg::Matrixd InnerPlayListManipulator::getMatrix() const
{
    // Does not depend on the owner: a detached wrapper still answers with its manipulator's
    // matrix.
    return _manipulator ? _manipulator->getMatrix() : osg::Matrixd::identity();
}

osg::Matrixd InnerPlayListManipulator::getInverseMatrix() const
{
    return _manipulator ? _manipulator->getInverseMatrix() : osg::Matrixd::identity();
}

ManipulatorNode::ManipulatorNode(Manager* manager, CallbackThread* thread)
    : EventHandlerNode(), Listener(manager, thread), _manipulator(nullptr)
{
    autoComputeHomePosition = new SFBool(INPUT, "autoComputeHomePosition", this, true);
    intersectTraversalMask = new SFInt(INPUT, "intersectTraversalMask", this, 1);
    registerCbInput(registerCallback(&ManipulatorNode::autoComputeHomePositionCallBack), autoComputeHomePosition,
                    nullptr);
    registerCbInput(registerCallback(&ManipulatorNode::intersectTraversalMaskCallBack), intersectTraversalMask,
                    nullptr);
}

ManipulatorNode::~ManipulatorNode()
{
    // A wrapper may outlive this node in a viewport's handler list: it must
    // neither call the hook of a node that is gone nor go on acting for it.
    for (osg::observer_ptr<InnerPlayListManipulator>& wrapper : _wrappers)
    {
        osg::ref_ptr<InnerPlayListManipulator> alive;
        // lock() takes a reference only if the wrapper still exists, and alive then keeps it from
        // being deleted during detachOwner().
        if (wrapper.lock(alive))
            alive->detachOwner();
    }
}

void ManipulatorNode::setMatrixManipulator(osgGA::CameraManipulator* manipulator)
{
    if (!manipulator)
    {
        kivoLog::log(ERROR) << "kivo::display::viz3D::ManipulatorNode::setMatrixManipulator : no manipulator given"
                            << endl;
        // The manipulator and handler set earlier stay in place.
        return;
    }
    // Held here because _wrappers does not own it: without this reference nothing would keep the
    // wrapper alive until setEventHandler() takes it.
    osg::ref_ptr<InnerPlayListManipulator> wrapper = new InnerPlayListManipulator(this, manipulator);
    // Entries of deleted wrappers go, so repeated calls do not pile them up; replaced wrappers
    // that are still alive stay listed for the destructor to detach.
    _wrappers.erase(std::remove_if(_wrappers.begin(), _wrappers.end(),
                                   [](const osg::observer_ptr<InnerPlayListManipulator>& old) { return !old.valid(); }),
                    _wrappers.end());
    _wrappers.push_back(wrapper.get());
    _manipulator = manipulator;
    setEventHandler(wrapper.get());
}

void ManipulatorNode::autoComputeHomePositionCallBack(Listener* listener, CallbackEvent*, void*)
{
    ManipulatorNode* self = static_cast<ManipulatorNode*>(listener);
    if (self->_manipulator)
        self->_manipulator->setAutoComputeHomePosition(self->autoComputeHomePosition->getValue());
}

void ManipulatorNode::intersectTraversalMaskCallBack(Listener* listener, CallbackEvent*, void*)
{
    ManipulatorNode* self = static_cast<ManipulatorNode*>(listener);
    // The field is signed and the mask is not: -1 becomes a mask with every bit set, and the
    // default 1 selects the lowest bit alone.
    if (self->_manipulator)
        self->_manipulator->setIntersectTraversalMask(
            static_cast<unsigned int>(self->intersectTraversalMask->getValue()));
}

} // namespace viz3D
} // namespace display
} // namespace kivo
