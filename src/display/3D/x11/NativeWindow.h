// Xlib glue of the viewport, kept out of the public headers (Xlib's macros
// clash with common names). Called on the render thread only.
#ifndef KIVO_DISPLAY_3D_X11_NATIVEWINDOW_H
#define KIVO_DISPLAY_3D_X11_NATIVEWINDOW_H

#include <osgViewer/GraphicsWindow>

#include <string>

namespace kivo
{
namespace display
{
namespace viz3D
{
namespace x11
{

/// The size of a window of the named display; false when it cannot be read.
bool windowSize(const std::string& displayName, unsigned long window, unsigned int& width, unsigned int& height);
/// Moves a window not yet shown into the host window at (0, 0), in one
/// request (its realization maps it there).
void moveIntoHost(osgViewer::GraphicsWindow* window, unsigned long host);
/// Moves an osgViewer window into the host window at (0, 0) and shows it
/// there, asking until the host is its parent.
bool reparent(osgViewer::GraphicsWindow* window, unsigned long host);

/// Whether the keyboard focus is on the window or its host; true when the
/// server lets the focus follow the pointer (it cannot be told then).
bool hasFocus(osgViewer::GraphicsWindow* window, unsigned long host);

} // namespace x11
} // namespace viz3D
} // namespace display
} // namespace kivo

#endif
