// Helpers shared by the scene loader's tests: node classes made for the
// tests, scratch folders with scene files, the two ways of feeding a loader,
// and a text description of a loaded tree to compare results by.
#ifndef KIVO_TESTS_LOADERTESTSUPPORT_H
#define KIVO_TESTS_LOADERTESTSUPPORT_H

#include <kivo/cryptography/Aes>
#include <kivo/database/loader/FilePathContext>
#include <kivo/database/nodes/Group>
#include <kivo/database/Inits>
#include <kivo/database/loader/Loader>
#include <kivo/database/nodes/NamingContext>
#include <kivo/database/nodes/Node>
#include <kivo/database/nodes/NodeContainer>
#include <kivo/database/core/Type>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>

#include <gtest/gtest.h>

#include "LogCapture.h"

#include <boost/intrusive_ptr.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kivo
{
namespace test
{

using namespace kivo::database;
using boost::intrusive_ptr;

/// "Shape": a node with a field of most kinds, inputs and outputs, which
/// notes each field change with the node's name at that moment.
class LoaderShape : public Node, public Listener
{
public:
    LoaderShape()
    {
        size = new SFFloat(INPUT, "size", this, 1.0f);
        count = new SFInt(INPUT, "count", this, 0);
        position = new SFVec3(INPUT, "position", this);
        label = new SFString(INPUT, "label", this);
        probe = new SFString(INPUT, "probe", this);
        visible = new SFBool(INPUT, "visible", this, true);
        stamp = new SFTime(INPUT, "stamp", this, 0.0);
        target = new SFNode(INPUT, "target", this);
        parts = new MFNode(INPUT, "parts", this);
        values = new MFFloat(INPUT, "values", this);
        area = new SFFloat(OUTPUT, "area", this, 0.0f);
        total = new SFInt(OUTPUT, "total", this, 0);
        Callback* callback = registerCallback(&LoaderShape::changed);
        for (Field* field : std::vector<Field*>{size, count, position, label, probe, visible, stamp, values})
            registerCbInput(callback, field, field);
        type = _classType;
    }

    static Type* getClassType() { return _classType; }
    static Object* createInstance() { return new LoaderShape; }
    static void init()
    {
        if (_classType)
            return;
        Node::init();
        _classType = new Type(Node::getClassType(), "LoaderShape");
        _classType->setCreateInstanceFunction(&LoaderShape::createInstance);
    }

    /// "field@name" for each change, in order.
    std::vector<std::string> changes;

    SFFloat* size;
    SFInt* count;
    SFVec3* position;
    SFString* label;
    SFString* probe;
    SFBool* visible;
    SFTime* stamp;
    SFNode* target;
    MFNode* parts;
    MFFloat* values;
    SFFloat* area;
    SFInt* total;

    static Type* _classType;

private:
    static void changed(Listener* listener, CallbackEvent*, void* data)
    {
        LoaderShape* self = static_cast<LoaderShape*>(listener);
        Field* field = static_cast<Field*>(data);
        self->changes.push_back(field->nameNoLock() + "@" + self->getName());
    }
};

/// "Solo": a node that a scene may not share through USE.
class LoaderSolo : public Node
{
public:
    LoaderSolo()
    {
        setMultiInstantiable(false);
        type = _classType;
    }
    static Object* createInstance() { return new LoaderSolo; }
    static void init()
    {
        if (_classType)
            return;
        Node::init();
        _classType = new Type(Node::getClassType(), "LoaderSolo");
        _classType->setCreateInstanceFunction(&LoaderSolo::createInstance);
    }
    static Type* _classType;
};

/// "Sensitive": a node that resolves file names of its own, as inline
/// models do: it keeps the folder of the scene that made it, and what its
/// "file" field resolved to when it was set.
class LoaderSensitive : public Node, public FilePathContextSensitive, public Listener
{
public:
    LoaderSensitive()
    {
        file = new SFString(INPUT, "file", this);
        registerCbInput(registerCallback(&LoaderSensitive::fileChanged), file, nullptr);
        type = _classType;
    }
    static Object* createInstance() { return new LoaderSensitive; }
    static void init()
    {
        if (_classType)
            return;
        Node::init();
        _classType = new Type(Node::getClassType(), "LoaderSensitive");
        _classType->setCreateInstanceFunction(&LoaderSensitive::createInstance);
    }

    SFString* file;
    std::string resolvedFile;
    static Type* _classType;

private:
    static void fileChanged(Listener* listener, CallbackEvent*, void*)
    {
        LoaderSensitive* self = static_cast<LoaderSensitive*>(listener);
        self->resolvedFile = self->getFilePathContext().resolve(self->file->storedValue());
    }
};

/// "Referrer": a node that is itself a reference, as key handlers are: it
/// notes the top-most node and the names it could bind when resolved.
class LoaderReferrer : public Node, public NamingContextObjectReference
{
public:
    LoaderReferrer()
    {
        watch = new SFString(INPUT, "watch", this);
        type = _classType;
    }
    static Object* createInstance() { return new LoaderReferrer; }
    static void init()
    {
        if (_classType)
            return;
        Node::init();
        _classType = new Type(Node::getClassType(), "LoaderReferrer");
        _classType->setCreateInstanceFunction(&LoaderReferrer::createInstance);
    }

    void resolveContext(const NamingContext& context) override
    {
        ++resolved;
        Node* top = context.getTopMostNode();
        topMostName = top ? top->getName() : std::string("<none>");
        watched = NamingContextObjectReference::resolveNode(watch->storedValue(), context);
    }

    SFString* watch;
    int resolved = 0;
    std::string topMostName;
    intrusive_ptr<Node> watched;
    static Type* _classType;
};

inline Type* LoaderShape::_classType = nullptr;
inline Type* LoaderSolo::_classType = nullptr;
inline Type* LoaderSensitive::_classType = nullptr;
inline Type* LoaderReferrer::_classType = nullptr;

/// The test key of NIST SP 800-38A, set as the process-wide key.
inline void useTestKey()
{
    using kivo::cryptography::Aes;
    Aes::getSingleton()->setKey(Aes::convertKey("2b7e151628aed2a6abf7158809cf4f3c", 'e').c_str());
}

inline void initLoaderTypes()
{
    kivo::database::inits();
    LoaderShape::init();
    LoaderSolo::init();
    LoaderSensitive::init();
    LoaderReferrer::init();
}

/// A folder of its own below the system's scratch folder, removed at the end.
class ScratchDir
{
public:
    ScratchDir()
    {
        static std::atomic<int> counter(0);
        std::filesystem::path base = std::filesystem::temp_directory_path();
        _path = base / ("kivo-loader-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(_path);
        std::filesystem::create_directories(_path);
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }

    /// Writes a file (making its folders) and returns its full name.
    std::string write(const std::string& relative, const std::string& text) const
    {
        std::filesystem::path file = _path / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << text;
        return file.string();
    }

    std::string path(const std::string& relative = std::string()) const
    {
        return relative.empty() ? _path.string() : (_path / relative).string();
    }

private:
    std::filesystem::path _path;
};

/// Encrypts a plain file into the file form under the current key.
inline std::string encryptInto(const std::string& plain, const std::string& encrypted)
{
    EXPECT_TRUE(kivo::cryptography::Aes::getSingleton()->encrypt_file(plain.c_str(), encrypted.c_str()));
    return encrypted;
}

/// The field's text form.
inline std::string textOf(Field* field)
{
    std::ostringstream out;
    field->write(out);
    return out.str();
}

/// A description of a tree that two loads of one scene must share: each
/// node's type, name, fields with their text forms, and children, indented.
inline void describe(std::ostream& out, Node* node, int depth, std::set<Node*>& seen)
{
    out << std::string(static_cast<std::size_t>(depth) * 2, ' ');
    if (!node)
    {
        out << "(null)\n";
        return;
    }
    out << node->getType()->getName() << " '" << node->getName() << "'";
    if (!seen.insert(node).second)
    {
        out << " (again)\n";
        return;
    }
    for (const auto& entry : node->inputs())
        out << " " << entry.first << "=[" << textOf(entry.second.get()) << "]";
    for (const auto& entry : node->outputs())
        out << " out:" << entry.first << "=[" << textOf(entry.second.get()) << "]";
    out << "\n";
    if (NodeContainer* container = NodeContainer::asNodeContainer(node))
    {
        for (unsigned i = 0; i < container->getNumChildren(); ++i)
            describe(out, container->getChild(static_cast<int>(i)).get(), depth + 1, seen);
    }
}

/// The loaded tree and the naming context, as text.
inline std::string describe(Loader& loader, Node* root)
{
    std::ostringstream out;
    std::set<Node*> seen;
    describe(out, root, 0, seen);
    out << "names:";
    for (const auto& entry : *loader.getNamingContext())
        out << " " << entry.first << "->" << (entry.second ? entry.second->getType()->getName() : "null");
    out << "\n";
    return out.str();
}

/// A scene loaded by the stream road, fed in the given chunks.
struct StreamLoad
{
    intrusive_ptr<Loader> loader;
    Node* root = nullptr;
    bool parsed = true;
};

inline StreamLoad loadChunks(const std::string& name, const std::vector<std::string>& chunks)
{
    StreamLoad load;
    load.loader = new Loader(name, nullptr);
    load.loader->preset();
    for (const std::string& chunk : chunks)
        load.parsed = load.loader->parse(chunk.data(), static_cast<int>(chunk.size())) && load.parsed;
    load.loader->postset(true);
    load.root = load.loader->getNode();
    return load;
}

/// The text cut at the given offsets (ascending).
inline std::vector<std::string> cutAt(const std::string& text, const std::vector<std::size_t>& cuts)
{
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (std::size_t cut : cuts)
    {
        pieces.push_back(text.substr(from, cut - from));
        from = cut;
    }
    pieces.push_back(text.substr(from));
    return pieces;
}

/// The text cut into pieces of a fixed size.
inline std::vector<std::string> cutEvery(const std::string& text, std::size_t size)
{
    std::vector<std::string> pieces;
    for (std::size_t from = 0; from < text.size(); from += size)
        pieces.push_back(text.substr(from, size));
    return pieces;
}

/// The ERROR and CRITICAL lines among captured messages.
inline std::vector<std::string> problems(const std::vector<std::string>& messages)
{
    std::vector<std::string> out;
    for (const std::string& message : messages)
        if (message.rfind("ERROR: ", 0) == 0 || message.rfind("CRITICAL: ", 0) == 0 || message.rfind("FATAL: ", 0) == 0)
            out.push_back(message);
    return out;
}

inline bool hasMessage(const std::vector<std::string>& messages, const std::string& text)
{
    return std::find(messages.begin(), messages.end(), text) != messages.end();
}

inline std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

template <class T> T* as(Node* node)
{
    return dynamic_cast<T*>(node);
}

/// Every loader test starts with the database's types and the test types
/// registered, and keeps the messages it does not look at out of the
/// output.
class LoaderTestBase : public testing::Test
{
protected:
    void SetUp() override { initLoaderTypes(); }

    /// Loads a scene file by the whole-file road and keeps the loader.
    Node* loadFile(const std::string& file, bool resolve = true)
    {
        loader = new Loader(file, nullptr);
        return loader->read(resolve);
    }
    /// Writes a scene text to `fileName` in the scratch folder and loads it.
    Node* loadText(const std::string& text, bool resolve = true, const std::string& fileName = "scene.xml")
    {
        scene = dir.write(fileName, text);
        return loadFile(scene, resolve);
    }
    /// The node that `from` named so, or NULL.
    static Node* namedIn(Loader& from, const std::string& name)
    {
        NamingContext* context = from.getNamingContext();
        auto found = context->find(name);
        return found == context->end() ? nullptr : found->second.get();
    }
    /// The node the last load named so, or NULL.
    Node* named(const std::string& name) { return namedIn(*loader, name); }

    LogCapture quiet{WARNING};
    ScratchDir dir;
    std::string scene; ///< the file loadText wrote last
    intrusive_ptr<Loader> loader;
};

} // namespace test
} // namespace kivo

#endif
