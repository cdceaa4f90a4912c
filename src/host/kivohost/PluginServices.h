#ifndef KIVO_HOST_KIVOHOST_PLUGINSERVICES_H
#define KIVO_HOST_KIVOHOST_PLUGINSERVICES_H

#include <kivo/platform/npapi.h>

#include <X11/Xlib.h>

namespace kivo
{
namespace host
{

/// The X11 services the host gives plug-ins (KxHostServices): the display,
/// the page window and mouse filters. One page window per process, so the
/// state is the process's: the table's entries take no context.
namespace pluginServices
{

/// The table to hand to the host core.
KxHostServices* table();

/// The display and the page window the services answer; (nullptr, 0) when
/// the page is gone.
void attach(Display* display, Window top);

/// An instance that ends takes its filters with it.
void dropFiltersOf(NPP instance);

/// A button event that the grab held: every filter sees it; a press that
/// none swallows goes on to the window under the pointer.
void filterButton(Display* display, const XButtonEvent& event);

} // namespace pluginServices

/// X errors are counted and reported, except those about windows of other
/// clients (the plug-ins' GL windows) that the host watches: one may go
/// away at any time, and an error about it is no fault.
namespace xErrors
{

void install();
void watchForeign(unsigned long window);
int count();

} // namespace xErrors

} // namespace host
} // namespace kivo

#endif
