#ifndef KIVO_HOST_KIVOHOST_PAGESOURCE_H
#define KIVO_HOST_KIVOHOST_PAGESOURCE_H

#include <kivo/host/PageReader>

#include <cstddef>
#include <string>

namespace kivo
{
namespace host
{

class PageScript;
class Watchdog;

/// A page or a script is read whole before it runs: 16 MB is far above any
/// page written by hand or generated for a scene, and bounds what a name
/// (a device, a huge file) can cost.
constexpr std::size_t kPageLimit = 16u << 20;

/// Whether the file is shown as a page (.xhtml, .html, .htm, .xht) rather
/// than as a scene.
bool isPageFile(const std::string& file);

/// The page in `file` (an absolute path): read as XHTML when it is a page,
/// else made a page with one embed of the scene, of that size. False with
/// the reason in `error`.
bool readPageSource(const std::string& file, unsigned int width, unsigned int height, Page* page, std::string* error);

/// Runs the page's scripts in order, the inline ones and those of a local
/// src; one that cannot be read is said and passed over.
void runPageScripts(const Page& page, const std::string& file, PageScript& script, Watchdog& watchdog);

} // namespace host
} // namespace kivo

#endif
