// The pictures kivohost writes of its page.
#include "Snapshot.h"

#include "PageViews.h"
#include "PageWindow.h"
#include "SnapshotFile.h"

#include <cstdio>
#include <iostream>

namespace kivo
{
namespace host
{

// One baseline per view, -1 meaning not yet counting. The views must exist by now and their number
// must not grow, as snapshotDue() indexes this vector by view.
Snapshot::Snapshot(const Settings& settings, PageWindow& page, PageViews& views)
    : _settings(settings), _page(page), _views(views), _baseline(views.views().size(), -1)
{
}

// Nothing is drawn here: the path is kept for the next step(). There is one slot, so a second
// request before that turn takes the place of the first, while a refused one leaves it as it was.
void Snapshot::request(const std::string& path)
{
    if (path.empty() && !_settings.path.empty())
    {
        _path = _settings.path;
        _replaces = true;
        return;
    }
    std::string where, why;
    if (!snapshotPathInFolder(_settings.folder, path.empty() ? "kivohost.png" : path, &where, &why))
    {
        // Reported, and the page goes on: it decides how it ends.
        std::cerr << "kivohost: kivohost.snapshot(\"" << path << "\") refused: " << why << std::endl;
        return;
    }
    _path = where;
    _replaces = false;
}

bool Snapshot::write(const std::string& path, bool replace, int x, int y, unsigned int width, unsigned int height)
{
    // Stands when no picture came back; writePicture() puts its own reason over it when it fails.
    std::string why = "the window's picture could not be taken";
    osg::ref_ptr<osg::Image> picture = _page.picture(x, y, width, height);
    if (picture && writePicture(*picture, path, replace, &why))
    {
        std::cout << "kivohost: wrote " << path << std::endl;
        return true;
    }
    std::cerr << "kivohost: cannot write " << path << ": " << why << std::endl;
    return false;
}

bool Snapshot::step(bool loaded, bool* done)
{
    bool written = true;
    if (!_path.empty())
    {
        written = write(_path, _replaces, 0, 0, _page.width(), _page.height());
        _path.clear();
        if (!_settings.path.empty())
            *done = true;
    }
    else if (loaded && !_settings.path.empty() && snapshotDue())
    {
        // The picture is marked as pending here and written on the next turn, by the branch above.
        _path = _settings.path;
        _replaces = true;
    }
    if (!_settings.record.empty() && !record())
    {
        // One failure is said once: the run goes on without recording.
        _settings.record.clear();
        written = false;
    }
    return written;
}

// Each view counts from the frame it shows when first seen here with its models in. With frames =
// 10 and a baseline of 37, it is ready at frame 47. Views with a negative frame number are passed
// over and hold nothing up.
bool Snapshot::snapshotDue()
{
    // Frames drawn since loading ended, in every view that draws.
    bool ready = true;
    auto& views = _views.views();
    for (std::size_t i = 0; i < views.size(); ++i)
    {
        int frame = _views.currentFrame(views[i]);
        if (frame < 0)
            continue;
        // Frames count once the models the scene inlines are in.
        if (_views.modelsLoading(views[i]))
        {
            // Models that start loading again restart the count of that view from scratch.
            _baseline[i] = -1;
            ready = false;
            continue;
        }
        if (_baseline[i] < 0)
            _baseline[i] = frame;
        if (frame < _baseline[i] + _settings.frames)
            ready = false;
    }
    return ready;
}

bool Snapshot::record()
{
    if (_views.views().empty())
        return true;
    View& first = _views.views().front();
    int frame = _views.currentFrame(first);
    // With recordEvery = 30 the first picture comes at frame 30. The next is counted from the
    // frame really taken: after one at 65 it is due at 95.
    if (frame < _lastRecordedFrame + _settings.recordEvery)
        return true;
    _lastRecordedFrame = frame;
    char name[32];
    std::snprintf(name, sizeof(name), "/frame-%04d.png", ++_recorded);
    return write(_settings.record + name, true, first.x, 0, first.embed.width, first.embed.height);
}

} // namespace host
} // namespace kivo
