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

#include <kivo/basic/Log>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>

#include <istream>
#include <ostream>
#include <string>

namespace kivo
{
namespace database
{

namespace
{

using kivo::basic::Matrix;
using kivo::basic::Quat;
using kivo::basic::Vec2;
using kivo::basic::Vec3;

template <class F> void reportWrongType()
{
    kivoLog::log(ERROR) << "kivo::database::" << F::fieldClassName() << "::read : Wrong type in the value of the field"
                        << endl;
}

/// One value as the standard extraction of its type takes it from a stream
/// over the text.
template <class F, typename T> text::Taken readOne(F& field, const char* first, const char* last)
{
    T value;
    const char* end = text::takeNumber(first, last, value);
    if (!end)
    {
        reportWrongType<F>();
        return {false, text::numberExtent<T>(first, last)};
    }
    field.setValue(value);
    return {true, end};
}

/// N floats one after the other; at the first that fails the numbers read
/// so far are dropped.
template <class F, std::size_t N> text::Taken readFloats(const char* first, const char* last, float (&numbers)[N])
{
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
    return {true, first};
}

Quat rotation(float angle, float x, float y, float z)
{
    Quat q;
    q.makeRotate(angle, Vec3(x, y, z));
    return q;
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

/// Groups of N numbers, one per blank-delimited word, each group made into
/// an element and appended as soon as it is complete. A word without a
/// number keeps the number that its position had in the previous group;
/// in the first group that is the position's number in start, the numbers
/// of the class's default element. A last group left incomplete by the
/// end of the text is reported and not appended.
template <class F, std::size_t N, class Make>
text::Taken readGroups(F& field, const char* first, const char* last, const float (&start)[N], Make make)
{
    detail::KeepAlive keep(&field);
    float numbers[N];
    for (std::size_t i = 0; i < N; ++i)
        numbers[i] = start[i];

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
        if (++position == N)
        {
            field.push(make(numbers), true);
            position = 0;
        }
    }
    if (position != 0)
        reportWrongType<F>();
    return {true, last};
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

void appendMatrixRow(std::string& out, const text::NumberStyle& style, float a, float b, float c, float d)
{
    out += '|';
    style.append(out, a);
    out += ',';
    style.append(out, b);
    out += ',';
    style.append(out, c);
    out += ',';
    style.append(out, d);
    out += "|\n";
}

} // namespace

// ------------------------------------------------------------ single values

namespace
{
text::Taken take(SFBool& field, const char* first, const char* last)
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
} // namespace

KIVO_FIELD_TEXT_READERS(SFBool)

void SFBool::write(std::ostream& stream)
{
    const bool value = getValue();
    if (stream.flags() & std::ios_base::boolalpha)
        text::put(stream, value ? "true" : "false");
    else
        text::put(stream, value ? "1" : "0");
}

namespace
{
text::Taken take(SFFloat& field, const char* first, const char* last)
{
    return readOne<SFFloat, float>(field, first, last);
}
} // namespace

KIVO_FIELD_TEXT_READERS(SFFloat)

void SFFloat::write(std::ostream& stream)
{
    std::string out;
    text::NumberStyle(stream).append(out, getValue());
    text::put(stream, out);
}

namespace
{
text::Taken take(SFDouble& field, const char* first, const char* last)
{
    return readOne<SFDouble, double>(field, first, last);
}
} // namespace

KIVO_FIELD_TEXT_READERS(SFDouble)

void SFDouble::write(std::ostream& stream)
{
    std::string out;
    text::NumberStyle(stream).append(out, getValue());
    text::put(stream, out);
}

namespace
{
text::Taken take(SFTime& field, const char* first, const char* last)
{
    return readOne<SFTime, double>(field, first, last);
}
} // namespace

KIVO_FIELD_TEXT_READERS(SFTime)

void SFTime::write(std::ostream& stream)
{
    std::string out;
    text::NumberStyle(stream).append(out, getValue());
    text::put(stream, out);
}

namespace
{
text::Taken take(SFInt& field, const char* first, const char* last)
{
    return readOne<SFInt, int>(field, first, last);
}
} // namespace

KIVO_FIELD_TEXT_READERS(SFInt)

void SFInt::write(std::ostream& stream)
{
    std::string out;
    text::appendInteger(out, getValue());
    text::put(stream, out);
}

namespace
{
text::Taken take(SFUInt& field, const char* first, const char* last)
{
    return readOne<SFUInt, unsigned int>(field, first, last);
}
} // namespace

KIVO_FIELD_TEXT_READERS(SFUInt)

void SFUInt::write(std::ostream& stream)
{
    std::string out;
    text::appendInteger(out, getValue());
    text::put(stream, out);
}

namespace
{
text::Taken take(SFVec2& field, const char* first, const char* last)
{
    float n[2];
    const text::Taken taken = readFloats<SFVec2>(first, last, n);
    if (taken.value)
        field.setValue(Vec2(n[0], n[1]));
    return taken;
}
} // namespace

KIVO_FIELD_TEXT_READERS(SFVec2)

void SFVec2::write(std::ostream& stream)
{
    const Vec2 value = getValue();
    const text::NumberStyle style(stream);
    std::string out;
    style.append(out, value.x());
    out += ' ';
    style.append(out, value.y());
    text::put(stream, out);
}

namespace
{
text::Taken take(SFVec3& field, const char* first, const char* last)
{
    float n[3];
    const text::Taken taken = readFloats<SFVec3>(first, last, n);
    if (taken.value)
        field.setValue(Vec3(n[0], n[1], n[2]));
    return taken;
}
} // namespace

KIVO_FIELD_TEXT_READERS(SFVec3)

void SFVec3::write(std::ostream& stream)
{
    const Vec3 value = getValue();
    const text::NumberStyle style(stream);
    std::string out;
    style.append(out, value.x());
    out += ' ';
    style.append(out, value.y());
    out += ' ';
    style.append(out, value.z());
    text::put(stream, out);
}

namespace
{
text::Taken take(SFQuat& field, const char* first, const char* last)
{
    float n[4];
    const text::Taken taken = readFloats<SFQuat>(first, last, n);
    if (taken.value)
        field.setValue(rotation(n[3], n[0], n[1], n[2]));
    return taken;
}
} // namespace

KIVO_FIELD_TEXT_READERS(SFQuat)

void SFQuat::write(std::ostream& stream)
{
    float angle, x, y, z;
    getValue().getRotate(angle, x, y, z);
    const text::NumberStyle style(stream);
    std::string out;
    style.append(out, x);
    out += ' ';
    style.append(out, y);
    out += ' ';
    style.append(out, z);
    out += ' ';
    style.append(out, angle);
    text::put(stream, out);
}

namespace
{
text::Taken take(SFMatrix& field, const char* first, const char* last)
{
    float n[16];
    const text::Taken taken = readFloats<SFMatrix>(first, last, n);
    if (taken.value)
        field.setValue(Matrix(n));
    return taken;
}
} // namespace

KIVO_FIELD_TEXT_READERS(SFMatrix)

void SFMatrix::write(std::ostream& stream)
{
    const Matrix value = getValue();
    const float* m = value.ptr();
    const text::NumberStyle style(stream);
    std::string out;
    for (int r = 0; r < 4; ++r)
        appendMatrixRow(out, style, m[4 * r], m[4 * r + 1], m[4 * r + 2], m[4 * r + 3]);
    text::put(stream, out, true);
}

namespace
{
text::Taken take(SFString& field, const char* first, const char* last)
{
    const char* end = text::lineEnd(first, last);
    field.setValue(std::string(first, end));
    return {true, pastLine(end, last)};
}
} // namespace

KIVO_FIELD_TEXT_READERS(SFString)

void SFString::write(std::ostream& stream)
{
    text::put(stream, getValue());
}

namespace
{
text::Taken take(SFTrigger& field, const char* first, const char*)
{
    field.setValue();
    return {true, first};
}
} // namespace

KIVO_FIELD_TEXT_READERS(SFTrigger)

void SFTrigger::write(std::ostream& stream)
{
    text::put(stream, "Touch");
}

// ---------------------------------------------------- lists on one line

namespace
{
text::Taken take(MFBool& field, const char* first, const char* last)
{
    detail::KeepAlive keep(&field);
    const char* end = text::lineEnd(first, last);
    forEachPiece(first, end,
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
    return {true, pastLine(end, last)};
}
} // namespace

KIVO_FIELD_TEXT_READERS(MFBool)

void MFBool::write(std::ostream& stream)
{
    const std::string out =
        formatElements(*this, [](std::string& text, bool element) { text += element ? "true\n" : "false\n"; });
    text::put(stream, out, !out.empty());
}

namespace
{
text::Taken take(MFFloat& field, const char* first, const char* last)
{
    detail::KeepAlive keep(&field);
    const char* end = text::lineEnd(first, last);
    forEachPiece(first, end,
                 [&field](const char* piece, const char* pieceEnd)
                 {
                     float value = 0.0f;
                     if (!text::scanNumber(piece, pieceEnd, value))
                         value = 0.0f;
                     field.push(value, true);
                 });
    return {true, pastLine(end, last)};
}
} // namespace

KIVO_FIELD_TEXT_READERS(MFFloat)

// Elements are joined by the ',' at which MFFloat::read splits.
void MFFloat::write(std::ostream& stream)
{
    const text::NumberStyle style(stream);
    const std::string out = formatElements(*this,
                                           [&style](std::string& text, float element)
                                           {
                                               if (!text.empty())
                                                   text += ',';
                                               style.append(text, element);
                                           });
    text::put(stream, out);
}

namespace
{
text::Taken take(MFInt& field, const char* first, const char* last)
{
    detail::KeepAlive keep(&field);
    const char* end = text::lineEnd(first, last);
    field.clear();
    forEachPiece(first, end,
                 [&field](const char* piece, const char* pieceEnd)
                 { field.push(text::scanInt(piece, pieceEnd), true); });
    return {true, pastLine(end, last)};
}
} // namespace

KIVO_FIELD_TEXT_READERS(MFInt)

// Elements are joined by the ',' at which MFInt::read splits.
void MFInt::write(std::ostream& stream)
{
    const std::string out = formatElements(*this,
                                           [](std::string& text, int element)
                                           {
                                               if (!text.empty())
                                                   text += ',';
                                               text::appendInteger(text, element);
                                           });
    text::put(stream, out);
}

namespace
{
text::Taken take(MFString& field, const char* first, const char* last)
{
    detail::KeepAlive keep(&field);
    const char* end = text::lineEnd(first, last);
    forEachPiece(first, end,
                 [&field](const char* piece, const char* pieceEnd) { field.push(std::string(piece, pieceEnd), true); });
    return {true, pastLine(end, last)};
}
} // namespace

KIVO_FIELD_TEXT_READERS(MFString)

void MFString::write(std::ostream& stream)
{
    const std::string out = formatElements(*this,
                                           [](std::string& text, const std::string& element)
                                           {
                                               text += element;
                                               text += ' ';
                                           });
    text::put(stream, out);
}

// ------------------------------------------------------------- times

// The pieces between ',' up to the end of the stream, each holding one
// number; a piece of blanks only (such as the one after a ',' that ends
// the text) adds nothing, and a piece that starts with no number is
// reported and skipped.
namespace
{
text::Taken take(MFTime& field, const char* first, const char* last)
{
    detail::KeepAlive keep(&field);
    field.clear();
    const char* p = first;
    while (p != last)
    {
        const char* comma = p;
        while (comma != last && *comma != ',')
            ++comma;
        if (!text::allBlank(p, comma))
        {
            double value;
            if (text::extract(p, comma, value))
                field.push(value, true);
            else
                reportWrongType<MFTime>();
        }
        p = comma == last ? last : comma + 1;
    }
    return {true, last};
}
} // namespace

KIVO_FIELD_TEXT_READERS(MFTime)

// Elements are joined by ',' so that MFTime::read takes them back.
void MFTime::write(std::ostream& stream)
{
    const text::NumberStyle style(stream);
    const std::string out = formatElements(*this,
                                           [&style](std::string& text, double element)
                                           {
                                               if (!text.empty())
                                                   text += ',';
                                               style.append(text, element);
                                           });
    text::put(stream, out);
}

// ------------------------------------------------------ groups of numbers

namespace
{
text::Taken take(MFVec2& field, const char* first, const char* last)
{
    static const float start[2] = {0.0f, 0.0f};
    return readGroups(field, first, last, start, [](const float* n) { return Vec2(n[0], n[1]); });
}
} // namespace

KIVO_FIELD_TEXT_READERS(MFVec2)

void MFVec2::write(std::ostream& stream)
{
    const text::NumberStyle style(stream);
    const std::string out = formatElements(*this,
                                           [&style](std::string& text, const Vec2& element)
                                           {
                                               style.append(text, element.x());
                                               text += ' ';
                                               style.append(text, element.y());
                                               text += ' ';
                                           });
    text::put(stream, out);
}

namespace
{
text::Taken take(MFVec3& field, const char* first, const char* last)
{
    static const float start[3] = {0.0f, 0.0f, 0.0f};
    return readGroups(field, first, last, start, [](const float* n) { return Vec3(n[0], n[1], n[2]); });
}
} // namespace

KIVO_FIELD_TEXT_READERS(MFVec3)

void MFVec3::write(std::ostream& stream)
{
    const text::NumberStyle style(stream);
    const std::string out = formatElements(*this,
                                           [&style](std::string& text, const Vec3& element)
                                           {
                                               style.append(text, element.x());
                                               text += ' ';
                                               style.append(text, element.y());
                                               text += ' ';
                                               style.append(text, element.z());
                                               text += ' ';
                                           });
    text::put(stream, out);
}

// Axis and angle; the default element, no rotation, is the angle 0 about
// the axis (0, 0, 1) that getRotate gives for it.
namespace
{
text::Taken take(MFQuat& field, const char* first, const char* last)
{
    static const float start[4] = {0.0f, 0.0f, 1.0f, 0.0f};
    return readGroups(field, first, last, start, [](const float* n) { return rotation(n[3], n[0], n[1], n[2]); });
}
} // namespace

KIVO_FIELD_TEXT_READERS(MFQuat)

void MFQuat::write(std::ostream& stream)
{
    const text::NumberStyle style(stream);
    const std::string out = formatElements(*this,
                                           [&style](std::string& text, const Quat& element)
                                           {
                                               style.append(text, element.x());
                                               text += ',';
                                               style.append(text, element.y());
                                               text += ',';
                                               style.append(text, element.z());
                                               text += ',';
                                               style.append(text, element.w());
                                               text += ' ';
                                           });
    text::put(stream, out);
}

namespace
{
text::Taken take(MFMatrix& field, const char* first, const char* last)
{
    static const float start[16] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f,
                                    0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    return readGroups(field, first, last, start, [](const float* n) { return Matrix(n); });
}
} // namespace

KIVO_FIELD_TEXT_READERS(MFMatrix)

// Column by column: the layout in which the log prints a matrix.
void MFMatrix::write(std::ostream& stream)
{
    const text::NumberStyle style(stream);
    const std::string out = formatElements(*this,
                                           [&style](std::string& text, const Matrix& element)
                                           {
                                               const float* m = element.ptr();
                                               for (int c = 0; c < 4; ++c)
                                                   appendMatrixRow(text, style, m[c], m[c + 4], m[c + 8], m[c + 12]);
                                           });
    text::put(stream, out, !out.empty());
}

} // namespace database
} // namespace kivo
