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
#include <cstdlib>
#include <cstring>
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

// Counts constructed and not yet destroyed fakes across the whole test program, since it is a
// global. A test should therefore compare it with a reading taken earlier in the same test and not
// with zero: the fixture's own plug-in, nodes and fields are counted too.
int gLiveFakes = 0;

/// Reference counting and QueryInterface for one interface.
template <class Interface> class Fake : public Interface
{
public:
    // A new fake starts with a count of 0, so whoever creates it must take the first reference. A
    // ComPtr built from the raw pointer does so; code that hands a raw pointer out, such as
    // FakeEngine::GetField, calls AddRef itself.
    Fake() { ++gLiveFakes; }
    // Knows just two interface ids, its own and nsISupports, and answers both with the same
    // pointer and one added reference that the caller owns. For another id the result is set to
    // null, so a caller that ignores the error code doesn't keep a stale pointer.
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
        // The new count goes into a local because the member can't be read once the object is
        // deleted. If the expectation above has failed, the unsigned count wraps from 0 to
        // 4294967295, so the object is not deleted a second time here.
        uint32_t count = --_count;
        if (count == 0)
            delete this;
        return count;
    }
    uint32_t references() const { return _count; }

protected:
    // Virtual, so that `delete this` in Release destroys the derived fake together with its ComPtr
    // members, which in turn release what they hold.
    virtual ~Fake() { --gLiveFakes; }

private:
    uint32_t _count = 0;
};

// A field that accepts any text as its value without parsing it and tells its observers about a
// change synchronously, inside SetValue. The defaults matter: the tests look the field up as
// "value" and expect "1 2 3" from a field nobody has set.
class FakeField final : public Fake<xpcom::nsIKIVOField>
{
public:
    std::u16string name = u"value", value = u"1 2 3";
    std::vector<ComPtr<platform::nsIObserver>> observers;

    // Takes a strong reference, so an observer lives as long as the field does, even after the
    // page script that registered it is gone. The flag is ignored, and an observer added twice is
    // notified twice.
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
        // The value is stored before anyone is told, so an observer that reads the field sees the
        // new text. The loop runs over a copy of the list: an observer may add another one, which
        // could reallocate `observers` and invalidate the iterators. The copy also keeps each
        // observer referenced during its call.
        value = text;
        auto notified = observers;
        for (auto& observer : notified)
            observer->Observe(static_cast<nsISupports*>(this), "", nullptr);
        return platform::NS_OK;
    }
    nsresult GetValue(std::u16string* out) override { return *out = value, platform::NS_OK; }
};

// A node with exactly one field. Children are remembered by name and not by reference, so adding a
// child leaves that child's reference count unchanged and the counts in the wrapper tests stay
// easy to predict.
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
        // Takes out the first child with an equal name, so with duplicates the others stay. A name
        // that isn't there is an error and changes nothing.
        auto found = std::find(children.begin(), children.end(), childName);
        if (found == children.end())
            return platform::NS_ERROR_INVALID_ARG;
        children.erase(found);
        return platform::NS_OK;
    }
    // Refuses every name, even that of a child added before; the out parameter is still set to
    // null.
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
        // The reference added here belongs to the caller, as with an XPCOM getter. The node's own
        // ComPtr keeps another, so after one GetField from script the count is 2: the node's and
        // the wrapper's.
        field->AddRef();
        *out = field.get();
        return platform::NS_OK;
    }
    nsresult ToString(std::u16string* text) override { return *text = u"node " + name, platform::NS_OK; }
};

// An engine that creates a new field for each GetField, whatever the name. The caller holds the
// only reference to it, so such a field dies with its wrapper, and its value is still the default
// "1 2 3" when the field of node "a" has been changed.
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

// The object behind document.getElementById('view'). It owns the nodes "a" and "b" and notes some
// of its calls in `calls`, with the arguments as they arrived after conversion from script, so
// that a test can check the conversion and the order.
class FakePlugin final : public Fake<viewer::nsIKIVOPlugin>
{
public:
    std::map<std::string, ComPtr<FakeNode>> nodes{{"a", ComPtr<FakeNode>(new FakeNode(u"a"))},
                                                  {"b", ComPtr<FakeNode>(new FakeNode(u"b"))}};
    std::vector<std::string> calls;

    nsresult GetNode(const char* name, xpcom::nsIKIVONode** node) override
    {
        *node = nullptr;
        // A null name is looked up as the empty string, which no node has, so it ends in the same
        // error as an unknown name.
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
    // The comma expression records the call and then returns 0, the success code.
    nsresult LoadURL(const char* url) override { return calls.push_back(std::string("LoadURL ") + url), 0; }
    nsresult SelectManipulator(int16_t number) override
    {
        // The call is noted before it is judged, so refused numbers appear in `calls` too. Only 1
        // is accepted; tests use 2 to get a failure from the host side that has passed the
        // argument checks.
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
    // Connects the page script to this fixture through callbacks that capture `this`. The peer
    // callback gives the plug-in for the id "view" and null for other ids; the snapshot callback
    // appends to `said`, which is how script results reach the expectations.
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

    // Runs code in the one script object of the test, so globals set by an earlier call are still
    // there in the next. The prelude is not added here; `firstLine` is the number that the first
    // line of `code` gets in error messages.
    bool run(const std::string& code, unsigned long firstLine = 1)
    {
        return script->run(code, "page.xhtml", firstLine);
    }

    // Makes four wrappers, `view`, `n`, `f` and `e`, which the reference counts below rely on. It
    // must stay on a single line ending in one line break: otherwise the expected line numbers of
    // all code placed after it would shift.
    static constexpr const char* kPrelude = "var view = document.getElementById('view'), n = view.GetNode('a'),"
                                            " f = n.GetField('value'), e = view.GetEngine('e');\n";

    // Members are destroyed in reverse order, so `script` goes first and its wrappers release
    // their objects while the plug-in, and the `said` list its callback writes to, still exist.
    // Keep `script` declared last.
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

// The second run uses `n`, `f` and `view` from the first, which works because the prelude ran
// before the row's code failed. Its text joins the node's name "a", the untouched value "1 2 3"
// and the position "0 0 10". As `said` must hold that one entry, it also shows that the refused
// code reported nothing.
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
    // Shows which conversions are allowed: the number 4.5 becomes the text "4.5", the number 1
    // becomes true, and surplus arguments are dropped. The refusal table has the other side, where
    // text is taken neither for a number nor for a boolean.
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
    // The last part of the first entry is "1 2 3" and not "4.5", because the engine made a new
    // field for that call. In the second entry a failed call gives script an Error whose `result`
    // is the status as an unsigned number: 2147942487 is 0x80070057.
    EXPECT_EQ(said, (std::vector<std::string>{"a|4.5|engine|node a|a|1 2 3",
                                              "Error SelectManipulator: NS_ERROR_INVALID_ARG 2147942487"}));
    // 70000 doesn't fit the int16_t parameter. It must arrive as 0 and not wrapped round to 4464
    // (70000 - 65536), which could select something the page didn't ask for.
    EXPECT_EQ(plugin->calls, (std::vector<std::string>{"Pause true", "LoadURL more.xml", "SelectManipulator 2",
                                                       "SelectManipulator 0"}));
    // The fake asked its argument for its name, so "b" shows that the object behind the wrapper
    // was passed, not merely some node.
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
    // A raw pointer on purpose: a ComPtr here would add a reference and change the counts checked
    // below. The node keeps the field alive.
    FakeField* field = plugin->nodes["a"]->field.get();
    ASSERT_TRUE(run(std::string(kPrelude) + "var more = [view.GetNode('a'), view.GetNode('a').GetField('value')];"
                                            " Duktape.gc();"));
    // Three references: the node's own, that of `f` and that of the second entry in `more`. Asking
    // twice for the same field thus gives two wrappers, each with its own reference. The six
    // wrappers are `view`, `n`, `f`, `e` and the two in `more`; the one for the node used in
    // passing has been collected.
    EXPECT_EQ(field->references(), 3u);
    EXPECT_EQ(script->bindings().liveWrappers(), 6u);
    // With the globals cleared and garbage collected, what remains is the node's reference to its
    // field and the fixture's reference to the plug-in.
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
    // Two references, the node's and that of `f`. If collecting `d` had released the field as
    // well, the count would be 1 and the wrapper `f` would hold a reference that is no longer its
    // own.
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
    // Looks for part of the message only, because the engine adds more text after the property
    // name. The message has to name 'fin', which shows that the function itself is absent and that
    // the call didn't fail for another reason.
    EXPECT_NE(script->lastError().find("TypeError: undefined not callable (property 'fin'"), std::string::npos)
        << script->lastError();
    ASSERT_TRUE(run("kivohost.snapshot(typeof Duktape.fin + ' ' + f.GetValue());")) << script->lastError();
    EXPECT_EQ(said, std::vector<std::string>{"undefined 1 2 3"});
    EXPECT_EQ(field->references(), 2u);
}

TEST_F(PageScriptFixture, AWrapperWithAnotherPrototypeIsStillReleased)
{
    FakeField* field = plugin->nodes["a"]->field.get();
    // Takes the prototypes away from two live wrappers before they are collected. Their release
    // must therefore not depend on anything found through the interface's prototype, or the field
    // and the node would keep a reference for good.
    ASSERT_TRUE(run(std::string(kPrelude) +
                    "Object.setPrototypeOf(f, null); Object.setPrototypeOf(n, {}); f = n = null; Duktape.gc();"));
    EXPECT_EQ(field->references(), 1u);
    EXPECT_EQ(plugin->nodes["a"]->references(), 1u);
}

TEST_F(PageScriptFixture, TheEndOfThePageReleasesEveryWrapper)
{
    // At this point the fixture accounts for five fakes: the plug-in, two nodes and their two
    // fields. The script adds three, the engine `e`, a second engine and a field made by `e`, and
    // all three must be gone once the script is destroyed, without an explicit garbage collection.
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
    // The callback gets the value first and the field's name second; it joins them the other way
    // round, so "value7" is the name "value" followed by the new value "7".
    ASSERT_TRUE(run(std::string(kPrelude) +
                    "f.AddObserver(function (value, name) { kivohost.snapshot(name + value); });"
                    "f.SetValue('7');"));
    EXPECT_EQ(said, std::vector<std::string>{"value7"});
    // The field still holds the observer after this, so the next SetValue does call it. The
    // observer has to notice that its script is gone and return without touching it; `said` keeps
    // its one entry.
    script.reset();
    field->SetValue(u"8");
    EXPECT_EQ(said.size(), 1u);
}

// ----- a table of another kind of object binds the same way

/// Not an XPCOM object: a plain counter with a count of its own.
struct Counter
{
    // The creator owns the first reference, unlike with Fake, whose count starts at 0.
    int references = 1;
    double value = 0;
};

// The release function that the interface table names. It takes a void pointer because the
// bindings hold objects of any kind, and deletes the counter when the last reference goes.
void releaseCounter(void* object)
{
    auto* counter = static_cast<Counter*>(object);
    if (--counter->references == 0)
        delete counter;
}

// Turns a failed call's status into the text that follows the method name in the error, so status
// 1 from Add becomes "Add: negative".
const char* counterStatus(host::ScriptStatus status)
{
    return status == 1 ? "negative" : "failed";
}

// One call serves both rows: the row's data says by how much.
host::ScriptStatus addTo(host::ScriptCall& c)
{
    // No type check is needed here: the bindings compare 'this' with the interface before they
    // make the call, as the "'this' is not a counter" expectation below shows.
    Counter* counter = c.self<Counter>();
    // The factor comes from the table row, 1 for Add and 2 for AddTwice. Starting at 0, Add(1.5)
    // gives 1.5 and AddTwice(2) gives 1.5 + 2 * 2 = 5.5. Add(-10) would then give -4.5, so it
    // returns status 1 before anything is stored and the counter stays at 5.5.
    double next = counter->value + c.number(0) * *static_cast<const double*>(c.method().data);
    if (next < 0)
        return 1;
    c.outNumber = counter->value = next;
    return 0;
}

// These need static storage because the rows below keep their addresses, which addTo reads at each
// call.
const double kOnce = 1, kTwice = 2;
// A row gives the script name, the number of arguments needed and their types, the kind of result,
// the function to call and its data. addTo depends on the data being a pointer to a double; IsZero
// doesn't use any, so its row leaves it out.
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
// The name carries its article because the messages use it as it stands: "'this' is not a
// counter", "must be a node, not a counter".
const host::ScriptInterface kCounterInterface{"a counter", releaseCounter, counterStatus, kCounterMethods,
                                              std::size(kCounterMethods)};

TEST_F(PageScriptFixture, AnotherKindOfObjectBindsFromItsTable)
{
    auto* counter = new Counter;
    // One reference is for the script, which releases it when it ends, and one for the test.
    // Without the second, script.reset() would delete the counter and the check of its count after
    // that would read freed memory.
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

// ----- npruntime objects (a plug-in scripted without a peer)

/// A host table of the test's own: identifiers are interned texts, strings
/// come from malloc, and a refusal's reason waits in `gReason` for the
/// script to take it.
std::string gReason;

// Equal names must give the same pointer, since identifiers are compared by address. The strings
// are held through unique_ptr and kept until the program ends, so an identifier stays valid across
// tests. The name ends at its first NUL: "echo\0junk" would become the identifier of "echo" if the
// bindings passed it on, which the NameWithNul row rules out.
NPIdentifier fakeIdentifier(const char* name)
{
    static std::map<std::string, std::unique_ptr<std::string>> names;
    auto& slot = names[name];
    if (!slot)
        slot = std::make_unique<std::string>(name);
    return slot.get();
}

const std::string& nameOf(NPIdentifier id)
{
    return *static_cast<const std::string*>(id);
}

NPObject* fakeRetain(NPObject* object)
{
    ++object->referenceCount;
    return object;
}

// Accepts null. The object is freed through its class when the count reaches 0; a class without a
// deallocate function would leave it allocated.
void fakeRelease(NPObject* object)
{
    if (object && --object->referenceCount == 0 && object->_class->deallocate)
        object->_class->deallocate(object);
}

bool fakeInvoke(NPP, NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result)
{
    // Set before the call, so that after a refusal, or when the class has no such function, the
    // result is still a valid variant that can be released.
    result->type = NPVariantType_Void;
    return object->_class->invoke && object->_class->invoke(object, name, args, count, result);
}

bool fakeGetProperty(NPP, NPObject* object, NPIdentifier name, NPVariant* result)
{
    result->type = NPVariantType_Void;
    return object->_class->getProperty && object->_class->getProperty(object, name, result);
}

bool fakeSetProperty(NPP, NPObject* object, NPIdentifier name, const NPVariant* value)
{
    return object->_class->setProperty && object->_class->setProperty(object, name, value);
}

// Frees with std::free because answerText allocates with std::malloc. Marking the variant void
// afterwards makes a second release harmless. Object variants are not released here; the fakes in
// this test answer with text.
void fakeReleaseVariant(NPVariant* value)
{
    if (value->type == NPVariantType_String)
        std::free(const_cast<char*>(value->value.stringValue.UTF8Characters));
    value->type = NPVariantType_Void;
}

// Keeps just the latest reason. It stays in the global until the takeException callback of
// NPScriptFixture fetches it, or a later refusal replaces it.
void fakeSetException(NPObject*, const char* message)
{
    gReason = message;
}

NPNetscapeFuncs fakeTable()
{
    // Value-initialised, so the entries not set below are null; a binding that starts to use
    // another host function needs a fake for it here.
    NPNetscapeFuncs t{};
    t.size = sizeof(NPNetscapeFuncs);
    t.getstringidentifier = fakeIdentifier;
    t.retainobject = fakeRetain;
    t.releaseobject = fakeRelease;
    t.invoke = fakeInvoke;
    t.getproperty = fakeGetProperty;
    t.setproperty = fakeSetProperty;
    t.releasevariantvalue = fakeReleaseVariant;
    t.setexception = fakeSetException;
    return t;
}

// Built once with static storage, because the callbacks take a pointer to the table and not a
// copy.
const NPNetscapeFuncs kFakeTable = fakeTable();

/// A plug-in object that notes every call it gets ("name arg arg"; a
/// string argument as 'text'), answers methods and properties by name and
/// refuses some with a reason.
struct FakeNPObject
{
    // Must stay the first member: callsOf and npDeallocate cast an NPObject pointer straight to
    // the whole FakeNPObject, and make returns the address of this member.
    NPObject base;
    std::vector<std::string> calls;
};

std::vector<std::string>& callsOf(NPObject* object)
{
    return reinterpret_cast<FakeNPObject*>(object)->calls;
}

// Writes a call as one line, so h(5, 'a') becomes "default 5 'a'". Strings are read with their
// length, since NPAPI strings need not end in NUL. A number shows its value only if it arrives as
// an Int32 variant; other types become "?".
std::string describe(const char* name, const NPVariant* args, uint32_t count)
{
    std::string line = name;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (args[i].type == NPVariantType_String)
            line += " '" + std::string(args[i].value.stringValue.UTF8Characters, args[i].value.stringValue.UTF8Length) +
                    "'";
        else if (args[i].type == NPVariantType_Int32)
            line += " " + std::to_string(args[i].value.intValue);
        else
            line += " ?";
    }
    return line;
}

// The script side releases the text through releasevariantvalue, so it has to come from malloc.
// The extra byte keeps the request above zero for an empty text; no terminator is written, as the
// length travels with the string.
bool answerText(NPVariant* result, const std::string& text)
{
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.data(), text.size());
    result->type = NPVariantType_String;
    result->value.stringValue.UTF8Characters = copy;
    result->value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
    return true;
}

// Leaves the reason first and then returns false, so a fake can refuse in a single return
// statement.
bool refuse(const std::string& reason)
{
    fakeSetException(nullptr, reason.c_str());
    return false;
}

bool npHasMethod(NPObject*, NPIdentifier name)
{
    const std::string& text = nameOf(name);
    return text == "echo" || text == "refuse" || text == "quiet" || text == "garbage";
}

// Every call is recorded before it is answered, refused ones included. "quiet" fails without
// leaving a reason, which leads to the general message "the plug-in refused the call"; "garbage"
// leaves one with a broken UTF-8 sequence, a line break and too much text.
bool npInvoke(NPObject* object, NPIdentifier name, const NPVariant* args, uint32_t count, NPVariant* result)
{
    const std::string& text = nameOf(name);
    callsOf(object).push_back(describe(text.c_str(), args, count));
    if (text == "refuse")
        return refuse("no such file: a.txt");
    if (text == "quiet")
        return false;
    if (text == "garbage")
        return refuse("bad \xC3 byte\nsecond line " + std::string(300, 'x'));
    return answerText(result, "echoed");
}

bool npInvokeDefault(NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result)
{
    callsOf(object).push_back(describe("default", args, count));
    // A single string argument is refused, so h('x') tests the refusal while h(5, 'a') and h(1)
    // get an answer.
    if (count == 1 && args[0].type == NPVariantType_String)
        return refuse("not today");
    return answerText(result, "default answer");
}

// "size" exists but can be neither read nor written, so each access must raise the plug-in's own
// reason and leave a "get size" or "set size" in the list.
bool npHasProperty(NPObject*, NPIdentifier name)
{
    return nameOf(name) == "size";
}

bool npGetProperty(NPObject* object, NPIdentifier name, NPVariant*)
{
    callsOf(object).push_back("get " + nameOf(name));
    return refuse("size is private");
}

bool npSetProperty(NPObject* object, NPIdentifier name, const NPVariant*)
{
    callsOf(object).push_back("set " + nameOf(name));
    return refuse("size is read-only");
}

// Deletes through the type that make allocated, so the list of calls is destroyed as well.
void npDeallocate(NPObject* object)
{
    delete reinterpret_cast<FakeNPObject*>(object);
}

// The two classes differ only in invokeDefault. With it, script sees the object as a function;
// without it, typeof gives "object" and calling it is a TypeError.
NPClass kCallableClass = {NP_CLASS_STRUCT_VERSION, nullptr,       npDeallocate,  nullptr,       npHasMethod, npInvoke,
                          npInvokeDefault,         npHasProperty, npGetProperty, npSetProperty, nullptr};
NPClass kPlainClass = {NP_CLASS_STRUCT_VERSION, nullptr,       npDeallocate,  nullptr, npHasMethod, npInvoke, nullptr,
                       npHasProperty,           npGetProperty, npSetProperty, nullptr};

/// A page script with the plug-in objects "helper" (with a default method)
/// and "plain" (without), and the view of PageScriptFixture.
class NPScriptFixture : public testing::Test
{
protected:
    NPScriptFixture()
    {
        helper = make(&kCallableClass);
        plain = make(&kPlainClass);
        // The reason is a global, so one left behind by an earlier test could otherwise turn up in
        // this test's messages.
        gReason.clear();
        host::PageScript::Callbacks callbacks;
        callbacks.peer = [this](const std::string& id) -> ComPtr<platform::nsISupports>
        {
            return id == "view" ? platform::queryInterface<platform::nsISupports>(
                                      static_cast<viewer::nsIKIVOPlugin*>(plugin.get()))
                                : nullptr;
        };
        callbacks.snapshot = [this](const std::string& text) { said.push_back(text); };
        callbacks.quit = [this](int code) { quitWith = code; };
        callbacks.npruntime = &kFakeTable;
        // The returned reference is the caller's, on top of the one the fixture holds. Ids other
        // than "helper" and "plain" give null, so "view" is served by the peer callback above.
        callbacks.npObject = [this](const std::string& id) -> NPObject*
        {
            NPObject* object = id == "helper" ? helper : id == "plain" ? plain : nullptr;
            return object ? fakeRetain(object) : nullptr;
        };
        callbacks.invokeDefault = [](NPObject* object, const NPVariant* args, uint32_t count, NPVariant* result)
        {
            result->type = NPVariantType_Void;
            return object->_class->invokeDefault && object->_class->invokeDefault(object, args, count, result);
        };
        // Swapping with an empty string hands the reason over and clears it in one step. A refusal
        // without a reason therefore can't report the one before it, which the row
        // AReasonIsForItsOwnCall checks.
        callbacks.takeException = []
        {
            std::string reason;
            reason.swap(gReason);
            return reason;
        };
        callbacks.page = "page.xhtml";
        script = std::make_unique<host::PageScript>(callbacks);
    }
    // The script goes first, so its wrappers release the plug-in objects while these are certainly
    // alive. The fixture then gives up its own references, and the last one runs npDeallocate.
    ~NPScriptFixture() override
    {
        script.reset();
        fakeRelease(helper);
        fakeRelease(plain);
    }

    // The count starts at 1, the reference that the fixture's destructor releases. Both fields of
    // the base are set by hand because plain `new` leaves them uninitialised.
    static NPObject* make(NPClass* npClass)
    {
        auto* object = new FakeNPObject;
        object->base._class = npClass;
        object->base.referenceCount = 1;
        return &object->base;
    }

    bool run(const std::string& code) { return script->run(std::string(kPrelude) + code, "page.xhtml", 1); }

    static constexpr const char* kPrelude = "var h = document.getElementById('helper'),"
                                            " p = document.getElementById('plain'),"
                                            " view = document.getElementById('view');\n";

    ComPtr<FakePlugin> plugin{new FakePlugin};
    NPObject* helper = nullptr;
    NPObject* plain = nullptr;
    std::vector<std::string> said;
    // -1 means that quit was not called, which keeps it apart from kivohost.quit(0).
    int quitWith = -1;
    std::unique_ptr<host::PageScript> script;
};

/// Script on line 2 (after the prelude): it either runs through, saying
/// what kivohost.snapshot got, or fails with `error`; the helper object
/// got `calls`.
struct NPCase
{
    const char* name;
    const char* code;
    std::vector<std::string> said;
    const char* error; ///< "" when the script runs through
    std::vector<std::string> calls;
};
KIVO_NAMED_CASE(NPCase)

class NPObjectScriptTest : public NPScriptFixture, public testing::WithParamInterface<NPCase>
{
};

// An empty `error` means that the script must run through. Both the texts and the recorded calls
// are compared in full, so a refused argument or a call after quit has to be stopped before it
// reaches the helper. No row may get through to `plain`.
TEST_P(NPObjectScriptTest, CallsReachThePluginAsTheySay)
{
    const NPCase& c = GetParam();
    bool ran = run(c.code);
    EXPECT_EQ(ran, !*c.error) << script->lastError();
    if (*c.error)
    {
        EXPECT_EQ(script->lastError(), c.error);
    }
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(callsOf(helper), c.calls);
    EXPECT_TRUE(callsOf(plain).empty());
}

// In the quit rows the script itself carries on after kivohost.quit, and the next use of a host
// object raises the error; that is why those expect a line after the quit. FetchedMethodAfterQuit
// takes the method while the page still runs and calls it later, so the check has to happen at the
// call and not at the lookup.
const NPCase kNPCases[] = {
    // The object itself is its default method
    {"DefaultMethod",
     "kivohost.snapshot(typeof h + ' ' + h(5, 'a'));",
     {"function default answer"},
     "",
     {"default 5 'a'"}},
    {"DefaultMethodThroughApply",
     "kivohost.snapshot(Reflect.apply(h, null, [1]));",
     {"default answer"},
     "",
     {"default 1"}},
    {"NoDefaultMethod",
     "kivohost.snapshot(typeof p);\np();",
     {"object"},
     "page.xhtml:3: TypeError: [object Object] not callable",
     {}},
    {"NotAConstructor", "new h();", {}, "page.xhtml:2: TypeError: a plug-in object is not a constructor", {}},
    {"DefaultMethodArgument",
     "h({});",
     {},
     "page.xhtml:2: TypeError: default method: argument 1: only undefined, null, booleans, numbers and strings go "
     "to a plug-in object",
     {}},
    // Names and values the plug-in cannot be given as they are
    {"NameWithNul",
     "kivohost.snapshot(typeof h['echo\\u0000junk'] + ' ' + ('echo\\u0000junk' in h));\n"
     "h['size\\u0000junk'] = 1;",
     {"undefined false"},
     "",
     {}},
    {"SymbolArgument",
     "h.echo(Symbol('s'));",
     {},
     "page.xhtml:2: TypeError: echo: argument 1: only undefined, null, booleans, numbers and strings go to a "
     "plug-in object",
     {}},
    {"SymbolKey", "kivohost.snapshot(typeof h[Symbol('echo')]);", {"undefined"}, "", {}},
    // Refusals say the plug-in's reason, when it gave one
    {"RefusedWithReason",
     "h.refuse('a.txt');",
     {},
     "page.xhtml:2: Error: refuse: no such file: a.txt",
     {"refuse 'a.txt'"}},
    {"RefusedWithoutReason", "h.quiet();", {}, "page.xhtml:2: Error: quiet: the plug-in refused the call", {"quiet"}},
    {"AReasonIsForItsOwnCall",
     "try { h.refuse(); } catch (e) {}\nh.quiet();",
     {},
     "page.xhtml:3: Error: quiet: the plug-in refused the call",
     {"refuse", "quiet"}},
    {"DefaultMethodRefused", "h('x');", {}, "page.xhtml:2: Error: default method: not today", {"default 'x'"}},
    {"PropertyRefused", "h.size;", {}, "page.xhtml:2: Error: size: size is private", {"get size"}},
    {"PropertyWriteRefused", "h.size = 2;", {}, "page.xhtml:2: Error: size: size is read-only", {"set size"}},
    // Once the page has ended, nothing reaches a plug-in
    {"CallAfterQuit", "kivohost.quit(0);\nh.echo('late');", {}, "page.xhtml:3: Error: echo: the page has ended", {}},
    {"FetchedMethodAfterQuit",
     "var e = h.echo;\nkivohost.quit(0);\ne('late');",
     {},
     "page.xhtml:4: Error: echo: the page has ended",
     {}},
    {"CalledAfterQuit", "kivohost.quit(0);\nh();", {}, "page.xhtml:3: Error: default method: the page has ended", {}},
    {"PeerAfterQuit", "kivohost.quit(0);\nview.Pause(true);", {}, "page.xhtml:3: Error: Pause: the page has ended", {}},
};

INSTANTIATE_TEST_SUITE_P(Bindings, NPObjectScriptTest, testing::ValuesIn(kNPCases), kivoCaseName);

TEST_F(NPScriptFixture, AGarbledReasonIsMadeFitForAMessage)
{
    EXPECT_FALSE(run("h.garbage();"));
    // Ill-formed UTF-8 becomes U+FFFD, a line break a space, and the
    // reason stops at 200 bytes.
    const std::string reason = "bad \xEF\xBF\xBD byte second line ";
    // The lone C3 byte becomes the three bytes of U+FFFD, which makes the text before the x's 25
    // bytes long. Of the 300 x's, 175 fit before the limit of 200. The prefix "garbage: " doesn't
    // count towards it.
    EXPECT_EQ(script->lastError(), "page.xhtml:2: Error: garbage: " + reason + std::string(200 - reason.size(), 'x'));
}

TEST_F(NPScriptFixture, NothingRunsAfterQuit)
{
    ComPtr<FakeField> field = plugin->nodes["a"]->field;
    // Registers one handler of each kind and then quits, so each would be ready to run at the
    // calls below. The delay of 0 makes the timer and the interval due at once.
    ASSERT_TRUE(run("var f = view.GetNode('a').GetField('value');\n"
                    "f.AddObserver(function (value) { h.echo('observer ' + value); });\n"
                    "setTimeout(function () { h.echo('timer'); }, 0);\n"
                    "setInterval(function () { h.echo('interval'); }, 0);\n"
                    "window.onload = function () { h.echo('onload'); };\n"
                    "kivohost.quit(3);\n"))
        << script->lastError();
    EXPECT_EQ(quitWith, 3);
    // -1 says that no timer is waiting, although two were set before the quit.
    EXPECT_EQ(script->msToNextTimer(), -1);
    script->runTimers();
    script->fireLoad();
    field->SetValue(u"9");
    EXPECT_TRUE(callsOf(helper).empty());
    // Handlers are dropped silently after quit. Had one been started, its h.echo would have raised
    // "the page has ended" and been counted here.
    EXPECT_EQ(script->errorCount(), 0);
}

TEST_F(NPScriptFixture, AnOnloadGetterThatQuitsRunsNothingItReturns)
{
    // Reading window.onload runs the getter, which ends the page halfway through fireLoad. Whether
    // the page has ended must therefore be looked at after the property is read; a check before it
    // alone would still run the returned function.
    ASSERT_TRUE(run("Object.defineProperty(window, 'onload', {get: function () {\n"
                    "  kivohost.quit(3);\n"
                    "  return function () { kivohost.snapshot('onload ran'); };\n"
                    "}});\n"))
        << script->lastError();
    script->fireLoad();
    EXPECT_EQ(quitWith, 3);
    EXPECT_TRUE(said.empty());
    EXPECT_EQ(script->errorCount(), 0) << script->lastError();
}

// ----- an error thrown in onload, a timer, an interval or an observer is
// placed where it was thrown

struct HandlerErrorCase
{
    const char* name;
    const char* code;  ///< after the prelude (line 1): the row's code starts on line 2
    const char* error; ///< the one error reported
};
KIVO_NAMED_CASE(HandlerErrorCase)

class PageScriptHandlerErrorTest : public NPScriptFixture, public testing::WithParamInterface<HandlerErrorCase>
{
};

// Each row registers one handler, and the test then triggers all three kinds of event, so rows
// need not say which applies. Exactly one error shows that the handler ran once and that the other
// triggers did nothing. Setting the field to "9" supplies the value in "seen 9".
TEST_P(PageScriptHandlerErrorTest, IsReportedAtItsLine)
{
    const HandlerErrorCase& c = GetParam();
    ASSERT_TRUE(run(c.code)) << script->lastError();
    script->fireLoad();
    script->runTimers();
    plugin->nodes["a"]->field->SetValue(u"9");
    EXPECT_EQ(script->lastError(), c.error);
    EXPECT_EQ(script->errorCount(), 1);
}

const HandlerErrorCase kHandlerErrors[] = {
    {"Onload", "window.onload = function () {\n  throw new Error('in onload'); };", "page.xhtml:3: Error: in onload"},
    {"Timer", "setTimeout(function () {\n  throw new Error('in a timer'); }, 0);", "page.xhtml:3: Error: in a timer"},
    {"Interval", "setInterval(function () {\n\n  throw new Error('in an interval'); }, 0);",
     "page.xhtml:4: Error: in an interval"},
    {"EngineErrorInATimer", "setTimeout(function () {\n  null.x; }, 0);",
     "page.xhtml:3: TypeError: cannot read property 'x' of null"},
    {"Observer",
     "view.GetNode('a').GetField('value').AddObserver(function (value) {\n  throw new Error('seen ' + value); });",
     "page.xhtml:3: Error: seen 9"},
    {"HostMethodInAnObserver",
     "view.GetNode('a').GetField('value').AddObserver(function () {\n  view.SelectManipulator(2); });",
     "page.xhtml:3: Error: SelectManipulator: NS_ERROR_INVALID_ARG"},
};

INSTANTIATE_TEST_SUITE_P(Handlers, PageScriptHandlerErrorTest, testing::ValuesIn(kHandlerErrors), kivoCaseName);

// ----- values the host reads from script: getters and proxies may throw

struct ReadCase
{
    const char* name;
    const char* code;  ///< run first (its failure is not looked at)
    bool load;         ///< then window.onload is fired
    const char* error; ///< the last error reported
};
KIVO_NAMED_CASE(ReadCase)

class PageScriptReadTest : public NPScriptFixture, public testing::WithParamInterface<ReadCase>
{
};

TEST_P(PageScriptReadTest, AThrowingValueIsAScriptError)
{
    const ReadCase& c = GetParam();
    script->run(c.code, "page.xhtml", 1);
    if (c.load)
        script->fireLoad();
    script->runTimers();
    EXPECT_EQ(script->lastError(), c.error);
    // The page goes on.
    EXPECT_TRUE(script->run("kivohost.snapshot('on');", "page.xhtml", 1)) << script->lastError();
    EXPECT_EQ(said, std::vector<std::string>{"on"});
}

const ReadCase kReads[] = {
    {"OnloadGetter", "Object.defineProperty(window, 'onload', {get: function () { throw 1; }});", true,
     "page.xhtml:?: onload: 1"},
    {"OnloadGetterThrowingAnError",
     "Object.defineProperty(window, 'onload', {get: function () {\n  throw new Error('no onload'); }});", true,
     "page.xhtml:2: Error: no onload"},
    {"OnloadProxy", "window.onload = new Proxy(function () {}, {apply: function () { throw 2; }});", true,
     "page.xhtml:?: onload: 2"},
    {"FileNameGetter",
     "Object.defineProperty(Error.prototype, 'fileName', {get: function () { throw 1; }});\nthrow new Error('x');",
     false, "page.xhtml:?: Error: x"},
    {"LineNumberGetter",
     "Object.defineProperty(Error.prototype, 'lineNumber', {get: function () { throw 1; }});\nthrow new Error('x');",
     false, "page.xhtml:?: Error: x"},
    {"MessageGetter",
     "Object.defineProperty(Error.prototype, 'message', {get: function () { throw 1; }});\nthrow new Error();", false,
     "page.xhtml:2: 1"},
    {"ThrownProxy", "throw new Proxy(new Error('p'), {get: function () { throw 3; }});", false, "page.xhtml:?: 3"},
    {"ThrownInATimer", "setTimeout(function () { throw {toString: function () { throw 4; }}; }, 0);", false,
     "page.xhtml:?: timer: 4"},
    {"TimerAfterFileNameGetter",
     "Object.defineProperty(Error.prototype, 'fileName', {get: function () { throw 1; }});\n"
     "setTimeout(function () {\n  null.x; }, 0);",
     false, "page.xhtml:?: timer: TypeError: cannot read property 'x' of null"},
};

INSTANTIATE_TEST_SUITE_P(Reads, PageScriptReadTest, testing::ValuesIn(kReads), kivoCaseName);

} // namespace
} // namespace test
} // namespace kivo
