/*
 * Tests that a holder hands a change of a field to the objects registered for that field, in the
 * order of registration, and to no others. The first test goes through real fields and touch();
 * the second calls the static callback directly with an event whose source the holder was not told
 * about.
 */
#include "XpcomTestSupport.h"

#include "LogCapture.h"

#include <kivo/display/mozilla/xpcom/CallbackHolder>

namespace
{

using namespace kivo::test;

/// Records which objects a change of a source was handed to.
class RecordingHolder : public CallbackHolder
{
public:
    std::vector<nsISupports*> handled;

protected:
    void handle(nsISupports* object, CallbackEvent*) override { handled.push_back(object); }
};

TEST_F(BridgeTest, CallbackHolderHandsChangesToTheObjectsOfTheirSource)
{
    Field* a = node->getField(INPUT_OUTPUT, "SFFloat").get();
    Field* b = node->getField(INPUT_OUTPUT, "SFInt").get();
    ComPtr<NoteTaker> takers[2] = {ComPtr<NoteTaker>(new NoteTaker()), ComPtr<NoteTaker>(new NoteTaker())};
    nsISupports* first = static_cast<nsIObserver*>(takers[0].get());
    nsISupports* second = static_cast<nsIObserver*>(takers[1].get());
    RecordingHolder holder;
    holder.addCallback(first, a);
    holder.addCallback(second, a);
    holder.addCallback(second, b);
    a->touch();
    EXPECT_EQ(holder.handled, (std::vector<nsISupports*>{first, second}));
    holder.handled.clear();
    // No source is named here, so second goes from both a and b: of the two touches below only the
    // one on a still finds an object, first.
    holder.removeCallback(second);
    a->touch();
    b->touch();
    EXPECT_EQ(holder.handled, (std::vector<nsISupports*>{first}));
}

TEST_F(BridgeTest, CallbackHolderReportsAnUnknownSource)
{
    kivo::test::LogCapture log(ERROR);
    CallbackEvent event(nullptr, node->getField(INPUT_OUTPUT, "SFFloat").get());
    RecordingHolder holder;
    CallbackHolder::callbackFunction(&holder, &event, nullptr);
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{"ERROR: CallbackHolder::callbackFunction : Unknown callback source"}));
}

} // namespace
