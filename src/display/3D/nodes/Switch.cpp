/*
 * Shows or hides the children of a group according to two fields. index lists the positions to
 * turn on, with -1 for all and -2 for none; visible turns all on or off at once. The setters only
 * edit index, and osgUpdateNodeCallback later carries the change to the osg::Switch, so getValue,
 * which reads that node, answers for the last update and not for pending edits.
 */
#include <kivo/basic/Log>
#include <kivo/display/3D/nodes/Switch>

#include <iostream>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(Switch, Group3D, "switch", new Switch)

Switch::Switch(Manager* manager, CallbackThread* thread) : Group3D(new osg::Switch, manager, thread)
{
    index = new MFInt(INPUT, "index", this, 0);
    visible = new SFBool(INPUT, "visible", this, false);
    markFieldsChanged();
    // Starts with every child off (visible is false) until index or
    // visible is set; the call stays at this level on purpose.
    Switch::osgUpdateNodeCallback(getOsgNode(), nullptr);
}

Switch::~Switch() = default;

osg::Switch* Switch::osgSwitch() const
{
    return dynamic_cast<osg::Switch*>(const_cast<osg::Node*>(getOsgNode()));
}

void Switch::write()
{
    std::cout << "index Field : ";
    index->write(std::cout);
    std::cout << std::endl;
}

void Switch::setValue(unsigned int pos, bool value)
{
    int position = static_cast<int>(pos);
    if (value)
    {
        if (!index->contains(position))
            index->push(position, true);
    }
    else
        index->remove(position);
}

void Switch::setAllChildrenOn()
{
    index->clear();
    index->push(-1, true);
}

void Switch::setAllChildrenOff()
{
    index->clear();
    index->push(-2, true);
}

void Switch::setSingleChildOn(unsigned int pos)
{
    index->clear();
    index->push(static_cast<int>(pos), true);
}

bool Switch::getValue(unsigned int pos) const
{
    osg::Switch* node = osgSwitch();
    if (!node || pos >= node->getValueList().size())
        return false;
    return node->getValue(pos);
}

unsigned int Switch::getChildIndex(Node3D* node) const
{
    osg::Switch* group = osgSwitch();
    if (!group)
        return 0;
    // A null or unknown node gives the number of children, one past the last valid index, so a
    // caller must compare the result with that count before using it.
    if (!node || !node->getOsgNode())
        return group->getNumChildren();
    return group->getChildIndex(node->getOsgNode());
}

void Switch::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    Node3D::osgUpdateNodeCallback(node, nv);
    osg::Switch* group = dynamic_cast<osg::Switch*>(node);
    if (index->hasChanged())
    {
        if (group)
        {
            // Starting from all off clears positions dropped from index: with three children, [0,
            // 2] leaves only child 1 off. Entries are read in order and -1 or -2 ends the reading,
            // so [0, -2, 1] turns everything off.
            group->setAllChildrenOff();
            const long limit = static_cast<long>(group->getNumChildren()) + kMaxPositionsPastChildren;
            const unsigned int count = index->size();
            for (unsigned int i = 0; i < count; ++i)
            {
                const int value = (*index)[i];
                if (value == -2)
                {
                    group->setAllChildrenOff();
                    break;
                }
                if (value == -1)
                {
                    group->setAllChildrenOn();
                    break;
                }
                // A position below -2 or far past the children would make the
                // switch grow its value list to that size: refused.
                if (value < 0 || value >= limit)
                {
                    kivoLog::log(WARNING)
                        << "kivo::display::viz3D::Switch::osgUpdateNodeCallback : " << getName() << " index value "
                        << value << " ignored: the switch has " << group->getNumChildren() << " children." << endl;
                    continue;
                }
                // Positions a little past the children are accepted, so the value list can hold a
                // setting for a child before it is added.
                group->setValue(static_cast<unsigned int>(value), true);
            }
        }
        index->setHasChanged(false);
    }
    // Handled after index, so visible wins when both changed before the same update. The
    // constructor relies on this: index 0 first turns position 0 on, then visible, being false,
    // turns it off.
    if (visible->hasChanged())
    {
        if (group)
        {
            group->setAllChildrenOff();
            if (visible->getValue())
                group->setAllChildrenOn();
            else
                group->setAllChildrenOff();
        }
        visible->setHasChanged(false);
    }
}

} // namespace viz3D
} // namespace display
} // namespace kivo
