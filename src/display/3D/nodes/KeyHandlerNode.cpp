/*
 * Binds keys to fields of other nodes from the text entries of one multi-string field. The
 * constructor installs a KeyHandler as the node's event handler; resolveContext then splits each
 * entry at its colons, looks up the fields it names in the given context and hands them to that
 * handler.
 */
#include <kivo/basic/Log>
#include <kivo/display/3D/nodes/KeyHandlerNode>

using namespace kivo::database;

namespace kivo
{
namespace display
{
namespace viz3D
{

KIVO_REGISTER_TYPE_AS(KeyHandlerNode, Node, "KeyHandler", new KeyHandlerNode)

std::vector<std::string> splitActionTokens(const std::string& element)
{
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= element.size())
    {
        std::size_t colon = element.find(':', start);
        if (colon == std::string::npos)
            colon = element.size();
        // Empty pieces are dropped, so doubled or trailing colons do not count: "a::x:y:" gives a,
        // x and y, three tokens.
        if (colon > start)
            tokens.push_back(element.substr(start, colon - start));
        // After the last piece colon equals the size, so start becomes size + 1 and the loop ends.
        // An empty string makes one pass and adds nothing.
        start = colon + 1;
    }
    return tokens;
}

KeyHandlerNode::KeyHandlerNode() : _handler(new KeyHandler)
{
    actions = new MFString(INPUT, "actions", this);
    registerCbInput(registerCallback(&KeyHandlerNode::actionsCallBack), actions, nullptr);
    setEventHandler(_handler.get());
}

KeyHandlerNode::~KeyHandlerNode() = default;

void KeyHandlerNode::actionsCallBack(Listener*, CallbackEvent*, void*) {}

void KeyHandlerNode::resolveContext(const NamingContext& context)
{
    unsigned int count = actions->size();
    for (unsigned int i = 0; i < count; ++i)
    {
        std::vector<std::string> tokens = splitActionTokens((*actions)[i]);
        if (tokens.empty())
        {
            kivoLog::log(ERROR) << "kivo::display::viz3D::KeyHandlerNode::resolveContext : no key for this token"
                                << endl;
            continue;
        }
        // Only the first character of the first token is the key: "up:x:y" binds 'u'. The index is
        // in range because the splitter yields no empty token.
        char key = tokens[0][0];
        if (tokens.size() == 3)
        {
            // The smart pointer keeps the field alive during the call, which gets a raw pointer.
            boost::intrusive_ptr<Field> field = resolveNodeField(tokens[1], context);
            _handler->addAction(key, field.get(), tokens[2]);
        }
        else if (tokens.size() == 7)
        {
            // Seven tokens are the key and three pairs of field and text: in k:f1:t1:f2:t2:f3:t3
            // the fields are tokens 1, 3 and 5, the texts 2, 4 and 6.
            boost::intrusive_ptr<Field> on = resolveNodeField(tokens[1], context);
            boost::intrusive_ptr<Field> off = resolveNodeField(tokens[3], context);
            boost::intrusive_ptr<Field> list = resolveNodeField(tokens[5], context);
            _handler->addActions(key, on.get(), tokens[2], off.get(), tokens[4], list.get(), tokens[6]);
        }
        else
            // A binding that cannot be read must not vanish without a word.
            kivoLog::log(ERROR) << "kivo::display::viz3D::KeyHandlerNode::resolveContext : " << tokens.size()
                                << " tokens in \"" << (*actions)[i] << "\" (3 or 7 expected); ignored" << endl;
    }
}

} // namespace viz3D
} // namespace display
} // namespace kivo
