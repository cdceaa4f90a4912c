// Text, HUD text and HUD images without drawing: fields copied into the
// osgText object and the quad, only changed fields copied, fonts found
// through fontconfig and kept when unreadable, and refused names.
#include "DisplayTest.h"

#include <kivo/display/3D/nodes/HUDImage>
#include <kivo/display/3D/nodes/HUDText>
#include <kivo/display/3D/Resources>
#include <kivo/display/3D/nodes/Text>
#include <kivo/display/3D/nodes/TextLabelNode>

#include <osg/BlendEquation>
#include <osgDB/WriteFile>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace kivo
{
namespace test
{
namespace
{

// Runs the node's update directly on its own OSG node, with a null visitor, so a test needs no
// viewer and no frame. It is a template so that runUpdate is called on the node's static type, be
// that a concrete kind or TextLabelNode.
template <class N> void update(N* node)
{
    node->runUpdate(node->getOsgNode(), nullptr);
}

bool endsWith(const std::string& text, const std::string& tail)
{
    // The length test has to come first: the sizes are unsigned, so for a text shorter than the
    // tail the subtraction would wrap to a huge offset and compare would throw.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Accepts either of two fonts, since the one fontconfig picks depends on what the machine has
// installed. Only the end is compared because the directory differs between systems too.
bool isDefaultFontFile(const std::string& file)
{
    return endsWith(file, "DejaVuSans.ttf") || endsWith(file, "LiberationSans-Regular.ttf");
}

// No update runs in this test, so everything checked here must already be in place when the
// constructor returns.
TEST(TextTest, NewTextIsEmptyWithTheDefaultsApplied)
{
    kivo::database::inits();
    kivo::display::viz3D::inits();
    intrusive_ptr<Text> text(new Text);
    osgText::Text* t = text->getOsgText();
    ASSERT_NE(t, nullptr);
    osg::Camera* camera = dynamic_cast<osg::Camera*>(text->getOsgNode());
    ASSERT_NE(camera, nullptr);
    // Only the depth buffer is cleared, so the colours drawn before the text stay on screen.
    EXPECT_EQ(camera->getClearMask(), static_cast<GLbitfield>(GL_DEPTH_BUFFER_BIT));
    EXPECT_EQ(camera->getRenderOrder(), osg::Camera::NESTED_RENDER);
    EXPECT_EQ(camera->getReferenceFrame(), osg::Transform::RELATIVE_RF);
    EXPECT_EQ(t->getText().createUTF8EncodedString(), "");
    EXPECT_EQ(t->getCharacterSizeMode(), osgText::Text::SCREEN_COORDS);
    EXPECT_EQ(t->getAxisAlignment(), osgText::Text::XY_PLANE);
    EXPECT_EQ(t->getColor(), osg::Vec4(1.0f, 1.0f, 1.0f, 1.0f));
    EXPECT_FLOAT_EQ(t->getCharacterHeight(), 1.0f);
    ASSERT_NE(t->getFont(), nullptr);
    EXPECT_TRUE(isDefaultFontFile(t->getFont()->getFileName())) << t->getFont()->getFileName();
}

TEST(TextTest, FieldsReachTheTextAfterOneUpdate)
{
    kivo::database::inits();
    kivo::display::viz3D::inits();
    intrusive_ptr<Text> text(new Text);
    // The last two bytes are one accented character in UTF-8. Getting the same bytes back from
    // osgText shows that the string was decoded as UTF-8 and not byte by byte.
    text->string->setValue("Dock \xc3\xa9");
    text->position->setValue(kivo::basic::Vec3(1.0f, 2.0f, 3.0f));
    text->charSize->setValue(20.0f);
    text->layoutColor->setValue(kivo::basic::Vec3(1.0f, 0.0f, 0.5f));
    text->planAlignment->setValue("SCREEN");
    osgText::Text* t = text->getOsgText();
    EXPECT_EQ(t->getText().createUTF8EncodedString(), ""); // not before the update
    update(text.get());
    EXPECT_EQ(t->getText().createUTF8EncodedString(), "Dock \xc3\xa9");
    EXPECT_EQ(t->getPosition(), osg::Vec3(1.0f, 2.0f, 3.0f));
    EXPECT_FLOAT_EQ(t->getCharacterHeight(), 20.0f);
    EXPECT_FLOAT_EQ(t->getCharacterAspectRatio(), 1.0f);
    // The field has three components, so the alpha of 1 is supplied by the node.
    EXPECT_EQ(t->getColor(), osg::Vec4(1.0f, 0.0f, 0.5f, 1.0f));
    EXPECT_EQ(t->getAxisAlignment(), osgText::Text::SCREEN);
}

// One planAlignment value and the axis expected after it; name becomes part of the test's name.
struct AxisCase
{
    const char* name;
    const char* value;
    osgText::Text::AxisAlignment expected;
};
KIVO_NAMED_CASE(AxisCase)

class TextAxisTest : public DisplayTest, public ::testing::WithParamInterface<AxisCase>
{
};

TEST_P(TextAxisTest, PlanAlignmentSetsTheAxisOrIsIgnored)
{
    intrusive_ptr<Text> text(new Text);
    // Starts from XZ because a new text is already XY_PLANE. An ignored value then shows up as
    // XZ_PLANE, and the XY case has to make a real change to pass.
    text->planAlignment->setValue("XZ");
    update(text.get());
    text->planAlignment->setValue(GetParam().value);
    update(text.get());
    EXPECT_EQ(text->getOsgText()->getAxisAlignment(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, TextAxisTest,
                         ::testing::Values(AxisCase{"Screen", "SCREEN", osgText::Text::SCREEN},
                                           AxisCase{"XY", "XY", osgText::Text::XY_PLANE},
                                           AxisCase{"YZ", "YZ", osgText::Text::YZ_PLANE},
                                           AxisCase{"XZ", "XZ", osgText::Text::XZ_PLANE},
                                           AxisCase{"LowerCaseIgnored", "screen", osgText::Text::XZ_PLANE},
                                           AxisCase{"UnknownIgnored", "ZX", osgText::Text::XZ_PLANE}),
                         kivoCaseName);

struct HudAlignCase
{
    const char* name;
    const char* value;
    osgText::Text::AlignmentType expected;
};
KIVO_NAMED_CASE(HudAlignCase)

class HUDTextAlignmentTest : public DisplayTest, public ::testing::WithParamInterface<HudAlignCase>
{
};

// The anchor is first moved to RIGHT_CENTER, away from the default LEFT_CENTER. Otherwise an
// ignored value could not be told from an accepted LEFT_CENTER.
TEST_P(HUDTextAlignmentTest, AlignmentSetsTheAnchorOrIsIgnored)
{
    intrusive_ptr<HUDText> text(new HUDText);
    text->alignment->setValue("RIGHT_CENTER");
    update(text.get());
    text->alignment->setValue(GetParam().value);
    update(text.get());
    EXPECT_EQ(text->getOsgText()->getAlignment(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, HUDTextAlignmentTest,
                         ::testing::Values(HudAlignCase{"Left", "LEFT_CENTER", osgText::Text::LEFT_CENTER},
                                           HudAlignCase{"Right", "RIGHT_CENTER", osgText::Text::RIGHT_CENTER},
                                           HudAlignCase{"CenterIgnored", "CENTER", osgText::Text::RIGHT_CENTER},
                                           HudAlignCase{"LowerCaseIgnored", "left_center",
                                                        osgText::Text::RIGHT_CENTER}),
                         kivoCaseName);

// A label lays out at most 65536 characters: a longer text is cut between
// two characters, with a warning naming the node.
constexpr std::size_t kLabelLimit = 65536;

// Describes a text by one character and a repeat count. The count is in characters, so the length
// in bytes is count times the bytes of that character.
struct LabelCutCase
{
    const char* name;
    bool hud;
    const char* character; // one UTF-8 character, repeated
    std::size_t count;
    bool cut;
};
KIVO_NAMED_CASE(LabelCutCase)

class LabelCutTest : public DisplayTest, public ::testing::WithParamInterface<LabelCutCase>
{
};

// Runs the same check on both label kinds through their common base, TextLabelNode, whose name is
// also the one in the warning.
TEST_P(LabelCutTest, LongTextIsCutToTheLimitWithAWarning)
{
    const LabelCutCase& c = GetParam();
    // The casts give both branches of the conditional one type; pointers to two sibling classes
    // would not convert to each other.
    intrusive_ptr<TextLabelNode> label(c.hud ? static_cast<TextLabelNode*>(new HUDText)
                                             : static_cast<TextLabelNode*>(new Text));
    label->setName("readout");
    std::string text;
    for (std::size_t i = 0; i < c.count; ++i)
        text += c.character;
    label->string->setValue(text);
    LogCapture log(WARNING);
    update(label.get());
    const std::string shown = label->getOsgText()->getText().createUTF8EncodedString();
    // For the two-byte case 65543 characters go in and 65536 are kept, so the expected prefix is
    // 131072 bytes long. Multiplying by the character's byte length keeps the expected cut between
    // two characters.
    const std::size_t kept = c.cut ? kLabelLimit : c.count;
    // An osgText string holds one element per decoded character, so this size is compared with the
    // limit without regard to bytes.
    EXPECT_EQ(label->getOsgText()->getText().size(), kept);
    EXPECT_EQ(shown, text.substr(0, kept * std::strlen(c.character)));
    std::vector<std::string> expected;
    if (c.cut)
        expected.push_back("WARNING: kivo::display::viz3D::TextLabelNode::updateString : the text of \"readout\" was "
                           "cut to 65536 characters");
    // The whole list is compared, so a text within the limit must log no warning and a cut one
    // exactly one.
    EXPECT_EQ(log.messages(), expected);
}

// The lengths sit on both sides of the limit: 65536 passes and 65537 is cut. The four-byte case is
// 262144 bytes long yet stays whole, which would fail if the limit were counted in bytes.
INSTANTIATE_TEST_SUITE_P(
    Lengths, LabelCutTest,
    ::testing::Values(LabelCutCase{"TextAtTheLimit", false, "a", kLabelLimit, false},
                      LabelCutCase{"TextOneOver", false, "a", kLabelLimit + 1, true},
                      LabelCutCase{"TextOfTwoByteCharacters", false, "\xc3\xa9", kLabelLimit + 7, true},
                      LabelCutCase{"TextOfFourByteCharactersAtTheLimit", false, "\xf0\x9f\x9a\x80", kLabelLimit, false},
                      LabelCutCase{"HudTextFourTimesOver", true, "b", 4 * kLabelLimit, true}),
    kivoCaseName);

// The first checks run before any update and so cover the constructor's defaults; the later ones
// cover values copied by an update. The two-component position gets a z of 0.
TEST(HUDTextTest, DefaultsAndFieldsInWindowPixels)
{
    kivo::database::inits();
    kivo::display::viz3D::inits();
    intrusive_ptr<HUDText> text(new HUDText);
    osgText::Text* t = text->getOsgText();
    ASSERT_NE(dynamic_cast<osg::Geode*>(text->getOsgNode()), nullptr);
    EXPECT_EQ(t->getPosition(), osg::Vec3(400.0f, 300.0f, 0.0f));
    EXPECT_EQ(t->getAlignment(), osgText::Text::LEFT_CENTER);
    EXPECT_EQ(t->getAxisAlignment(), osgText::Text::SCREEN);
    EXPECT_EQ(t->getCharacterSizeMode(), osgText::Text::OBJECT_COORDS);
    text->string->setValue("OK");
    text->position->setValue(kivo::basic::Vec2(10.0f, 20.0f));
    text->charSize->setValue(20.0f);
    text->layoutColor->setValue(kivo::basic::Vec3(0.0f, 1.0f, 0.0f));
    update(text.get());
    EXPECT_EQ(t->getText().createUTF8EncodedString(), "OK");
    EXPECT_EQ(t->getPosition(), osg::Vec3(10.0f, 20.0f, 0.0f));
    EXPECT_FLOAT_EQ(t->getCharacterHeight(), 20.0f);
    EXPECT_EQ(t->getColor(), osg::Vec4(0.0f, 1.0f, 0.0f, 1.0f));
    // The resolution is kept but places nothing.
    text->screenResolution->setValue(kivo::basic::Vec2(1600.0f, 1200.0f));
    update(text.get());
    EXPECT_EQ(t->getPosition(), osg::Vec3(10.0f, 20.0f, 0.0f));
    EXPECT_FLOAT_EQ(t->getCharacterHeight(), 20.0f);
}

// Two writes before one update leave only the second to copy. The update must also clear the
// change flag, or the next update would copy the string again and overwrite the direct edit made
// below.
TEST(HUDTextTest, OnlyChangedFieldsAreCopiedAndTheLastWriteWins)
{
    kivo::database::inits();
    kivo::display::viz3D::inits();
    intrusive_ptr<HUDText> text(new HUDText);
    text->string->setValue("A");
    text->string->setValue("B");
    update(text.get());
    osgText::Text* t = text->getOsgText();
    EXPECT_EQ(t->getText().createUTF8EncodedString(), "B");
    EXPECT_FALSE(text->string->hasChanged());
    // Changed behind the node's back: an update of another field leaves it.
    t->setText("X");
    text->charSize->setValue(12.0f);
    update(text.get());
    EXPECT_EQ(t->getText().createUTF8EncodedString(), "X");
    EXPECT_FLOAT_EQ(t->getCharacterHeight(), 12.0f);
    EXPECT_FALSE(text->charSize->hasChanged());
}

// Gives each test a scratch directory, made before the body runs and deleted with its contents
// afterwards.
class FontTest : public DisplayTest
{
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir = std::filesystem::temp_directory_path() / ("kivo_font_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

// Asks for an Arial file and expects the substitute that fontconfig finds. The equality checks
// compare pointers, so they prove that a second read, and two nodes of different kinds, get the
// same font object and not just equal ones.
TEST_F(FontTest, NamedFontsComeFromFontconfigAndAreShared)
{
    osg::ref_ptr<osgText::Font> arial = Resources::readFont("fonts/arial.ttf");
    ASSERT_TRUE(arial);
    EXPECT_TRUE(isDefaultFontFile(arial->getFileName())) << arial->getFileName();
    EXPECT_EQ(Resources::readFont("fonts/arial.ttf"), arial);
    intrusive_ptr<Text> a(new Text);
    intrusive_ptr<HUDText> b(new HUDText);
    EXPECT_EQ(a->getOsgText()->getFont(), b->getOsgText()->getFont());
}

// Null pointers choose the set-up: a null content writes no file, and a null value makes the test
// use the path of the file it wrote.
struct BadFontCase
{
    const char* name;
    const char* content; // written as the font file when set
    const char* value;   // null: the written file's path
    bool logged;
};
KIVO_NAMED_CASE(BadFontCase)

class BadFontTest : public FontTest, public ::testing::WithParamInterface<BadFontCase>
{
};

TEST_P(BadFontTest, TextKeepsItsFont)
{
    std::string value = GetParam().value ? GetParam().value : (dir / "bogus.ttf").string();
    if (GetParam().content)
    {
        // The inner block closes the stream, so the content is on disk before the update tries to
        // read it.
        std::ofstream out(dir / "bogus.ttf");
        out << GetParam().content;
    }
    intrusive_ptr<HUDText> text(new HUDText);
    // Taken before the field is set; comparing the pointer after the update shows that a failed
    // load neither removes nor replaces the font.
    const osgText::Font* before = text->getOsgText()->getFont();
    LogCapture log;
    text->font->setValue(value);
    update(text.get());
    EXPECT_EQ(text->getOsgText()->getFont(), before);
    // Separates the two ways to fail: a name turned down before reading logs a refusal, while a
    // file with an accepted name and bad content does not.
    EXPECT_EQ(log.contains("refused font name"), GetParam().logged);
}

// The written files end in .ttf, so they get past the name check and fail on reading. The other
// names are refused for their form: a network scheme, or an ending by which osgDB would choose a
// curl or Lua plugin instead of a font reader.
INSTANTIATE_TEST_SUITE_P(Names, BadFontTest,
                         ::testing::Values(BadFontCase{"NotAFont", "this is not a font", nullptr, false},
                                           BadFontCase{"EmptyFile", "", nullptr, false},
                                           BadFontCase{"Network", nullptr, "http://example.org/arial.ttf", true},
                                           BadFontCase{"CurlPseudoLoader", nullptr, "arial.ttf.curl", true},
                                           BadFontCase{"LuaScript", nullptr, "fonts/run.lua", true}),
                         kivoCaseName);

// Corners are listed in vertex order: the position, then the width added, then width and height,
// then the height alone.
struct QuadCase
{
    const char* name;
    kivo::basic::Vec2 position;
    kivo::basic::Vec2 size;
    osg::Vec3 corners[4];
    osg::Vec3 normal;
};
KIVO_NAMED_CASE(QuadCase)

class HUDImageQuadTest : public DisplayTest, public ::testing::WithParamInterface<QuadCase>
{
};

// Sets both fields before a single update, then reads the quad back from the geometry. One normal
// with overall binding serves all four vertices.
TEST_P(HUDImageQuadTest, QuadFollowsPositionAndSize)
{
    intrusive_ptr<HUDImage> image(new HUDImage);
    image->position->setValue(GetParam().position);
    image->size->setValue(GetParam().size);
    update(image.get());
    osg::Geometry* geometry = image->getGeometry();
    ASSERT_NE(geometry, nullptr);
    const osg::Vec3Array* vertices = dynamic_cast<const osg::Vec3Array*>(geometry->getVertexArray());
    ASSERT_NE(vertices, nullptr);
    ASSERT_EQ(vertices->size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ((*vertices)[i], GetParam().corners[i]) << "vertex " << i;
    const osg::Vec3Array* normals = dynamic_cast<const osg::Vec3Array*>(geometry->getNormalArray());
    ASSERT_NE(normals, nullptr);
    ASSERT_EQ(normals->size(), 1u);
    EXPECT_EQ((*normals)[0], GetParam().normal);
    EXPECT_EQ(geometry->getNormalArray()->getBinding(), osg::Array::BIND_OVERALL);
}

// In the default case 400 + 256 gives 656 and 300 + 256 gives 556. With width -100 the x runs from
// 400 down to 300, which reverses the winding: the cross product of (-100, 0, 0) and (0, 50, 0)
// points to negative z, hence the normal (0, 0, -1).
INSTANTIATE_TEST_SUITE_P(
    Quads, HUDImageQuadTest,
    ::testing::Values(
        QuadCase{"Default",
                 kivo::basic::Vec2(400.0f, 300.0f),
                 kivo::basic::Vec2(256.0f, 256.0f),
                 {osg::Vec3(400, 300, 0), osg::Vec3(656, 300, 0), osg::Vec3(656, 556, 0), osg::Vec3(400, 556, 0)},
                 osg::Vec3(0, 0, 1)},
        QuadCase{"NegativeWidth",
                 kivo::basic::Vec2(400.0f, 300.0f),
                 kivo::basic::Vec2(-100.0f, 50.0f),
                 {osg::Vec3(400, 300, 0), osg::Vec3(300, 300, 0), osg::Vec3(300, 350, 0), osg::Vec3(400, 350, 0)},
                 osg::Vec3(0, 0, -1)},
        QuadCase{"Moved",
                 kivo::basic::Vec2(10.0f, 20.0f),
                 kivo::basic::Vec2(30.0f, 40.0f),
                 {osg::Vec3(10, 20, 0), osg::Vec3(40, 20, 0), osg::Vec3(40, 60, 0), osg::Vec3(10, 60, 0)},
                 osg::Vec3(0, 0, 1)}),
    kivoCaseName);

// Each name is put to both checks, with a separate answer expected for fonts and for images.
struct ResourceNameCase
{
    const char* name;
    const char* value;
    bool font;
    bool image;
};
KIVO_NAMED_CASE(ResourceNameCase)

class ResourceNameTest : public ::testing::TestWithParam<ResourceNameCase>
{
};

// Calls only the two name checks, so the listed files need not exist.
TEST_P(ResourceNameTest, OnlyLocalFontAndImageFilesReachOsgDB)
{
    EXPECT_EQ(Resources::isAllowedFontName(GetParam().value), GetParam().font);
    EXPECT_EQ(Resources::isAllowedImageName(GetParam().value), GetParam().image);
}

// A font name is not accepted as an image, nor an image name as a font. Upper case and backslashes
// are accepted, and so is a file URL, while https is refused. For badge.png.curl the last
// extension decides, so the .png inside does not help.
INSTANTIATE_TEST_SUITE_P(Names, ResourceNameTest,
                         ::testing::Values(ResourceNameCase{"DefaultFont", "fonts/arial.ttf", true, false},
                                           ResourceNameCase{"UpperCaseFont", "FONTS\\ARIAL.TTF", true, false},
                                           ResourceNameCase{"Png", "hud/badge.png", false, true},
                                           ResourceNameCase{"EncryptedTexture", "hud/badge.ovtex", false, true},
                                           ResourceNameCase{"FileUrl", "file:///tmp/badge.png", false, true},
                                           ResourceNameCase{"Https", "https://example.org/badge.png", false, false},
                                           ResourceNameCase{"CurlPseudoLoader", "badge.png.curl", false, false},
                                           ResourceNameCase{"LuaScript", "badge.lua", false, false},
                                           ResourceNameCase{"NoExtension", "arial", false, false},
                                           ResourceNameCase{"Empty", "", false, false}),
                         kivoCaseName);

// Derives from FontTest only to get its scratch directory.
class HUDImageTest : public FontTest
{
};

TEST_F(HUDImageTest, StateOfTheBillboardAndTheQuad)
{
    intrusive_ptr<HUDImage> image(new HUDImage);
    osg::Billboard* billboard = dynamic_cast<osg::Billboard*>(image->getOsgNode());
    ASSERT_NE(billboard, nullptr);
    EXPECT_EQ(billboard->getMode(), osg::Billboard::POINT_ROT_EYE);
    ASSERT_EQ(billboard->getNumDrawables(), 1u);
    EXPECT_EQ(billboard->getDrawable(0), image->getGeometry());
    const osg::StateSet* state = billboard->getStateSet();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->getRenderingHint(), osg::StateSet::TRANSPARENT_BIN);
    const osg::StateSet::RefAttributePair* blend = state->getAttributePair(osg::StateAttribute::BLENDEQUATION);
    ASSERT_NE(blend, nullptr);
    EXPECT_EQ(static_cast<const osg::BlendEquation*>(blend->first.get())->getEquation(), osg::BlendEquation::FUNC_ADD);
    // The second member of the pair holds the override flags, so this checks that the blend
    // equation takes precedence over one set further down the graph.
    EXPECT_TRUE(blend->second & osg::StateAttribute::OVERRIDE);
    // No file: an untextured, unlit quad.
    const osg::StateSet* quad = image->getGeometry()->getStateSet();
    ASSERT_NE(quad, nullptr);
    // The texture object is attached even while it has no image, so loading a file later only has
    // to fill it.
    EXPECT_EQ(quad->getTextureAttribute(0, osg::StateAttribute::TEXTURE), image->getTexture());
    EXPECT_EQ(quad->getMode(GL_LIGHTING), osg::StateAttribute::OFF);
    EXPECT_EQ(image->getTexture()->getImage(), nullptr);
}

// Takes one node through a good file, a broken file and a refused name in turn; the order matters
// because each step starts from the texture the previous one left.
TEST_F(HUDImageTest, ReadableImageTexturesTheQuadAndAnUnreadableOneClearsIt)
{
    osg::ref_ptr<osg::Image> picture = new osg::Image;
    // Width and height differ, so the width of 8 read back below cannot be mistaken for the
    // height.
    picture->allocateImage(8, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    std::fill(picture->data(), picture->data() + picture->getTotalSizeInBytes(), 200);
    std::string png = (dir / "picture.png").string();
    ASSERT_TRUE(osgDB::writeImageFile(*picture, png));
    intrusive_ptr<HUDImage> image(new HUDImage);
    image->filePath->setValue(png);
    update(image.get());
    ASSERT_NE(image->getTexture()->getImage(), nullptr);
    EXPECT_EQ(image->getTexture()->getImage()->s(), 8);
    {
        std::ofstream out(dir / "broken.png");
        out << "not a png";
    }
    image->filePath->setValue((dir / "broken.png").string());
    update(image.get());
    // The good picture was loaded just before, so a null image here proves it was cleared. This
    // differs from fonts, where a failed load keeps the old one.
    EXPECT_EQ(image->getTexture()->getImage(), nullptr);

    LogCapture log;
    image->filePath->setValue("http://example.org/picture.png");
    update(image.get());
    EXPECT_EQ(image->getTexture()->getImage(), nullptr);
    // The image was already null before this step, so the log line is what tells a refused name
    // from a failed read.
    EXPECT_TRUE(log.contains("kivo::display::viz3D::Resources::readImage : refused image name "
                             "\"http://example.org/picture.png\""));
}

} // namespace
} // namespace test
} // namespace kivo
