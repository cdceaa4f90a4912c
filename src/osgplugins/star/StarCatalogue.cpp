#include "StarCatalogue.h"

#include <osg/Geometry>
#include <osg/PrimitiveSet>
#include <osg/StateSet>

#include <charconv>
#include <cstring>
#include <system_error>

namespace kivo::display::viz3D
{

namespace
{

/// White space as the C locale's isspace knows it; '\r' included, so
/// catalogues with CRLF line ends read the same.
inline bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

inline const char* skipBlanks(const char* p, const char* end)
{
    while (p != end && isBlank(*p))
        ++p;
    return p;
}

/// One number in the syntax of scanf's "%f", read without the process
/// locale: an optional sign, then a decimal or "0x" hexadecimal float, "inf"
/// or "nan". A value that does not fit a float counts as unreadable.
bool readFloat(const char*& p, const char* end, float& value)
{
    p = skipBlanks(p, end);
    const char* q = p;
    bool negative = false;
    if (q != end && (*q == '+' || *q == '-'))
    {
        negative = *q == '-';
        ++q;
    }
    std::from_chars_result result{nullptr, std::errc::invalid_argument};
    if (end - q > 2 && q[0] == '0' && (q[1] == 'x' || q[1] == 'X'))
        result = std::from_chars(q + 2, end, value, std::chars_format::hex);
    if (result.ec != std::errc())
        result = std::from_chars(q, end, value, std::chars_format::general);
    if (result.ec != std::errc())
        return false;
    if (negative)
        value = -value;
    p = result.ptr;
    return true;
}

} // namespace

void parseStarLine(const char* p, const char* end, std::size_t lineNumber, StarCatalogue& catalogue)
{
    p = skipBlanks(p, end);
    if (p == end || *p == '!' || *p == '#' || *p == '$')
        return;
    const char* word = p;
    while (p != end && !isBlank(*p))
        ++p;
    if (p - word != 1 || (*word != 's' && *word != 'S'))
    {
        ++catalogue.otherLines;
        return;
    }
    float x, y, z, b;
    if (!readFloat(p, end, x) || !readFloat(p, end, y) || !readFloat(p, end, z) || !readFloat(p, end, b))
    {
        // Nothing of a half-read star is kept: values never read must not
        // become a point.
        if (catalogue.malformedLines++ == 0)
            catalogue.firstMalformedLine = lineNumber;
        return;
    }
    const float c = static_cast<float>((static_cast<double>(b) - 1.0) * 0.8 + 1.0);
    catalogue.vertices->push_back(osg::Vec3(x, y, z));
    catalogue.colours->push_back(osg::Vec4(c, c, c, 1.0f));
}

StarCatalogue parseStarCatalogue(std::istream& in)
{
    StarCatalogue catalogue;
    constexpr std::size_t block = 1u << 16;
    std::string buffer;
    std::size_t lineNumber = 0;
    for (;;)
    {
        const std::size_t kept = buffer.size();
        buffer.resize(kept + block);
        in.read(&buffer[kept], static_cast<std::streamsize>(block));
        const auto got = static_cast<std::size_t>(in.gcount());
        buffer.resize(kept + got);
        if (got == 0)
            break;
        if (std::memchr(buffer.data() + kept, '\0', got) != nullptr)
        {
            catalogue.binary = true;
            return catalogue;
        }
        // Whole lines only; the unfinished last one waits for the next block.
        const char* start = buffer.data();
        const char* const end = start + buffer.size();
        while (const void* found = std::memchr(start, '\n', static_cast<std::size_t>(end - start)))
        {
            const char* lineEnd = static_cast<const char*>(found);
            parseStarLine(start, lineEnd, ++lineNumber, catalogue);
            start = lineEnd + 1;
        }
        buffer.erase(0, static_cast<std::size_t>(start - buffer.data()));
    }
    if (in.bad())
        catalogue.readError = true;
    if (!buffer.empty())
        parseStarLine(buffer.data(), buffer.data() + buffer.size(), ++lineNumber, catalogue);
    return catalogue;
}

osg::ref_ptr<osg::Geode> buildStarNode(const StarCatalogue& catalogue)
{
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(catalogue.vertices.get());
    geometry->setColorArray(catalogue.colours.get(), osg::Array::BIND_PER_VERTEX);
    osg::ref_ptr<osg::Vec3Array> normals = new osg::Vec3Array;
    normals->push_back(osg::Vec3(0.0f, -1.0f, 0.0f));
    geometry->setNormalArray(normals.get(), osg::Array::BIND_OVERALL);
    geometry->addPrimitiveSet(
        new osg::DrawArrays(osg::PrimitiveSet::POINTS, 0, static_cast<GLsizei>(catalogue.vertices->size())));
    geometry->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);

    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(geometry.get());
    return geode;
}

} // namespace kivo::display::viz3D
