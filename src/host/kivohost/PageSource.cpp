// Reading what kivohost shows, and running the page's scripts.
#include "PageSource.h"

#include "CommandLine.h"
#include "PageScript.h"
#include "Watchdog.h"

#include <kivo/host/HostCore>
#include <kivo/platform/RegularFile>

#include <iostream>

namespace kivo
{
namespace host
{

// Turns the file given to kivohost into a Page and feeds that page's scripts to PageScript. The
// ending of the name alone picks the way: a page file is read and parsed, while anything else is
// wrapped unread in a page of one embed, so the code after it handles both alike. Scripts then run
// one at a time in page order, and one that cannot be loaded does not stop the next.
bool isPageFile(const std::string& file)
{
    return endsWith(file, ".xhtml") || endsWith(file, ".html") || endsWith(file, ".htm") || endsWith(file, ".xht");
}

bool readPageSource(const std::string& file, unsigned int width, unsigned int height, Page* page, std::string* error)
{
    if (isPageFile(file))
    {
        std::string text;
        platform::FileRead read = platform::readRegularFile(file, kPageLimit, &text);
        std::string why;
        if (!read || !readPage(text.data(), text.size(), page, &why))
        {
            *error = "cannot read the page " + file + ": " + (read ? why : read.reason);
            return false;
        }
        return true;
    }
    Page::Embed embed;
    embed.id = "view";
    embed.src = file;
    embed.width = width;
    embed.height = height;
    embed.attributes = {{"id", "view"}, {"src", file}};
    page->embeds.push_back(embed);
    return true;
}

void runPageScripts(const Page& page, const std::string& file, PageScript& script, Watchdog& watchdog)
{
    const std::string pageDir = folderOf(file);
    for (auto& s : page.scripts)
    {
        if (!s.src.empty())
        {
            std::string path, text;
            platform::FileRead read;
            // Stands as the reason when resolveURL gives no local path, since no read then
            // replaces it.
            read.reason = "only local files are read";
            if (HostCore::resolveURL(s.src, pageDir, nullptr, &path))
                read = platform::readRegularFile(path, kPageLimit, &text);
            if (!read)
                std::cerr << "kivohost: cannot read the script " << s.src << ": " << read.reason << std::endl;
            else
            {
                Watchdog::InScript running(watchdog);
                script.run(text, path, 1);
            }
        }
        else
        {
            Watchdog::InScript running(watchdog);
            script.run(s.text, file, s.line);
        }
    }
}

} // namespace host
} // namespace kivo
