// A field's value from an attribute's text: the loader reads the common
// kinds without a stream, and must end with the value and the messages the
// field's own reader gives from a stream over the same text.
#include "LoaderTestSupport.h"
#include "LogCapture.h"
#include "NamedCase.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace kivo
{
namespace test
{
namespace
{

// A row holds one value twice because the two roads start from different points. The xml form goes
// through the parser, which resolves character references, while text goes straight to the field's
// reader. Both must therefore stand for the same characters, as "&#10;&#13;7" and "\n\r7" do; a
// row where they differ would compare two different values.
struct AttributeTextCase
{
    const char* name;
    const char* field;
    const char* xml;  ///< the value as written in the file
    const char* text; ///< the same value as the parser hands it over
    /// A plain number whose value must also be, bit for bit, the one the C
    /// library's correctly rounded conversion gives (strtof for "size",
    /// strtod for "stamp"): the short road for short decimals and the
    /// general one must agree.
    bool exact = false;
};
KIVO_NAMED_CASE(AttributeTextCase)

class LoaderAttributeText : public LoaderTestBase, public testing::WithParamInterface<AttributeTextCase>
{
protected:
    // Going through the field's own writer lets one string comparison serve floats, integers,
    // vectors and strings alike. Nine significant digits are enough to tell any two floats apart,
    // but not any two doubles, so the exact rows also get a comparison of their bits.
    static std::string valueOf(Field& field)
    {
        std::ostringstream out;
        out.precision(9);
        field.write(out);
        return out.str();
    }
};

TEST_P(LoaderAttributeText, GivesWhatTheFieldsReaderGives)
{
    const AttributeTextCase& c = GetParam();

    // The reference shape never meets the loader: only the field's reader touches it. It lives
    // outside the block below because its value is compared after both logs have been gathered.
    boost::intrusive_ptr<LoaderShape> reference(new LoaderShape);
    std::string expectedLog;
    {
        // The block ends this capture before the loader runs, so messages of the reference reading
        // can't slip into the loader's log.
        LogCapture log(INFO);
        std::istringstream stream(c.text);
        reference->getField(INPUT_OUTPUT, c.field)->read(stream);
        for (const std::string& message : log.messages())
            expectedLog += message + "\n";
    }

    std::string loadedLog;
    Node* root = nullptr;
    {
        LogCapture log(INFO);
        // The value is pasted between single quotes without any escaping, so a row's xml must
        // already be legal there: an apostrophe, a "<" or a bare "&" has to be written as a
        // reference.
        root = loadText(std::string("<LoaderShape ") + c.field + "='" + c.xml + "'/>");
        // Loading may log things that have nothing to do with the value, so only messages
        // containing "::read" are kept. The expected log is not filtered, which means a reader
        // message without that text would make the comparison fail.
        for (const std::string& message : log.messages())
            if (message.find("::read") != std::string::npos)
                loadedLog += message + "\n";
    }
    // This has to stop the test, since the lines below call through root.
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(valueOf(*root->getField(INPUT_OUTPUT, c.field)), valueOf(*reference->getField(INPUT_OUTPUT, c.field)));
    // The logs are compared as joined text, so wording, number and order of the messages must all
    // agree. A row whose text the reader accepts silently expects an empty log here.
    EXPECT_EQ(loadedLog, expectedLog);
    if (c.exact)
    {
        LoaderShape* shape = as<LoaderShape>(root);
        ASSERT_NE(shape, nullptr);
        // Exact rows may only use "size" or "stamp": any other field name would land in the else
        // branch and be checked against the stamp, which that row never set.
        if (std::string(c.field) == "size")
        {
            const float want = std::strtof(c.text, nullptr);
            const float got = shape->size->getValue();
            // Bytes are compared because == treats -0 and 0 as equal. The row "-0" must keep its
            // sign bit, and a plain comparison would let a lost sign pass.
            EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " instead of " << want;
        }
        else
        {
            // The double is checked by strtod at its own precision. For 9007199254740991e22 the
            // digits are 2^53 - 1 and 10^22 is itself an exact double, so a single multiplication
            // rounds once and gives the correct result. 9007199254740993 is 2^53 + 1, which no
            // double holds; it is a tie that goes to the even neighbour 9007199254740992.
            const double want = std::strtod(c.text, nullptr);
            const double got = shape->stamp->getValue();
            EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " instead of " << want;
        }
    }
}

// Many rows sit in pairs on either side of a limit, so keep both when changing one. A float holds
// integers exactly up to 2^24 = 16777216; 16777217 is a tie and goes to the even 16777216. Powers
// of ten are exact floats up to 10^10, hence 3e10 next to 3e-11. The row
// 1.000000059604644775390625 is 1 + 2^-24, halfway to the next float, and must give 1. For
// integers, 2147483647 is followed by 2147483648, one too many for 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Rows, LoaderAttributeText,
    testing::ValuesIn(std::vector<AttributeTextCase>{
        {"FloatPlain", "size", "2.5", "2.5"},
        {"FloatBlanksAround", "size", " \t-3e2  ", " \t-3e2  "},
        {"FloatBlanksAsCharacterReferences", "size", "&#10;&#13;7", "\n\r7"},
        {"FloatTextAfterTheNumber", "size", "1.5abc", "1.5abc"},
        {"FloatExponentWithoutDigits", "size", "1e", "1e"},
        {"FloatExponentSignWithoutDigits", "size", "1e+", "1e+"},
        {"FloatTwoSigns", "size", "+-1", "+-1"},
        {"FloatPlusSign", "size", "+4", "+4"},
        {"FloatPointFirst", "size", ".5", ".5"},
        {"FloatPointLast", "size", "5.", "5."},
        {"FloatHexadecimalIsZeroThenText", "size", "0x1p3", "0x1p3"},
        {"FloatNotANumberWord", "size", "nan", "nan"},
        {"FloatInfinityWord", "size", "inf", "inf"},
        {"FloatTooLarge", "size", "1e40", "1e40"},
        {"FloatTooSmall", "size", "1e-50", "1e-50"},
        {"FloatWord", "size", "abc", "abc"},
        {"FloatEmpty", "size", "", ""},
        {"FloatBlanksOnly", "size", "   ", "   "},
        {"FloatNegativeZero", "size", "-0", "-0", true},
        {"FloatNegativeZeroWithDigits", "size", "-0.000e5", "-0.000e5", true},
        {"FloatLeadingZeros", "size", "000.00125", "000.00125", true},
        {"FloatExponents", "size", "12345E-8", "12345E-8", true},
        {"FloatLargestExactPower", "size", "3e10", "3e10", true},
        {"FloatPastTheExactPowers", "size", "3e-11", "3e-11", true},
        {"FloatLargestExactMantissa", "size", "16777216", "16777216", true},
        {"FloatMantissaRoundsToEven", "size", "16777217", "16777217", true},
        {"FloatRoundsTheQuotient", "size", "0.1", "0.1", true},
        {"FloatHalfwayInManyDigits", "size", "1.000000059604644775390625", "1.000000059604644775390625", true},
        {"FloatMoreDigitsThanAWordHolds", "size", "3.14159265358979323846264338", "3.14159265358979323846264338", true},
        {"FloatLargest", "size", "3.40282347e38", "3.40282347e38", true},
        {"FloatSecondPointEndsIt", "size", "1.2.3", "1.2.3"},
        {"FloatPointAfterTheExponentEndsIt", "size", "1e5.3", "1e5.3"},
        {"FloatSignOnly", "size", "-", "-"},
        {"FloatPointOnly", "size", ".", "."},
        {"FloatSignAndPointOnly", "size", "-.", "-."},
        {"FloatExponentWithoutMantissa", "size", "e5", "e5"},
        {"FloatSecondExponentEndsIt", "size", "2e1e1", "2e1e1"},
        {"FloatPointThenExponent", "size", "1.e2", "1.e2", true},
        {"FloatUpperExponentWithSign", "size", "2.5E+3", "2.5E+3", true},
        {"FloatZerosBeforeManyDigits", "size", "00000000000000000000000012.5", "00000000000000000000000012.5", true},
        {"FloatTwentyDigits", "size", "12345678901234567890", "12345678901234567890", true},
        {"FloatZeroWithHugeExponent", "size", "0e5000", "0e5000", true},
        {"FloatExponentWithLeadingZeros", "size", "5e-00000000000001", "5e-00000000000001", true},
        {"FloatHugeExponent", "size", "1e1001", "1e1001"},
        {"DoubleShort", "stamp", "-12.375e2", "-12.375e2", true},
        {"DoubleLargestExactPower", "stamp", "9007199254740991e22", "9007199254740991e22", true},
        {"DoublePastTheExactMantissas", "stamp", "9007199254740993", "9007199254740993", true},
        {"DoubleRoundsTheQuotient", "stamp", "0.3", "0.3", true},
        {"IntPlain", "count", "42", "42"},
        {"IntNegative", "count", "-7", "-7"},
        {"IntLargest", "count", "2147483647", "2147483647"},
        {"IntPastTheLargest", "count", "2147483648", "2147483648"},
        {"IntSmallest", "count", "-2147483648", "-2147483648"},
        {"IntManyDigits", "count", "99999999999999999999999", "99999999999999999999999"},
        {"IntFraction", "count", "3.9", "3.9"},
        {"IntTextAfter", "count", "12abc", "12abc"},
        {"IntSignOnly", "count", "+", "+"},
        {"IntWord", "count", "x", "x"},
        {"IntEmpty", "count", "", ""},
        {"IntNineDigits", "count", "999999999", "999999999"},
        {"IntTenDigits", "count", "1999999999", "1999999999"},
        {"IntLeadingZeros", "count", "0000000000042", "0000000000042"},
        {"IntPlusSign", "count", "+17", "+17"},
        {"IntMinusOnly", "count", "-", "-"},
        {"IntTwoSigns", "count", "-+3", "-+3"},
        {"IntNegativeZero", "count", "-0", "-0"},
        {"VectorPlain", "position", "1 2 3", "1 2 3"},
        {"VectorOtherBlanks", "position", " 1&#9;2&#10;3 ", " 1\t2\n3 "},
        {"VectorMoreNumbers", "position", "1 2 3 4", "1 2 3 4"},
        {"VectorTooFew", "position", "1 2", "1 2"},
        {"VectorCommas", "position", "1,2,3", "1,2,3"},
        {"VectorWordInside", "position", "1 x 3", "1 x 3"},
        {"VectorNumbersRunTogether", "position", "1-2-3", "1-2-3"},
        {"VectorEmpty", "position", "", ""},
        {"VectorPointsRunTogether", "position", "1.5.25.75", "1.5.25.75"},
        {"VectorExponentsAndSigns", "position", "1e1 -2E-1 +3e+0", "1e1 -2E-1 +3e+0"},
        {"VectorLongNumbers", "position", "0.1234567890123456789012 7 8", "0.1234567890123456789012 7 8"},
        {"StringPlain", "label", "hello world", "hello world"},
        {"StringEmpty", "label", "", ""},
        {"StringBlanksKept", "label", "  spaced  ", "  spaced  "},
        {"StringEndsAtTheFirstNewLine", "label", "first&#10;second", "first\nsecond"},
        {"StringNewLineFirst", "label", "&#10;second", "\nsecond"},
        {"StringNonAscii", "label", "caf\xc3\xa9", "caf\xc3\xa9"},
    }),
    kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
