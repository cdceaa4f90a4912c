#include <kivo/display/3D/nodes/Text>

#include <iostream>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(Text, Node3D, "text", new Text)

Text::Text(Manager* manager, CallbackThread* thread) : TextLabelNode(manager, thread)
{
    string = new SFString(INPUT, "string", this, std::string());
    position = new SFVec3(INPUT, "position", this, kivo::basic::Vec3(0.0f, 0.0f, 0.0f));
    font = new SFString(INPUT, "font", this, std::string("fonts/arial.ttf"));
    charSize = new SFFloat(INPUT, "charSize", this, 1.0f);
    layoutColor = new SFVec3(INPUT, "layoutColor", this, kivo::basic::Vec3(1.0f, 1.0f, 1.0f));
    planAlignment = new SFString(INPUT, "planAlignment", this, std::string("XY"));

    // A nested camera that inherits the scene's view and projection and
    // clears depth only: the label is drawn after what lies before it.
    osg::ref_ptr<osg::Camera> camera = new osg::Camera;
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    setOsgNode(camera.get());
    osg::ref_ptr<osgText::Text> text = new osgText::Text;
    _text = text.get();
    _text->setCharacterSizeMode(osgText::Text::SCREEN_COORDS);
    camera->setClearMask(GL_DEPTH_BUFFER_BIT);
    camera->setRenderOrder(osg::Camera::NESTED_RENDER, 0);
    // osgText's bound of a label sized in screen pixels is not where the
    // label is drawn, so the frustum cull would drop it a few units away.
    camera->setCullingActive(false);
    geode->setCullingActive(false);
    text->setCullingActive(false);
    geode->addDrawable(_text);
    camera->addChild(geode.get());
    markFieldsChanged();
    runUpdate(camera.get(), nullptr);
}

Text::~Text() = default;

void Text::write()
{
    writeLabelFields(position);
    std::cout << "\nplanAlignment Field : " << planAlignment->getValue() << std::endl;
}

void Text::updatePosition(SFVec3* value)
{
    if (!_text)
        return;
    kivo::basic::Vec3 v = value->getValue();
    _text->setPosition(osg::Vec3(v.x(), v.y(), v.z()));
}

void Text::updateAlignment(const std::string& alignment)
{
    if (!_text)
        return;
    if (alignment == "SCREEN")
        _text->setAxisAlignment(osgText::Text::SCREEN);
    else if (alignment == "XY")
        _text->setAxisAlignment(osgText::Text::XY_PLANE);
    else if (alignment == "YZ")
        _text->setAxisAlignment(osgText::Text::YZ_PLANE);
    else if (alignment == "XZ")
        _text->setAxisAlignment(osgText::Text::XZ_PLANE);
}

void Text::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    Node3D::osgUpdateNodeCallback(node, nv);
    if (!labelFieldsChanged() && !anyChanged(position, planAlignment))
        return;
    ScopedFieldsLock hold(this);
    applyLabelFieldChanges();
    applyIfChanged(position, [&] { updatePosition(position); });
    applyIfChanged(planAlignment, [&] { updateAlignment(planAlignment->getValue()); });
}

} // namespace viz3D
} // namespace display
} // namespace kivo
