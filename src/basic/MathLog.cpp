#include <kivo/basic/Log>
#include <kivo/basic/Matrix>
#include <kivo/basic/Quat>
#include <kivo/basic/Vec3>
#include <kivo/basic/Vec4>

#include <charconv>
#include <cmath>
#include <cstring>

// The values are formatted into a buffer on the stack and handed to the
// message in one piece: no allocation, and nothing here logs, so a value can
// be printed while its message is open.
//
// printf's "%+2.4f" would follow the process locale's decimal point; the
// log is read by tools, so the numbers are written with to_chars, which
// always uses '.', and the sign printf's '+' flag adds is put in by hand.

namespace
{

constexpr double pi = 3.14159265358979323846;

/// Output cursor over a fixed buffer; overlong output is cut at the end.
class Line
{
public:
    Line(char* begin, char* end) : _begin(begin), _p(begin), _end(end) {}

    Line& text(const char* s)
    {
        const std::size_t n = std::strlen(s);
        const std::size_t room = static_cast<std::size_t>(_end - _p);
        const std::size_t k = n < room ? n : room;
        std::memcpy(_p, s, k);
        _p += k;
        return *this;
    }

    /// printf's "%+.<precision>f": always a sign, fixed notation.
    Line& fixed(double v, int precision)
    {
        if (_p == _end)
            return *this;
        char* start = _p;
        if (!std::signbit(v))
            *_p++ = '+';
        const std::to_chars_result r = std::to_chars(_p, _end, v, std::chars_format::fixed, precision);
        if (r.ec == std::errc())
            _p = r.ptr;
        else
            _p = start;
        return *this;
    }

    void appendTo(kivoLogStream& s) const { s.append(_begin, static_cast<std::size_t>(_p - _begin)); }

private:
    char* _begin;
    char* _p;
    char* _end;
};

} // namespace

kivoLogStream& operator<<(kivoLogStream& s, const kivo::basic::Vec3& v)
{
    if (!s.active())
        return s;
    char buffer[256];
    Line line(buffer, buffer + sizeof buffer);
    line.text("(").fixed(v.x(), 4).text(", ").fixed(v.y(), 4).text(", ").fixed(v.z(), 4).text(")");
    line.appendTo(s);
    return s;
}

kivoLogStream& operator<<(kivoLogStream& s, const kivo::basic::Vec4& v)
{
    if (!s.active())
        return s;
    char buffer[256];
    Line line(buffer, buffer + sizeof buffer);
    line.text("(").fixed(v.x(), 4);
    line.text(", ").fixed(v.y(), 4).text(", ").fixed(v.z(), 4).text(", ").fixed(v.w(), 4);
    line.text(")");
    line.appendTo(s);
    return s;
}

kivoLogStream& operator<<(kivoLogStream& s, const kivo::basic::Quat& q)
{
    if (!s.active())
        return s;
    float angle, x, y, z;
    q.getRotate(angle, x, y, z);
    char buffer[256];
    Line line(buffer, buffer + sizeof buffer);
    line.fixed(static_cast<double>(angle) * 180.0 / pi, 1).text(" deg around axis (");
    line.fixed(x, 4).text(", ").fixed(y, 4).text(", ").fixed(z, 4).text(")");
    line.appendTo(s);
    return s;
}

kivoLogStream& operator<<(kivoLogStream& s, const kivo::basic::Matrix& m)
{
    if (!s.active())
        return s;
    const float* e = m.ptr();
    char buffer[1024];
    Line line(buffer, buffer + sizeof buffer);
    line.text("\n");
    for (int i = 0; i < 4; ++i)
    {
        line.text("| ").fixed(e[i], 4).text("  ").fixed(e[i + 4], 4);
        line.text("  ").fixed(e[i + 8], 4).text("  ").fixed(e[i + 12], 4).text(" |\n");
    }
    line.appendTo(s);
    return s;
}
