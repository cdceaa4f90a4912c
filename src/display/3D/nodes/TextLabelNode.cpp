#include <kivo/display/3D/Resources>
#include <kivo/display/3D/TextLabelNode>

#include <iostream>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

TextLabelNode::TextLabelNode(Manager* manager, CallbackThread* thread)
    : Node3D(manager, thread), string(nullptr), font(nullptr), charSize(nullptr), layoutColor(nullptr), _text(nullptr)
{
}

void TextLabelNode::writeLabelFields(Field* position)
{
    std::cout << "string Field : " << string->getValue() << "\nposition Field : ";
    position->write(std::cout);
    std::cout << "\nfont Field : " << font->getValue() << "\ncharSize Field : ";
    charSize->write(std::cout);
    std::cout << "\nlayoutColor Field : ";
    layoutColor->write(std::cout);
}

void TextLabelNode::applyLabelFieldChanges()
{
    applyIfChanged(string, [&] { updateString(string->getValue()); });
    applyIfChanged(font, [&] { updateFont(font->getValue()); });
    applyIfChanged(charSize, [&] { updateCharacterSize(charSize); });
    applyIfChanged(layoutColor, [&] { updateColor(layoutColor); });
}

void TextLabelNode::updateString(const std::string& text)
{
    if (_text)
        _text->setText(text, osgText::String::ENCODING_UTF8);
}

void TextLabelNode::updateFont(const std::string& name)
{
    if (!_text)
        return;
    if (osg::ref_ptr<osgText::Font> face = Resources::readFont(name))
        _text->setFont(face);
}

void TextLabelNode::updateCharacterSize(SFFloat* value)
{
    if (_text)
        _text->setCharacterSize(value->getValue(), 1.0f);
}

void TextLabelNode::updateColor(SFVec3* value)
{
    if (!_text)
        return;
    kivo::basic::Vec3 c = value->getValue();
    _text->setColor(osg::Vec4(c.x(), c.y(), c.z(), 1.0f));
}

} // namespace viz3D
} // namespace display
} // namespace kivo
