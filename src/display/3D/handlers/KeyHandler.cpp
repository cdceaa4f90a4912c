/*
 * Binds keys to field changes and carries them out on key presses. A plain key runs its list of
 * actions. A two-state key runs its "on" action and becomes the pending key, a single record
 * shared by all handlers in the process; taking its place or pressing it again with Ctrl runs its
 * "off" action. The record is guarded by a mutex, which is never held while an action runs.
 */
#include <kivo/basic/Log>
#include <kivo/display/3D/handlers/Events>
#include <kivo/display/3D/handlers/KeyHandler>

#include <locale>
#include <mutex>
#include <sstream>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

typedef osgGA::GUIEventAdapter EA;

void KeyAction::execute() const
{
    if (!field)
        return;
    // An empty value means there is nothing to parse: the field is only touched.
    if (value.empty())
    {
        field->touch();
        return;
    }
    std::istringstream in(value);
    // The classic locale keeps "0.5" readable when the program's global locale uses a decimal
    // comma.
    in.imbue(std::locale::classic());
    field->read(in);
}

namespace
{

// The two-state key that is on, and the handler whose record it is: a
// handler that dies forgets it, so no later press runs an action of a
// scene that is gone.
struct Pending
{
    std::mutex mutex;
    KeyHandler::Key key;
    const KeyHandler* owner = nullptr;
};

Pending& pending()
{
    static Pending* instance = new Pending; // never destroyed: handlers may die at exit
    return *instance;
}

// Empties the record and returns what it held in one locked step. The caller runs the "off" action
// from the copy, after the mutex is free, because an action may lead back here and the mutex is
// not recursive.
KeyHandler::Key takePending()
{
    Pending& p = pending();
    std::lock_guard<std::mutex> guard(p.mutex);
    KeyHandler::Key key = p.key;
    p.key = KeyHandler::Key();
    p.owner = nullptr;
    return key;
}

void setPending(const KeyHandler::Key& key, const KeyHandler* owner)
{
    Pending& p = pending();
    std::lock_guard<std::mutex> guard(p.mutex);
    p.key = key;
    p.owner = owner;
}

} // namespace

// Copies the key table only. A pending key stays owned by the handler that set it.
KeyHandler::KeyHandler(const KeyHandler& other)
    : osg::Object(other), osg::Callback(other), osgGA::GUIEventHandler(other), _keys(other._keys)
{
}

KeyHandler::~KeyHandler()
{
    Pending& p = pending();
    KeyHandler::Key dropped; // its fields are released outside the mutex
    std::lock_guard<std::mutex> guard(p.mutex);
    if (p.owner != this)
        return;
    dropped = p.key;
    p.key = Key();
    p.owner = nullptr;
}

KeyHandler::Key KeyHandler::getPendingKey()
{
    Pending& p = pending();
    std::lock_guard<std::mutex> guard(p.mutex);
    return p.key;
}

void KeyHandler::clearPendingKey()
{
    takePending();
}

// Appends to the key's list, so several actions on one key run in the order they were added. A
// null field is logged and left out, and the result is still true.
bool KeyHandler::addAction(char key, Field* field, const std::string& value)
{
    if (!field)
    {
        kivoLog::log(ERROR) << "kivo::display::viz3D::KeyHandler::addAction : NULL Field" << endl;
        return true;
    }
    signed char code = static_cast<signed char>(key);
    Entry& entry = _keys[code];
    entry.record.key = code;
    entry.actions.emplace_back(field, field->getName(), value);
    return true;
}

// The on and off actions are stored only by the call that creates the key's entry; later calls for
// that key just append listField. onField and offField may be null, which makes that action do
// nothing.
bool KeyHandler::addActions(char key, Field* onField, const std::string& onValue, Field* offField,
                            const std::string& offValue, Field* listField, const std::string& listValue)
{
    if (!listField)
    {
        kivoLog::log(ERROR) << "kivo::display::viz3D::KeyHandler::addActions : NULL ActionField" << endl;
        return true;
    }
    signed char code = static_cast<signed char>(key);
    auto found = _keys.find(code);
    if (found == _keys.end())
    {
        Entry entry;
        entry.record.key = code;
        entry.record.twoState = true;
        entry.record.on = KeyAction(onField, onField ? onField->getName() : std::string(), onValue);
        entry.record.off = KeyAction(offField, offField ? offField->getName() : std::string(), offValue);
        found = _keys.emplace(code, std::move(entry)).first;
    }
    found->second.actions.emplace_back(listField, listField->getName(), listValue);
    return true;
}

// Null means the key has no entry. Otherwise the pointer leads into _keys itself, so it must not
// outlive this handler.
const KeyHandler::Key* KeyHandler::findKey(char key) const
{
    auto found = _keys.find(static_cast<signed char>(key));
    return found == _keys.end() ? nullptr : &found->second.record;
}

const std::vector<KeyAction>* KeyHandler::findActions(char key) const
{
    auto found = _keys.find(static_cast<signed char>(key));
    return found == _keys.end() ? nullptr : &found->second.actions;
}

bool KeyHandler::handle(const EA& ea, osgGA::GUIActionAdapter&)
{
    if (ea.getEventType() != EA::KEYDOWN)
        return false;
    int code = events::letterKey(ea);
    // Larger codes must go before the cast: 0x161 would be cut to 0x61 and run the actions of 'a'.
    // Codes from 0x80 turn negative, just as in addAction(), so both sides agree.
    if (code <= 0 || code > 0xFF)
        return false;
    auto found = _keys.find(static_cast<signed char>(code));
    if (found == _keys.end())
        return false;
    // A copy: an action's callbacks may reach this handler again.
    Entry entry = found->second;
    // With two-state keys a and b: pressing a runs a's on; pressing b runs a's off, then b's on;
    // Ctrl+b runs b's off and then goes on to b's list. The list of a two-state key therefore runs
    // only on that last path.
    if (entry.record.twoState)
    {
        Key current = getPendingKey();
        if (entry.record.key != current.key || !events::hasCtrl(ea))
        {
            Key previous = takePending();
            if (previous.key != 0)
                previous.off.execute();
            entry.record.on.execute();
            setPending(entry.record, this);
            return true;
        }
        takePending();
        entry.record.off.execute();
    }
    for (const KeyAction& action : entry.actions)
        action.execute();
    return true;
}

} // namespace viz3D
} // namespace display
} // namespace kivo
