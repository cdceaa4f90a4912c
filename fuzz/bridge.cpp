// Feeds the input through the script bridge: its first byte chooses a field
// class, the rest is read as UTF-16 units and set as the field's value and
// as a node's name, as page script would. Checks what the bridge promises:
// a refused text leaves the value as it was, text out is well-formed, and
// invalid UTF-16 and UTF-8 become U+FFFD without losing what follows.
#include "DatabaseFuzzing.h"

#include <kivo/database/nodes/Node>
#include <kivo/display/mozilla/xpcom/nsKIVOField>
#include <kivo/display/mozilla/xpcom/nsKIVONode>
#include <kivo/platform/Utf>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{

using namespace kivo::platform;
using namespace kivo::xpcom;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

bool wellFormed(const std::u16string& text)
{
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF)
        {
            if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            ++i;
        }
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false;
    }
    return true;
}

/// The input with each lone surrogate replaced, as the bridge must see it.
std::u16string replaced(const std::u16string& text)
{
    std::u16string out;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char16_t unit = text[i];
        bool high = unit >= 0xD800 && unit <= 0xDBFF;
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
        {
            out.push_back(unit);
            out.push_back(text[++i]);
        }
        else if (unit >= 0xD800 && unit <= 0xDFFF)
            out.push_back(0xFFFD);
        else
            out.push_back(unit);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kivo::fuzz::startDatabase();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const char* className = kivo::fuzz::fieldClassName(data[0]);
    std::u16string text;
    for (std::size_t i = 1; i + 1 < size; i += 2)
        text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

    // The conversions on their own.
    std::string utf8 = Utf16ToUtf8(text);
    require(IsUtf8(utf8));
    require(Utf8ToUtf16(utf8) == replaced(text));
    std::string raw(reinterpret_cast<const char*>(data + 1), size - 1);
    std::u16string decoded = Utf8ToUtf16(raw);
    require(wellFormed(decoded));
    require(!IsUtf8(raw) || Utf16ToUtf8(decoded) == raw);

    // Through the wrappers.
    boost::intrusive_ptr<kivo::database::Node> node(new kivo::database::Node("N"));
    boost::intrusive_ptr<kivo::database::Field> made = kivo::fuzz::makeField(className);
    kivo::database::Field* field = made.get();
    require(field != nullptr);
    field->setName("f");
    ComPtr<nsIKIVONode> wrapper;
    require(nsKIVONode::Factory::getSingleton()->getNode(node.get(), wrapper.put()) == NS_OK);
    require(wrapper->SetName(text) == NS_OK);
    std::u16string name;
    require(wrapper->GetName(&name) == NS_OK && name == replaced(text));

    ComPtr<nsIKIVOField> fieldWrapper;
    require(FieldFactory::getSingleton()->getField(field, fieldWrapper.put()) == NS_OK);
    std::u16string before, after;
    require(fieldWrapper->GetValue(&before) == NS_OK && wellFormed(before));
    nsresult rv = fieldWrapper->SetValue(text);
    require(rv == NS_OK || rv == NS_ERROR_INVALID_ARG);
    require(fieldWrapper->GetValue(&after) == NS_OK && wellFormed(after));
    if (rv == NS_ERROR_INVALID_ARG)
        require(after == before);
    return 0;
}
