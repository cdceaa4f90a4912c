#include <kivo/display/3D/nodes/GroupInline>
#include <kivo/display/3D/nodes/Inline>

#include <osg/NodeVisitor>
#include <osgDB/Options>

#include <typeinfo>

namespace kivo
{
namespace display
{
namespace viz3D
{

InlineModelFile::InlineModelFile(std::string name, osgDB::Options* options) : _name(std::move(name)), _options(options)
{
}

InlineModelFile::~InlineModelFile() = default;

InlineUrlNode::InlineUrlNode() = default;

InlineUrlNode::InlineUrlNode(const InlineUrlNode& other, const osg::CopyOp& copyop)
    : osg::Group(other, copyop), _file(other._file)
{
}

InlineUrlNode::~InlineUrlNode() = default;

bool InlineUrlNode::addChild(osg::Node* child)
{
    // What the pager does for a proxy's request once its model is merged.
    _request = nullptr;
    if (!child)
        return false;
    // The model takes this node's place in every inline that still waits
    // for it through this node: the inline's own group becomes the model's
    // parent, and an inline keeps and draws one node less. A node that no
    // inline holds any more (its url was replaced while the pager read)
    // keeps what comes late to itself.
    osg::ref_ptr<InlineUrlNode> self(this);
    bool placed = false;
    for (unsigned int i = getNumParents(); i-- > 0;)
    {
        // The exact type is one comparison; a cast only for another kind.
        osg::Group* parent = getParent(i);
        auto* owner = typeid(*parent) == typeid(GroupInline) ? static_cast<GroupInline*>(parent)
                                                             : dynamic_cast<GroupInline*>(parent);
        if (owner && owner->getURL() == this)
        {
            owner->setURL(child);
            placed = true;
        }
    }
    return placed || osg::Group::addChild(child);
}

void InlineUrlNode::traverse(osg::NodeVisitor& nv)
{
    osg::NodeVisitor::DatabaseRequestHandler* pager = nv.getDatabaseRequestHandler();
    if (pager && _file.valid() && _children.empty())
    {
        // The node path ends here, so the pager hangs the model under this
        // node; the priority is a proxy's.
        pager->requestNodeFile(_file->getName(), nv.getNodePath(), 1.0f, nv.getFrameStamp(), _request,
                               _file->getOptions());
        return;
    }
    osg::Group::traverse(nv);
}

GroupInline::GroupInline()
{
    // Two fixed slots: the URL model at 0, the box at 1.
    _emptyURL = new InlineUrlNode;
    addChild(_emptyURL.get());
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

void GroupInline::place(unsigned int index, osg::Node* node)
{
    if (node)
    {
        setChild(index, node);
        if (index == 0)
            _emptyURL = nullptr;
        return;
    }
    if (index == 0)
    {
        _emptyURL = new InlineUrlNode;
        setChild(index, _emptyURL.get());
        return;
    }
    setChild(index, new osg::Group);
}

void GroupInline::setURL(osg::Node* node)
{
    place(0, node);
    _url = node;
    dirtyBound();
}

void GroupInline::setURLFile(InlineModelFile* file)
{
    if (!file)
    {
        setURL(nullptr);
        return;
    }
    if (_emptyURL && getNumChildren() > 0 && getChild(0) == _emptyURL.get())
    {
        // The first file of this inline: no new node, no swap.
        _emptyURL->setFile(file);
        _url = _emptyURL;
        _emptyURL = nullptr;
        dirtyBound();
        return;
    }
    osg::ref_ptr<InlineUrlNode> node = new InlineUrlNode;
    node->setFile(file);
    setURL(node.get());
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
