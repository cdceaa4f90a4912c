/*
 * Plays a list of camera manipulators in turn, each for its duration, and acts as the current one.
 * Keys only set flags and requests; the FRAME event carries them out, advances the list when an
 * item's time is up and hands over from the old manipulator to the new. _index is the item chosen
 * and _current the one in use, which catches up during a frame, so before the first frame the
 * matrix getters give identity and the setters do nothing.
 */
#include <kivo/display/3D/handlers/Events>
#include <kivo/display/3D/manipulators/PlayListManipulator>

#include <charconv>
#include <string>

typedef osgGA::GUIEventAdapter EA;

namespace kivo
{
namespace display
{
namespace viz3D
{

PlayListManipulator::PlayListItem::Status PlayListManipulator::PlayListItem::status(double time) const
{
    // A negative duration never ends. startTime doubles as a mark: -1 for an item already left, 0
    // for one not yet begun. An item begun at 10 with duration 5 stays at time 15 and is finished
    // just after.
    if (duration < 0.0)
        return STAY;
    if (startTime == -1.0)
        return FINISHED;
    if (startTime == 0.0)
        return NOT_STARTED;
    if (startTime + duration < time)
        return FINISHED;
    return STAY;
}

PlayListManipulator::PlayListManipulator()
    : _paused(true), _interactive(true), _index(0), _requestedIndex(-1), _current(nullptr), _field(nullptr),
      _direction(1)
{
}

PlayListManipulator::~PlayListManipulator() = default;

void PlayListManipulator::pushManipulator(osgGA::CameraManipulator* manipulator, double duration, bool copyMatrix)
{
    if (!manipulator)
        return;
    _items.push_back(new PlayListItem(manipulator, duration, copyMatrix));
}

void PlayListManipulator::setCurrentManipField(int i)
{
    if (_field)
        _field->setValue(std::to_string(i + 1));
}

int PlayListManipulator::getCurrentManipFieldIndex() const
{
    if (!_field)
        return -1;
    const std::string text = _field->getValue();
    int value = 0;
    // The whole text must be a number: 3x gives -1, which matches no item, so a paused list writes
    // the field anew.
    auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size())
        return -1;
    return value;
}

osgGA::CameraManipulator* PlayListManipulator::getCurrentOsgGAManip()
{
    return _index < _items.size() ? _items[_index]->manipulator.get() : nullptr;
}

void PlayListManipulator::setByMatrix(const osg::Matrixd& matrix)
{
    if (_current)
        _current->manipulator->setByMatrix(matrix);
}

void PlayListManipulator::setByInverseMatrix(const osg::Matrixd& matrix)
{
    if (_current)
        _current->manipulator->setByInverseMatrix(matrix);
}

osg::Matrixd PlayListManipulator::getMatrix() const
{
    return _current ? _current->manipulator->getMatrix() : osg::Matrixd::identity();
}

osg::Matrixd PlayListManipulator::getInverseMatrix() const
{
    return _current ? _current->manipulator->getInverseMatrix() : osg::Matrixd::identity();
}

void PlayListManipulator::setNode(osg::Node* node)
{
    for (auto& item : _items)
        item->manipulator->setNode(node);
}

void PlayListManipulator::home(const EA& ea, osgGA::GUIActionAdapter& us)
{
    for (auto& item : _items)
        item->manipulator->home(ea, us);
}

void PlayListManipulator::step(int direction, double time)
{
    const unsigned int count = static_cast<unsigned int>(_items.size());
    if (count == 0 || (direction != 1 && direction != 2))
        return;
    // The old item is marked before the new one starts: in a list of one they are the same item,
    // and the start time must win.
    if (_index < count)
        _items[_index]->startTime = -1.0;
    const unsigned int index = _index < count ? _index : 0u;
    // Adding count keeps the unsigned subtraction from wrapping: with 3 items, going back from 0
    // gives (3 + 0 - 1) % 3 = 2.
    _index = direction == 1 ? (index + 1) % count : (count + index - 1) % count;
    _items[_index]->startTime = time;
    setCurrentManipField(static_cast<int>(_index));
}

bool PlayListManipulator::handle(const EA& ea, osgGA::GUIActionAdapter& us)
{
    const unsigned int count = static_cast<unsigned int>(_items.size());
    if (events::isType(ea, EA::KEYUP))
    {
        if (_interactive && count > 0)
        {
            // Requests count from _index, which these keys do not move, so two presses of one key
            // before the next frame ask for the same item.
            const int key = ea.getKey();
            if (key == 'p')
                _paused = !_paused;
            else if (key == EA::KEY_KP_Add)
                _requestedIndex = static_cast<int>((_index + 1) % count);
            else if (key == EA::KEY_KP_Subtract)
                _requestedIndex = static_cast<int>((count + _index - 1) % count);
        }
        return true;
    }
    if (!events::isType(ea, EA::FRAME))
        return _current ? _current->manipulator->handle(ea, us) : false;
    // Without items there is nothing to play.
    if (count == 0)
        return false;
    const double time = ea.getTime();
    if (_index >= count)
        _index = 0;
    // Requests are served while paused too, and cleared even when out of range, so none is tried
    // twice.
    if (_requestedIndex >= 0)
    {
        if (static_cast<unsigned int>(_requestedIndex) < count)
        {
            _items[_index]->startTime = -1.0;
            _index = static_cast<unsigned int>(_requestedIndex);
            _items[_index]->startTime = time;
            setCurrentManipField(static_cast<int>(_index));
        }
        _requestedIndex = -1;
    }
    if (_paused)
    {
        if (_field && getCurrentManipFieldIndex() != static_cast<int>(_index) + 1)
            setCurrentManipField(static_cast<int>(_index));
    }
    else
    {
        // Pausing does not move startTime: an item begun at 10 for 5 seconds, paused at 12 and
        // resumed at 20, is finished at once.
        PlayListItem* item = _items[_index].get();
        switch (item->status(time))
        {
        case PlayListItem::FINISHED:
            step(_direction, time);
            break;
        case PlayListItem::NOT_STARTED:
            item->startTime = time;
            break;
        case PlayListItem::STAY:
            break;
        }
    }
    PlayListItem* chosen = _items[_index].get();
    // This needs the old _current, so the assignment comes after it. The matrix is copied before
    // init(); the first item chosen gets neither.
    if (chosen != _current && _current)
    {
        if (chosen->copyMatrix)
            chosen->manipulator->setByMatrix(_current->manipulator->getMatrix());
        chosen->manipulator->init(ea, us);
    }
    _current = chosen;
    _current->manipulator->handle(ea, us);
    return true;
}

} // namespace viz3D
} // namespace display
} // namespace kivo
