// Page script's bindings against objects of the test's own (no display): what
// script may call, what it may not do to the host, and where errors point.
#include "NamedCase.h"

#include "PageScript.h"

#include <kivo/display/mozilla/viewer/nsIKIVOPlugin>
#include <kivo/display/mozilla/xpcom/nsIKIVOEngine>
#include <kivo/display/mozilla/xpcom/nsIKIVOField>
#include <kivo/display/mozilla/xpcom/nsIKIVONode>
#include <kivo/platform/Utf>
#include <kivo/platform/nsError>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kivo
{
namespace test
{
namespace
{

using platform::ComPtr;
using platform::nsID;
using platform::nsresult;

int gLiveFakes = 0;

/// Reference counting and QueryInterface for one interface.
template <class Interface> class Fake : public Interface
{
public:
    Fake() { ++gLiveFakes; }
    nsresult QueryInterface(const nsID& iid, void** result) override
    {
        if (!result)
            return platform::NS_ERROR_NULL_POINTER;
        if (iid == Interface::kIID || iid == platform::nsISupports::kIID)
        {
            *result = static_cast<Interface*>(this);
            this->AddRef();
            return platform::NS_OK;
        }
        *result = nullptr;
        return platform::NS_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++_count; }
    uint32_t Release() override
    {
        // A second release of a freed object is what the bindings must never do.
        EXPECT_GT(_count, 0u) << "released once too often";
        uint32_t count = --_count;
        if (count == 0)
            delete this;
        return count;
    }
    uint32_t references() const { return _count; }

protected:
    virtual ~Fake() { --gLiveFakes; }

private:
    uint32_t _count = 0;
};

class FakeField final : public Fake<xpcom::nsIKIVOField>
{
public:
    std::u16string name = u"value", value = u"1 2 3";
    std::vector<ComPtr<platform::nsIObserver>> observers;

    nsresult AddObserver(platform::nsIObserver* observer, bool) override
    {
        observers.emplace_back(observer);
        return platform::NS_OK;
    }
    nsresult EnableNotification(bool) override { return platform::NS_OK; }
    nsresult ToString(std::u16string* text) override { return *text = u"field " + name, platform::NS_OK; }
    nsresult GetName(std::u16string* out) override { return *out = name, platform::NS_OK; }
    nsresult SetName(std::u16string_view text) override { return name = text, platform::NS_OK; }
    nsresult Touch() override { return platform::NS_OK; }
    nsresult SetValue(std::u16string_view text) override
    {
        value = text;
        auto notified = observers;
        for (auto& observer : notified)
            observer->Observe(static_cast<nsISupports*>(this), "", nullptr);
        return platform::NS_OK;
    }
    nsresult GetValue(std::u16string* out) override { return *out = value, platform::NS_OK; }
};

class FakeNode final : public Fake<xpcom::nsIKIVONode>
{
public:
    std::u16string name;
    ComPtr<FakeField> field{new FakeField};
    std::vector<std::u16string> children;

    explicit FakeNode(std::u16string n) : name(std::move(n)) {}
    nsresult GetName(std::u16string* out) override { return *out = name, platform::NS_OK; }
    nsresult SetName(std::u16string_view text) override { return name = text, platform::NS_OK; }
    nsresult AddChild(xpcom::nsIKIVONode* child) override
    {
        std::u16string childName;
        child->GetName(&childName);
        children.push_back(childName);
        return platform::NS_OK;
    }
    nsresult RemoveChild(xpcom::nsIKIVONode* child) override
    {
        std::u16string childName;
        child->GetName(&childName);
        auto found = std::find(children.begin(), children.end(), childName);
        if (found == children.end())
            return platform::NS_ERROR_INVALID_ARG;
        children.erase(found);
        return platform::NS_OK;
    }
    nsresult GetChild(std::u16string_view, xpcom::nsIKIVONode** child) override
    {
        *child = nullptr;
        return platform::NS_ERROR_INVALID_ARG;
    }
    nsresult GetField(std::u16string_view fieldName, xpcom::nsIKIVOField** out) override
    {
        *out = nullptr;
        if (fieldName != field->name)
            return platform::NS_ERROR_INVALID_ARG;
        field->AddRef();
        *out = field.get();
        return platform::NS_OK;
    }
    nsresult ToString(std::u16string* text) override { return *text = u"node " + name, platform::NS_OK; }
};

class FakeEngine final : public Fake<xpcom::nsIKIVOEngine>
{
public:
    nsresult GetName(std::u16string* out) override { return *out = u"engine", platform::NS_OK; }
    nsresult SetName(std::u16string_view) override { return platform::NS_OK; }
    nsresult GetField(std::u16string_view, xpcom::nsIKIVOField** out) override
    {
        *out = new FakeField;
        (*out)->AddRef();
        return platform::NS_OK;
    }
    nsresult ToString(std::u16string* text) override { return *text = u"engine", platform::NS_OK; }
};

class FakePlugin final : public Fake<viewer::nsIKIVOPlugin>
{
public:
    std::map<std::string, ComPtr<FakeNode>> nodes{{"a", ComPtr<FakeNode>(new FakeNode(u"a"))},
                                                  {"b", ComPtr<FakeNode>(new FakeNode(u"b"))}};
    std::vector<std::string> calls;

    nsresult GetNode(const char* name, xpcom::nsIKIVONode** node) override
    {
        *node = nullptr;
        auto found = nodes.find(name ? name : "");
        if (found == nodes.end())
            return platform::NS_ERROR_INVALID_ARG;
        found->second->AddRef();
        *node = found->second.get();
        return platform::NS_OK;
    }
    nsresult GetEngine(const char*, xpcom::nsIKIVOEngine** engine) override
    {
        *engine = new FakeEngine;
        (*engine)->AddRef();
        return platform::NS_OK;
    }
    nsresult GetAvatar(xpcom::nsIKIVONode** node) override { return GetNode("a", node); }
    nsresult GetViewport(xpcom::nsIKIVONode** node) override { return GetNode("b", node); }
    nsresult LoadURL(const char* url) override { return calls.push_back(std::string("LoadURL ") + url), 0; }
    nsresult SelectManipulator(int16_t number) override
    {
        calls.push_back("SelectManipulator " + std::to_string(number));
        return number == 1 ? platform::NS_OK : platform::NS_ERROR_INVALID_ARG;
    }
    nsresult BindToViewpoint(const char*) override { return platform::NS_OK; }
    nsresult SetViewpointToCurrentPosition(const char*) override { return platform::NS_OK; }
    nsresult ForceCursorVisibility(bool) override { return platform::NS_OK; }
    nsresult Pause(bool pause) override { return calls.push_back(pause ? "Pause true" : "Pause false"), 0; }
    nsresult GetCurrentPosition(std::u16string* position) override { return *position = u"0 0 10", 0; }
};

/// A page script whose "view" is a FakePlugin; kivohost.snapshot(text)
/// hands text back to the test.
class PageScriptFixture : public testing::Test
{
protected:
    PageScriptFixture()
    {
        host::PageScript::Callbacks callbacks;
        callbacks.peer = [this](const std::string& id) -> ComPtr<platform::nsISupports>
        {
            if (id != "view")
                return nullptr;
            return platform::queryInterface<platform::nsISupports>(static_cast<viewer::nsIKIVOPlugin*>(plugin.get()));
        };
        callbacks.snapshot = [this](const std::string& text) { said.push_back(text); };
        script = std::make_unique<host::PageScript>(callbacks);
    }

    bool run(const std::string& code, unsigned long firstLine = 1)
    {
        return script->run(code, "page.xhtml", firstLine);
    }

    static constexpr const char* kPrelude = "var view = document.getElementById('view'), n = view.GetNode('a'),"
                                            " f = n.GetField('value'), e = view.GetEngine('e');\n";

    ComPtr<FakePlugin> plugin{new FakePlugin};
    std::vector<std::string> said;
    std::unique_ptr<host::PageScript> script;
};

// ----- what script may not do: each row must fail with this message

struct RefusedCase
{
    const char* name;
    const char* code; ///< after kPrelude (line 1): the row's code starts on line 2
    const char* error;
};
KIVO_NAMED_CASE(RefusedCase)

class PageScriptRefusedTest : public PageScriptFixture, public testing::WithParamInterface<RefusedCase>
{
};

TEST_P(PageScriptRefusedTest, RaisesAnErrorAtThePageLine)
{
    const RefusedCase& c = GetParam();
    EXPECT_FALSE(run(std::string(kPrelude) + c.code));
    EXPECT_EQ(script->lastError(), c.error);
    // The host's objects are untouched, and the page goes on.
    EXPECT_TRUE(run("kivohost.snapshot(n.GetName() + ' ' + f.GetValue() + ' ' + view.GetCurrentPosition());"));
    EXPECT_EQ(said, std::vector<std::string>{"a 1 2 3 0 0 10"});
}

const RefusedCase kRefused[] = {
    // A method on an object of another interface
    {"NodeMethodOnField", "n.GetName.call(f);", "page.xhtml:2: TypeError: GetName: 'this' is not a node"},
    {"ViewMethodOnNode", "view.GetNode.call(n, 'x');", "page.xhtml:2: TypeError: GetNode: 'this' is not a view"},
    {"FieldMethodOnView", "f.SetValue.call(view, '1 2 3');",
     "page.xhtml:2: TypeError: SetValue: 'this' is not a field"},
    {"FieldMethodOnNode", "f.GetValue.call(n);", "page.xhtml:2: TypeError: GetValue: 'this' is not a field"},
    {"NodeMethodOnEngine", "n.AddChild.call(e, n);", "page.xhtml:2: TypeError: AddChild: 'this' is not a node"},
    {"EngineMethodOnNode", "e.GetField.call(n, 'value');",
     "page.xhtml:2: TypeError: GetField: 'this' is not an engine"},
    {"EngineMethodOnField", "e.GetName.call(f);", "page.xhtml:2: TypeError: GetName: 'this' is not an engine"},
    {"ViewMethodOnField", "view.Pause.call(f, true);", "page.xhtml:2: TypeError: Pause: 'this' is not a view"},
    {"NodeMethodOnPlainObject", "n.GetName.call({});", "page.xhtml:2: TypeError: GetName: 'this' is not a node"},
    {"NodeMethodOnString", "n.GetName.call('a');", "page.xhtml:2: TypeError: GetName: 'this' is not a node"},
    {"NodeMethodAlone", "var g = n.GetName;\ng();", "page.xhtml:3: TypeError: GetName: 'this' is not a node"},
    // Objects that inherit from a wrapper or pass for one
    {"ObjectCreate", "Object.create(f).GetValue();", "page.xhtml:2: TypeError: GetValue: 'this' is not a field"},
    {"SetPrototypeOf", "var o = {};\nObject.setPrototypeOf(o, Object.getPrototypeOf(f));\no.GetValue();",
     "page.xhtml:4: TypeError: GetValue: 'this' is not a field"},
    {"WrapperAsPrototypeOfView", "var o = Object.setPrototypeOf({}, view);\no.GetNode('a');",
     "page.xhtml:3: TypeError: GetNode: 'this' is not a view"},
    {"ReflectApply", "Reflect.apply(f.GetValue, n, []);", "page.xhtml:2: TypeError: GetValue: 'this' is not a field"},
    {"ProxyOfField", "new Proxy(f, {}).GetValue();", "page.xhtml:2: TypeError: GetValue: 'this' is not a field"},
    // Arguments missing or of the wrong type
    {"MissingArgument", "view.GetNode();", "page.xhtml:2: TypeError: GetNode: 1 argument needed, 0 given"},
    {"MissingArgumentOfField", "f.SetValue();", "page.xhtml:2: TypeError: SetValue: 1 argument needed, 0 given"},
    {"UndefinedText", "f.SetValue(undefined);",
     "page.xhtml:2: TypeError: SetValue: argument 1 must be a string, not undefined"},
    {"ObjectForText", "view.GetNode({});",
     "page.xhtml:2: TypeError: GetNode: argument 1 must be a string, not an object"},
    {"NullForText", "view.LoadURL(null);", "page.xhtml:2: TypeError: LoadURL: argument 1 must be a string, not null"},
    {"FieldForNode", "n.AddChild(f);", "page.xhtml:2: TypeError: AddChild: argument 1 must be a node, not a field"},
    {"ViewForNode", "n.RemoveChild(view);",
     "page.xhtml:2: TypeError: RemoveChild: argument 1 must be a node, not a view"},
    {"NullForNode", "n.AddChild(null);", "page.xhtml:2: TypeError: AddChild: argument 1 must be a node, not null"},
    {"ObjectMadeFromNode", "n.AddChild(Object.create(n));",
     "page.xhtml:2: TypeError: AddChild: argument 1 must be a node, not an object"},
    {"TextForNumber", "view.SelectManipulator('1');",
     "page.xhtml:2: TypeError: SelectManipulator: argument 1 must be a number, not a string"},
    {"TextForBoolean", "view.Pause('yes');",
     "page.xhtml:2: TypeError: Pause: argument 1 must be a boolean, not a string"},
    {"NumberForFunction", "f.AddObserver(3);",
     "page.xhtml:2: TypeError: AddObserver: argument 1 must be a function, not a number"},
    {"NoElementId", "document.getElementById();",
     "page.xhtml:2: TypeError: getElementById: 1 argument needed, 0 given"},
    {"TimerWithoutFunction", "setTimeout('x', 1);", "page.xhtml:2: TypeError: setTimeout: a function is needed"},
    // A failed call is located where the page called it
    {"FailedCall", "\nview.GetNode('missing');", "page.xhtml:3: Error: GetNode: NS_ERROR_INVALID_ARG"},
    {"FailedCallInAFunction", "function get(name) {\n  return view.GetNode(name);\n}\nget('missing');",
     "page.xhtml:3: Error: GetNode: NS_ERROR_INVALID_ARG"},
    {"FailedCallThroughForEach", "['a', 'missing'].forEach(function (name) { view.GetNode(name); });",
     "page.xhtml:2: Error: GetNode: NS_ERROR_INVALID_ARG"},
};

INSTANTIATE_TEST_SUITE_P(Bindings, PageScriptRefusedTest, testing::ValuesIn(kRefused), kivoCaseName);

// ----- what script may do

TEST_F(PageScriptFixture, MethodsReachTheObjects)
{
    ASSERT_TRUE(run(std::string(kPrelude) + "f.SetValue(4.5);\n"
                                            "view.Pause(1);\n"
                                            "view.LoadURL('more.xml', 'extra arguments are left alone');\n"
                                            "n.AddChild(view.GetNode('b'));\n"
                                            "kivohost.snapshot([n.GetName(), f.GetValue(), e.GetName(), n.ToString(),"
                                            " view.GetAvatar().GetName(), e.GetField('x').GetValue()].join('|'));\n"
                                            "try { view.SelectManipulator(2); } catch (x) {"
                                            " kivohost.snapshot(x.name + ' ' + x.message + ' ' + x.result); }\n"
                                            "try { view.SelectManipulator(70000); } catch (x) {}\n"))
        << script->lastError();
    EXPECT_EQ(said, (std::vector<std::string>{"a|4.5|engine|node a|a|1 2 3",
                                              "Error SelectManipulator: NS_ERROR_INVALID_ARG 2147942487"}));
    EXPECT_EQ(plugin->calls, (std::vector<std::string>{"Pause true", "LoadURL more.xml", "SelectManipulator 2",
                                                       "SelectManipulator 0"}));
    EXPECT_EQ(plugin->nodes["a"]->children, std::vector<std::u16string>{u"b"});
}

TEST_F(PageScriptFixture, TheErrorLineCountsFromTheScriptsFirstLine)
{
    EXPECT_FALSE(run(std::string(kPrelude) + "view.GetNode();", 7));
    EXPECT_EQ(script->lastError(), "page.xhtml:8: TypeError: GetNode: 1 argument needed, 0 given");
}

// ----- wrappers and their references

TEST_F(PageScriptFixture, WrappersReleaseTheirObjectsWhenCollected)
{
    FakeField* field = plugin->nodes["a"]->field.get();
    ASSERT_TRUE(run(std::string(kPrelude) + "var more = [view.GetNode('a'), view.GetNode('a').GetField('value')];"
                                            " Duktape.gc();"));
    EXPECT_EQ(field->references(), 3u);
    EXPECT_EQ(script->bindings().liveWrappers(), 6u);
    ASSERT_TRUE(run("view = n = f = e = more = null; Duktape.gc();"));
    EXPECT_EQ(script->bindings().liveWrappers(), 0u);
    EXPECT_EQ(field->references(), 1u);
    EXPECT_EQ(plugin->references(), 1u);
}

TEST_F(PageScriptFixture, AnObjectMadeFromAWrapperLeavesItsReference)
{
    // The inherited finalizer runs for the derived object: it must not drop
    // the wrapper's reference.
    FakeField* field = plugin->nodes["a"]->field.get();
    ASSERT_TRUE(run(std::string(kPrelude) + "var d = Object.create(f); d = null; Duktape.gc();"));
    EXPECT_EQ(field->references(), 2u);
    ASSERT_TRUE(run("kivohost.snapshot(f.GetValue());")) << script->lastError();
    EXPECT_EQ(said, std::vector<std::string>{"1 2 3"});
}

TEST_F(PageScriptFixture, FinalizersAreOutOfReach)
{
    // With Duktape.fin, script could run a wrapper's finalizer on an object
    // made from it, or take the finalizer away.
    FakeField* field = plugin->nodes["a"]->field.get();
    EXPECT_FALSE(run(std::string(kPrelude) + "Duktape.fin(f)(Object.create(f));"));
    EXPECT_NE(script->lastError().find("TypeError: undefined not callable (property 'fin'"), std::string::npos)
        << script->lastError();
    ASSERT_TRUE(run("kivohost.snapshot(typeof Duktape.fin + ' ' + f.GetValue());")) << script->lastError();
    EXPECT_EQ(said, std::vector<std::string>{"undefined 1 2 3"});
    EXPECT_EQ(field->references(), 2u);
}

TEST_F(PageScriptFixture, AWrapperWithAnotherPrototypeIsStillReleased)
{
    FakeField* field = plugin->nodes["a"]->field.get();
    ASSERT_TRUE(run(std::string(kPrelude) +
                    "Object.setPrototypeOf(f, null); Object.setPrototypeOf(n, {}); f = n = null; Duktape.gc();"));
    EXPECT_EQ(field->references(), 1u);
    EXPECT_EQ(plugin->nodes["a"]->references(), 1u);
}

TEST_F(PageScriptFixture, TheEndOfThePageReleasesEveryWrapper)
{
    int live = gLiveFakes;
    ASSERT_TRUE(run(std::string(kPrelude) + "var keep = [view.GetEngine('x'), e.GetField('y')];"));
    EXPECT_GT(gLiveFakes, live);
    script.reset();
    EXPECT_EQ(gLiveFakes, live);
    EXPECT_EQ(plugin->references(), 1u);
}

TEST_F(PageScriptFixture, AnObserverOutlivingThePageDoesNothing)
{
    ComPtr<FakeField> field = plugin->nodes["a"]->field;
    ASSERT_TRUE(run(std::string(kPrelude) +
                    "f.AddObserver(function (value, name) { kivohost.snapshot(name + value); });"
                    "f.SetValue('7');"));
    EXPECT_EQ(said, std::vector<std::string>{"value7"});
    script.reset();
    field->SetValue(u"8");
    EXPECT_EQ(said.size(), 1u);
}

// ----- a table of another kind of object binds the same way

/// Not an XPCOM object: a plain counter with a count of its own.
struct Counter
{
    int references = 1;
    double value = 0;
};

void releaseCounter(void* object)
{
    auto* counter = static_cast<Counter*>(object);
    if (--counter->references == 0)
        delete counter;
}

const char* counterStatus(host::ScriptStatus status)
{
    return status == 1 ? "negative" : "failed";
}

// One call serves both rows: the row's data says by how much.
host::ScriptStatus addTo(host::ScriptCall& c)
{
    Counter* counter = c.self<Counter>();
    double next = counter->value + c.number(0) * *static_cast<const double*>(c.method().data);
    if (next < 0)
        return 1;
    c.outNumber = counter->value = next;
    return 0;
}

const double kOnce = 1, kTwice = 2;
const host::ScriptMethod kCounterMethods[] = {
    {"Add", 1, {{host::ScriptType::Number}}, host::ScriptReturn::Number, nullptr, addTo, &kOnce},
    {"AddTwice", 1, {{host::ScriptType::Number}}, host::ScriptReturn::Number, nullptr, addTo, &kTwice},
    {"IsZero",
     0,
     {},
     host::ScriptReturn::Boolean,
     nullptr,
     [](host::ScriptCall& c) -> host::ScriptStatus
     {
         c.outBoolean = c.self<Counter>()->value == 0;
         return 0;
     }},
};
const host::ScriptInterface kCounterInterface{"a counter", releaseCounter, counterStatus, kCounterMethods,
                                              std::size(kCounterMethods)};

TEST_F(PageScriptFixture, AnotherKindOfObjectBindsFromItsTable)
{
    auto* counter = new Counter;
    counter->references = 2;
    script->putGlobal("counter", counter, kCounterInterface);
    ASSERT_TRUE(run(std::string(kPrelude) + "kivohost.snapshot(counter.IsZero() + ' ' + counter.Add(1.5) + ' ' +"
                                            " counter.AddTwice(2) + ' ' + counter.IsZero());"))
        << script->lastError();
    EXPECT_EQ(said, std::vector<std::string>{"true 1.5 5.5 false"});
    EXPECT_FALSE(run("counter.Add(-10);"));
    EXPECT_EQ(script->lastError(), "page.xhtml:1: Error: Add: negative");
    EXPECT_FALSE(run("counter.Add.call(n, 1);"));
    EXPECT_EQ(script->lastError(), "page.xhtml:1: TypeError: Add: 'this' is not a counter");
    EXPECT_FALSE(run("n.GetName.call(counter);"));
    EXPECT_EQ(script->lastError(), "page.xhtml:1: TypeError: GetName: 'this' is not a node");
    EXPECT_FALSE(run("n.AddChild(counter);"));
    EXPECT_EQ(script->lastError(), "page.xhtml:1: TypeError: AddChild: argument 1 must be a node, not a counter");
    script.reset();
    EXPECT_EQ(counter->references, 1);
    releaseCounter(counter);
}

} // namespace
} // namespace test
} // namespace kivo
