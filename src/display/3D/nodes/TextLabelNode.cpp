/*
 * Holds what label nodes share: it prints the string, font, charSize and layoutColor fields and
 * carries their changes to an osgText::Text. The constructor leaves the fields and _text null, so
 * a subclass must create the fields before calling writeLabelFields or applyLabelFieldChanges.
 * Text does so in its constructor and calls applyLabelFieldChanges from its update with the fields
 * locked.
 */
#include <kivo/basic/Log>
#include <kivo/display/3D/Resources>
#include <kivo/display/3D/nodes/TextLabelNode>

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

std::string_view TextLabelNode::cutToLimit(std::string_view text)
{
    if (text.size() <= kMaxCharacters)
        return text; // no more characters than bytes
    // Characters are counted by their first bytes: every byte but a
    // continuation byte (10xxxxxx) starts one, in valid text or not.
    std::size_t characters = 0;
    // If the limit were 2, "aéb" (bytes 61 C3 A9 62) would count 61 and C3, skip A9 and stop at
    // 62, keeping three bytes. The cut falls on a first byte, so no valid character is split.
    for (std::size_t at = 0; at < text.size(); ++at)
    {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            continue;
        if (characters == kMaxCharacters)
            return text.substr(0, at);
        ++characters;
    }
    return text;
}

void TextLabelNode::updateString(const std::string& text)
{
    if (!_text)
        return;
    const std::string_view kept = cutToLimit(text);
    // The result is a prefix of text, so equal sizes mean that nothing was cut, and text is passed
    // on without building a new string.
    if (kept.size() == text.size())
    {
        _text->setText(text, osgText::String::ENCODING_UTF8);
        return;
    }
    kivoLog::log(WARNING) << "kivo::display::viz3D::TextLabelNode::updateString : the text of \"" << getName()
                          << "\" was cut to " << kMaxCharacters << " characters" << endl;
    _text->setText(std::string(kept), osgText::String::ENCODING_UTF8);
}

void TextLabelNode::updateFont(const std::string& name)
{
    if (!_text)
        return;
    // A font that cannot be read leaves the label with the font it had.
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
