// How page script reaches native objects: each interface is one table of
// methods (name, arguments and their types, what it answers, the call), and
// one dispatcher checks `this`, the argument count and types and raises the
// errors for every method of every table.
//
// A wrapper's native pointer never lives in the script heap: the host keeps
// a record per wrapper, keyed by the wrapper's own heap pointer, with the
// interface it was made for. Nothing script does to the object (a prototype
// chain, Object.create, Reflect, a foreign `this`) can make another object
// pass for it, and only the wrapper's own finalizer drops its reference.
#ifndef KIVO_HOST_SCRIPTBINDING_H
#define KIVO_HOST_SCRIPTBINDING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct duk_hthread;

namespace kivo
{
namespace host
{

class PageScript;
struct ScriptInterface;

/// What a call answers about itself: 0 is success, anything else is a code
/// the interface names (nsresult for XPCOM interfaces).
using ScriptStatus = uint32_t;

/// The kinds of argument a method takes.
enum class ScriptType : uint8_t
{
    Text,     ///< a string; numbers and booleans are taken as their text
    Number,   ///< a number
    Int16,    ///< a number; one outside 16 bits becomes 0 (no valid value)
    Boolean,  ///< a boolean, or a number for its truth
    Function, ///< something callable
    Object    ///< a live wrapper of ScriptArg::of
};

struct ScriptArg
{
    ScriptType type;
    const ScriptInterface* of = nullptr;
};

/// What a method answers to script.
enum class ScriptReturn : uint8_t
{
    Nothing,
    Text,    ///< ScriptCall::outText
    Number,  ///< ScriptCall::outNumber
    Boolean, ///< ScriptCall::outBoolean
    Object   ///< ScriptCall::outObject (one reference taken over), a wrapper of ScriptMethod::returnsOf, or null
};

constexpr std::size_t kMaxScriptArgs = 2;

struct ScriptMethod;

/// One call in progress: its `this`, its checked arguments and what it answers.
class ScriptCall
{
public:
    ScriptCall(duk_hthread* ctx, PageScript& script, const ScriptMethod& method, void* self)
        : _ctx(ctx), _script(script), _method(method), _self(self)
    {
    }

    /// The row being called (one call function may serve many rows).
    const ScriptMethod& method() const { return _method; }
    /// The native `this`, of the type the table's interface stands for (the
    /// dispatcher has checked it).
    template <class T> T* self() const { return static_cast<T*>(_self); }
    /// Text argument i as UTF-8 (NUL-terminated, valid during the call).
    const char* text(std::size_t i) const;
    /// Text argument i as UTF-16.
    std::u16string_view text16(std::size_t i);
    double number(std::size_t i) const;
    int16_t int16(std::size_t i) const;
    bool boolean(std::size_t i) const;
    /// Object argument i, of the type its ScriptArg::of stands for.
    template <class T> T* object(std::size_t i) const { return static_cast<T*>(objectAt(i)); }
    /// Stack index of argument i (for a function to keep).
    int index(std::size_t i) const { return static_cast<int>(i); }

    duk_hthread* context() const { return _ctx; }
    PageScript& script() const { return _script; }

    std::u16string outText;
    double outNumber = 0;
    bool outBoolean = false;
    void* outObject = nullptr;

private:
    void* objectAt(std::size_t i) const;

    duk_hthread* _ctx;
    PageScript& _script;
    const ScriptMethod& _method;
    void* _self;
    std::u16string _utf16[kMaxScriptArgs];
};

struct ScriptMethod
{
    const char* name;
    uint8_t argCount;
    ScriptArg args[kMaxScriptArgs];
    ScriptReturn returns;
    const ScriptInterface* returnsOf;
    ScriptStatus (*call)(ScriptCall& call);
    /// What the call may need beyond the row (an identifier, a slot).
    const void* data = nullptr;
};

/// One kind of native object as script sees it.
struct ScriptInterface
{
    /// The object as messages name it ("a node").
    const char* noun;
    /// Drops the reference a wrapper holds.
    void (*release)(void* object);
    /// The name of a failure code, for the error's message.
    const char* (*statusName)(ScriptStatus status);
    const ScriptMethod* methods;
    std::size_t methodCount;
};

/// The wrappers of one script heap and the interfaces bound in it.
class ScriptBindings
{
public:
    ScriptBindings() = default;
    ~ScriptBindings();
    ScriptBindings(const ScriptBindings&) = delete;
    ScriptBindings& operator=(const ScriptBindings&) = delete;

    /// The prototype of an interface's wrappers, made on first use (its
    /// heap pointer; the global stash keeps it).
    void* bind(duk_hthread* ctx, const ScriptInterface& interface);
    /// Pushes a wrapper of object (taking over one reference), or null.
    /// With a function the wrapper is that function (something callable),
    /// else a plain object.
    void push(duk_hthread* ctx, void* object, const ScriptInterface& interface,
              int (*function)(duk_hthread*) = nullptr);
    /// The native object behind the value at index, when it is a live
    /// wrapper of that interface; else null.
    void* find(duk_hthread* ctx, int index, const ScriptInterface& interface) const;
    /// The interface of the wrapper at index, or null.
    const ScriptInterface* interfaceOf(duk_hthread* ctx, int index) const;
    /// Drops the wrapper whose heap pointer this is (its finalizer).
    void release(void* heapObject);
    /// Releases every wrapper left (after the heap is gone).
    void releaseAll();
    std::size_t liveWrappers() const { return _wrappers.size(); }

    /// The method of a dispatched call (its magic number), or null.
    const ScriptMethod* method(int magic, const ScriptInterface** interface) const;

private:
    struct Wrapper
    {
        void* object;
        const ScriptInterface* interface;
    };
    struct Bound
    {
        const ScriptInterface* interface;
        void* prototype; // heap pointer, kept alive by the global stash
    };
    std::unordered_map<const void*, Wrapper> _wrappers;
    std::vector<Bound> _bound;
    void* _finalizer = nullptr; // heap pointer, kept alive by the global stash
};

/// Throws a script error (DUK_ERR_* type) located at the calling script's
/// file and line, not at the host's source.
[[noreturn]] void throwScriptError(duk_hthread* ctx, int type, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

/// Checks that a plain host function got count arguments (a TypeError
/// naming the function otherwise).
void requireArguments(duk_hthread* ctx, const char* name, int count);

} // namespace host
} // namespace kivo

#endif
