/*
 * Draws an image on a flat square of four vertices, placed and sized by fields. The constructor
 * builds the square from the field defaults, marks the fields as changed and runs one update, so
 * the first image comes in through the same path as later changes. After that the update callback
 * hands each changed field to its own handler. Position and size meet in the stored corner and
 * edge vectors, from which the vertices are rewritten, while the image reaches the square through
 * one texture kept for the node's whole life.
 */
#include <kivo/display/3D/nodes/HUDImage>
#include <kivo/display/3D/Resources>

#include <osg/BlendEquation>
#include <osg/StateSet>

#include <iostream>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(HUDImage, Node3D, "HUDImage", new HUDImage)

HUDImage::HUDImage(Manager* manager, CallbackThread* thread)
    : Node3D(manager, thread), _geometry(nullptr), _vertices(nullptr), _normals(nullptr), _image(nullptr),
      _stateSet(nullptr)
{
    filePath = new SFString(INPUT, "filePath", this, std::string());
    position = new SFVec2(INPUT, "position", this, kivo::basic::Vec2(400.0f, 300.0f));
    size = new SFVec2(INPUT, "size", this, kivo::basic::Vec2(256.0f, 256.0f));
    screenResolution = new SFVec2(INPUT, "screenResolution", this, kivo::basic::Vec2(800.0f, 600.0f));

    osg::ref_ptr<osg::Billboard> billboard = new osg::Billboard;
    setOsgNode(billboard.get());
    _texture = new osg::Texture2D;
    kivo::basic::Vec2 corner = position->getValue();
    kivo::basic::Vec2 extent = size->getValue();
    // The square is kept as a corner and two edge vectors, so position and size can change
    // independently. The defaults give a corner of (400, 300) and edges of (256, 0) and (0, 256),
    // hence an opposite corner at (656, 556).
    _corner.set(corner.x(), corner.y(), 0.0f);
    _width.set(extent.x(), 0.0f, 0.0f);
    _height.set(0.0f, extent.y(), 0.0f);

    billboard->setMode(osg::Billboard::POINT_ROT_EYE);
    osg::StateSet* state = billboard->getOrCreateStateSet();
    // Puts the square in the depth-sorted bin that is drawn after opaque geometry.
    state->setRenderingHint(osg::StateSet::TRANSPARENT_BIN);
    state->setAttribute(new osg::BlendEquation(osg::BlendEquation::FUNC_ADD),
                        osg::StateAttribute::ON | osg::StateAttribute::OVERRIDE);
    // The image is read once, by the first update below, rather than here
    // and again there.
    billboard->addDrawable(createSquare(_corner, _width, _height, nullptr));
    markFieldsChanged();
    runUpdate(billboard.get(), nullptr);
}

HUDImage::~HUDImage() = default;

void HUDImage::write()
{
    std::cout << "filePath Field : " << filePath->getValue() << "\nposition Field : ";
    position->write(std::cout);
    std::cout << "\nsize Field : ";
    size->write(std::cout);
    std::cout << "\nscreenResolution Field : ";
    screenResolution->write(std::cout);
    std::cout << std::endl;
}

osg::Geometry* HUDImage::createSquare(const osg::Vec3f& corner, const osg::Vec3f& width, const osg::Vec3f& height,
                                      osg::Image* image)
{
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array(4);
    (*vertices)[0] = corner;
    (*vertices)[1] = corner + width;
    (*vertices)[2] = corner + width + height;
    (*vertices)[3] = corner + height;
    geometry->setVertexArray(vertices.get());
    // One normal serves the whole square: the cross product of the edges, (256, 0, 0) and (0, 256,
    // 0), is (0, 0, 65536), which normalizes to (0, 0, 1).
    osg::ref_ptr<osg::Vec3Array> normals = new osg::Vec3Array(1);
    (*normals)[0] = width ^ height;
    (*normals)[0].normalize();
    geometry->setNormalArray(normals.get(), osg::Array::BIND_OVERALL);
    osg::ref_ptr<osg::Vec2Array> coordinates = new osg::Vec2Array(4);
    (*coordinates)[0].set(0.0f, 0.0f);
    (*coordinates)[1].set(1.0f, 0.0f);
    (*coordinates)[2].set(1.0f, 1.0f);
    (*coordinates)[3].set(0.0f, 1.0f);
    geometry->setTexCoordArray(0, coordinates.get());
    geometry->addPrimitiveSet(new osg::DrawArrays(osg::PrimitiveSet::QUADS, 0, 4));
    // With a null image, as the constructor passes, the square gets no state set here;
    // updateFilePath creates it later.
    if (image)
    {
        _texture->setImage(image);
        osg::ref_ptr<osg::StateSet> state = new osg::StateSet;
        state->setTextureAttributeAndModes(0, _texture.get(), osg::StateAttribute::ON);
        state->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
        geometry->setStateSet(state.get());
        _stateSet = state.get();
    }
    _geometry = geometry.get();
    _vertices = vertices.get();
    _normals = normals.get();
    // Gives up the local reference without deleting the geometry; the caller must take one, as
    // addDrawable does.
    return geometry.release();
}

// Rewrites all four vertices from the stored corner and edges, in the same order as createSquare,
// because the texture coordinates are not touched and must still match.
void HUDImage::writeVertices()
{
    if (!_vertices)
        _vertices = new osg::Vec3Array(4);
    (*_vertices)[0] = _corner;
    (*_vertices)[1] = _corner + _width;
    (*_vertices)[2] = _corner + _width + _height;
    (*_vertices)[3] = _corner + _height;
    _vertices->dirty();
    _geometry->setVertexArray(_vertices);
    // Culling uses the cached bound, which would otherwise still describe the old place or size.
    _geometry->dirtyBound();
    _geometry->dirtyGLObjects();
}

void HUDImage::updatePosition(SFVec2* value)
{
    if (!_geometry)
        return;
    kivo::basic::Vec2 v = value->getValue();
    _corner.set(v.x(), v.y(), 0.0f);
    writeVertices();
}

void HUDImage::updateSize(SFVec2* value)
{
    if (!_geometry)
        return;
    kivo::basic::Vec2 v = value->getValue();
    _width.set(v.x(), 0.0f, 0.0f);
    _height.set(0.0f, v.y(), 0.0f);
    writeVertices();
    // The normal depends on the edges alone, so a move leaves it as it is; a size with one
    // negative component turns it to (0, 0, -1).
    if (!_normals)
        _normals = new osg::Vec3Array(1);
    (*_normals)[0] = _width ^ _height;
    (*_normals)[0].normalize();
    _normals->dirty();
    _geometry->setNormalArray(_normals, osg::Array::BIND_OVERALL);
}

void HUDImage::updateFilePath(SFString* value)
{
    // The local reference keeps the image alive until the texture takes its own.
    osg::ref_ptr<osg::Image> image = Resources::readImage(value->getValue());
    _image = image.get();
    if (!_geometry)
        return;
    // The texture holds the image from here (or drops the old one).
    _texture->setImage(image.get());
    _stateSet = _geometry->getOrCreateStateSet();
    _stateSet->setTextureAttributeAndModes(0, _texture.get(), osg::StateAttribute::ON);
    _stateSet->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
}

void HUDImage::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    Node3D::osgUpdateNodeCallback(node, nv);
    // An update with none of these fields changed ends here, before the lock is taken.
    if (!anyChanged(filePath, position, size))
        return;
    ScopedFieldsLock hold(this);
    if (filePath->hasChanged())
    {
        updateFilePath(filePath);
        // Cleared once the value is applied; a flag left set would have the image requested again
        // on every update.
        filePath->setHasChanged(false);
    }
    if (position->hasChanged())
    {
        updatePosition(position);
        position->setHasChanged(false);
    }
    if (size->hasChanged())
    {
        updateSize(size);
        size->setHasChanged(false);
    }
}

} // namespace viz3D
} // namespace display
} // namespace kivo
