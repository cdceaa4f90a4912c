/*
 * Turns the bytes of an XML page into a Page holding its title, its embeds and its scripts with
 * their text. readPage feeds an expat parser piece by piece, and expat calls startElement, text
 * and endElement in document order while XML_Parse runs. The three handlers share one ReadState on
 * readPage's stack, which tells them where in the page they are and where to store what they find.
 * The result is whole or empty: when parsing fails, the page is reset.
 */
#include <kivo/host/PageReader>

#include <expat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kivo
{
namespace host
{

namespace
{

struct ReadState
{
    XML_Parser parser;
    Page* page;
    int scriptDepth = 0;
    bool inTitle = false;
    // Elements now open; startElement raises it and endElement lowers it.
    unsigned depth = 0;
    // Tells readPage that startElement stopped the parser, so that the nesting limit is reported
    // instead of expat's own message.
    bool tooDeep = false;
};

/// The local name of an element, without a namespace prefix or URI.
const char* localName(const char* name)
{
    const char* separator = std::strrchr(name, ' ');
    if (separator)
        return separator + 1;
    // The parser is created without namespace processing, so a prefix is still part of the name:
    // "x:embed" becomes "embed".
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// Text after the number is ignored, so "300px" gives 300; "wide" gives the fallback, "-5" gives 1
// and "9999" gives 4096.
unsigned int size(const char* text, unsigned int fallback)
{
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text)
        return fallback;
    if (value < 1)
        return 1;
    if (value > 4096)
        return 4096;
    return static_cast<unsigned int>(value);
}

void XMLCALL startElement(void* data, const char* name, const char** attributes)
{
    auto* state = static_cast<ReadState*>(data);
    // Pages nest little; a page that nests without end is not one.
    if (++state->depth > 256)
    {
        state->tooDeep = true;
        // XML_FALSE makes the stop final: XML_Parse returns an error and readPage drops the page.
        XML_StopParser(state->parser, XML_FALSE);
        return;
    }
    const char* element = localName(name);
    if (std::strcmp(element, "embed") == 0)
    {
        Page::Embed embed;
        for (int i = 0; attributes[i]; i += 2)
        {
            const char* key = attributes[i];
            const char* value = attributes[i + 1];
            embed.attributes.emplace_back(key, value);
            if (std::strcmp(key, "id") == 0)
                embed.id = value;
            else if (std::strcmp(key, "type") == 0)
                embed.type = value;
            else if (std::strcmp(key, "src") == 0)
                embed.src = value;
            else if (std::strcmp(key, "width") == 0)
                embed.width = size(value, embed.width);
            else if (std::strcmp(key, "height") == 0)
                embed.height = size(value, embed.height);
        }
        state->page->embeds.push_back(std::move(embed));
    }
    else if (std::strcmp(element, "script") == 0)
    {
        Page::Script script;
        for (int i = 0; attributes[i]; i += 2)
            if (std::strcmp(attributes[i], "src") == 0)
                script.src = attributes[i + 1];
        script.line = XML_GetCurrentLineNumber(state->parser);
        state->page->scripts.push_back(std::move(script));
        ++state->scriptDepth;
    }
    else if (std::strcmp(element, "title") == 0)
        state->inTitle = true;
}

void XMLCALL endElement(void* data, const char* name)
{
    auto* state = static_cast<ReadState*>(data);
    --state->depth;
    const char* element = localName(name);
    if (std::strcmp(element, "script") == 0 && state->scriptDepth > 0)
        --state->scriptDepth;
    else if (std::strcmp(element, "title") == 0)
        state->inTitle = false;
}

void XMLCALL text(void* data, const char* characters, int length)
{
    auto* state = static_cast<ReadState*>(data);
    // expat may deliver one run of text in several calls, hence the appending. Script comes first:
    // text inside it goes to the script pushed last, even while a title is open.
    if (state->scriptDepth > 0 && !state->page->scripts.empty())
        state->page->scripts.back().text.append(characters, static_cast<std::size_t>(length));
    else if (state->inTitle)
        state->page->title.append(characters, static_cast<std::size_t>(length));
}

} // namespace

bool readPage(const char* data, std::size_t length, Page* page, std::string* error)
{
    *page = Page();
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
    {
        if (error)
            *error = "no memory for the page parser";
        return false;
    }
    ReadState state;
    state.parser = parser;
    state.page = page;
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, startElement, endElement);
    XML_SetCharacterDataHandler(parser, text);
    bool ok = true;
    // Fed in pieces that fit expat's int lengths.
    std::size_t offset = 0;
    // A page of 1500000 bytes goes in as 1048576 and then 451424, the second marked as last. An
    // empty page still makes one final call, which lets expat report that it has no element.
    do
    {
        std::size_t piece = std::min<std::size_t>(length - offset, 1 << 20);
        bool last = offset + piece >= length;
        if (XML_Parse(parser, data + offset, static_cast<int>(piece), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK)
        {
            ok = false;
            break;
        }
        offset += piece;
    } while (offset < length);
    // The message must be built before XML_ParserFree, because code, line and column are read from
    // the parser.
    if (!ok && error)
    {
        if (state.tooDeep)
            *error = "the page nests elements deeper than 256";
        else
            *error = std::string(XML_ErrorString(XML_GetErrorCode(parser))) + " (line " +
                     std::to_string(XML_GetCurrentLineNumber(parser)) + ", column " +
                     std::to_string(XML_GetCurrentColumnNumber(parser)) + ")";
    }
    XML_ParserFree(parser);
    if (!ok)
        *page = Page();
    return ok;
}

} // namespace host
} // namespace kivo
