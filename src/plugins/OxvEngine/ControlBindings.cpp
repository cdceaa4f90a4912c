/*
 * Turns a binding text into a list of bindings and, at each poll, turns the keys held down into
 * channel values. Appended bindings show in the values and the status text only from the next poll
 * on, whereas clearing empties both at once.
 */
#include "ControlBindings.h"

#include "DockingServices.h"
#include "Text.h"

#include <cmath>

namespace kivo
{
namespace oxv
{

namespace
{

// Gains and offsets scale thrust; far beyond any key's sense they would
// only carry the vehicle out of the number range.
constexpr float kMaxGain = 1000.0f;

bool readEntry(const std::vector<std::string>& items, ControlBinding& binding)
{
    if (items.size() != 6)
        return false;
    if (!readInt(items[0], binding.kind) || !readInt(items[1], binding.reserved) || !readInt(items[2], binding.key) ||
        !readInt(items[3], binding.channel) || !readFloat(items[4], binding.gain) ||
        !readFloat(items[5], binding.offset))
        return false;
    // Only kind 1 has its key code checked. The limits are inclusive, and a gain or offset that is
    // not a number fails the comparison and is refused.
    const bool keyInRange = binding.kind != 1 || (binding.key >= 0 && binding.key <= 255);
    return keyInRange && std::fabs(binding.gain) <= kMaxGain && std::fabs(binding.offset) <= kMaxGain;
}

} // namespace

bool ControlBindings::parse(const std::string& text, bool replace, std::string& error)
{
    std::vector<std::string> entries;
    splitString(text, "|", entries);
    std::vector<ControlBinding> read;
    for (const std::string& entry : entries)
    {
        if (entry.find_first_not_of(" \t") == std::string::npos)
            continue;
        std::vector<std::string> items;
        splitString(entry, ",", items);
        ControlBinding binding;
        if (!readEntry(items, binding))
        {
            error = "\"" + entry +
                    "\" is no binding (kind,reserved,key,channel,gain,offset: whole numbers, a key code from 0 to "
                    "255 for kind 1, gain and offset within 1000)";
            return false;
        }
        read.push_back(binding);
    }
    // Reached only once every entry has been read, so a refused text leaves the old bindings in
    // place; a blank text with replace set removes them all.
    if (replace)
        clear();
    _bindings.insert(_bindings.end(), read.begin(), read.end());
    return true;
}

void ControlBindings::clear()
{
    _bindings.clear();
    _channels.clear();
}

bool ControlBindings::poll(KeyState& keys)
{
    _previous = _channels;
    for (auto& entry : _channels)
        entry.second = 0.0f;
    for (const ControlBinding& binding : _bindings)
    {
        if (binding.kind != 1)
            continue;
        float& value = _channels[binding.channel];
        // Bindings of one channel add up: with gains 2 and -2 and an offset of 0.5 on the first,
        // both keys down give 0.5, the first alone 2.5.
        value = value + (keys.isKeyDown(binding.key) ? binding.gain : 0.0f) + binding.offset;
    }
    for (const auto& entry : _channels)
    {
        auto before = _previous.find(entry.first);
        const float old = before == _previous.end() ? 0.0f : before->second;
        // All channels are summed by now, so returning at the first difference leaves none stale.
        if (entry.second != old)
            return true;
    }
    return false;
}

std::string ControlBindings::statusText() const
{
    std::string text;
    for (const auto& entry : _channels)
    {
        if (!text.empty())
            text += '|';
        text += formatChannel(entry.first, entry.second);
    }
    return text;
}

} // namespace oxv
} // namespace kivo
