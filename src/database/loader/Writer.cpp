#include <kivo/database/loader/Writer>

#include <kivo/database/nodes/Node>
#include <kivo/database/nodes/NodeContainer>
#include <kivo/database/core/Type>

#include <deque>
#include <fstream>
#include <ostream>
#include <set>

namespace kivo
{
namespace database
{

namespace
{

const char* typeNameOf(const Node* node)
{
    const Type* type = node->getType();
    return type ? type->getName() : "";
}

// One container being written: its children are walked under the
// container's monitor, which the iterator holds until the frame goes.
struct Frame
{
    Frame(Node* node, NodeContainer* container, unsigned depth)
        : node(node), container(container), depth(depth), next(container->buildChildrenConstIterator())
    {
    }

    Node* node;
    NodeContainer* container;
    unsigned depth;
    NodeListConstIterator next;
};

} // namespace

Writer::Writer(const char* fileName) : _stream(nullptr), _ownsStream(false)
{
    if (fileName)
    {
        _stream = new std::ofstream(fileName, std::ios::out | std::ios::trunc);
        _ownsStream = true;
    }
}

Writer::Writer(std::ostream& stream) : _stream(&stream), _ownsStream(false) {}

Writer::~Writer()
{
    if (_ownsStream)
        delete _stream;
}

void Writer::indent(unsigned count)
{
    static const char tabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
    const unsigned block = sizeof(tabs) - 1;
    for (; count >= block; count -= block)
        _stream->write(tabs, block);
    _stream->write(tabs, count);
}

void Writer::write(Node* node, unsigned depth)
{
    if (!_stream || !node)
        return;

    // Walked with a stack of its own rather than by recursion, so a deep
    // tree cannot exhaust the thread's stack; a node met again below itself
    // is written as a leaf, so a cycle cannot make the walk endless.
    std::deque<Frame> frames;
    std::multiset<const Node*> open;

    auto begin = [&](Node* current, unsigned level)
    {
        indent(level);
        *_stream << "<" << typeNameOf(current);
        NodeContainer* container = NodeContainer::asNodeContainer(current);
        if (!container || open.count(current))
        {
            *_stream << "/>" << std::endl;
            return;
        }
        *_stream << ">" << std::endl;
        frames.emplace_back(current, container, level);
        open.insert(current);
    };

    begin(node, depth);
    while (!frames.empty())
    {
        Frame& top = frames.back();
        if (top.next == top.container->getChildren().end())
        {
            Node* finished = top.node;
            unsigned level = top.depth;
            frames.pop_back();
            open.erase(open.find(finished));
            indent(level);
            *_stream << "</" << typeNameOf(finished) << ">" << std::endl;
            continue;
        }
        Node* child = top.next->get();
        ++top.next;
        unsigned level = top.depth + 1;
        if (child)
            begin(child, level);
    }
}

} // namespace database
} // namespace kivo
