// The key state that the viewer's own key events fill: what the display
// library feeds from its KEYDOWN and KEYUP events, and clears when the
// window loses the focus, so keys count only while the application has it.
#ifndef KIVO_PLUGINS_OXVENGINE_KEYEVENTTABLE_H
#define KIVO_PLUGINS_OXVENGINE_KEYEVENTTABLE_H

#include "DockingServices.h"

#include <kivo/platform/KeyState>

namespace kivo
{
namespace oxv
{

/// The Windows virtual-key code of an OpenSceneGraph key symbol, on a US
/// layout (shifted symbols name their key: '!' is the key '1'); 0 for a
/// symbol without one.
int virtualKeyOfSymbol(int keySymbol);

/// Keys down by the events heard; safe to feed from the render thread
/// while a tick polls it.
class KeyEventTable final : public KeyState
{
public:
    /// An osgGA key event's symbol going down or up.
    void keyDown(int keySymbol) { _table.setKeyDown(virtualKeyOfSymbol(keySymbol), true); }
    void keyUp(int keySymbol) { _table.setKeyDown(virtualKeyOfSymbol(keySymbol), false); }
    /// Every key counts as up from now on.
    void focusLost() { _table.clear(); }

    /// Shift, Ctrl and Alt (16, 17, 18) are down while either side is.
    bool isKeyDown(int virtualKey) override { return _table.isKeyDown(virtualKey); }

private:
    kivo::platform::KeyTable _table;
};

} // namespace oxv
} // namespace kivo

#endif
