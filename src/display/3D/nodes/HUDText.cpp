/*
 * Draws a text label at a position given by a field. The fields it shares with other labels are
 * applied by the base class, and this code adds position and alignment. The constructor creates
 * the text, marks the fields as changed and runs one update, so the defaults go through the same
 * path as later edits.
 */
#include <kivo/display/3D/nodes/HUDText>

#include <iostream>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(HUDText, Node3D, "HUDText", new HUDText)

HUDText::HUDText(Manager* manager, CallbackThread* thread) : TextLabelNode(manager, thread)
{
    string = new SFString(INPUT, "string", this, std::string());
    position = new SFVec2(INPUT, "position", this, kivo::basic::Vec2(400.0f, 300.0f));
    font = new SFString(INPUT, "font", this, std::string("fonts/arial.ttf"));
    charSize = new SFFloat(INPUT, "charSize", this, 1.0f);
    layoutColor = new SFVec3(INPUT, "layoutColor", this, kivo::basic::Vec3(1.0f, 1.0f, 1.0f));
    screenResolution = new SFVec2(INPUT, "screenResolution", this, kivo::basic::Vec2(800.0f, 600.0f));
    alignment = new SFString(INPUT, "alignment", this, std::string("LEFT_CENTER"));

    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    setOsgNode(geode.get());
    // Object coordinates (the default size mode): under the HUD camera's
    // pixel projection, charSize is the height in window pixels.
    osg::ref_ptr<osgText::Text> text = new osgText::Text;
    _text = text.get();
    // Keeps the text facing the screen whatever the view rotation.
    _text->setAxisAlignment(osgText::Text::SCREEN);
    geode->addDrawable(_text);
    markFieldsChanged();
    runUpdate(geode.get(), nullptr);
}

HUDText::~HUDText() = default;

void HUDText::write()
{
    writeLabelFields(position);
    std::cout << "\nscreenResolution Field : ";
    screenResolution->write(std::cout);
    std::cout << "\nalignment Field : " << alignment->getValue() << std::endl;
}

void HUDText::updatePosition(SFVec2* value)
{
    if (!_text)
        return;
    kivo::basic::Vec2 v = value->getValue();
    _text->setPosition(osg::Vec3(v.x(), v.y(), 0.0f));
}

// Knows two names, compared exactly, case included. Any other text leaves the previous alignment
// in place: "CENTER" set after "RIGHT_CENTER" still draws as right centered.
void HUDText::updateAlignment(const std::string& text)
{
    if (!_text)
        return;
    if (text == "LEFT_CENTER")
        _text->setAlignment(osgText::Text::LEFT_CENTER);
    else if (text == "RIGHT_CENTER")
        _text->setAlignment(osgText::Text::RIGHT_CENTER);
}

void HUDText::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    Node3D::osgUpdateNodeCallback(node, nv);
    // Both groups of fields are asked, since a change of position or alignment alone does not have
    // to show up among the label fields.
    if (!labelFieldsChanged() && !anyChanged(position, alignment))
        return;
    // Held to the end of the function, so the label fields, position and alignment are applied
    // under one lock.
    ScopedFieldsLock hold(this);
    applyLabelFieldChanges();
    applyIfChanged(position, [&] { updatePosition(position); });
    applyIfChanged(alignment, [&] { updateAlignment(alignment->getValue()); });
}

} // namespace viz3D
} // namespace display
} // namespace kivo
