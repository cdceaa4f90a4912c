// The text forms of the value field classes: read sets a field from the
// text of one value, write gives the value as text. The scene loader and
// the script bridge both go through these, so a value from a file and one
// from a page are read by the same code.
//
// Readers store only through setValue, push and clear, so a routed field
// refuses the text with its own message, and every appended element is
// announced as it arrives. Writers of multi-value fields format the
// field's own elements under its monitor and hand the text to the stream
// after releasing it, so a slow stream never holds the field.
//
// A list reader keeps its field alive to its end: a listener told of one
// element may drop the last reference to the field while elements remain
// to be appended.
#include <kivo/basic/Ascii>
#include "TextCodec.h"
#include "TextRefusals.h"

#include <kivo/basic/Log>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <type_traits>

namespace kivo
{
namespace database
{

namespace detail
{

__thread unsigned tTextRefusals __attribute__((tls_model("initial-exec"))) = 0;

} // namespace detail

namespace
{

using kivo::basic::Matrix;
using kivo::basic::Quat;
using kivo::basic::Vec2;
using kivo::basic::Vec3;

template <class F> void reportWrongType()
{
    ++detail::tTextRefusals;
    kivoLog::log(ERROR) << "kivo::database::" << F::fieldClassName() << "::read : Wrong type in the value of the field"
                        << endl;
}

Quat rotation(float angle, float x, float y, float z)
{
    Quat q;
    q.makeRotate(angle, Vec3(x, y, z));
    return q;
}

/// The values that text gives as a fixed number of floats: how many, how
/// the value is made of them in the order of the text, and the numbers of
/// the default element of a list, which a list's words without a number
/// keep. A rotation is an axis and its angle, and its default element, no
/// rotation, the angle 0 about the axis (0, 0, 1) that getRotate gives.
template <class V> struct Floats;

template <> struct Floats<Vec2>
{
    static constexpr std::size_t kCount = 2;
    static constexpr float kStart[kCount] = {0.0f, 0.0f};
    static Vec2 make(const float* n) { return Vec2(n[0], n[1]); }
};

template <> struct Floats<Vec3>
{
    static constexpr std::size_t kCount = 3;
    static constexpr float kStart[kCount] = {0.0f, 0.0f, 0.0f};
    static Vec3 make(const float* n) { return Vec3(n[0], n[1], n[2]); }
};

template <> struct Floats<Quat>
{
    static constexpr std::size_t kCount = 4;
    static constexpr float kStart[kCount] = {0.0f, 0.0f, 1.0f, 0.0f};
    static Quat make(const float* n) { return rotation(n[3], n[0], n[1], n[2]); }
};

template <> struct Floats<Matrix>
{
    static constexpr std::size_t kCount = 16;
    static constexpr float kStart[kCount] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f,
                                             0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    static Matrix make(const float* n) { return Matrix(n); }
};

/// One value as the standard extraction of its type takes it from a stream
/// over the text.
template <class F> text::Taken readNumber(F& field, const char* first, const char* last)
{
    typename F::ValueType value;
    const char* end = text::takeNumber(first, last, value);
    if (!end)
    {
        reportWrongType<F>();
        return {false, text::numberExtent<typename F::ValueType>(first, last)};
    }
    field.setValue(value);
    return {true, end};
}

/// The floats of one value one after the other; at the first that fails
/// the numbers read so far are dropped.
template <class F> text::Taken readFloats(F& field, const char* first, const char* last)
{
    using Value = Floats<typename F::ValueType>;
    float numbers[Value::kCount];
    for (float& number : numbers)
    {
        const char* end = text::takeNumber(first, last, number);
        if (!end)
        {
            reportWrongType<F>();
            return {false, text::numberExtent<float>(first, last)};
        }
        first = end;
    }
    field.setValue(Value::make(numbers));
    return {true, first};
}

/// Past the line that ends at end: its new line is taken too.
const char* pastLine(const char* end, const char* last)
{
    return end == last ? last : end + 1;
}

/// Splits a line at each ',': an empty line gives no piece, a ',' at the
/// end gives no empty last piece, two in a row give an empty piece, and
/// blanks stay part of the pieces.
template <class Piece> void forEachPiece(const char* p, const char* last, Piece piece)
{
    while (p != last)
    {
        const char* comma = p;
        while (comma != last && *comma != ',')
            ++comma;
        piece(p, comma);
        p = comma == last ? last : comma + 1;
    }
}

/// The pieces of the text's first line, one element each; the new line is
/// taken with the line.
template <class F, class Piece> text::Taken readLinePieces(F& field, const char* first, const char* last, Piece piece)
{
    detail::KeepAlive keep(&field);
    const char* end = text::lineEnd(first, last);
    forEachPiece(first, end, piece);
    return {true, pastLine(end, last)};
}

/// Groups of floats, one per blank-delimited word, each group made into
/// an element and appended as soon as it is complete. A word without a
/// number keeps the number that its position had in the previous group;
/// in the first group that is the position's number of the class's
/// default element. A last group left incomplete by the end of the text
/// is reported and not appended.
template <class F> text::Taken readGroups(F& field, const char* first, const char* last)
{
    using Value = Floats<typename F::ValueType>;
    detail::KeepAlive keep(&field);
    float numbers[Value::kCount];
    for (std::size_t i = 0; i < Value::kCount; ++i)
        numbers[i] = Value::kStart[i];

    const char* p = first;
    std::size_t position = 0;
    for (;;)
    {
        p = text::skipBlanks(p, last);
        if (p == last)
            break;
        float value;
        if (const char* end = text::scanNumber(p, last, value))
        {
            numbers[position] = value;
            p = end;
        }
        else
            reportWrongType<F>();
        // What follows the number inside the word is ignored.
        while (p != last && !text::isBlank(*p))
            ++p;
        if (++position == Value::kCount)
        {
            field.push(Value::make(numbers), true);
            position = 0;
        }
    }
    if (position != 0)
        reportWrongType<F>();
    return {true, last};
}

/// A number as the stream's insertion writes it.
template <typename T> void appendNumber(std::string& out, const text::NumberStyle& style, T value)
{
    if constexpr (std::is_floating_point<T>::value)
        style.append(out, value);
    else
        text::appendInteger(out, value);
}

/// count floats, joined by separator.
void appendFloats(std::string& out, const text::NumberStyle& style, char separator, const float* values,
                  std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
    {
        if (i != 0)
            out += separator;
        style.append(out, values[i]);
    }
}

/// A row of a matrix between '|', its numbers joined by ','.
void appendMatrixRow(std::string& out, const text::NumberStyle& style, float a, float b, float c, float d)
{
    const float row[4] = {a, b, c, d};
    out += '|';
    appendFloats(out, style, ',', row, 4);
    out += "|\n";
}

template <class F> void writeNumber(F& field, std::ostream& stream)
{
    std::string out;
    appendNumber(out, text::NumberStyle(stream), field.getValue());
    text::put(stream, out);
}

/// The floats of the value joined by blanks.
template <class F> void writeFloats(F& field, std::ostream& stream)
{
    const typename F::ValueType value = field.getValue();
    const text::NumberStyle style(stream);
    std::string out;
    appendFloats(out, style, ' ', value.ptr(), Floats<typename F::ValueType>::kCount);
    text::put(stream, out);
}

/// The stored elements, formatted under the field's monitor.
template <class F, class Format> std::string formatElements(F& field, Format format)
{
    std::string out;
    KIVOScopedLock guard(&field);
    for (const auto& element : field.storedValues())
        format(out, element);
    return out;
}

/// The elements joined by the ',' at which the list's reader splits.
template <class F> void writeNumberList(F& field, std::ostream& stream)
{
    const text::NumberStyle style(stream);
    const std::string out = formatElements(field,
                                           [&style](std::string& text, typename F::ValueType element)
                                           {
                                               if (!text.empty())
                                                   text += ',';
                                               appendNumber(text, style, element);
                                           });
    text::put(stream, out);
}

/// Each element's floats joined by separator, a blank after each element.
template <class F> void writeFloatsList(F& field, std::ostream& stream, char separator)
{
    const text::NumberStyle style(stream);
    const std::string out =
        formatElements(field,
                       [&style, separator](std::string& text, const typename F::ValueType& element)
                       {
                           appendFloats(text, style, separator, element.ptr(), Floats<typename F::ValueType>::kCount);
                           text += ' ';
                       });
    text::put(stream, out);
}

template <class F> void writeVectorList(F& field, std::ostream& stream)
{
    writeFloatsList(field, stream, ' ');
}

} // namespace

/// A field class's text form: read and readText through reader(field,
/// first, last), which answers a Taken, and write through writer(field,
/// stream).
#define KIVO_FIELD_TEXT_FORM(Class, reader, writer)                                                                    \
    namespace                                                                                                          \
    {                                                                                                                  \
    text::Taken take(Class& field, const char* first, const char* last)                                                \
    {                                                                                                                  \
        return reader(field, first, last);                                                                             \
    }                                                                                                                  \
    }                                                                                                                  \
    KIVO_FIELD_TEXT_READERS(Class)                                                                                     \
    void Class::write(std::ostream& stream)                                                                            \
    {                                                                                                                  \
        writer(*this, stream);                                                                                         \
    }

// ------------------------------------------------------------ single values

namespace
{

text::Taken readBool(SFBool& field, const char* first, const char* last)
{
    const char* end = text::wordEnd(first, last);
    const char* word = text::skipBlanks(first, end);
    if (word == end)
        reportWrongType<SFBool>();
    std::string lower(word, end);
    for (char& c : lower)
        c = basic::ascii::toLower(c);
    field.setValue(lower == "true" || lower == "1" || lower == "yes");
    return {true, end};
}

void writeBool(SFBool& field, std::ostream& stream)
{
    const bool value = field.getValue();
    if (stream.flags() & std::ios_base::boolalpha)
        text::put(stream, value ? "true" : "false");
    else
        text::put(stream, value ? "1" : "0");
}

void writeRotation(SFQuat& field, std::ostream& stream)
{
    float angle, x, y, z;
    field.getValue().getRotate(angle, x, y, z);
    const float numbers[4] = {x, y, z, angle};
    const text::NumberStyle style(stream);
    std::string out;
    appendFloats(out, style, ' ', numbers, 4);
    text::put(stream, out);
}

void writeMatrix(SFMatrix& field, std::ostream& stream)
{
    const Matrix value = field.getValue();
    const float* m = value.ptr();
    const text::NumberStyle style(stream);
    std::string out;
    for (int r = 0; r < 4; ++r)
        appendMatrixRow(out, style, m[4 * r], m[4 * r + 1], m[4 * r + 2], m[4 * r + 3]);
    text::put(stream, out, true);
}

text::Taken readLine(SFString& field, const char* first, const char* last)
{
    const char* end = text::lineEnd(first, last);
    field.setValue(std::string(first, end));
    return {true, pastLine(end, last)};
}

void writeString(SFString& field, std::ostream& stream)
{
    text::put(stream, field.getValue());
}

text::Taken fire(SFTrigger& field, const char* first, const char*)
{
    field.setValue();
    return {true, first};
}

void writeTouch(SFTrigger&, std::ostream& stream)
{
    text::put(stream, "Touch");
}

// ---------------------------------------------------- lists on one line

text::Taken readBools(MFBool& field, const char* first, const char* last)
{
    return readLinePieces(field, first, last,
                          [&field](const char* piece, const char* pieceEnd)
                          {
                              const std::size_t length = static_cast<std::size_t>(pieceEnd - piece);
                              if (length == 4 && std::char_traits<char>::compare(piece, "true", 4) == 0)
                                  field.push(true, true);
                              else if (length == 5 && std::char_traits<char>::compare(piece, "false", 5) == 0)
                                  field.push(false, true);
                              else
                                  reportWrongType<MFBool>();
                          });
}

void writeBools(MFBool& field, std::ostream& stream)
{
    const std::string out =
        formatElements(field, [](std::string& text, bool element) { text += element ? "true\n" : "false\n"; });
    text::put(stream, out, !out.empty());
}

text::Taken readFloatPieces(MFFloat& field, const char* first, const char* last)
{
    return readLinePieces(field, first, last,
                          [&field](const char* piece, const char* pieceEnd)
                          {
                              float value = 0.0f;
                              if (!text::scanNumber(piece, pieceEnd, value))
                                  value = 0.0f;
                              field.push(value, true);
                          });
}

// The list is emptied first; every piece is an element, 0 where it starts
// with no number.
text::Taken readIntPieces(MFInt& field, const char* first, const char* last)
{
    detail::KeepAlive keep(&field);
    field.clear();
    return readLinePieces(field, first, last,
                          [&field](const char* piece, const char* pieceEnd)
                          { field.push(text::scanInt(piece, pieceEnd), true); });
}

text::Taken readStrings(MFString& field, const char* first, const char* last)
{
    return readLinePieces(field, first, last,
                          [&field](const char* piece, const char* pieceEnd)
                          { field.push(std::string(piece, pieceEnd), true); });
}

void writeStrings(MFString& field, std::ostream& stream)
{
    const std::string out = formatElements(field,
                                           [](std::string& text, const std::string& element)
                                           {
                                               text += element;
                                               text += ' ';
                                           });
    text::put(stream, out);
}

// The pieces between ',' up to the end of the stream, each holding one
// number; a piece of blanks only (such as the one after a ',' that ends
// the text) adds nothing, and a piece that starts with no number is
// reported and skipped.
text::Taken readTimes(MFTime& field, const char* first, const char* last)
{
    detail::KeepAlive keep(&field);
    field.clear();
    forEachPiece(first, last,
                 [&field](const char* piece, const char* pieceEnd)
                 {
                     if (text::allBlank(piece, pieceEnd))
                         return;
                     double value;
                     if (text::extract(piece, pieceEnd, value))
                         field.push(value, true);
                     else
                         reportWrongType<MFTime>();
                 });
    return {true, last};
}

// ------------------------------------------------------ groups of numbers

/// Each rotation's components joined by ','.
void writeRotations(MFQuat& field, std::ostream& stream)
{
    writeFloatsList(field, stream, ',');
}

// Column by column: the layout in which the log prints a matrix.
void writeMatrices(MFMatrix& field, std::ostream& stream)
{
    const text::NumberStyle style(stream);
    const std::string out = formatElements(field,
                                           [&style](std::string& text, const Matrix& element)
                                           {
                                               const float* m = element.ptr();
                                               for (int c = 0; c < 4; ++c)
                                                   appendMatrixRow(text, style, m[c], m[c + 4], m[c + 8], m[c + 12]);
                                           });
    text::put(stream, out, !out.empty());
}

} // namespace

// ------------------------------------------------------ the field classes

KIVO_FIELD_TEXT_FORM(SFBool, readBool, writeBool)
KIVO_FIELD_TEXT_FORM(SFFloat, readNumber, writeNumber)
KIVO_FIELD_TEXT_FORM(SFDouble, readNumber, writeNumber)
KIVO_FIELD_TEXT_FORM(SFTime, readNumber, writeNumber)
KIVO_FIELD_TEXT_FORM(SFInt, readNumber, writeNumber)
KIVO_FIELD_TEXT_FORM(SFUInt, readNumber, writeNumber)
KIVO_FIELD_TEXT_FORM(SFVec2, readFloats, writeFloats)
KIVO_FIELD_TEXT_FORM(SFVec3, readFloats, writeFloats)
KIVO_FIELD_TEXT_FORM(SFQuat, readFloats, writeRotation)
KIVO_FIELD_TEXT_FORM(SFMatrix, readFloats, writeMatrix)
KIVO_FIELD_TEXT_FORM(SFString, readLine, writeString)
KIVO_FIELD_TEXT_FORM(SFTrigger, fire, writeTouch)
KIVO_FIELD_TEXT_FORM(MFBool, readBools, writeBools)
KIVO_FIELD_TEXT_FORM(MFFloat, readFloatPieces, writeNumberList)
KIVO_FIELD_TEXT_FORM(MFInt, readIntPieces, writeNumberList)
KIVO_FIELD_TEXT_FORM(MFString, readStrings, writeStrings)
KIVO_FIELD_TEXT_FORM(MFTime, readTimes, writeNumberList)
KIVO_FIELD_TEXT_FORM(MFVec2, readGroups, writeVectorList)
KIVO_FIELD_TEXT_FORM(MFVec3, readGroups, writeVectorList)
KIVO_FIELD_TEXT_FORM(MFQuat, readGroups, writeRotations)
KIVO_FIELD_TEXT_FORM(MFMatrix, readGroups, writeMatrices)

} // namespace database
} // namespace kivo
