#include <kivo/display/3D/HUDText>
#include <kivo/display/3D/Resources>

#include <iostream>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(HUDText, Node3D, "HUDText", new HUDText)

HUDText::HUDText(Manager* manager, CallbackThread* thread)
    : Node3D(manager, thread), _text(nullptr), _resolutionX(0), _resolutionY(0)
{
    init();
    type = _classType;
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
    _text->setAxisAlignment(osgText::Text::SCREEN);
    geode->addDrawable(_text);
    markFieldsChanged();
    runUpdate(geode.get(), nullptr);
}

HUDText::~HUDText() = default;

void HUDText::write()
{
    std::cout << "string Field : " << string->getValue() << "\nposition Field : ";
    position->write(std::cout);
    std::cout << "\nfont Field : " << font->getValue() << "\ncharSize Field : ";
    charSize->write(std::cout);
    std::cout << "\nlayoutColor Field : ";
    layoutColor->write(std::cout);
    std::cout << "\nscreenResolution Field : ";
    screenResolution->write(std::cout);
    std::cout << "\nalignment Field : " << alignment->getValue() << std::endl;
}

void HUDText::updateString(const std::string& text)
{
    if (_text)
        _text->setText(text, osgText::String::ENCODING_UTF8);
}

void HUDText::updateFont(const std::string& name)
{
    if (!_text)
        return;
    if (osg::ref_ptr<osgText::Font> face = Resources::readFont(name))
        _text->setFont(face);
}

void HUDText::updatePosition(SFVec2* value)
{
    if (!_text)
        return;
    kivo::basic::Vec2 v = value->getValue();
    _text->setPosition(osg::Vec3(v.x(), v.y(), 0.0f));
}

void HUDText::updateCharacterSize(SFFloat* value)
{
    if (_text)
        _text->setCharacterSize(value->getValue(), 1.0f);
}

void HUDText::updateColor(SFVec3* value)
{
    if (!_text)
        return;
    kivo::basic::Vec3 c = value->getValue();
    _text->setColor(osg::Vec4(c.x(), c.y(), c.z(), 1.0f));
}

void HUDText::updateAlignment(const std::string& text)
{
    if (!_text)
        return;
    if (text == "LEFT_CENTER")
        _text->setAlignment(osgText::Text::LEFT_CENTER);
    else if (text == "RIGHT_CENTER")
        _text->setAlignment(osgText::Text::RIGHT_CENTER);
}

void HUDText::updateResolution(SFVec2* value)
{
    kivo::basic::Vec2 v = value->getValue();
    _resolutionX = static_cast<int>(v.x());
    _resolutionY = static_cast<int>(v.y());
}

void HUDText::osgUpdateNodeCallback(osg::Node* node, osg::NodeVisitor* nv)
{
    Node3D::osgUpdateNodeCallback(node, nv);
    if (!anyChanged(string, position, font, charSize, layoutColor, alignment))
        return;
    ScopedFieldsLock hold(this);
    if (string->hasChanged())
    {
        updateString(string->getValue());
        string->setHasChanged(false);
    }
    if (position->hasChanged())
    {
        updatePosition(position);
        position->setHasChanged(false);
    }
    if (font->hasChanged())
    {
        updateFont(font->getValue());
        font->setHasChanged(false);
    }
    if (charSize->hasChanged())
    {
        updateCharacterSize(charSize);
        charSize->setHasChanged(false);
    }
    if (layoutColor->hasChanged())
    {
        updateColor(layoutColor);
        layoutColor->setHasChanged(false);
    }
    if (alignment->hasChanged())
    {
        updateAlignment(alignment->getValue());
        alignment->setHasChanged(false);
    }
}

} // namespace viz3D
} // namespace display
} // namespace kivo
