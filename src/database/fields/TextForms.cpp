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

/// One value by the standard extraction of its type.
template <class F, typename T> void readOne(F& field, std::istream& stream)
{
    T value{};
    if (!text::extract(stream, value))
    {
        reportWrongType<F>();
        return;
    }
    field.setValue(value);
}

/// N floats one after the other; at the first that fails the numbers read
/// so far are dropped.
template <class F, std::size_t N> bool readFloats(std::istream& stream, float (&numbers)[N])
{
    for (float& number : numbers)
    {
        if (!text::extract(stream, number))
        {
            reportWrongType<F>();
            return false;
        }
    }
    return true;
}

Quat rotation(float angle, float x, float y, float z)
{
    Quat q;
    q.makeRotate(angle, Vec3(x, y, z));
    return q;
}

/// Splits a line at each ',': an empty line gives no piece, a ',' at the
/// end gives no empty last piece, two in a row give an empty piece, and
/// blanks stay part of the pieces.
template <class Piece> void forEachPiece(const std::string& line, Piece piece)
{
    const char* p = line.data();
    const char* last = p + line.size();
    while (p != last)
    {
        const char* comma = p;
        while (comma != last && *comma != ',')
            ++comma;
        piece(p, comma);
        p = comma == last ? last : comma + 1;
    }
}

/// The one line these readers take, of any length; its new line is
/// consumed and not kept.
std::string readLine(std::istream& stream)
{
    std::string line;
    std::getline(stream, line);
    return line;
}

/// Groups of N numbers, one per blank-delimited word, each group made into
/// an element and appended as soon as it is complete. A word without a
/// number keeps the number that its position had in the previous group;
/// in the first group that is the position's number in start, the numbers
/// of the class's default element. A last group left incomplete by the
/// end of the text is reported and not appended.
template <class F, std::size_t N, class Make>
void readGroups(F& field, std::istream& stream, const float (&start)[N], Make make)
{
    detail::KeepAlive keep(&field);
    std::string body;
    text::appendRest(stream, body);

    float numbers[N];
    for (std::size_t i = 0; i < N; ++i)
        numbers[i] = start[i];

    const char* p = body.data();
    const char* last = p + body.size();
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

void SFBool::read(std::istream& stream)
{
    std::string word;
    if (!text::extractWord(stream, word))
        reportWrongType<SFBool>();
    for (char& c : word)
        c = basic::ascii::toLower(c);
    setValue(word == "true" || word == "1" || word == "yes");
}

void SFBool::write(std::ostream& stream)
{
    const bool value = getValue();
    if (stream.flags() & std::ios_base::boolalpha)
        text::put(stream, value ? "true" : "false");
    else
        text::put(stream, value ? "1" : "0");
}

void SFFloat::read(std::istream& stream)
{
    readOne<SFFloat, float>(*this, stream);
}

void SFFloat::write(std::ostream& stream)
{
    std::string out;
    text::NumberStyle(stream).append(out, getValue());
    text::put(stream, out);
}

void SFDouble::read(std::istream& stream)
{
    readOne<SFDouble, double>(*this, stream);
}

void SFDouble::write(std::ostream& stream)
{
    std::string out;
    text::NumberStyle(stream).append(out, getValue());
    text::put(stream, out);
}

void SFTime::read(std::istream& stream)
{
    readOne<SFTime, double>(*this, stream);
}

void SFTime::write(std::ostream& stream)
{
    std::string out;
    text::NumberStyle(stream).append(out, getValue());
    text::put(stream, out);
}

void SFInt::read(std::istream& stream)
{
    readOne<SFInt, int>(*this, stream);
}

void SFInt::write(std::ostream& stream)
{
    std::string out;
    text::appendInteger(out, getValue());
    text::put(stream, out);
}

void SFUInt::read(std::istream& stream)
{
    readOne<SFUInt, unsigned int>(*this, stream);
}

void SFUInt::write(std::ostream& stream)
{
    std::string out;
    text::appendInteger(out, getValue());
    text::put(stream, out);
}

void SFVec2::read(std::istream& stream)
{
    float n[2];
    if (readFloats<SFVec2>(stream, n))
        setValue(Vec2(n[0], n[1]));
}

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

void SFVec3::read(std::istream& stream)
{
    float n[3];
    if (readFloats<SFVec3>(stream, n))
        setValue(Vec3(n[0], n[1], n[2]));
}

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

void SFQuat::read(std::istream& stream)
{
    float n[4];
    if (readFloats<SFQuat>(stream, n))
        setValue(rotation(n[3], n[0], n[1], n[2]));
}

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

void SFMatrix::read(std::istream& stream)
{
    float n[16];
    if (readFloats<SFMatrix>(stream, n))
        setValue(Matrix(n));
}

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

void SFString::read(std::istream& stream)
{
    setValue(readLine(stream));
}

void SFString::write(std::ostream& stream)
{
    text::put(stream, getValue());
}

void SFTrigger::read(std::istream&)
{
    setValue();
}

void SFTrigger::write(std::ostream& stream)
{
    text::put(stream, "Touch");
}

// ---------------------------------------------------- lists on one line

void MFBool::read(std::istream& stream)
{
    detail::KeepAlive keep(this);
    forEachPiece(readLine(stream),
                 [this](const char* first, const char* last)
                 {
                     const std::size_t length = static_cast<std::size_t>(last - first);
                     if (length == 4 && std::char_traits<char>::compare(first, "true", 4) == 0)
                         push(true, true);
                     else if (length == 5 && std::char_traits<char>::compare(first, "false", 5) == 0)
                         push(false, true);
                     else
                         reportWrongType<MFBool>();
                 });
}

void MFBool::write(std::ostream& stream)
{
    const std::string out =
        formatElements(*this, [](std::string& text, bool element) { text += element ? "true\n" : "false\n"; });
    text::put(stream, out, !out.empty());
}

void MFFloat::read(std::istream& stream)
{
    detail::KeepAlive keep(this);
    forEachPiece(readLine(stream),
                 [this](const char* first, const char* last)
                 {
                     float value = 0.0f;
                     if (!text::scanNumber(first, last, value))
                         value = 0.0f;
                     push(value, true);
                 });
}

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

void MFInt::read(std::istream& stream)
{
    detail::KeepAlive keep(this);
    const std::string line = readLine(stream);
    clear();
    forEachPiece(line, [this](const char* first, const char* last) { push(text::scanInt(first, last), true); });
}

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

void MFString::read(std::istream& stream)
{
    detail::KeepAlive keep(this);
    forEachPiece(readLine(stream),
                 [this](const char* first, const char* last) { push(std::string(first, last), true); });
}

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
void MFTime::read(std::istream& stream)
{
    detail::KeepAlive keep(this);
    clear();
    std::string body;
    text::appendRest(stream, body);
    const char* p = body.data();
    const char* last = p + body.size();
    while (p != last)
    {
        const char* comma = p;
        while (comma != last && *comma != ',')
            ++comma;
        if (!text::allBlank(p, comma))
        {
            double value;
            if (text::extract(p, comma, value))
                push(value, true);
            else
                reportWrongType<MFTime>();
        }
        p = comma == last ? last : comma + 1;
    }
}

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

void MFVec2::read(std::istream& stream)
{
    static const float start[2] = {0.0f, 0.0f};
    readGroups(*this, stream, start, [](const float* n) { return Vec2(n[0], n[1]); });
}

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

void MFVec3::read(std::istream& stream)
{
    static const float start[3] = {0.0f, 0.0f, 0.0f};
    readGroups(*this, stream, start, [](const float* n) { return Vec3(n[0], n[1], n[2]); });
}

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
void MFQuat::read(std::istream& stream)
{
    static const float start[4] = {0.0f, 0.0f, 1.0f, 0.0f};
    readGroups(*this, stream, start, [](const float* n) { return rotation(n[3], n[0], n[1], n[2]); });
}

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

void MFMatrix::read(std::istream& stream)
{
    static const float start[16] = {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f,
                                    0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    readGroups(*this, stream, start, [](const float* n) { return Matrix(n); });
}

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
