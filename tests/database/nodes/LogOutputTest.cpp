/*
 * Pins down the text that types, objects and fields leave in the log, for set values, for null
 * ones and for a message below the captured level. Each test streams values into kivoLog while a
 * LogCapture is alive and compares the captured lines.
 */
#include "NodeTestSupport.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace kivo::database;
using namespace kivo::test;

namespace
{

class LogOutputTest : public testing::Test
{
protected:
    void SetUp() override { initNodes(); }
};

TEST_F(LogOutputTest, TypesObjectsAndFieldsPrintNamesAndAddresses)
{
    NodePtr node = makeNode("n");
    boost::intrusive_ptr<SFFloat> speed(new SFFloat(INPUT, "speed", nullptr, 2.0f));
    Type* type = Node::getClassType();
    LogCapture capture;
    kivoLog::log(ERROR) << type << endl;
    kivoLog::log(ERROR) << node.get() << endl;
    kivoLog::log(ERROR) << speed.get() << endl;
    // The object prints its address but not its name "n". The casts matter because the address of
    // a base part may differ from that of the whole node or field.
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                      "ERROR: \"Node\" (" + address(type) + ")",
                                      "ERROR: (" + address(static_cast<const Object*>(node.get())) + ")",
                                      "ERROR: \"speed\" (" + address(static_cast<Field*>(speed.get())) + ") = 2",
                                  }));
}

TEST_F(LogOutputTest, NullValuesPrintNoName)
{
    LogCapture capture;
    kivoLog::log(ERROR) << static_cast<const Type*>(nullptr) << " " << static_cast<const Object*>(nullptr) << " "
                        << static_cast<Field*>(nullptr) << endl;
    // The word for a missing name has no quotes, and a null field has no " = value" part.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"ERROR: noname(null) noname(null) noname(null)"});
}

TEST_F(LogOutputTest, FieldOfAMessageThatIsNotPrintedIsNotFormatted)
{
    boost::intrusive_ptr<SFFloat> speed(new SFFloat(INPUT, "speed", nullptr, 2.0f));
    // DEBUG lies below the WARNING level of this capture, so the message leaves no line.
    LogCapture capture(WARNING);
    kivoLog::log(DEBUG) << speed.get() << endl;
    EXPECT_TRUE(capture.messages().empty());
}

} // namespace
