/*
 * Checks the text that Writer makes of a node tree: a leaf takes one line, a group an opening and
 * a closing line, and each level adds a tab. Trees are built by hand or read through Loader,
 * passed to write() with a starting depth, and compared as whole strings. The later tests cover a
 * null file name, a very deep tree and a ring.
 */
#include "LoaderTestSupport.h"

#include <kivo/database/loader/Writer>

namespace kivo
{
namespace test
{
namespace
{

class WriterTest : public LoaderTestBase
{
};

// Binary mode brings line ends back as they were written. A file that cannot be opened gives an
// empty string, so the comparison fails.
std::string readFile(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(WriterTest, ContainerWithTwoLeavesGivesFourLines)
{
    intrusive_ptr<Group> group(new Group);
    group->addChild(new Node("a"));
    group->addChild(new LoaderShape);
    std::ostringstream out;
    Writer writer(out);
    writer.write(group.get(), 0);
    // The name "a" does not show up: a leaf is written by its type alone.
    EXPECT_EQ(out.str(), "<group>\n\t<Node/>\n\t<LoaderShape/>\n</group>\n");
}

TEST_F(WriterTest, NestedContainersAreIndentedFromTheGivenDepth)
{
    intrusive_ptr<Group> outer(new Group);
    intrusive_ptr<Group> inner(new Group);
    inner->addChild(new Node);
    outer->addChild(inner);
    outer->addChild(new Group);
    std::ostringstream out;
    Writer writer(out);
    // The depth is the number of tabs before the outermost line, so 1 puts the leaf at three tabs.
    // A group without children still takes two lines.
    writer.write(outer.get(), 1);
    EXPECT_EQ(out.str(), "\t<group>\n"
                         "\t\t<group>\n"
                         "\t\t\t<Node/>\n"
                         "\t\t</group>\n"
                         "\t\t<group>\n"
                         "\t\t</group>\n"
                         "\t</group>\n");
}

TEST_F(WriterTest, WritesALoadedSceneToAFile)
{
    ScratchDir dir;
    std::string scene = dir.write("scene.xml", "<group DEF='top'>\n"
                                               "  <LoaderShape size='2'/>\n"
                                               "  <group><Node/></group>\n"
                                               "</group>\n");
    intrusive_ptr<Loader> loader(new Loader(scene, nullptr));
    Node* root = loader->read(true);
    ASSERT_NE(root, nullptr);
    std::string output = dir.path("tree.txt");
    {
        // The block destroys the writer before the file is read back, so no output is still
        // waiting in a buffer.
        Writer writer(output.c_str());
        writer.write(root, 0);
    }
    EXPECT_EQ(readFile(output), "<group>\n\t<LoaderShape/>\n\t<group>\n\t\t<Node/>\n\t</group>\n</group>\n");
}

TEST_F(WriterTest, WriterWithoutFileWritesNothing)
{
    LogCapture capture;
    Writer writer(static_cast<const char*>(nullptr));
    intrusive_ptr<Node> node(new Node);
    EXPECT_NO_THROW(writer.write(node.get(), 0));
    EXPECT_NO_THROW(writer.write(nullptr, 0));
    EXPECT_TRUE(capture.messages().empty());
}

/// Counts the lines and characters written to it, keeping none.
class CountingBuffer : public std::streambuf
{
public:
    std::size_t lines = 0;
    std::size_t characters = 0;

protected:
    // Takes the single characters; the end-of-file value is no character and is not counted, and
    // not_eof() reports success.
    int_type overflow(int_type c) override
    {
        if (c != traits_type::eof())
        {
            ++characters;
            if (c == '\n')
                ++lines;
        }
        return traits_type::not_eof(c);
    }
    // Takes whole runs of text, which do not pass through overflow(), so both have to count.
    std::streamsize xsputn(const char* text, std::streamsize count) override
    {
        characters += static_cast<std::size_t>(count);
        lines += static_cast<std::size_t>(std::count(text, text + count, '\n'));
        return count;
    }
};

TEST_F(WriterTest, DeepTreeIsWrittenWithoutRecursion)
{
    const int kDepth = 20000;
    intrusive_ptr<Group> root(new Group);
    Group* tip = root.get();
    // A second reference to each group keeps it alive while it is unlinked from its parent below.
    std::vector<intrusive_ptr<Group>> chain;
    for (int i = 0; i < kDepth; ++i)
    {
        intrusive_ptr<Group> next(new Group);
        tip->addChild(next);
        chain.push_back(next);
        tip = next.get();
    }
    CountingBuffer counted;
    std::ostream out(&counted);
    Writer writer(out);
    writer.write(root.get(), 0);
    // The root and 20000 groups below it take two lines each, 40002 in all.
    EXPECT_EQ(counted.lines, 2u * (kDepth + 1));
    // Taken apart from the tip up, so no destructor recursion is deep.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    {
        intrusive_ptr<Group> child = *it;
        while (child->getNumChildren())
            child->removeChild(child->getChild(0));
    }
    while (root->getNumChildren())
        root->removeChild(root->getChild(0));
}

TEST_F(WriterTest, NodeBelowItselfIsWrittenOnceAsALeaf)
{
    intrusive_ptr<Group> group(new Group);
    group->NodeContainer::addChild(group); // a ring no group would accept
    std::ostringstream out;
    Writer writer(out);
    writer.write(group.get(), 0);
    EXPECT_EQ(out.str(), "<group>\n\t<group/>\n</group>\n");
    // The group holds a reference to itself, so without this it would never be freed.
    group->removeChild(group);
}

} // namespace
} // namespace test
} // namespace kivo
