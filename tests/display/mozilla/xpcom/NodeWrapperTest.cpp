/*
 * Checks the wrappers that the factories hand to script for nodes, engines and fields. One suite
 * runs the same identity and lifetime tests over all three factories by way of function rows: one
 * wrapper per object while anyone holds it, a new one after the last release, and weak references
 * that end with it. A second suite is a table of calls with the status each must answer and the
 * child count of group "G" afterwards. The remaining tests cover lookups, the encoding of names
 * and the creation message.
 */
#include "XpcomTestSupport.h"

#include "LogCapture.h"
#include "NamedCase.h"

#include <functional>

namespace
{

using namespace kivo::test;

// ------------------------------------------------------------- identity

struct FactoryCase
{
    const char* name;
    /// Asks the factory for the fixture's object of its kind.
    std::function<nsresult(BridgeTest&, nsISupports**)> ask;
    // Passes a null object together with the caller's out pointer, which the call has to leave
    // alone.
    std::function<nsresult(nsISupports**)> askNull;
    // Counts constructions over the whole run, so a test compares it with a value taken at its
    // start.
    std::function<unsigned long()> created;
};
KIVO_NAMED_CASE(FactoryCase)

class FactoryIdentityTest : public BridgeTest, public testing::WithParamInterface<FactoryCase>
{
public:
    // The fixture's members are protected; rows reach them through these.
    Node* nodeOf() { return node.get(); }
    Engine* engineOf() { return engine.get(); }
};

// Turns a factory's typed result into the common base by a real pointer conversion and passes the
// status through. On failure or a null result *out keeps its value; otherwise the reference the
// factory added now belongs to the caller of ask, who has to release it.
template <class Iface> nsresult asSupports(nsresult rv, Iface* got, nsISupports** out)
{
    if (rv == NS_OK && got)
        *out = got;
    return rv;
}

// The downcasts hold only because the rows are run with *this of a FactoryIdentityTest, whose
// public accessors reach the protected objects.
const FactoryCase kFactories[] = {
    {"Node",
     [](BridgeTest& t, nsISupports** out)
     {
         nsIKIVONode* got = nullptr;
         auto rv = nsKIVONode::Factory::getSingleton()->getNode(static_cast<FactoryIdentityTest&>(t).nodeOf(), &got);
         return asSupports(rv, got, out);
     },
     [](nsISupports** out)
     { return nsKIVONode::Factory::getSingleton()->getNode(nullptr, reinterpret_cast<nsIKIVONode**>(out)); },
     [] { return nsKIVONode::createdCount(); }},
    {"Engine",
     [](BridgeTest& t, nsISupports** out)
     {
         nsIKIVOEngine* got = nullptr;
         auto rv =
             nsKIVOEngine::Factory::getSingleton()->getEngine(static_cast<FactoryIdentityTest&>(t).engineOf(), &got);
         return asSupports(rv, got, out);
     },
     [](nsISupports** out)
     { return nsKIVOEngine::Factory::getSingleton()->getEngine(nullptr, reinterpret_cast<nsIKIVOEngine**>(out)); },
     [] { return nsKIVOEngine::createdCount(); }},
    {"Field",
     [](BridgeTest& t, nsISupports** out)
     {
         nsIKIVOField* got = nullptr;
         Field* f = static_cast<FactoryIdentityTest&>(t).nodeOf()->getField(INPUT_OUTPUT, "SFVec3").get();
         auto rv = FieldFactory::getSingleton()->getField(f, &got);
         return asSupports(rv, got, out);
     },
     [](nsISupports** out)
     { return FieldFactory::getSingleton()->getField(nullptr, reinterpret_cast<nsIKIVOField**>(out)); },
     [] { return nsKIVOField::createdCount(); }},
};

TEST_P(FactoryIdentityTest, SameWrapperWhileHeldNewOneAfterTheLastRelease)
{
    const FactoryCase& c = GetParam();
    unsigned long before = c.created();
    nsISupports* first = nullptr;
    nsISupports* second = nullptr;
    ASSERT_EQ(c.ask(*this, &first), NS_OK);
    ASSERT_EQ(c.ask(*this, &second), NS_OK);
    EXPECT_EQ(first, second);
    EXPECT_EQ(c.created(), before + 1);
    EXPECT_EQ(first->AddRef(), 3u); // two handed out, one taken here
    // Two releases leave 1 of the 3, and the one through second ends the wrapper, so neither
    // pointer may be used after that.
    first->Release();
    first->Release();
    EXPECT_EQ(second->Release(), 0u);
    // The address may come back from malloc, so the count tells a new one.
    nsISupports* third = nullptr;
    ASSERT_EQ(c.ask(*this, &third), NS_OK);
    EXPECT_EQ(c.created(), before + 2);
    EXPECT_EQ(third->Release(), 0u);
}

TEST_P(FactoryIdentityTest, NullObjectLeavesTheOutPointerAndTheFactoryServesOthers)
{
    const FactoryCase& c = GetParam();
    nsISupports* sentinel = reinterpret_cast<nsISupports*>(this);
    nsISupports* out = sentinel;
    EXPECT_EQ(c.askNull(&out), NS_OK);
    EXPECT_EQ(out, sentinel);
    nsresult rv = NS_ERROR_FAILURE;
    nsISupports* got = nullptr;
    // Another thread asks here because a recursive lock left held by the null call would still let
    // this thread in, but would block that one, and join() would hang.
    std::thread other([&] { rv = c.ask(*this, &got); });
    other.join();
    EXPECT_EQ(rv, NS_OK);
    ASSERT_TRUE(got);
    got->Release();
}

TEST_P(FactoryIdentityTest, WeakReferenceFromTheWeakBaseDiesWithTheWrapper)
{
    nsISupports* wrapper = nullptr;
    ASSERT_EQ(GetParam().ask(*this, &wrapper), NS_OK);
    void* base = nullptr;
    // QueryInterface adds a reference, given back through source below. The void pointer has to be
    // cast to the very interface that was asked for, since the bases sit at different addresses.
    ASSERT_EQ(wrapper->QueryInterface(nsISupportsWeakReference::kIID, &base), NS_OK);
    // Multiple inheritance: the weak base is not the primary interface.
    EXPECT_NE(base, static_cast<void*>(wrapper));
    auto* source = static_cast<nsISupportsWeakReference*>(base);
    ComPtr<nsIWeakReference> weak;
    ASSERT_EQ(source->GetWeakReference(weak.put()), NS_OK);
    source->Release();
    {
        // Holds a strong reference, so it has to go out of scope before the Release that is
        // expected to reach 0.
        ComPtr<nsISupports> revived = queryReferent<nsISupports>(weak.get());
        EXPECT_EQ(revived.get(), wrapper);
    }
    EXPECT_EQ(wrapper->Release(), 0u);
    EXPECT_FALSE(queryReferent<nsISupports>(weak.get()));
}

INSTANTIATE_TEST_SUITE_P(Table, FactoryIdentityTest, testing::ValuesIn(kFactories), kivoCaseName);

// ------------------------------------------------------------- statuses

/// An nsIKIVONode that this library did not make.
class ForeignNode final : public nsIKIVONode
{
public:
    nsresult QueryInterface(const nsID& iid, void** result) override
    {
        if (!result)
            return NS_ERROR_NULL_POINTER;
        *result = nullptr;
        if (!iid.Equals(nsIKIVONode::kIID) && !iid.Equals(nsISupports::kIID))
            return NS_ERROR_NO_INTERFACE;
        *result = this;
        return NS_OK;
    }
    // The object is a plain member of the fixture, so the count is constant and no Release deletes
    // it.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    nsresult GetName(std::u16string*) override { return NS_OK; }
    nsresult SetName(std::u16string_view) override { return NS_OK; }
    nsresult AddChild(nsIKIVONode*) override { return NS_OK; }
    nsresult RemoveChild(nsIKIVONode*) override { return NS_OK; }
    nsresult GetChild(std::u16string_view, nsIKIVONode**) override { return NS_OK; }
    nsresult GetField(std::u16string_view, nsIKIVOField**) override { return NS_OK; }
    nsresult ToString(std::u16string*) override { return NS_OK; }
};

// Needed ahead of its definition: StatusCase names StatusTest in its function type, and StatusTest
// has StatusCase as its parameter.
class StatusTest;

struct StatusCase
{
    const char* name;
    std::function<nsresult(StatusTest&)> call;
    nsresult expected;
    std::size_t childrenAfter; // of "G", which starts with one
};
KIVO_NAMED_CASE(StatusCase)

class StatusTest : public BridgeTest, public testing::WithParamInterface<StatusCase>
{
public:
    ComPtr<nsIKIVONode> g() { return wrap(group.get()); }
    ComPtr<nsIKIVONode> c() { return wrap(child.get()); }
    ComPtr<nsIKIVONode> n() { return wrap(node.get()); }
    ComPtr<nsIKIVOEngine> e()
    {
        ComPtr<nsIKIVOEngine> result;
        nsKIVOEngine::Factory::getSingleton()->getEngine(engine.get(), result.put());
        return result;
    }
    /// An out pointer that must be left as it was.
    template <class T> T** untouched()
    {
        // The slot holds its own address, a value no call would hand out, so a write of anything
        // else shows up in sentinelIntact().
        sentinelSlot = reinterpret_cast<void*>(&sentinelSlot);
        return reinterpret_cast<T**>(&sentinelSlot);
    }
    bool sentinelIntact() const { return sentinelSlot == reinterpret_cast<const void*>(&sentinelSlot); }

    // Stays null in rows that don't call untouched(), which tells the test there is no out pointer
    // to look at.
    void* sentinelSlot = nullptr;
    ForeignNode foreign;
};

// A row's name matters: one with Query in it must end with a null slot, while another that uses
// untouched() must leave the slot alone. The codes tell the refusals apart: a node that is no
// group answers NS_ERROR_NO_INTERFACE, a missing child NS_ERROR_NULL_POINTER, a foreign wrapper
// NS_ERROR_INVALID_ARG, and a group that can't do what is asked NS_ERROR_FAILURE. Only the two
// rows with NS_OK move the child count, from 1 to 2 and from 1 to 0.
const StatusCase kStatuses[] = {
    {"GetFieldUnknown", [](StatusTest& t) { return t.n()->GetField(u"nope", t.untouched<nsIKIVOField>()); },
     NS_ERROR_NOT_AVAILABLE, 1},
    {"EngineGetFieldUnknown", [](StatusTest& t) { return t.e()->GetField(u"nope", t.untouched<nsIKIVOField>()); },
     NS_ERROR_NOT_AVAILABLE, 1},
    {"GetChildOfNonGroup", [](StatusTest& t) { return t.c()->GetChild(u"x", t.untouched<nsIKIVONode>()); },
     NS_ERROR_NO_INTERFACE, 1},
    {"GetChildMissing", [](StatusTest& t) { return t.g()->GetChild(u"x", t.untouched<nsIKIVONode>()); },
     NS_ERROR_NULL_POINTER, 1},
    {"AddChildToNonContainer", [](StatusTest& t) { return t.c()->AddChild(t.n().get()); }, NS_ERROR_NO_INTERFACE, 1},
    {"RemoveChildFromNonContainer", [](StatusTest& t) { return t.c()->RemoveChild(t.n().get()); },
     NS_ERROR_NO_INTERFACE, 1},
    {"AddNullChild", [](StatusTest& t) { return t.g()->AddChild(nullptr); }, NS_ERROR_NULL_POINTER, 1},
    {"RemoveNullChild", [](StatusTest& t) { return t.g()->RemoveChild(nullptr); }, NS_ERROR_NULL_POINTER, 1},
    {"AddForeignChild", [](StatusTest& t) { return t.g()->AddChild(&t.foreign); }, NS_ERROR_INVALID_ARG, 1},
    {"RemoveForeignChild", [](StatusTest& t) { return t.g()->RemoveChild(&t.foreign); }, NS_ERROR_INVALID_ARG, 1},
    {"AddGroupBelowItself", [](StatusTest& t) { return t.g()->AddChild(t.g().get()); }, NS_ERROR_FAILURE, 1},
    {"RemoveChildNotThere", [](StatusTest& t) { return t.g()->RemoveChild(t.n().get()); }, NS_ERROR_FAILURE, 1},
    {"AddChild", [](StatusTest& t) { return t.g()->AddChild(t.n().get()); }, NS_OK, 2},
    {"RemoveChild", [](StatusTest& t) { return t.g()->RemoveChild(t.c().get()); }, NS_OK, 0},
    {"NodeQueryOtherInterface",
     [](StatusTest& t)
     { return t.n()->QueryInterface(nsIKIVOEngine::kIID, reinterpret_cast<void**>(t.untouched<void>())); },
     NS_ERROR_NO_INTERFACE, 1},
    {"NodeQueryNullOut", [](StatusTest& t) { return t.n()->QueryInterface(nsIKIVONode::kIID, nullptr); },
     NS_ERROR_NULL_POINTER, 1},
    {"NodeGetNameNullOut", [](StatusTest& t) { return t.n()->GetName(nullptr); }, NS_ERROR_NULL_POINTER, 1},
    {"NodeToStringNullOut", [](StatusTest& t) { return t.n()->ToString(nullptr); }, NS_ERROR_NULL_POINTER, 1},
    {"NodeGetFieldNullOut", [](StatusTest& t) { return t.n()->GetField(u"SFVec3", nullptr); }, NS_ERROR_NULL_POINTER,
     1},
    {"GroupGetChildNullOut", [](StatusTest& t) { return t.g()->GetChild(u"C", nullptr); }, NS_ERROR_NULL_POINTER, 1},
    {"EngineGetNameNullOut", [](StatusTest& t) { return t.e()->GetName(nullptr); }, NS_ERROR_NULL_POINTER, 1},
    {"EngineQueryNodeInterface",
     [](StatusTest& t)
     { return t.e()->QueryInterface(nsIKIVONode::kIID, reinterpret_cast<void**>(t.untouched<void>())); },
     NS_ERROR_NO_INTERFACE, 1},
    {"FieldGetValueNullOut",
     [](StatusTest& t)
     {
         ComPtr<nsIKIVOField> f;
         t.n()->GetField(u"SFVec3", f.put());
         return f->GetValue(nullptr);
     },
     NS_ERROR_NULL_POINTER, 1},
    {"FieldQueryNodeInterface",
     [](StatusTest& t)
     {
         ComPtr<nsIKIVOField> f;
         t.n()->GetField(u"SFVec3", f.put());
         return f->QueryInterface(nsIKIVONode::kIID, reinterpret_cast<void**>(t.untouched<void>()));
     },
     NS_ERROR_NO_INTERFACE, 1},
};

TEST_P(StatusTest, AnswersItsCodeAndChangesNothingElse)
{
    const StatusCase& c = GetParam();
    nsresult rv = c.call(*this);
    EXPECT_EQ(rv, c.expected) << nsresultName(rv);
    EXPECT_EQ(group->getChildren().size(), c.childrenAfter);
    // NodeQueryNullOut passes this branch too, because its slot was null from the start.
    if (std::string(c.name).find("Query") != std::string::npos)
    {
        EXPECT_EQ(sentinelSlot, nullptr); // a refused query nulls its out pointer
    }
    else if (sentinelSlot)
    {
        EXPECT_TRUE(sentinelIntact()); // other refusals leave it as it was
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StatusTest, testing::ValuesIn(kStatuses), kivoCaseName);

TEST_F(BridgeTest, GetChildAndGetFieldHandOutTheWrappersOfWhatTheyFind)
{
    ComPtr<nsIKIVONode> c;
    ASSERT_EQ(wrap(group.get())->GetChild(u"C", c.put()), NS_OK);
    EXPECT_EQ(static_cast<nsKIVONode*>(c.get())->getNode(), child.get());
    // Equal because c still holds the wrapper, so wrap() is given the same one.
    EXPECT_EQ(c, wrap(child.get()));
    ComPtr<nsIKIVOField> f;
    ComPtr<nsIKIVOEngine> e;
    nsKIVOEngine::Factory::getSingleton()->getEngine(engine.get(), e.put());
    ASSERT_EQ(e->GetField(u"in", f.put()), NS_OK);
    EXPECT_EQ(static_cast<nsKIVOField*>(f.get())->getField(), engine->getField(INPUT_OUTPUT, "in").get());
}

// ------------------------------------------------------------- text

TEST_F(BridgeTest, NameDecodesWhileToStringWidensBytes)
{
    // These two bytes are U+00C4 in UTF-8: GetName decodes them to one unit, while ToString makes
    // a unit of each byte, 0xC3 and 0x84.
    node->setName("\xC3\x84");
    auto n = wrap(node.get());
    std::u16string name, text;
    ASSERT_EQ(n->GetName(&name), NS_OK);
    ASSERT_EQ(n->ToString(&text), NS_OK);
    EXPECT_EQ(name, u"\u00C4");
    EXPECT_EQ(text, (std::u16string{char16_t(0xC3), char16_t(0x84)}));
}

TEST_F(BridgeTest, SetNameStoresUtf8AndReplacesLoneSurrogates)
{
    auto n = wrap(node.get());
    ASSERT_EQ(n->SetName(u"\U0001F600"), NS_OK);
    EXPECT_EQ(node->getName(), "\xF0\x9F\x98\x80");
    // 0xD800 is a high surrogate with no low one after it, so U+FFFD is stored in its place, which
    // is EF BF BD in UTF-8.
    ASSERT_EQ(n->SetName(std::u16string{u'a', char16_t(0xD800), u'b'}), NS_OK);
    // The literal is split because b is a hex digit: written in one piece, \xBDb would be read as
    // a single escape.
    EXPECT_EQ(node->getName(), "a\xEF\xBF\xBD"
                               "b");
    ComPtr<nsIKIVOEngine> e;
    nsKIVOEngine::Factory::getSingleton()->getEngine(engine.get(), e.put());
    ASSERT_EQ(e->SetName(u"\u00E9ngine"), NS_OK);
    EXPECT_EQ(engine->getName(), "\xC3\xA9ngine");
}

TEST_F(BridgeTest, NewWrapperLogsItsCreationAtDebug)
{
    // With no level given the capture takes in DEBUG as well. It has to be open before the wrapper
    // is made, since the constructor does the logging.
    kivo::test::LogCapture log;
    ComPtr<nsIKIVOEngine> e;
    nsKIVOEngine::Factory::getSingleton()->getEngine(engine.get(), e.put());
    auto messages = log.messages();
    ASSERT_EQ(messages.size(), 1u);
    // rfind with position 0 tests for a prefix. The line number and the address can vary, so the
    // message is matched in three pieces around them; the last is the six characters of " for E".
    EXPECT_EQ(messages[0].rfind("DEBUG: File src/display/mozilla/xpcom/nsKIVOEngine.cpp (line ", 0), 0u);
    EXPECT_NE(messages[0].find(") nsKIVOEngine::nsKIVOEngine : CREATING 0x"), std::string::npos);
    EXPECT_EQ(messages[0].substr(messages[0].size() - 6), " for E");
}

} // namespace
