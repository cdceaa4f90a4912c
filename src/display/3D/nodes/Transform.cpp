#include <kivo/display/3D/Converter>
#include <kivo/display/3D/nodes/Transform>

#include "../FloatMatrices.h"
#include "Announcements.h"

#include <iostream>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(Transform, Group3D, "transform", new Transform)

namespace
{

/// A transform's scene-graph node, made beside the transform's fields
/// (database::detail::allocateBesideInstance): the update of a moved
/// transform reads the field and writes the matrix in one stretch of
/// memory. Otherwise a plain osg::MatrixTransform, and so are its copies.
class PlacedMatrixTransform : public osg::MatrixTransform
{
public:
    static void* operator new(std::size_t size) { return database::detail::allocateBesideInstance(size); }
    static void operator delete(void* memory, std::size_t size) noexcept
    {
        database::detail::freeBesideInstance(memory, size);
    }

protected:
    ~PlacedMatrixTransform() override = default;
};

} // namespace

Transform::Transform(Manager* manager, CallbackThread* thread) : Group3D(new PlacedMatrixTransform, manager, thread)
{
    center = new SFVec3(INPUT, "center", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    rotation = new SFQuat(INPUT, "rotation", this, kivo::basic::Quat(0.0f, 0.0f, 0.0f, 1.0f));
    translation = new SFVec3(INPUT, "translation", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    scale = new SFVec3(INPUT, "scale", this, kivo::basic::Vec3(1.0f, 1.0f, 1.0f));
    detail::Announcements::trackAnnouncedFields(*this);
    markFieldsChanged();
    _centerBit = detail::Announcements::announceBit(*this, center);
    _rotationBit = detail::Announcements::announceBit(*this, rotation);
    _translationBit = detail::Announcements::announceBit(*this, translation);
    _scaleBit = detail::Announcements::announceBit(*this, scale);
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
    // The matrix the last update gave the node is kept here; a node bound
    // since (or updated elsewhere) is read once.
    if (!_localMatrixOf || _localMatrixOf != getOsgNode())
    {
        osg::MatrixTransform* node = matrixTransform();
        if (!node)
            return;
        _localMatrix = osg::Matrixf(node->getMatrix());
        _localMatrixOf = node;
    }
    // Under the scene's root (or an unmoved parent) the parent's matrix is
    // the identity: the local matrix is the world matrix, no product needed.
    if (detail::isIdentityMatrix(matrix))
        detail::copyMatrix(matrix, _localMatrix);
    else
        matrix = _localMatrix * matrix;
}

namespace
{

/// The 3x3 part of S . T(-c) . R . T(c) . T(t) for row vectors, built in
/// place (R with its rows scaled), and the pivot row c - c.R: the
/// translation row is the pivot plus t (translationOf). The same numbers as
/// the product of the five matrices, without its four 4x4 multiplications.
void composeMatrix(osg::Matrixd& m, double pivot[3], const osg::Vec3d& c, const osg::Quat& r, const osg::Vec3d& s)
{
    // m is the identity (as constructed): makeRotate would make it so again
    // before setting its rotation part.
    m.setRotate(r);
    for (int j = 0; j < 3; ++j)
        pivot[j] = (-c.x()) * m(0, j) + (-c.y()) * m(1, j) + (-c.z()) * m(2, j) + c[j];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m(i, j) *= s[i];
}

/// Element j of the translation row: the one sum both the whole build and
/// a move alone make, so they give the same numbers.
inline double translationOf(const double pivot[3], const kivo::basic::Vec3& t, int j)
{
    return pivot[j] + static_cast<double>(t[j]);
}

} // namespace

void Transform::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    Node3D::osgUpdateNodeCallback(node, nv);
    // The flags decide, not the values: a field set and set back in one
    // frame still rebuilds the matrix. The update runs only after a watched
    // field changed, and holds together (a writer on another thread never
    // gets half its change in) only the fields that announced a change
    // since the last one; the others still hold the values last applied.
    // The flag tests and reads inside take no further lock.
    bool reshaped, moved;
    {
        using detail::Announcements;
        Announcements::FieldsLock hold(*this);
        // Every announced flag is looked at (and cleared): no short cut.
        // A move alone (the common animation) looks at the others' bits
        // only: their pointers and values lie on lines it does not need.
        moved = Announcements::takeAnnounced(*this, translation, _translationBit, _appliedTranslation);
        reshaped = false;
        if (Announcements::anyAnnounced(*this, _centerBit | _rotationBit | _scaleBit))
        {
            reshaped = Announcements::takeAnnounced(*this, center, _centerBit, _appliedCenter);
            reshaped = Announcements::takeAnnounced(*this, rotation, _rotationBit, _appliedRotation) || reshaped;
            reshaped = Announcements::takeAnnounced(*this, scale, _scaleBit, _appliedScale) || reshaped;
        }
    }
    osg::Transform* asTransform = node ? node->asTransform() : nullptr;
    osg::MatrixTransform* transform = asTransform ? asTransform->asMatrixTransform() : nullptr;
    if (!(reshaped || moved) || !transform)
        return;
    // The matrix is built and stored after the fields are let go: the
    // scene graph is the render thread's own, and a writer waits no longer
    // than the reads.
    const kivo::basic::Vec3& t = _appliedTranslation;
    if (!reshaped && _composedInto == transform && _localMatrixOf == transform)
    {
        // A move alone (the common animation) changes the translation row
        // only: the node's matrix, built here, keeps the rest (the matrix
        // is this node's to set; see the class).
        osg::Matrixd& matrix = const_cast<osg::Matrixd&>(transform->getMatrix());
        for (int j = 0; j < 3; ++j)
        {
            matrix(3, j) = translationOf(_pivot, t, j);
            _localMatrix(3, j) = static_cast<float>(matrix(3, j));
        }
        // The node hears of the change (its inverse and bound); the copy
        // onto itself is skipped.
        transform->setMatrix(matrix);
        return;
    }
    const kivo::basic::Vec3& c = _appliedCenter;
    const kivo::basic::Quat& r = _appliedRotation;
    const kivo::basic::Vec3& s = _appliedScale;
    osg::Matrixd m;
    composeMatrix(m, _pivot, osg::Vec3d(c[0], c[1], c[2]), osg::Quat(r[0], r[1], r[2], r[3]),
                  osg::Vec3d(s[0], s[1], s[2]));
    for (int j = 0; j < 3; ++j)
        m(3, j) = translationOf(_pivot, t, j);
    transform->setMatrix(m);
    _localMatrix = osg::Matrixf(m);
    _localMatrixOf = transform;
    _composedInto = transform;
}

KIVO_REGISTER_TYPE_AS(Place, Transform, "place", new Place)

Place::Place(Manager* manager, CallbackThread* thread) : Transform(manager, thread) {}

Place::~Place() = default;

} // namespace viz3D
} // namespace display
} // namespace kivo
