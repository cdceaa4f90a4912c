#ifndef KIVO_PLUGINS_OXVENGINE_KEYNAMES_H
#define KIVO_PLUGINS_OXVENGINE_KEYNAMES_H

namespace kivo
{
namespace oxv
{

/// The character that a US keyboard types, unshifted, for a Windows
/// virtual-key code (letters in upper case, as Windows names them); 0 for a
/// key without one and for any code outside 0 to 255.
char keyCharacter(int virtualKey);

} // namespace oxv
} // namespace kivo

#endif
