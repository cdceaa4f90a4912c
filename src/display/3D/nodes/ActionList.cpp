/*
 * Runs a set of field actions when index takes the text they are filed under. resolveContext()
 * splits the actions strings, finds their fields and files each through addAction();
 * indexCallBack() later looks up the value of index and executes the matching actions in the order
 * they were added. A text without actions does nothing.
 */
#include <kivo/basic/Log>
#include <kivo/display/3D/nodes/ActionList>
#include <kivo/display/3D/nodes/KeyHandlerNode>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(ActionList, Node, "ActionList", new ActionList)

ActionList::ActionList()
{
    setName(std::string());
    actions = new MFString(INPUT, "actions", this);
    index = new SFString(INPUT, "index", this, std::string());
    registerCbInput(registerCallback(&ActionList::indexCallBack), index, nullptr);
}

ActionList::~ActionList() = default;

// The pointer leads into _actions: a later addAction() for the same text can move the vector's
// elements, so keep no reference to them across it.
const std::vector<KeyAction>* ActionList::findActions(const std::string& text) const
{
    auto found = _actions.find(text);
    return found == _actions.end() ? nullptr : &found->second;
}

bool ActionList::addAction(const std::string& text, Field* field, const std::string& value)
{
    // resolveContext() passes null for a field it could not find; such an entry is logged here and
    // not filed.
    if (!field)
    {
        kivoLog::log(ERROR) << "kivo::display::viz3D::ActionList::addAction : NULL Field" << endl;
        return true;
    }
    _actions[text].emplace_back(field, std::string(), value);
    return true;
}

void ActionList::indexCallBack(Listener* listener, CallbackEvent*, void*)
{
    ActionList* self = static_cast<ActionList*>(listener);
    auto found = self->_actions.find(self->index->getValue());
    if (found == self->_actions.end())
        return;
    // A copy: an action may set index again (the field does not announce a
    // change made while it announces one, so selectors never loop).
    std::vector<KeyAction> run = found->second;
    for (const KeyAction& action : run)
        action.execute();
}

void ActionList::resolveContext(const NamingContext& context)
{
    static const char* const where = "kivo::display::viz3D::ActionList::resolveContext : ";
    unsigned int count = actions->size();
    for (unsigned int i = 0; i < count; ++i)
    {
        // The tokens are text, field and an optional value: a, b and c file under a an action on
        // field b with value c. With two tokens the value is empty, which suits a trigger, hence
        // the warning for other field types.
        std::vector<std::string> tokens = splitActionTokens((*actions)[i]);
        std::string text;
        if (tokens.empty())
            kivoLog::log(ERROR) << where << "no manipulator for this token" << endl;
        else
            text = tokens[0];
        boost::intrusive_ptr<Field> field;
        if (tokens.size() < 2)
            kivoLog::log(ERROR) << where << "no field name for this token" << endl;
        else
            field = resolveNodeField(tokens[1], context);
        if (tokens.size() >= 3)
        {
            addAction(text, field.get(), tokens[2]);
            continue;
        }
        addAction(text, field.get(), std::string());
        if (field && !field->isInstanceOf(SFTrigger::getClassType()))
            kivoLog::log(WARNING) << where << "a field with a value  is not a trigger " << endl;
    }
}

} // namespace viz3D
} // namespace display
} // namespace kivo
