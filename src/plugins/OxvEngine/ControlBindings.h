// Key bindings of the docking engine: keys feed numbered control channels,
// polled once per simulation tick.
#ifndef KIVO_PLUGINS_OXVENGINE_CONTROLBINDINGS_H
#define KIVO_PLUGINS_OXVENGINE_CONTROLBINDINGS_H

#include <map>
#include <string>
#include <vector>

namespace kivo
{
namespace oxv
{

class KeyState;

/// One entry of a binding text: kind, reserved, key, channel, gain, offset.
struct ControlBinding
{
    /// 1: a keyboard key; other kinds are kept and never acted on.
    int kind = 0;
    int reserved = 0;
    /// Windows virtual-key code.
    int key = 0;
    int channel = 0;
    /// Added to the channel while the key is down.
    float gain = 0.0f;
    /// Added to the channel at every poll.
    float offset = 0.0f;
};

class ControlBindings
{
public:
    /// Reads a binding text, entries joined by "|", each six items joined
    /// by ",". Empty entries are skipped. Any other entry is refused with
    /// `error` naming it, and then nothing at all is taken; otherwise the
    /// entries are appended (after clearing everything when replace).
    bool parse(const std::string& text, bool replace, std::string& error);

    /// Forgets every binding and every channel.
    void clear();

    /// Recomputes every channel from the keys; true when any channel value
    /// differs from before (a channel new to the map counts as having been 0).
    bool poll(KeyState& keys);

    /// Each channel in ascending order as "%2d,%2.2f", joined by "|".
    std::string statusText() const;

    /// The channel's value; a channel not yet known enters the map with 0.
    float channel(int number) { return _channels[number]; }

    const std::vector<ControlBinding>& bindings() const { return _bindings; }
    const std::map<int, float>& channels() const { return _channels; }

private:
    std::vector<ControlBinding> _bindings;
    std::map<int, float> _channels;
    /// The values before the present poll, kept to spare an allocation.
    std::map<int, float> _previous;
};

} // namespace oxv
} // namespace kivo

#endif
