#ifndef KIVO_HOST_KIVOHOST_SNAPSHOT_H
#define KIVO_HOST_KIVOHOST_SNAPSHOT_H

#include <string>
#include <vector>

namespace kivo
{
namespace host
{

class PageViews;
class PageWindow;

/// The pictures a run writes: the one of --snapshot once the scenes have
/// drawn enough frames, those page script asks for, and the pictures of
/// the first view that --record takes every so many frames.
class Snapshot
{
public:
    struct Settings
    {
        std::string path;   ///< --snapshot; empty: none
        int frames = 10;    ///< frames drawn after loading before it
        std::string folder; ///< where script's pictures may go
        std::string record; ///< the folder of recorded pictures; empty: none
        int recordEvery = 30;
    };

    Snapshot(const Settings& settings, PageWindow& page, PageViews& views);

    /// kivohost.snapshot(path) from page script: "" is the --snapshot
    /// picture (or "kivohost.png" without one); any other name must be a
    /// new file in the folder.
    void request(const std::string& path);

    /// Whether a picture waits to be written.
    bool pending() const { return !_path.empty(); }

    /// One turn of the event loop: writes the picture asked for, or, once
    /// loaded, finds out whether the --snapshot picture is due; records.
    /// False when a picture could not be written (said on standard error).
    /// `done` is set when the run ends with the --snapshot picture.
    bool step(bool loaded, bool* done);

private:
    /// Writes the picture of a rectangle of the page; says how it went.
    bool write(const std::string& path, bool replace, int x, int y, unsigned int width, unsigned int height);
    bool snapshotDue();
    bool record();

    Settings _settings;
    PageWindow& _page;
    PageViews& _views;
    std::string _path;
    /// Whether the picture may replace a file: only at the user's own
    /// --snapshot path, never at a name the page's script gave.
    bool _replaces = false;
    std::vector<int> _baseline;
    int _recorded = 0;
    int _lastRecordedFrame = 0;
};

} // namespace host
} // namespace kivo

#endif
