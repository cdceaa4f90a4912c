// Inline models: what each kind of visit sees, the box read through the
// scene folder and the model cache, the URL handed to the database pager,
// broken and missing files, refused names and the box flag of the process.
#include "DisplayTest.h"
#include "NamedCase.h"

#include <kivo/database/loader/Loader>
#include <kivo/display/3D/nodes/Inline>

#include <osg/Geode>
#include <osg/Material>
#include <osgDB/Callbacks>
#include <osgDB/Options>
#include <osgDB/WriteFile>
#include <osgUtil/IntersectionVisitor>
#include <osgUtil/LineSegmentIntersector>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace kivo::database;
using namespace kivo::display::viz3D;
using boost::intrusive_ptr;

namespace kivo
{
namespace test
{
namespace
{

/// Records the names of the geodes a visit reaches.
class GeodeRecorder : public osg::NodeVisitor
{
public:
    // The visitor type is what GroupInline goes by when it picks the models to visit, so one
    // recorder can stand in for a cull, an update or a pick. All children are asked for, which
    // leaves the choice to the group.
    explicit GeodeRecorder(VisitorType kind) : osg::NodeVisitor(kind, TRAVERSE_ALL_CHILDREN) {}
    // The semicolon after each name makes number and order visible: two models in a row give
    // "url;box;".
    void apply(osg::Geode& geode) override { seen += geode.getName() + ";"; }
    std::string seen;
};

// The geode comes back with no owner. Callers hand it straight to a group or a ref_ptr, which then
// keeps and frees it.
osg::Geode* namedGeode(const std::string& name, const osg::Vec3& centre)
{
    osg::Geode* geode = BoxNode::makeBox(osg::Vec4(1.0f, 0.0f, 0.0f, 1.0f), 1.0f, centre);
    geode->setName(name);
    return geode;
}

struct VisitCase
{
    const char* name;
    osg::NodeVisitor::VisitorType kind;
    bool withBox;
    // The whole record expected from the visit, so a model seen in addition fails the case as
    // well.
    const char* seen;
};
KIVO_NAMED_CASE(VisitCase)

class GroupInlineVisitTest : public ::testing::TestWithParam<VisitCase>
{
};

// With both models set, generic and intersection visits go to the box, while update and cull
// visits go to the URL model. Without a box the URL model stands in for it. The flag has to be off
// for these rows, since with it on a cull sees both.
TEST_P(GroupInlineVisitTest, EachVisitSeesItsModel)
{
    // Boxes are not drawn in this process (the flag is unset at start).
    ASSERT_FALSE(Inline::displaysBox());
    osg::ref_ptr<GroupInline> group = new GroupInline;
    group->setURL(namedGeode("url", osg::Vec3(0.0f, 0.0f, 0.0f)));
    if (GetParam().withBox)
        group->setBox(namedGeode("box", osg::Vec3(5.0f, 0.0f, 0.0f)));
    GeodeRecorder recorder(GetParam().kind);
    group->accept(recorder);
    EXPECT_EQ(recorder.seen, GetParam().seen);
}

INSTANTIATE_TEST_SUITE_P(
    Visits, GroupInlineVisitTest,
    ::testing::Values(VisitCase{"GenericWithBox", osg::NodeVisitor::NODE_VISITOR, true, "box;"},
                      VisitCase{"IntersectionWithBox", osg::NodeVisitor::INTERSECTION_VISITOR, true, "box;"},
                      VisitCase{"UpdateWithBox", osg::NodeVisitor::UPDATE_VISITOR, true, "url;"},
                      VisitCase{"CullWithBox", osg::NodeVisitor::CULL_VISITOR, true, "url;"},
                      VisitCase{"GenericWithoutBox", osg::NodeVisitor::NODE_VISITOR, false, "url;"},
                      VisitCase{"IntersectionWithoutBox", osg::NodeVisitor::INTERSECTION_VISITOR, false, "url;"},
                      VisitCase{"CullWithoutBox", osg::NodeVisitor::CULL_VISITOR, false, "url;"}),
    kivoCaseName);

TEST(GroupInlineTest, PickingHitsTheBoxOnly)
{
    osg::ref_ptr<GroupInline> group = new GroupInline;
    group->setURL(namedGeode("url", osg::Vec3(0.0f, 0.0f, 0.0f)));
    // Casts a ray along z at the given x and names the last node on the path of the first hit, or
    // gives "" when nothing is hit. The two models are 5 apart in x, so a ray through one misses
    // the other.
    auto hits = [&](float x)
    {
        osg::ref_ptr<osgUtil::LineSegmentIntersector> ray =
            new osgUtil::LineSegmentIntersector(osg::Vec3(x, 0.0f, 10.0f), osg::Vec3(x, 0.0f, -10.0f));
        osgUtil::IntersectionVisitor visitor(ray.get());
        group->accept(visitor);
        return ray->containsIntersections() ? ray->getFirstIntersection().nodePath.back()->getName() : "";
    };
    EXPECT_EQ(hits(0.0f), "url");
    group->setBox(namedGeode("box", osg::Vec3(5.0f, 0.0f, 0.0f)));
    // The URL model is still a child here, but once a box is set the pick no longer goes into it.
    EXPECT_EQ(hits(0.0f), "");
    EXPECT_EQ(hits(5.0f), "box");
}

TEST(GroupInlineTest, BoundIsTheBoxesThenTheModelsThenEmpty)
{
    osg::ref_ptr<GroupInline> group = new GroupInline;
    EXPECT_FALSE(group->getBound().valid());
    group->setURL(namedGeode("url", osg::Vec3(0.0f, 0.0f, 0.0f)));
    // OSG keeps a computed bound until it is marked dirty. Reading it between the setters shows
    // that each new model makes the group compute it again.
    EXPECT_NEAR(group->getBound().center().x(), 0.0f, 1e-5f);
    group->setBox(namedGeode("box", osg::Vec3(5.0f, 0.0f, 0.0f)));
    EXPECT_NEAR(group->getBound().center().x(), 5.0f, 1e-5f);
}

TEST(GroupInlineTest, ReplacingModelsKeepsTwoChildrenWhateverTheOrder)
{
    osg::ref_ptr<GroupInline> group = new GroupInline;
    group->setBox(namedGeode("box", osg::Vec3()));
    // A reference held here lets the test read the count after the group has dropped the model;
    // without it the node would be deleted on replacement.
    osg::ref_ptr<osg::Node> first = namedGeode("first", osg::Vec3());
    group->setURL(first.get());
    for (int i = 0; i < 10; ++i)
        group->setURL(namedGeode("url", osg::Vec3()));
    // The group has two fixed places, the URL model at child 0 and the box at child 1. Setting one
    // replaces what is in its place, so neither eleven URL models nor setting the box first
    // changes the count or the order.
    EXPECT_EQ(group->getNumChildren(), 2u);
    EXPECT_EQ(group->getChild(1)->getName(), "box");
    // The replaced model is no longer held by the group.
    EXPECT_EQ(first->referenceCount(), 1);
    // Clearing the URL leaves its place filled, so the box stays at index 1, while getURL reports
    // null.
    group->setURL(nullptr);
    EXPECT_EQ(group->getNumChildren(), 2u);
    EXPECT_EQ(group->getURL(), nullptr);
}

class InlineTest : public DisplayTest
{
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        dir = std::filesystem::temp_directory_path() / ("kivo_inline_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        osg::ref_ptr<osg::Geode> geode = namedGeode("boxModel", osg::Vec3());
        // Only box.osgt is written for every test. Tests that have model.osgt read copy it first;
        // the others can name it freely, because setting url reads nothing.
        ASSERT_TRUE(osgDB::writeNodeFile(*geode, (dir / "box.osgt").string()));
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    /// An inline node as the loader leaves it for a scene in the test folder.
    intrusive_ptr<Inline> inlineInScene()
    {
        intrusive_ptr<Inline> node(new Inline);
        node->setName("model");
        // Just the folder of this path matters for finding models, so scene.xml itself need not
        // exist.
        node->setFilePathContext(FilePathContext((dir / "scene.xml").string()));
        return node;
    }

    void writeFile(const std::string& name, const std::string& text)
    {
        std::ofstream out(dir / name, std::ios::binary);
        out << text;
    }

    std::filesystem::path dir;
};

TEST_F(InlineTest, NoFieldSetLoadsNothing)
{
    intrusive_ptr<Inline> node(new Inline);
    EXPECT_EQ(node->getGroupInline()->getURL(), nullptr);
    EXPECT_EQ(node->getGroupInline()->getBox(), nullptr);
    // An invalid bound is left out when OSG adds up the bounds of children, so an inline without
    // models does not enlarge its parent.
    EXPECT_FALSE(node->getOsgNode()->getBound().valid());
}

TEST_F(InlineTest, RelativeBoxIsReadFromTheSceneFolderWithTheBoxMaterial)
{
    intrusive_ptr<Inline> node = inlineInScene();
    node->box->setValue("box.osgt");
    // getBox gives a node set above the model that was read. The box state sits on that upper node
    // and the model is its child 0.
    osg::Node* box = node->getGroupInline()->getBox();
    ASSERT_NE(box, nullptr);
    const osg::StateSet* state = box->getStateSet();
    ASSERT_NE(state, nullptr);
    const osg::StateSet::RefAttributePair* material = state->getAttributePair(osg::StateAttribute::MATERIAL);
    ASSERT_NE(material, nullptr);
    EXPECT_EQ(material->first.get(), Inline::boxMaterial());
    // OVERRIDE lets this material win over those set further down, so the box takes the box colour
    // whatever its file says.
    EXPECT_TRUE(material->second & osg::StateAttribute::OVERRIDE);
    // The material has an alpha of 0.8, so the box must be drawn after the opaque models to blend
    // with them.
    EXPECT_EQ(state->getRenderingHint(), osg::StateSet::TRANSPARENT_BIN);
    EXPECT_EQ(Inline::boxMaterial()->getAmbient(osg::Material::FRONT), osg::Vec4(1.0f, 0.0f, 0.0f, 0.8f));
    // The model in the cache keeps its own look.
    EXPECT_EQ(box->asGroup()->getChild(0)->getStateSet()->getAttribute(osg::StateAttribute::MATERIAL), nullptr);
}

TEST_F(InlineTest, SecondInlineOfTheSameBoxSharesTheCachedModel)
{
    intrusive_ptr<Inline> first = inlineInScene();
    first->box->setValue("box.osgt");
    // The capture starts after the first box is loaded, so the message can only come from the
    // second.
    LogCapture log;
    intrusive_ptr<Inline> second = inlineInScene();
    second->box->setValue("box.osgt");
    EXPECT_TRUE(log.contains("kivo::display::viz3D::Node3D::readNodeFromFile : Node " + (dir / "box.osgt").string() +
                             " already loaded. Take it from existing model."));
    // The first child under each box differs between the inlines, but the child below it is one
    // and the same object. The cached content is therefore shared, while the nodes above it belong
    // to each inline.
    osg::Group* a = first->getGroupInline()->getBox()->asGroup()->getChild(0)->asGroup();
    osg::Group* b = second->getGroupInline()->getBox()->asGroup()->getChild(0)->asGroup();
    EXPECT_NE(a, b);
    EXPECT_EQ(a->getChild(0), b->getChild(0));
    // Both boxes wear the one box state.
    EXPECT_EQ(first->getGroupInline()->getBox()->getStateSet(), second->getGroupInline()->getBox()->getStateSet());
}

struct BadBoxCase
{
    const char* name;
    const char* file;     // written into the scene folder when content is set
    const char* content;  // null: no file
    const char* boxValue; // the field's value
};
KIVO_NAMED_CASE(BadBoxCase)

class InlineBadBoxTest : public InlineTest, public ::testing::WithParamInterface<BadBoxCase>
{
};

TEST_P(InlineBadBoxTest, IsReportedAndKeepsThePreviousBox)
{
    const BadBoxCase& c = GetParam();
    // Null means no file at all. The Empty row passes "", which is not null, so a file of zero
    // bytes is written.
    if (c.content)
        writeFile(c.file, c.content);
    intrusive_ptr<Inline> node = inlineInScene();
    node->box->setValue("box.osgt");
    // Holding the old box keeps its address from being reused, so the pointer comparison at the
    // end cannot match a new node by chance.
    osg::ref_ptr<osg::Node> before = node->getGroupInline()->getBox();
    ASSERT_TRUE(before);
    // Capturing starts after the good box is set, so the error looked for belongs to the bad
    // value.
    LogCapture log;
    node->box->setValue(c.boxValue);
    EXPECT_TRUE(log.contains(std::string("ERROR")));
    EXPECT_TRUE(
        log.contains(std::string("kivo::display::viz3D::Inline::loadBoxModel : cannot load Box model ") + c.boxValue));
    EXPECT_EQ(node->getGroupInline()->getBox(), before.get());
}

// The rows cover a missing file, files that open but do not parse, a network name and a file that
// is no model. All take the same path: one message with the value as it was written, and the old
// box stays.
INSTANTIATE_TEST_SUITE_P(
    Files, InlineBadBoxTest,
    ::testing::Values(BadBoxCase{"Missing", "", nullptr, "missing.osgt"},
                      BadBoxCase{"Empty", "empty.osgt", "", "empty.osgt"},
                      BadBoxCase{"Garbage", "garbage.osgt", "#Ascii Scene\n#Version 161\nosg::Geode {{{{ ]]]] 7 7 \n",
                                 "garbage.osgt"},
                      BadBoxCase{"TruncatedNative", "cut.osgt", "#Ascii Scene \n#Version 161 \n#Generator Open",
                                 "cut.osgt"},
                      BadBoxCase{"BinaryNoise", "noise.ive", "\x01\x02\x03\xff\xfe\x00\x10garbage", "noise.ive"},
                      BadBoxCase{"NetworkName", "", nullptr, "http://example.org/box.osgt"},
                      BadBoxCase{"NotAModel", "notes.txt", "hello", "notes.txt"}),
    kivoCaseName);

TEST_F(InlineTest, EmptyValuesKeepTheModels)
{
    intrusive_ptr<Inline> node = inlineInScene();
    node->box->setValue("box.osgt");
    node->url->setValue("model.osgt");
    osg::ref_ptr<osg::Node> box = node->getGroupInline()->getBox();
    osg::ref_ptr<osg::Node> url = node->getGroupInline()->getURL();
    // The nodes are compared by identity, so building a new node for the same file would fail here
    // too.
    node->box->setValue("");
    node->url->setValue("");
    EXPECT_EQ(node->getGroupInline()->getBox(), box.get());
    EXPECT_EQ(node->getGroupInline()->getURL(), url.get());
}

/// The file name the pager is asked for through an inline's URL node, or
/// "" when it has none.
std::string urlFileName(Inline* node)
{
    // The cast gives null both for an empty place and for a model that has already taken the
    // waiting node's place, so either one yields "".
    auto* place = dynamic_cast<InlineUrlNode*>(node->getGroupInline()->getURL());
    return place && place->getFile() ? place->getFile()->getName() : "";
}

TEST_F(InlineTest, UrlBecomesANodeForThePagerWithTheLocalName)
{
    intrusive_ptr<Inline> node = inlineInScene();
    // The literal holds a single backslash, which becomes a forward slash. The name stays
    // relative, since the scene folder is not put into it.
    node->url->setValue("sub\\model.osgt");
    EXPECT_EQ(urlFileName(node.get()), "sub/model.osgt");
    // Nothing is read before the pager asks.
    osg::ref_ptr<osg::Group> first = node->getGroupInline()->getURL()->asGroup();
    EXPECT_EQ(first->getNumChildren(), 0u);

    node->url->setValue("/abs/model.osgt");
    EXPECT_EQ(urlFileName(node.get()), "/abs/model.osgt");
    // A new value makes a new URL node in the same place. The old one has no parent left and lives
    // on only through first.
    EXPECT_NE(node->getGroupInline()->getURL(), first.get());
    EXPECT_EQ(node->getGroupInline()->getNumChildren(), 2u);
    EXPECT_EQ(first->getNumParents(), 0u);
}

/// A database pager that only records what it is asked for.
class RecordingPager : public osg::NodeVisitor::DatabaseRequestHandler
{
public:
    // The request is passed by reference and belongs to the asking node. It is filled just once,
    // so repeated asks for one model keep the same request object.
    void requestNodeFile(const std::string& fileName, osg::NodePath& nodePath, float, const osg::FrameStamp*,
                         osg::ref_ptr<osg::Referenced>& request, const osg::Referenced* options) override
    {
        names.push_back(fileName);
        // The last node of the path is the group the model is to be merged into. The pointer is
        // not owned, so a test that replaces the URL has to take a reference of its own first.
        targets.push_back(nodePath.empty() ? nullptr : nodePath.back()->asGroup());
        lastOptions = options;
        if (!request)
            request = new osg::Referenced;
        lastRequest = request;
    }
    std::vector<std::string> names;
    std::vector<osg::Group*> targets;
    const osg::Referenced* lastOptions = nullptr;
    // An observer does not keep the request alive, so it turns invalid as soon as the URL node
    // lets the request go.
    osg::observer_ptr<osg::Referenced> lastRequest;
};

/// Visits a node as the cull does: with the pager to ask.
void cullVisit(osg::Node* node, RecordingPager* pager)
{
    // This is a recorder with the cull type and not OSG's own cull visitor, so no camera or window
    // is needed. It takes a reference to the pager, so the caller must hold one too, or the pager
    // would be deleted together with the visitor.
    GeodeRecorder cull(osg::NodeVisitor::CULL_VISITOR);
    cull.setDatabaseRequestHandler(pager);
    node->accept(cull);
}

TEST_F(InlineTest, CullAsksThePagerUntilTheModelIsThere)
{
    intrusive_ptr<Inline> node = inlineInScene();
    node->url->setValue("model.osgt");
    osg::ref_ptr<RecordingPager> pager = new RecordingPager;
    // Nothing is asked before a visit that can ask the pager.
    GeodeRecorder generic(osg::NodeVisitor::NODE_VISITOR);
    node->getOsgNode()->accept(generic);
    EXPECT_TRUE(pager->names.empty());
    // Two culls give two entries: the node asks again on each cull while its model is missing.
    // OSG's pager passes over requests that recent frames have not renewed, so asking once would
    // not be enough.
    cullVisit(node->getOsgNode(), pager.get());
    cullVisit(node->getOsgNode(), pager.get());
    ASSERT_EQ(pager->names, std::vector<std::string>({"model.osgt", "model.osgt"}));
    // The model goes under the URL node, read with the file's own options.
    osg::ref_ptr<InlineUrlNode> place = dynamic_cast<InlineUrlNode*>(node->getGroupInline()->getURL());
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(pager->targets[0], place.get());
    EXPECT_EQ(pager->lastOptions, place->getFile()->getOptions());

    // Merged as the pager merges: the request is let go, the model takes
    // the waiting node's place in the inline's own group, and the cull
    // draws it from then on without asking.
    osg::ref_ptr<osg::Node> loaded = namedGeode("loaded", osg::Vec3());
    // The call reports success although the model does not stay under this node: it passes the
    // model on to the group and leaves the group itself.
    EXPECT_TRUE(place->addChild(loaded.get()));
    EXPECT_FALSE(pager->lastRequest.valid());
    EXPECT_EQ(node->getGroupInline()->getURL(), loaded.get());
    ASSERT_EQ(loaded->getNumParents(), 1u);
    EXPECT_EQ(loaded->getParent(0), node->getGroupInline());
    EXPECT_EQ(place->getNumParents(), 0u);
    EXPECT_EQ(node->getGroupInline()->getNumChildren(), 2u);
    GeodeRecorder cull(osg::NodeVisitor::CULL_VISITOR);
    cull.setDatabaseRequestHandler(pager.get());
    node->getOsgNode()->accept(cull);
    // Still the two entries from before, so the cull after the merge asked for nothing.
    EXPECT_EQ(pager->names.size(), 2u);
    EXPECT_EQ(cull.seen, "loaded;");
}

TEST_F(InlineTest, ModelOfAReplacedUrlLandsOutsideTheInline)
{
    intrusive_ptr<Inline> node = inlineInScene();
    node->url->setValue("old.osgt");
    osg::ref_ptr<RecordingPager> pager = new RecordingPager;
    cullVisit(node->getOsgNode(), pager.get());
    ASSERT_EQ(pager->targets.size(), 1u);
    // Setting the new URL detaches the old node. The reference keeps it alive so that the late
    // merge has something to go into.
    osg::ref_ptr<osg::Group> oldTarget = pager->targets[0];
    node->url->setValue("new.osgt");
    // The pager merges the old file's model late, into the node it asked for.
    oldTarget->addChild(namedGeode("old", osg::Vec3()));
    GeodeRecorder cull(osg::NodeVisitor::CULL_VISITOR);
    node->getOsgNode()->accept(cull);
    // The old model went into a node that no longer has a parent, so it cannot push out the new
    // URL node, which is still waiting and draws nothing.
    EXPECT_EQ(cull.seen, "");
    EXPECT_EQ(urlFileName(node.get()), "new.osgt");
}

TEST_F(InlineTest, NetworkUrlIsRefusedAndKeepsTheModel)
{
    intrusive_ptr<Inline> node = inlineInScene();
    node->url->setValue("model.osgt");
    osg::ref_ptr<osg::Node> before = node->getGroupInline()->getURL();
    LogCapture log;
    // The name is judged when the field is set, before any pager is involved, so the refusal is
    // logged at once. A local file that is missing or broken shows up only when it is read.
    node->url->setValue("https://example.org/model.osgt");
    EXPECT_TRUE(log.contains("kivo::display::viz3D::Inline::loadUrlModel : refused model name "
                             "\"https://example.org/model.osgt\""));
    EXPECT_EQ(node->getGroupInline()->getURL(), before.get());
}

/// What the database pager does for an inline's URL node: read its file
/// name through the file's options.
osg::ref_ptr<osg::Node> pagerRead(osg::Node* url)
{
    auto* place = dynamic_cast<InlineUrlNode*>(url);
    if (!place || !place->getFile())
        return nullptr;
    osgDB::Options* options = place->getFile()->getOptions();
    // The read has to go through the callback in the file's options, as that is where the cache,
    // the search for the file and the error messages come in.
    if (!options || !options->getReadFileCallback())
        return nullptr;
    // getNode gives a plain pointer into a temporary result. The ref_ptr returned takes its
    // reference before that result is gone.
    return options->getReadFileCallback()->readNode(place->getFile()->getName(), options).getNode();
}

TEST_F(InlineTest, PagerReadsUrlModelsThroughTheCache)
{
    std::filesystem::copy_file(dir / "box.osgt", dir / "model.osgt");
    intrusive_ptr<Inline> first = inlineInScene();
    first->url->setValue("model.osgt");
    intrusive_ptr<Inline> second = inlineInScene();
    second->url->setValue("model.osgt");
    osg::ref_ptr<osg::Node> a = pagerRead(first->getGroupInline()->getURL());
    osg::ref_ptr<osg::Node> b = pagerRead(second->getGroupInline()->getURL());
    ASSERT_TRUE(a && b);
    // One model, read once, only hung under each inline's own URL node.
    EXPECT_EQ(a, b);
}

/// Records the node path of every geode a generic visit reaches.
class PathRecorder : public osg::NodeVisitor
{
public:
    PathRecorder() : osg::NodeVisitor(NODE_VISITOR, TRAVERSE_ALL_CHILDREN) {}
    // The path is copied, because the visitor changes its own path as it moves on. It runs from
    // the visited root down to the geode.
    void apply(osg::Geode&) override { paths.push_back(getNodePath()); }
    std::vector<osg::NodePath> paths;
};

TEST_F(InlineTest, InlinesSharingAModelStayNodesOfTheirOwn)
{
    std::filesystem::copy_file(dir / "box.osgt", dir / "model.osgt");
    osg::ref_ptr<osg::Group> root = new osg::Group;
    std::vector<intrusive_ptr<Inline>> inlines;
    for (int i = 0; i < 3; ++i)
    {
        inlines.push_back(inlineInScene());
        inlines.back()->url->setValue("model.osgt");
        osg::ref_ptr<osg::Group> place = inlines.back()->getGroupInline()->getURL()->asGroup();
        // Adding the shared model makes it replace the URL node in the inline's group. The
        // reference in place keeps that node alive while it removes itself.
        place->addChild(pagerRead(place.get()).get());
        root->addChild(inlines.back()->getGroupInline());
    }
    // Each inline is on a path of its own to the one model.
    PathRecorder recorder;
    root->accept(recorder);
    ASSERT_EQ(recorder.paths.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(recorder.paths[i][1], inlines[i]->getGroupInline());
    // A hidden inline hides only itself.
    inlines[1]->getGroupInline()->setNodeMask(0);
    PathRecorder shown;
    root->accept(shown);
    EXPECT_EQ(shown.paths.size(), 2u);
    // Taking one out leaves the others' models in place.
    osg::Node* model = inlines[2]->getGroupInline()->getURL();
    // The model has one parent for each of the three inline groups; the URL nodes that waited for
    // it no longer count.
    EXPECT_EQ(model->getNumParents(), 3u);
    root->removeChild(inlines[0]->getGroupInline());
    // The group is held by root and by the inline, so both must let go before it is destroyed and
    // the model's parents drop from three to two.
    inlines[0].reset();
    EXPECT_EQ(model->getNumParents(), 2u);
    EXPECT_EQ(inlines[1]->getGroupInline()->getURL(), model);
    EXPECT_EQ(inlines[2]->getGroupInline()->getURL(), model);
}

TEST_F(InlineTest, InlinesOfOneModelInOneFolderShareItsFileAndReadOptions)
{
    intrusive_ptr<Inline> first = inlineInScene();
    first->url->setValue("model.osgt");
    intrusive_ptr<Inline> second = inlineInScene();
    second->url->setValue("model.osgt");
    intrusive_ptr<Inline> other = inlineInScene();
    other->url->setValue("other.osgt");
    intrusive_ptr<Inline> elsewhere(new Inline);
    // The sub folder is not created, and need not be, since setting url only builds names and
    // options.
    elsewhere->setFilePathContext(FilePathContext((dir / "sub" / "scene.xml").string()));
    elsewhere->url->setValue("model.osgt");
    // The static_cast holds because each inline here has just been given a URL and nothing has
    // been merged yet. After a merge getURL would give the model itself.
    auto file = [](Inline* node) { return static_cast<InlineUrlNode*>(node->getGroupInline()->getURL())->getFile(); };
    ASSERT_NE(file(first.get()), nullptr);
    EXPECT_EQ(file(first.get()), file(second.get()));
    EXPECT_NE(file(first.get()), file(other.get()));
    // The name is the same but the scene folder is not, so it is another file: sharing goes by
    // folder and name together.
    EXPECT_NE(file(first.get()), file(elsewhere.get()));
    EXPECT_NE(file(first.get())->getOptions(), file(other.get())->getOptions());
}

TEST_F(InlineTest, UrlNotBesideTheSceneIsLookedForByItsBareName)
{
    std::filesystem::path other = dir / "elsewhere";
    std::filesystem::create_directories(other);
    std::filesystem::copy_file(dir / "box.osgt", other / "model.osgt");
    std::filesystem::path previous = std::filesystem::current_path();
    // The bare name is looked up against the current directory, which belongs to the whole
    // process. It is put back before the result is checked, so a failed check cannot leave later
    // tests in a folder that TearDown removes.
    std::filesystem::current_path(other);
    intrusive_ptr<Inline> node = inlineInScene();
    node->url->setValue("model.osgt");
    osg::ref_ptr<osg::Node> read = pagerRead(node->getGroupInline()->getURL());
    std::filesystem::current_path(previous);
    EXPECT_TRUE(read);
}

TEST_F(InlineTest, BrokenUrlModelIsReportedOnceAndDrawnAsNothing)
{
    writeFile("broken.osgt", "#Ascii Scene\n#Version 161\nosg::Group {{ UniqueID ]]\n");
    intrusive_ptr<Inline> node = inlineInScene();
    node->url->setValue("broken.osgt");
    // A plain pointer is enough: pagerRead returns the model without adding it, so this node stays
    // in the group for both reads.
    osg::Node* place = node->getGroupInline()->getURL();
    LogCapture log;
    osg::ref_ptr<osg::Node> read = pagerRead(place);
    ASSERT_TRUE(read);
    // A failed read gives an empty group and not null. Merged like a model, it takes the place of
    // the waiting node, and later culls have nothing left to ask for.
    EXPECT_EQ(read->asGroup()->getNumChildren(), 0u);
    EXPECT_TRUE(log.contains("kivo::display::viz3D::Inline::loadUrlModel : cannot load URL model broken.osgt"));
    // Clearing the capture separates the two reads, so the last check sees only what the second
    // one logs.
    log.clear();
    pagerRead(place);
    EXPECT_FALSE(log.contains("cannot load URL model"));
}

/// A URL model's name that stands for no regular file.
struct InlineOddModelCase
{
    const char* name;
    const char* url;
    bool fifo; // else a link to /dev/zero
};
KIVO_NAMED_CASE(InlineOddModelCase)

const InlineOddModelCase inlineOddModels[] = {
    {"Fifo", "pipe.ov", true},
    {"DevZero", "zero.ov", false},
};

class InlineOddModelTest : public InlineTest, public ::testing::WithParamInterface<InlineOddModelCase>
{
};

TEST_P(InlineOddModelTest, IsReportedWithTheReason)
{
    // Refused without a read, but the line once gave no reason.
    const InlineOddModelCase& row = GetParam();
    const std::string file = (dir / row.url).string();
    if (row.fifo)
    {
        // Opening a pipe for reading waits until someone writes to it, and /dev/zero never ends.
        // Either would hang the test if the file were opened, so its kind has to be checked
        // beforehand.
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    else
    {
        // The link itself is harmless to look at; what counts is its target, a character device,
        // so the check has to follow links.
        ASSERT_EQ(::symlink("/dev/zero", file.c_str()), 0);
    }
    intrusive_ptr<Inline> node = inlineInScene();
    node->url->setValue(row.url);
    LogCapture log;
    osg::ref_ptr<osg::Node> read = pagerRead(node->getGroupInline()->getURL());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->asGroup()->getNumChildren(), 0u);
    EXPECT_TRUE(log.contains(std::string("kivo::display::viz3D::Inline::loadUrlModel : cannot load URL model ") +
                             row.url + ": not a regular file"))
        << log.text();
}

INSTANTIATE_TEST_SUITE_P(Files, InlineOddModelTest, ::testing::ValuesIn(inlineOddModels), kivoCaseName);

TEST_F(InlineTest, SceneFileGivesTheInlineItsFolder)
{
    writeFile("scene.xml", "<group3d DEF='root'>\n  <inline DEF='model' box='box.osgt' url='model.osgt'/>\n"
                           "</group3d>\n");
    intrusive_ptr<Loader> loader(new Loader((dir / "scene.xml").string(), nullptr));
    intrusive_ptr<Node> root(loader->read(true));
    ASSERT_TRUE(root);
    Group3D* group = dynamic_cast<Group3D*>(root.get());
    ASSERT_NE(group, nullptr);
    // The plain pointer stays valid because the group, held by root, owns the child.
    Inline* node = dynamic_cast<Inline*>(group->getChild(0).get());
    ASSERT_NE(node, nullptr);
    // The context was made from the path of the scene file but gives back its folder.
    EXPECT_EQ(node->getFilePathContext().getFilePath(), dir.string());
    // The box name is relative, so a box that loaded shows that the folder was known to the inline
    // when the name was resolved.
    EXPECT_NE(node->getGroupInline()->getBox(), nullptr);
}

TEST(InlineBoxFlagTest, IsReadWhenTheFirstInlineIsMade)
{
    // The flag is fixed once for a whole process. This style starts the test program afresh for
    // each child, so no inline made earlier can have settled it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable is set before the first inline, and exit code 0 means the flag came out true.
    // _Exit leaves at once without running destructors, so the code depends on the flag alone.
    EXPECT_EXIT(
        {
            kivo::database::inits();
            kivo::display::viz3D::inits();
            ::setenv("OV.KIVO.3D.DISPLAYBOX", "", 1);
            intrusive_ptr<Inline> node(new Inline);
            std::_Exit(Inline::displaysBox() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The reverse order: the first inline is made without the variable, and setting it before a
    // second one changes nothing. Here exit code 0 means the flag stayed false. The environment is
    // changed in the child only.
    EXPECT_EXIT(
        {
            kivo::database::inits();
            kivo::display::viz3D::inits();
            ::unsetenv("OV.KIVO.3D.DISPLAYBOX");
            intrusive_ptr<Inline> node(new Inline);
            ::setenv("OV.KIVO.3D.DISPLAYBOX", "1", 1);
            intrusive_ptr<Inline> later(new Inline);
            std::_Exit(Inline::displaysBox() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(InlineBoxFlagTest, DrawnBoxesAreVisitedWithTheModel)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child cannot hand its records back, so it prints them to stderr, which EXPECT_EXIT
    // matches against the pattern. With the flag on, the cull sees the model and then the box,
    // while picking still goes to the box alone.
    EXPECT_EXIT(
        {
            kivo::database::inits();
            kivo::display::viz3D::inits();
            ::setenv("OV.KIVO.3D.DISPLAYBOX", "", 1);
            intrusive_ptr<Inline> node(new Inline);
            node->getGroupInline()->setURL(namedGeode("url", osg::Vec3()));
            node->getGroupInline()->setBox(namedGeode("box", osg::Vec3()));
            GeodeRecorder cull(osg::NodeVisitor::CULL_VISITOR);
            node->getOsgNode()->accept(cull);
            GeodeRecorder pick(osg::NodeVisitor::INTERSECTION_VISITOR);
            node->getOsgNode()->accept(pick);
            std::fprintf(stderr, "cull %s pick %s\n", cull.seen.c_str(), pick.seen.c_str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "cull url;box; pick box;");
}

} // namespace
} // namespace test
} // namespace kivo
