// Splitting, number reading and number formatting of the docking engine's
// texts. Numbers are read and written the same in every process locale.
#ifndef KIVO_PLUGINS_OXVENGINE_TEXT_H
#define KIVO_PLUGINS_OXVENGINE_TEXT_H

#include <string>
#include <vector>

namespace kivo
{
namespace oxv
{

/// Appends the pieces of text cut at every separator to pieces; empty
/// pieces stay, and the text after the last separator is always a piece.
void splitString(const std::string& text, const std::string& separator, std::vector<std::string>& pieces);

/// The whole text (blanks around it allowed) as a finite number; false for
/// anything else, with value untouched.
bool readFloat(const std::string& text, float& value);
bool readInt(const std::string& text, int& value);

/// printf's "% 7.2f": a blank in place of a plus sign, two decimals,
/// right-aligned in seven characters.
std::string formatFixed7(float value);

/// printf's "%2d,%2.2f".
std::string formatChannel(int channel, float value);

} // namespace oxv
} // namespace kivo

#endif
