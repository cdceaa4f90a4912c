/*
 * Carries range limits, radius, centre mode and centre from fields to an osg::LOD. Field writes
 * only flag a change; the update callback later copies the flagged values and clears their flags.
 * The centre mode is handled before the centre, because setting the centre must preserve the mode
 * just chosen.
 */
#include <kivo/basic/Log>
#include <kivo/display/3D/Converter>
#include <kivo/display/3D/nodes/LOD>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(LOD, Group3D, "LOD", new LOD)

LOD::LOD(Manager* manager, CallbackThread* thread) : Group3D(new osg::LOD, manager, thread)
{
    ranges = new MFFloat(INPUT, "ranges", this);
    radius = new SFFloat(INPUT, "radius", this, 0.0f);
    centerMode = new SFString(INPUT, "centerMode", this, std::string("USE_BOUNDING_SPHERE_CENTER"));
    center = new SFVec3(INPUT, "center", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    // Comes after the fields are made: it watches the inputs that exist by now and flags them, so
    // the first update copies the defaults too.
    markFieldsChanged();
}

LOD::~LOD() = default;

void LOD::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    Node3D::osgUpdateNodeCallback(node, nv);
    // With nothing changed the update ends here, without taking the fields lock.
    if (!anyChanged(ranges, radius, centerMode, center))
        return;
    osg::LOD* lod = dynamic_cast<osg::LOD*>(node);
    ScopedFieldsLock hold(this);
    if (ranges->hasChanged())
    {
        if (lod)
        {
            osg::LOD::RangeList list;
            const unsigned int count = ranges->size();
            // Neighbouring limits share a value, so n limits give n - 1 ranges: 0, 10, 50 becomes
            // (0, 10) and (10, 50). Writing i + 1 < count, not i < count - 1, keeps the unsigned
            // arithmetic from wrapping when the field is empty.
            for (unsigned int i = 0; i + 1 < count; ++i)
                list.push_back(osg::LOD::MinMaxPair((*ranges)[i], (*ranges)[i + 1]));
            lod->setRangeList(list);
        }
        ranges->setHasChanged(false);
    }
    if (radius->hasChanged())
    {
        if (lod)
            lod->setRadius(radius->getValue());
        radius->setHasChanged(false);
    }
    if (centerMode->hasChanged())
    {
        const std::string mode = centerMode->getValue();
        if (mode == "USER_DEFINED_CENTER")
        {
            if (lod)
                lod->setCenterMode(osg::LOD::USER_DEFINED_CENTER);
        }
        else if (mode == "USE_BOUNDING_SPHERE_CENTER")
        {
            if (lod)
                lod->setCenterMode(osg::LOD::USE_BOUNDING_SPHERE_CENTER);
        }
        else
            kivoLog::log(ERROR) << "kivo::display::viz3D::LOD::osgUpdateNodeCallback : Invalid LOD centerMode" << endl;
        // Cleared for an invalid text as well: the error is logged once per change and the node
        // keeps its previous mode.
        centerMode->setHasChanged(false);
    }
    if (center->hasChanged())
    {
        if (lod)
        {
            // osg::LOD::setCenter also switches to the user-defined centre;
            // the mode stays what centerMode chose.
            const osg::LOD::CenterMode mode = lod->getCenterMode();
            lod->setCenter(Converter::convertToOsg(center->getValue()));
            lod->setCenterMode(mode);
        }
        center->setHasChanged(false);
    }
}

} // namespace viz3D
} // namespace display
} // namespace kivo
