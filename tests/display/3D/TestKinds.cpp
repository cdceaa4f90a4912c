/*
 * Implements scene node kinds and an event handler whose work a test can observe afterwards.
 * Constructors set up the OSG node and any INPUT fields, then mark the fields changed. An
 * overridden update callback runs the Node3D one first, looks at the change flags, does its work
 * and clears the flags, so an unchanged field costs nothing on the next update. The handler
 * instead appends to a list behind a mutex, which its reading methods take too. A single function
 * runs init for the registered kinds.
 */
#include "TestKinds.h"

#include <kivo/basic/Log>
#include <kivo/display/3D/Converter>

#include <osg/ShapeDrawable>

using namespace kivo::database;
using namespace kivo::display::viz3D;

namespace kivo
{
namespace test
{

KIVO_REGISTER_TYPE_AS(SpyNode, Node3D, "SpyNode", new SpyNode)

SpyNode::SpyNode()
{
    value = new SFFloat(INPUT, "value", this, 0.0f);
    other = new SFFloat(INPUT, "other", this, 0.0f);
    setOsgNode(new osg::Group);
    markFieldsChanged();
}

void SpyNode::addViewport3D(Viewport3D* viewport)
{
    Node3D::addViewport3D(viewport);
    viewport->addLight(this);
}

void SpyNode::removeViewport3D(Viewport3D* viewport)
{
    Node3D::removeViewport3D(viewport);
    viewport->removeLight(this);
}

void SpyNode::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    Node3D::osgUpdateNodeCallback(node, nv);
    ++updates;
    updateThread = std::this_thread::get_id();
    // The call was already counted above, so updates counts callbacks while the copy counters
    // count changes: one write followed by three updates adds 3 to updates and 1 to valueCopies.
    if (!anyChanged(value, other))
        return;
    ScopedFieldsLock hold(this);
    if (value->hasChanged())
    {
        copied = value->getValue();
        ++valueCopies;
        value->setHasChanged(false);
    }
    if (other->hasChanged())
    {
        ++otherCopies;
        other->setHasChanged(false);
    }
}

KIVO_REGISTER_TYPE_AS(TestTransform, Group3D, "TestTransform", new TestTransform)

TestTransform::TestTransform() : Group3D(new osg::MatrixTransform, nullptr, nullptr)
{
    translation = new SFVec3(INPUT, "translation", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    markFieldsChanged();
}

void TestTransform::applyLocalTransform(osg::Matrixf& matrix)
{
    osg::MatrixTransform* transform = static_cast<osg::MatrixTransform*>(getOsgNode());
    // OSG transforms row vectors, so the left factor applies first: with translation (1, 0, 0) and
    // an incoming scale by 2, the origin lands at (2, 0, 0).
    matrix = osg::Matrixf(transform->getMatrix()) * matrix;
}

void TestTransform::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    Node3D::osgUpdateNodeCallback(node, nv);
    if (!translation->hasChanged())
        return;
    ScopedFieldsLock hold(this);
    static_cast<osg::MatrixTransform*>(node)->setMatrix(
        osg::Matrix::translate(Converter::convertToOsg(translation->getValue())));
    translation->setHasChanged(false);
}

KIVO_REGISTER_TYPE_AS(BoxNode, Node3D, "BoxNode", new BoxNode)

BoxNode::BoxNode()
{
    setOsgNode(makeBox(osg::Vec4(1.0f, 0.0f, 0.0f, 1.0f), 1.0f));
    markFieldsChanged();
}

osg::Geode* BoxNode::makeBox(const osg::Vec4& colour, float size, const osg::Vec3& centre)
{
    osg::Geode* geode = new osg::Geode;
    osg::ShapeDrawable* box = new osg::ShapeDrawable(new osg::Box(centre, size));
    box->setColor(colour);
    geode->addDrawable(box);
    geode->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    return geode;
}

KIVO_REGISTER_TYPE_AS(FatalNode, Node3D, "FatalNode", new FatalNode)

FatalNode::FatalNode()
{
    explode = new SFBool(INPUT, "explode", this, false);
    setOsgNode(new osg::Group);
    markFieldsChanged();
}

void FatalNode::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    Node3D::osgUpdateNodeCallback(node, nv);
    if (!explode->hasChanged())
        return;
    // Cleared before the FATAL line throws, so the flag is not left set and a later update returns
    // early.
    explode->setHasChanged(false);
    if (explode->getValue())
        kivoLog::log(FATAL) << "FatalNode : armed node went off" << endl;
}

KIVO_REGISTER_TYPE(HandlerNode, Node)
KIVO_REGISTER_TYPE(ManipulatorNode, Node)

bool SpyHandler::handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter& aa)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _seen.push_back(Seen{static_cast<int>(ea.getEventType()), ea.getKey(), ea.getXnormalized(), ea.getYnormalized(),
                         dynamic_cast<Viewport3D*>(&aa) != nullptr});
    // Event types are single bits, so one mask can name several; a mask of 0 handles nothing. The
    // event is recorded either way.
    return (ea.getEventType() & _takes) != 0;
}

std::vector<SpyHandler::Seen> SpyHandler::seen() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    // The copy is made under the lock, so the caller can walk it while further events arrive.
    return _seen;
}

int SpyHandler::count(int type) const
{
    std::lock_guard<std::mutex> guard(_mutex);
    int n = 0;
    for (const Seen& s : _seen)
        n += s.type == type ? 1 : 0;
    return n;
}

void registerTestKinds()
{
    SpyNode::init();
    TestTransform::init();
    BoxNode::init();
    FatalNode::init();
    HandlerNode::init();
    ManipulatorNode::init();
}

} // namespace test
} // namespace kivo
