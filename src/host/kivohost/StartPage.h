#ifndef KIVO_HOST_KIVOHOST_STARTPAGE_H
#define KIVO_HOST_KIVOHOST_STARTPAGE_H

#include <map>
#include <string>

namespace kivo
{
namespace host
{

/// Starting an application as the browser runtime does, from its
/// "application.ini": the application folder is the file's folder, the
/// start page is the preference "toolkit.defaultChromeURI" of the folder's
/// defaults/preferences/*.js files, a chrome URL that chrome/chrome.manifest
/// maps to a local folder. Everything read is the application's outside
/// input: read bounded, and each fault said in one line that names the file
/// and, where there is one, the line.

/// Whether kivohost starts `file` as an application: its name ends in
/// ".ini" (no scene or page has that ending).
bool isApplicationFile(const std::string& file);

/// A preference's value and where it was set.
struct Preference
{
    bool found = false;
    std::string value;
    std::string file;
    unsigned long line = 0;
};

/// Reads the lines pref("NAME", "VALUE"); of a preferences file's text
/// (`fileName` for messages): the last one that sets `name` to a string
/// wins over `preference`. Other lines, and pref calls whose value is no
/// string, are passed over; a pref call that cannot be read is an error.
bool readPreferences(const std::string& text, const std::string& fileName, const std::string& name,
                     Preference* preference, std::string* error);

/// The content packages of a chrome manifest's text: package name to the
/// absolute folder its "content PACKAGE LOCATION" line maps it to (a file:
/// URL, or a folder relative to the manifest's folder `manifestDir`). The
/// last line of a package wins; other instructions are passed over.
bool readChromeManifest(const std::string& text, const std::string& manifestPath, const std::string& manifestDir,
                        std::map<std::string, std::string>* packages, std::string* error);

/// The local file a chrome://PACKAGE/content/PATH URL names: the path,
/// percent-decoded, inside the package's folder (query and fragment
/// dropped). False, with why, for another form or a path that leaves the
/// folder. manifestPath: where the packages came from, for messages.
bool chromeContentFile(const std::string& url, const std::map<std::string, std::string>& packages,
                       const std::string& manifestPath, std::string* file, std::string* why);

/// The start page of the application whose ini is `iniFile` (absolute).
bool findStartPage(const std::string& iniFile, std::string* page, std::string* error);

} // namespace host
} // namespace kivo

#endif
