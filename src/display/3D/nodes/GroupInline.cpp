#include <kivo/display/3D/GroupInline>
#include <kivo/display/3D/Inline>

#include <osg/NodeVisitor>

namespace kivo
{
namespace display
{
namespace viz3D
{

GroupInline::GroupInline()
{
    // Two fixed slots: the URL model at 0, the box at 1.
    addChild(new osg::Group);
    addChild(new osg::Group);
}

GroupInline::GroupInline(const GroupInline& other, const osg::CopyOp& copyop)
    : osg::Group(other, copyop), _box(other._box), _url(other._url)
{
    // A copy shares both models, whatever the copy operation did to the
    // child list.
    removeChildren(0, getNumChildren());
    addChild(new osg::Group);
    addChild(new osg::Group);
    place(0, _url.get());
    place(1, _box.get());
}

GroupInline::~GroupInline() = default;

void GroupInline::accept(osg::NodeVisitor& nv)
{
    if (!nv.validNodeMask(*this))
        return;
    nv.pushOntoNodePath(this);
    nv.apply(static_cast<osg::Group&>(*this));
    nv.popFromNodePath();
}

void GroupInline::place(unsigned int index, osg::Node* node)
{
    setChild(index, node ? node : new osg::Group);
}

void GroupInline::setURL(osg::Node* node)
{
    place(0, node);
    _url = node;
    dirtyBound();
}

void GroupInline::setBox(osg::Node* node)
{
    place(1, node);
    _box = node;
    dirtyBound();
}

void GroupInline::traverse(osg::NodeVisitor& nv)
{
    // Generic visits (and intersection visits, which osg 3.6 gives a type
    // of their own) look at the stand-in only.
    osg::NodeVisitor::VisitorType kind = nv.getVisitorType();
    if ((kind == osg::NodeVisitor::NODE_VISITOR || kind == osg::NodeVisitor::INTERSECTION_VISITOR) && _box.valid())
    {
        _box->accept(nv);
        return;
    }
    if (_url.valid())
        _url->accept(nv);
    if (Inline::displaysBox() && _box.valid())
        _box->accept(nv);
}

osg::BoundingSphere GroupInline::computeBound() const
{
    if (_box.valid())
        return _box->getBound();
    if (_url.valid())
        return _url->getBound();
    return osg::Node::computeBound();
}

} // namespace viz3D
} // namespace display
} // namespace kivo
