// Inputs large enough that a loader working in quadratic time would not
// finish them: elements with very many attributes, and values far longer
// than the chunks they arrive in. Each must load, and load right.
#include "LoaderTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <cstdio>

namespace kivo
{
namespace test
{
namespace
{

class LoaderLargeInputTest : public LoaderTestBase
{
};

std::string attributeName(int i)
{
    char name[16];
    std::snprintf(name, sizeof name, "a%06d", i);
    return name;
}

TEST_F(LoaderLargeInputTest, ManyAttributesInDescendingOrderApplyInAscendingOrder)
{
    const int kAttributes = 100000;
    std::string text = "<LoaderShape label='x' DEF='many'";
    for (int i = kAttributes - 1; i >= 0; --i)
        text += " " + attributeName(i) + "='1'";
    text += " count='3'/>";
    std::string scene = dir.write("scene.xml", text);
    LogCapture capture(ERROR);
    intrusive_ptr<Loader> loader(new Loader(scene, nullptr));
    Node* root = loader->read(true);
    LoaderShape* shape = as<LoaderShape>(root);
    ASSERT_NE(shape, nullptr);
    // "DEF" first, then the unknown names in byte order, then the fields.
    EXPECT_EQ(shape->changes, (std::vector<std::string>{"count@many", "label@many"}));
    std::vector<std::string> found = problems(capture.messages());
    ASSERT_EQ(found.size(), static_cast<std::size_t>(kAttributes));
    for (int i = 0; i < kAttributes; ++i)
        ASSERT_EQ(found[static_cast<std::size_t>(i)],
                  "ERROR: kivo::database::Loader::beginProcess : Cannot find field " + attributeName(i));
}

struct LargeValueCase
{
    const char* name;
    std::size_t valueSize;
    std::size_t chunkSize;
};
KIVO_NAMED_CASE(LargeValueCase)

const LargeValueCase kLargeValues[] = {
    {"FourMegabytesInOneKilobyteChunks", 4u << 20, 1024},
    {"SixteenMegabytesInOneKilobyteChunks", 16u << 20, 1024},
    {"OneMegabyteInSingleBytes", 1u << 20, 1},
};

class LoaderLargeValue : public LoaderLargeInputTest, public testing::WithParamInterface<LargeValueCase>
{
};

TEST_P(LoaderLargeValue, LargeValueFedInSmallChunksLoadsWhole)
{
    const LargeValueCase& row = GetParam();
    std::string text = "<group DEF='top'><LoaderShape DEF='big' label='" + std::string(row.valueSize, 'v') +
                       "' count='7'/><Node DEF='after'/></group>";
    LogCapture capture(WARNING);
    intrusive_ptr<Loader> loader(new Loader(dir.path("stream.xml"), nullptr));
    loader->preset();
    bool parsed = true;
    for (std::size_t at = 0; at < text.size(); at += row.chunkSize)
        parsed = loader->parse(text.data() + at, static_cast<int>(std::min(row.chunkSize, text.size() - at))) && parsed;
    loader->postset(true);
    EXPECT_TRUE(parsed);
    ASSERT_NE(loader->getNode(), nullptr);
    EXPECT_TRUE(loader->isComplete());
    NamingContext* names = loader->getNamingContext();
    LoaderShape* big = as<LoaderShape>((*names)["big"].get());
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->label->getValue().size(), row.valueSize);
    EXPECT_EQ(big->count->getValue(), 7);
    EXPECT_NE((*names)["after"].get(), nullptr);
    EXPECT_EQ(joined(problems(capture.messages())), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderLargeValue, testing::ValuesIn(kLargeValues), kivoCaseName);

TEST_F(LoaderLargeInputTest, LargeValueReadWholeFromAFile)
{
    const std::size_t kValue = 16u << 20;
    std::string scene = dir.write("scene.xml", "<LoaderShape label='" + std::string(kValue, 'w') + "'/>");
    intrusive_ptr<Loader> loader(new Loader(scene, nullptr));
    LoaderShape* shape = as<LoaderShape>(loader->read(true));
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->label->getValue().size(), kValue);
    EXPECT_TRUE(loader->isComplete());
}

TEST_F(LoaderLargeInputTest, ParseErrorAfterAHeldBackValueIsStillReported)
{
    // The error comes in the chunks that follow an unfinished value: it is
    // reported by postset at the latest, and the load is incomplete.
    std::string text = "<group><LoaderShape label='" + std::string(1u << 20, 'v') + "' label='twice'/></group>";
    LogCapture capture;
    intrusive_ptr<Loader> loader(new Loader(dir.path("stream.xml"), nullptr));
    loader->preset();
    bool parsed = true;
    for (std::size_t at = 0; at < text.size(); at += 1024)
        parsed =
            loader->parse(text.data() + at, static_cast<int>(std::min<std::size_t>(1024, text.size() - at))) && parsed;
    loader->postset(true);
    EXPECT_FALSE(parsed && loader->isComplete());
    std::vector<std::string> found = problems(capture.messages());
    ASSERT_EQ(found.size(), 1u) << joined(found);
    EXPECT_NE(found[0].find("duplicate attribute"), std::string::npos) << found[0];
    EXPECT_LT(found[0].size(), 400u);
}

TEST_F(LoaderLargeInputTest, LongTagsAmongManyShortOnesLoadInOrder)
{
    // Far more tags than the parse may hold ahead of the loader, with
    // labels longer than its usual room now and then: every node comes,
    // once, in its place, with its whole label.
    const int kNodes = 40000;
    const int kEvery = 7919;
    std::string text = "<group>\n";
    for (int i = 0; i < kNodes; ++i)
    {
        if (i % kEvery == 0)
            text += "<LoaderShape DEF='long" + std::to_string(i) + "' label='" +
                    std::string(20000 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26)) + "'/>\n";
        else
            text += "<Node DEF='n" + std::to_string(i) + "'/>\n";
    }
    text += "</group>\n";
    LogCapture capture(ERROR);
    intrusive_ptr<Loader> loader(new Loader(dir.write("scene.xml", text), nullptr));
    Node* root = loader->read(true);
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(loader->isComplete());
    EXPECT_EQ(joined(problems(capture.messages())), "");
    NodeContainer* group = NodeContainer::asNodeContainer(root);
    ASSERT_EQ(group->getNumChildren(), static_cast<std::size_t>(kNodes));
    for (int i = 0; i < kNodes; ++i)
    {
        Node* child = group->getChild(i).get();
        if (i % kEvery != 0)
        {
            ASSERT_EQ(child->getName(), "n" + std::to_string(i));
            continue;
        }
        LoaderShape* shape = as<LoaderShape>(child);
        ASSERT_NE(shape, nullptr) << i;
        EXPECT_EQ(shape->getName(), "long" + std::to_string(i));
        EXPECT_EQ(shape->label->getValue(),
                  std::string(20000 + static_cast<std::size_t>(i), static_cast<char>('a' + i % 26)));
    }
}

struct LateErrorCase
{
    const char* name;
    int nodesBefore;
};
KIVO_NAMED_CASE(LateErrorCase)

class LoaderLargeError : public LoaderLargeInputTest, public testing::WithParamInterface<LateErrorCase>
{
};

const LateErrorCase kLateErrors[] = {
    {"AtTheStart", 1},
    {"AfterAFewTags", 300},
    {"AfterManyTags", 30000},
};

TEST_P(LoaderLargeError, SyntaxErrorInALargeFileIsReportedWhereItIs)
{
    // One node a line, the error on the line after the last good one, and
    // enough after it that the file is parsed alongside its loading: the
    // parse's outcome is the document's, whichever thread found it, and
    // every node before the error is loaded.
    const int before = GetParam().nodesBefore;
    std::string text = "<group>\n";
    for (int i = 0; i < before; ++i)
        text += "<Node DEF='n" + std::to_string(i) + "'/>\n";
    text += "<Node DEF='bad' <oops/>\n";
    for (int i = 0; i < 20000; ++i)
        text += "<Node DEF='after" + std::to_string(i) + "'/>\n";
    text += "</group>\n";
    LogCapture capture;
    intrusive_ptr<Loader> loader(new Loader(dir.write("scene.xml", text), nullptr));
    loader->read(true);
    EXPECT_FALSE(loader->isComplete());
    std::vector<std::string> found = problems(capture.messages());
    ASSERT_EQ(found.size(), 1u) << joined(found);
    EXPECT_NE(found[0].find("line " + std::to_string(before + 2) + ", column"), std::string::npos) << found[0];
    EXPECT_NE(namedIn(*loader, "n" + std::to_string(before - 1)), nullptr);
    EXPECT_EQ(namedIn(*loader, "bad"), nullptr);
    EXPECT_EQ(namedIn(*loader, "after0"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rows, LoaderLargeError, testing::ValuesIn(kLateErrors), kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
