#include <kivo/display/3D/Converter>
#include <kivo/display/3D/Transform>

#include <iostream>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(Transform, Group3D, "transform", new Transform)

Transform::Transform(Manager* manager, CallbackThread* thread) : Group3D(new osg::MatrixTransform, manager, thread)
{
    init();
    type = _classType;
    center = new SFVec3(INPUT, "center", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    rotation = new SFQuat(INPUT, "rotation", this, kivo::basic::Quat(0.0f, 0.0f, 0.0f, 1.0f));
    translation = new SFVec3(INPUT, "translation", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    scale = new SFVec3(INPUT, "scale", this, kivo::basic::Vec3(1.0f, 1.0f, 1.0f));
    markFieldsChanged();
    // The node is in its default state before the first frame; the call
    // stays at this level on purpose (subclasses are not built yet).
    Transform::osgUpdateNodeCallback(getOsgNode(), nullptr);
}

Transform::~Transform() = default;

osg::MatrixTransform* Transform::matrixTransform() const
{
    // Two virtual calls, not a dynamic_cast: the transform pass asks for
    // every changed node in every frame.
    osg::Node* node = const_cast<osg::Node*>(getOsgNode());
    osg::Transform* transform = node ? node->asTransform() : nullptr;
    return transform ? transform->asMatrixTransform() : nullptr;
}

const osg::Matrixd& Transform::getMatrix() const
{
    static const osg::Matrixd identity;
    osg::MatrixTransform* node = matrixTransform();
    return node ? node->getMatrix() : identity;
}

osg::Matrixd Transform::getInverseMatrix() const
{
    osg::MatrixTransform* node = matrixTransform();
    return node ? node->getInverseMatrix() : osg::Matrixd::identity();
}

void Transform::write()
{
    std::cout << "center Field : ";
    center->write(std::cout);
    std::cout << "\ntranslation Field : ";
    translation->write(std::cout);
    std::cout << "\nrotation Field : ";
    rotation->write(std::cout);
    std::cout << "\nscale Field : ";
    scale->write(std::cout);
    std::cout << std::endl;
}

void Transform::applyLocalTransform(osg::Matrixf& matrix)
{
    if (osg::MatrixTransform* node = matrixTransform())
        matrix = osg::Matrixf(node->getMatrix()) * matrix;
}

void Transform::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    Node3D::osgUpdateNodeCallback(node, nv);
    // The flags decide, not the values: a field set and set back in one
    // frame still rebuilds the matrix. Unchanged fields cost no lock.
    // The update runs only after a watched field changed: the fields are
    // held together at once (a writer on another thread never gets half its
    // change in), and the flag tests inside take no further lock.
    ScopedFieldsLock hold(this);
    if (!anyChanged(center, rotation, translation, scale))
        return;
    osg::Transform* asTransform = node ? node->asTransform() : nullptr;
    osg::MatrixTransform* transform = asTransform ? asTransform->asMatrixTransform() : nullptr;
    if (transform)
    {
        osg::Vec3d c = Converter::convertToOsg(center->getValue());
        osg::Vec3d s = Converter::convertToOsg(scale->getValue());
        osg::Vec3d t = Converter::convertToOsg(translation->getValue());
        osg::Quat r = Converter::convertToOsg(rotation->getValue());
        // Row vectors: p' = p . S . T(-c) . R . T(c) . T(t).
        osg::Matrixd m = osg::Matrixd::scale(s) * osg::Matrixd::translate(-c) * osg::Matrixd::rotate(r) *
                         osg::Matrixd::translate(c) * osg::Matrixd::translate(t);
        transform->setMatrix(m);
    }
    center->setHasChanged(false);
    rotation->setHasChanged(false);
    translation->setHasChanged(false);
    scale->setHasChanged(false);
}

KIVO_REGISTER_TYPE_AS(Place, Transform, "place", new Place)

Place::Place(Manager* manager, CallbackThread* thread) : Transform(manager, thread)
{
    init();
    type = _classType;
}

Place::~Place() = default;

} // namespace viz3D
} // namespace display
} // namespace kivo
