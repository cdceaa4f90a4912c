/*
 * Gathers camera manipulators in one OSG key switch and finds them by class name or alias. The
 * switch is made with the first manipulator and given up with the last, and callers are told of
 * both so that they can attach or detach it. _names maps a name to a position in the switch's key
 * order, so a removal shifts positions and the map has to be rebuilt; _aliases keeps the aliases
 * for that.
 */
#include <kivo/display/3D/viewer/ManipulatorSwitch>

#include <algorithm>

namespace kivo
{
namespace display
{
namespace viz3D
{

osgGA::KeySwitchMatrixManipulator* ManipulatorSwitch::add(osgGA::CameraManipulator* manipulator,
                                                          const std::string& alias, const Home& home)
{
    // Holds a reference for the length of the call, so a manipulator that arrives with no owner is
    // not deleted halfway.
    osg::ref_ptr<osgGA::CameraManipulator> held(manipulator);
    osgGA::KeySwitchMatrixManipulator* made = nullptr;
    if (!_keySwitch)
    {
        _keySwitch = new osgGA::KeySwitchMatrixManipulator;
        _keySwitch->setHomePosition(home.eye, home.center, home.up, home.autoCompute);
        // Returned only by the call that made the switch; later calls return null, which tells the
        // caller there is nothing new to attach.
        made = _keySwitch.get();
    }
    unsigned int index = _keySwitch->getNumMatrixManipulators();
    // After a removal the next free key may lie past 1024 + the count.
    const auto& keys = _keySwitch->getKeyManipMap();
    // With keys 1024 to 1026 and 1024 removed, the count gives 1026, which is taken, so 1027 is
    // used. Going past the largest key also puts the newcomer last in key order, which is what
    // makes index its right position.
    int key = static_cast<int>(1024 + index);
    if (!keys.empty() && keys.rbegin()->first >= key)
        key = keys.rbegin()->first + 1;
    _keySwitch->addMatrixManipulator(key, manipulator->className(), manipulator);
    // Manipulators of one class share this name and the latest takes it over; an alias still
    // reaches an earlier one.
    _names[manipulator->className()] = std::make_pair(index, index);
    if (!alias.empty())
    {
        _names[alias] = std::make_pair(index, index);
        _aliases.emplace_back(held, alias);
    }
    return made;
}

void ManipulatorSwitch::adopt(osgGA::KeySwitchMatrixManipulator* keySwitch)
{
    _keySwitch = keySwitch;
    // Here emplace keeps an entry that exists, so among adopted manipulators of one class the
    // first holds the name, unlike in add.
    for (unsigned int i = 0; i < keySwitch->getNumMatrixManipulators(); ++i)
        if (osgGA::CameraManipulator* held = keySwitch->getMatrixManipulatorWithIndex(i))
            _names.emplace(held->className(), std::make_pair(i, i));
}

bool ManipulatorSwitch::remove(osgGA::CameraManipulator* manipulator,
                               osg::ref_ptr<osgGA::KeySwitchMatrixManipulator>& dropped)
{
    if (!manipulator || !_keySwitch)
        return false;
    // Erasing the map entry may drop the last other reference, and the pointer is still compared
    // after that.
    osg::ref_ptr<osgGA::CameraManipulator> held(manipulator);
    if (manipulator == _keySwitch.get())
    {
        // The caller gets the switch itself and can detach it while it is still alive. When a
        // manipulator goes and others remain, dropped is left as it was.
        dropped = _keySwitch;
        _keySwitch = nullptr;
        _names.clear();
        _aliases.clear();
        return true;
    }
    auto& keys = _keySwitch->getKeyManipMap();
    auto found = std::find_if(keys.begin(), keys.end(),
                              [manipulator](const auto& entry) { return entry.second.second.get() == manipulator; });
    if (found == keys.end())
        return false;
    keys.erase(found);
    _aliases.erase(std::remove_if(_aliases.begin(), _aliases.end(),
                                  [manipulator](const auto& entry) { return entry.first.get() == manipulator; }),
                   _aliases.end());
    if (keys.empty())
    {
        // The key switch would go on placing the camera from the manipulator
        // it still holds as current.
        dropped = _keySwitch;
        _keySwitch = nullptr;
    }
    else if (_keySwitch->getCurrentMatrixManipulator() == manipulator)
        _keySwitch->selectMatrixManipulator(0);
    // Needed in both cases: with the switch gone it just empties the names, otherwise positions
    // have moved. After key 1024 is removed, the manipulator at 1025 goes from position 1 to 0.
    rebuildNames();
    return true;
}

void ManipulatorSwitch::rebuildNames()
{
    _names.clear();
    if (!_keySwitch)
        return;
    unsigned int index = 0;
    for (const auto& entry : _keySwitch->getKeyManipMap())
    {
        osgGA::CameraManipulator* manipulator = entry.second.second.get();
        _names[manipulator->className()] = std::make_pair(index, index);
        for (const auto& alias : _aliases)
            if (alias.first.get() == manipulator)
                _names[alias.second] = std::make_pair(index, index);
        ++index;
    }
}

bool ManipulatorSwitch::select(const std::string& name)
{
    auto found = _names.find(name);
    if (found == _names.end() || !_keySwitch)
        return false;
    _keySwitch->selectMatrixManipulator(found->second.first);
    return true;
}

void ManipulatorSwitch::selectIndex(int index)
{
    // The sign is tested before the cast, which would turn -1 into a huge unsigned number; an
    // index out of range leaves the current manipulator in place.
    if (_keySwitch && index >= 0 && static_cast<unsigned int>(index) < _keySwitch->getNumMatrixManipulators())
        _keySwitch->selectMatrixManipulator(static_cast<unsigned int>(index));
}

osgGA::CameraManipulator* ManipulatorSwitch::find(const std::string& name) const
{
    auto found = _names.find(name);
    if (found == _names.end() || !_keySwitch)
        return nullptr;
    return _keySwitch->getMatrixManipulatorWithIndex(found->second.second);
}

void ManipulatorSwitch::clear()
{
    _aliases.clear();
    _keySwitch = nullptr;
    _names.clear();
}

} // namespace viz3D
} // namespace display
} // namespace kivo
