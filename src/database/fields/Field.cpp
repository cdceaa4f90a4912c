#include <kivo/database/fields/Field>
#include <kivo/database/fields/FieldClassList>
#include <kivo/database/fields/FieldContainer>
#include <kivo/database/fields/MField>
#include <kivo/database/fields/SField>
#include <kivo/database/core/Type>
#include <kivo/database/detail/FieldHot>
#include <kivo/database/detail/PullTrace>

#include "../core/SeenSet.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <istream>
#include <locale>
#include <streambuf>
#include <typeinfo>
#include <unordered_set>
#include <vector>

namespace kivo
{
namespace database
{

KIVO_REGISTER_BASE_TYPE(Field, Object)
KIVO_REGISTER_ABSTRACT_TYPE(SField, Field)
KIVO_REGISTER_ABSTRACT_TYPE(MField, Field)

namespace detail
{

__thread int tUpdateDepth __attribute__((tls_model("initial-exec"))) = 0;
std::atomic<unsigned> gRoutesMade{0};

void reportUpdateTooDeep(const char* fieldClass)
{
    kivoLog::log(ERROR) << "kivo::database::ConnectedField<class kivo::database::" << fieldClass
                        << ">::update : Fields computed from fields nest too deeply; the stored value is used." << endl;
}

bool routeMayCountContainer(FieldContainer* source, FieldContainer* target)
{
    if (!source || source == target || !source->keptAliveByRoutes())
        return false;
    if (!target)
        return true;
    // Walk the containers that target keeps alive, following counted
    // routes downwards; meeting source means the count would close a loop.
    // Chains are usually built from their heads, so a new target keeps
    // nothing alive yet and the walk ends at once: its buffers are kept in
    // place, and a route made so costs no allocation here.
    // Only a container that routes keep alive has routes that count it
    // (the count is taken for no other), so the walk passes over the
    // others: most often the target itself, a node, and then nothing is
    // walked at all.
    if (!target->keptAliveByRoutes())
        return true;
    boost::container::small_vector<boost::intrusive_ptr<FieldContainer>, 4> pending;
    SeenSet<FieldContainer*> seen;
    seen.insert(target);
    if (target->tryAddRef())
        pending.emplace_back(target, false);
    std::vector<FieldContainer*> found;
    boost::container::small_vector<boost::intrusive_ptr<Field>, 16> fields;
    while (!pending.empty())
    {
        boost::intrusive_ptr<FieldContainer> container = std::move(pending.back());
        pending.pop_back();
        fields.clear();
        {
            KIVOScopedLock guard(container.get());
            for (const FieldContainer::FieldMap* map : {&container->inputs(), &container->outputs()})
                for (const auto& entry : *map)
                    fields.push_back(entry.second);
        }
        found.clear();
        for (const auto& field : fields)
            field->connected().appendCountingContainers(found);
        for (FieldContainer* next : found)
        {
            if (next == source)
                return false;
            if (seen.insert(next) && next->keptAliveByRoutes() && next->tryAddRef())
                pending.emplace_back(next, false);
        }
    }
    return true;
}

namespace
{

/// Dirty, computed fields that the computation of field's container reads
/// through its inputs' routes.
void dirtySources(Field* field, std::vector<boost::intrusive_ptr<Field>>& sources)
{
    FieldContainer* container = field->containerNoLock();
    if (!container)
        return;
    std::vector<boost::intrusive_ptr<Field>> inputs;
    {
        KIVOScopedLock guard(container);
        for (const auto& entry : container->inputs())
            inputs.push_back(entry.second);
    }
    for (const auto& input : inputs)
    {
        Field* root = input->connected().routeRoot();
        if (root != input.get() && root->containerNoLock() && root->connected().isDirty())
            sources.emplace_back(root);
    }
}

} // namespace

void settleUpstream(Field* field)
{
    thread_local bool settling = false;
    if (settling)
        return;
    settling = true;
    try
    {
        // Depth first, children before the field that needs them; each
        // field is computed once its sources are, so no computation nests.
        struct Frame
        {
            boost::intrusive_ptr<Field> field;
            std::vector<boost::intrusive_ptr<Field>> sources;
            std::size_t next;
        };
        std::unordered_set<Field*> seen{field};
        std::vector<Frame> stack;
        stack.push_back(Frame{field, {}, 0});
        dirtySources(field, stack.back().sources);
        while (!stack.empty())
        {
            Frame& top = stack.back();
            if (top.next < top.sources.size())
            {
                boost::intrusive_ptr<Field> source = top.sources[top.next++];
                if (!seen.insert(source.get()).second)
                    continue;
                Frame frame{source, {}, 0};
                dirtySources(source.get(), frame.sources);
                stack.push_back(std::move(frame));
                continue;
            }
            boost::intrusive_ptr<Field> done = std::move(top.field);
            stack.pop_back();
            if (done.get() != field)
                done->connected().update();
        }
    }
    catch (...)
    {
        settling = false;
        throw;
    }
    settling = false;
}

// ------------------------------------------------------------------------
// The walk of dirty marks.
//
// One explicit stack per thread holds the fields being announced: each
// frame holds its field's monitor and propagating mark until every field
// routed from it has been told. An engine told of a change of its input, as
// the last listener of that input, does not mark its outputs itself: it
// leaves them in the pending list (markLater), and once its callback has
// returned the walk puts them on the stack above the input, first made on
// top, and marks them there. Each is then told exactly when a nested
// setDirty(true) would have told it, so the order of every listener is that
// of a recursive walk, and a chain of any number of engines takes no stack
// per link. A walk started while another runs on the thread (a listener
// that sets some other field) uses the stack above the first one's frames.
//
// A listener may drop the last reference to any field on the stack, so
// before any callback runs, every counted field on the stack gets a
// reference of the walk (pin). A stretch of routes that reaches no listener
// (most of them) then costs no counting at all, and neither does one whose
// listeners only mark: such a callback drops no reference (see
// Callback::setMarksOnly), so the stack stays as it was until a listener
// that may comes, which pins every frame still unpinned. The marks such a
// callback leaves to the walk take no reference either: they are frames
// like any other by the time anything else runs. Code that only rarely
// drops references inside a marking callback (an engine making its list of
// fields again) pins the walk itself first (pinWalk).

class RouteWalk
{
public:
    struct Frame
    {
        // Made in place on the stack, field by field.
        Frame(IConnectedField* route, Field* field, bool held, bool visited, bool start, bool produced = false)
            : route(route), field(field), next(0), held(held), visited(visited), start(start), produced(produced)
        {
        }
        IConnectedField* route;
        Field* field;
        std::size_t next; // the next child to visit
        bool held;        // a reference of the walk is held on field
        bool visited;     // monitor held, listeners told; else a mark to make
        bool start;       // the walk's start, which its caller keeps alive
        bool produced;    // tells of a computed value whose mark went before
    };
    struct Pending
    {
        IConnectedField* route;
        Field* field;
        bool held;
    };
    /// The lines that the walk below each child of a field with many
    /// routes touched the last time that field was announced, noted as
    /// the line of an object's start with the count of lines after it in
    /// the low bits; kTrailNotes a child place, the unused ones 0.
    struct Trail
    {
        const Field* field = nullptr;
        std::vector<std::uintptr_t> notes;
        unsigned walks = 0; // since the notes were made again
        bool noting = true; // the walk under way notes afresh
    };
    struct State
    {
        std::vector<Frame> frames;
        std::vector<Pending> pending;
        std::size_t pinned = 0;           // frames below are pinned
        Field* visiting = nullptr;        // whose listeners a walk is telling
        CallbackEvent* granted = nullptr; // the event that may leave marks
        Field* produced = nullptr;        // whose listeners hear a produced value
        bool holdMarks = true;            // marks left now take a reference
        // The look-ahead along a field's many children (see followTrail).
        std::uintptr_t* noting = nullptr; // where the next note goes; NULL: none taken
        std::uintptr_t* notesEnd = nullptr;
        std::size_t trailFrame = kNoTrail; // the frame whose children are noted
        Trail* trail = nullptr;
        Trail trails[4];
        unsigned nextTrail = 0;
    };
    static constexpr std::size_t kNoTrail = ~std::size_t(0);
    /// Children of a field from which the look-ahead starts.
    static constexpr std::size_t kTrailWidth = 64;
    static constexpr std::size_t kTrailNotes = 16;
    /// How many children ahead of the one walked its lines are asked for.
    static constexpr std::size_t kTrailAhead = 3;
    /// The notes are made again at every this many walks of the field:
    /// the lines below its children rarely move, and noting them costs
    /// about as much as asking for them.
    static constexpr unsigned kTrailNoteEvery = 8;
    static constexpr std::uintptr_t kLineMask = 63;
    /// The bytes of a field that a walk reads, from fieldHotStart: its
    /// count, callbacks, monitor and route part, not the value after them.
    static constexpr std::size_t kWalkedFieldBytes = 72;
    /// The bytes of a listener's container that its marking callback
    /// reads, as far as is known.
    static constexpr std::size_t kContainerBytes = 512;

    /// Notes bytes from at as touched below the child being walked.
    [[gnu::always_inline]] static void note(State& state, const void* at, std::size_t bytes)
    {
        if (__builtin_expect(state.noting == nullptr, 1) || state.noting == state.notesEnd)
            return;
        const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(at) & ~kLineMask;
        const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(at) + bytes - 1) & ~kLineMask;
        *state.noting++ = first | std::min<std::uintptr_t>((last - first) >> 6, kLineMask);
    }
    /// For notifyListeners: the sole callback of the field being told, and
    /// its container, which holds the state such a callback marks.
    [[gnu::always_inline]] static void noteListener(State& state, const Callback* callback,
                                                    const FieldContainer* container)
    {
        if (__builtin_expect(state.noting == nullptr, 1))
            return;
        note(state, callback, sizeof(Callback));
        if (container)
            note(state, container, kContainerBytes);
    }

    static State& state();

    static void walk(IConnectedField* start, bool notifyStart, bool produced);
    static void markLater(IConnectedField* route);
    static bool markChangesNothing(Field* field, IConnectedField* route)
    {
        note(state(), fieldHotStart(field), kWalkedFieldBytes);
        if (!field->Lockable::tryLock())
            return false;
        const bool needed = route->walkMarkNeeded();
        leaveMonitor(field);
        return !needed;
    }

    /// Whether field's listeners are being told by a walk, which then holds
    /// its monitor and will make the marks left to it; asked once.
    static bool takeVisit(State& state, Field* field)
    {
        if (state.visiting != field)
            return false;
        state.visiting = nullptr;
        return field != nullptr;
    }

    /// Takes a reference on every counted field of the stack that has none
    /// yet: code is about to run that may drop one.
    [[gnu::always_inline]] static void pin(State& state)
    {
        const std::size_t size = state.frames.size();
        for (std::size_t i = state.pinned; i < size; ++i)
        {
            Frame& frame = state.frames[i];
            if (!frame.held && !frame.start && frame.field->useCount() > 0)
            {
                intrusive_ptr_add_ref(frame.field);
                frame.held = true;
            }
        }
        state.pinned = size;
    }

private:
    static State& makeState();
    [[gnu::always_inline]] static inline void visit(State& state, std::size_t index);
    static void followTrail(State& state, std::size_t index, const Field* field, std::size_t place, std::size_t width);
    static void endTrail(State& state)
    {
        if (state.noting != state.notesEnd)
            *state.noting = 0;
        state.noting = nullptr;
        state.notesEnd = nullptr;
        state.trail = nullptr;
        state.trailFrame = kNoTrail;
    }
    /// Asks for the lines noted at notes.
    static void askAhead(const std::uintptr_t* notes)
    {
        for (const std::uintptr_t* at = notes; at != notes + kTrailNotes && *at; ++at)
        {
            const char* line = reinterpret_cast<const char*>(*at & ~kLineMask);
            std::uintptr_t more = *at & kLineMask;
            // Mostly two lines of a field or callback, or eight of a
            // container: a jump into a row, not a loop per line.
            for (; more > 8; --more, line += 64)
                askForLine(line);
            switch (more)
            {
            case 8:
                askForLine(line + 8 * 64);
                [[fallthrough]];
            case 7:
                askForLine(line + 7 * 64);
                [[fallthrough]];
            case 6:
                askForLine(line + 6 * 64);
                [[fallthrough]];
            case 5:
                askForLine(line + 5 * 64);
                [[fallthrough]];
            case 4:
                askForLine(line + 4 * 64);
                [[fallthrough]];
            case 3:
                askForLine(line + 3 * 64);
                [[fallthrough]];
            case 2:
                askForLine(line + 2 * 64);
                [[fallthrough]];
            case 1:
                askForLine(line + 64);
                [[fallthrough]];
            default:
                askForLine(line);
            }
        }
    }
    [[gnu::always_inline]] static void askForLine(const char* line)
    {
#if defined(__x86_64__) || defined(__i386__)
        // Not the builtin: a loop that does nothing but prefetch, for a
        // count read from memory, is dropped by the optimiser as one with
        // no effect.
        asm volatile("prefetcht0 %0" : : "m"(*line));
#else
        __builtin_prefetch(line);
#endif
    }
    /// Ends a frame: its propagating mark, monitor and reference.
    static void leave(const Frame& frame)
    {
        if (frame.visited)
            frame.route->walkLeave();
        if (frame.held)
            intrusive_ptr_release(frame.field);
    }
    static void popTop(State& state)
    {
        state.frames.pop_back();
        if (state.pinned > state.frames.size())
            state.pinned = state.frames.size();
    }
    static void popTo(State& state, std::size_t size)
    {
        // Mostly one frame: popped with no range to compute.
        while (state.frames.size() > size)
            state.frames.pop_back();
        if (state.pinned > size)
            state.pinned = size;
    }
    static void dropPending(State& state, std::size_t from)
    {
        for (std::size_t i = from; i < state.pending.size(); ++i)
            if (state.pending[i].held)
                intrusive_ptr_release(state.pending[i].field);
        state.pending.resize(from);
    }
};

namespace
{
// Read at every announcement: a pointer in the static TLS block, where a
// read is one instruction; the state itself goes with the thread. At
// namespace scope: the compiler drops the TLS model given to a static
// member and reaches it through __tls_get_addr, a call per read.
__thread RouteWalk::State* tWalkState __attribute__((tls_model("initial-exec"))) = nullptr;
} // namespace

inline RouteWalk::State& RouteWalk::state()
{
    State* state = tWalkState;
    return __builtin_expect(state != nullptr, 1) ? *state : makeState();
}

RouteWalk::State& RouteWalk::makeState()
{
    thread_local State owned;
    tWalkState = &owned;
    return owned;
}

inline void RouteWalk::visit(State& state, std::size_t index)
{
    const std::size_t pendingBase = state.pending.size();
    IConnectedField* const route = state.frames[index].route;
    state.visiting = state.frames[index].field;
    state.produced = state.frames[index].produced ? state.visiting : nullptr;
    try
    {
        route->walkNotify();
    }
    catch (...)
    {
        state.visiting = nullptr;
        state.produced = nullptr;
        state.granted = nullptr;
        dropPending(state, pendingBase);
        throw;
    }
    state.visiting = nullptr;
    state.produced = nullptr;
    state.granted = nullptr;
    // The marks left by the listeners come before the field's own children,
    // the first made on top.
    for (std::size_t i = state.pending.size(); i-- > pendingBase;)
    {
        const Pending& mark = state.pending[i];
        state.frames.emplace_back(mark.route, mark.field, mark.held, false, false);
        note(state, fieldHotStart(mark.field), kWalkedFieldBytes);
    }
    state.pending.resize(pendingBase);
}

void RouteWalk::walk(IConnectedField* start, bool notifyStart, bool produced)
{
    State& walkState = RouteWalk::state();
    const std::size_t base = walkState.frames.size();
    // The start's monitor, propagating mark and reference are the caller's
    // (every announcement keeps a field with routes alive).
    walkState.frames.emplace_back(start, start->walkField(), false, true, true, produced);
    try
    {
        if (notifyStart)
            visit(walkState, base);
        while (walkState.frames.size() > base)
        {
            const std::size_t top = walkState.frames.size() - 1;
            Frame& frame = walkState.frames[top];
            if (!frame.visited)
            {
                // A mark left by an engine: setDirty(true) on its output.
                enterMonitor(frame.field);
                const IConnectedField::MarkStep step = frame.route->walkEnterMark();
                if (step != IConnectedField::kNoMark)
                {
                    frame.visited = true;
                    if (step == IConnectedField::kMarkToTell)
                        visit(walkState, top);
                    continue;
                }
                leaveMonitor(frame.field);
                const bool held = frame.held;
                Field* field = frame.field;
                popTop(walkState);
                if (held)
                    intrusive_ptr_release(field);
                continue;
            }
            Field* childField = nullptr;
            bool listeners = false;
            std::size_t width = 0;
            IConnectedField* child = frame.route->walkEnterChild(frame.next, childField, listeners, width);
            if (!child)
            {
                // Entered (visited) by now; the start's monitor and mark
                // are its caller's.
                IConnectedField* const route = frame.route;
                Field* const field = frame.field;
                const bool held = frame.held;
                if (top == walkState.trailFrame)
                    endTrail(walkState);
                popTop(walkState);
                if (top != base)
                    route->walkLeave();
                if (held)
                    intrusive_ptr_release(field);
                continue;
            }
            // A routed field stores no dirty state: it is told every time.
            // Below a produced value, it was marked with its source.
            if (width >= kTrailWidth)
                followTrail(walkState, top, frame.field, frame.next - 1, width);
            walkState.frames.emplace_back(child, childField, false, true, false, frame.produced);
            note(walkState, fieldHotStart(childField), kWalkedFieldBytes);
            if (listeners)
                visit(walkState, walkState.frames.size() - 1);
        }
    }
    catch (...)
    {
        if (walkState.trailFrame != kNoTrail && walkState.trailFrame >= base)
            endTrail(walkState);
        while (walkState.frames.size() > base + 1)
        {
            const Frame done = walkState.frames.back();
            popTo(walkState, walkState.frames.size() - 1);
            leave(done);
        }
        if (walkState.frames.size() > base)
        {
            const Frame done = walkState.frames.back();
            popTo(walkState, base);
            if (done.held)
                intrusive_ptr_release(done.field);
        }
        throw;
    }
    // A very long chain leaves a large stack behind; give it back once the
    // outermost walk is done.
    if (base == 0 && walkState.frames.capacity() > 65536)
        std::vector<Frame>().swap(walkState.frames);
}

void RouteWalk::followTrail(State& state, std::size_t index, const Field* field, std::size_t place, std::size_t width)
{
    // A field's children are independent of each other, and the walk below
    // each (a chain of engines, mostly) chases pointers through objects
    // that lie apart: with thousands of children they no longer stay in the
    // cache from one announcement to the next, and each miss would be
    // waited for in turn. So the lines the walk below each child touched
    // are noted, and those of the child a few places ahead are asked for
    // while this one is walked: its misses overlap the work here. A note
    // gone stale (routes or listeners changed, an object freed) asks for a
    // line in vain, which does no harm: a prefetch never faults. The
    // children of one field at a time are noted: the outermost such field.
    // What it buys: a time cascade of 10,000 chains (bench/scenekinds.cpp,
    // BM_TimeCascade/10000) runs about a fifth slower without it; a
    // fan-out of plain fields (bench/fields.cpp, BM_FanOut) neither gains
    // nor loses beyond its spread.
    if (state.trailFrame != index)
    {
        if (state.trailFrame != kNoTrail)
            return;
        Trail* trail = nullptr;
        for (Trail& kept : state.trails)
            if (kept.field == field)
                trail = &kept;
        if (!trail)
        {
            trail = &state.trails[state.nextTrail++ % (sizeof(state.trails) / sizeof(state.trails[0]))];
            trail->field = field;
            trail->notes.assign(width * kTrailNotes, 0);
            trail->walks = 0;
        }
        trail->noting = trail->walks++ % kTrailNoteEvery == 0;
        state.trail = trail;
        state.trailFrame = index;
        if (trail->notes.size() == width * kTrailNotes)
            for (std::size_t ahead = place; ahead < place + kTrailAhead && ahead < width; ++ahead)
                askAhead(&trail->notes[ahead * kTrailNotes]);
    }
    else if (state.noting != state.notesEnd)
        *state.noting = 0;
    Trail& trail = *state.trail;
    // Children added or squeezed meanwhile: the places moved.
    if (trail.notes.size() != width * kTrailNotes)
    {
        trail.notes.assign(width * kTrailNotes, 0);
        trail.walks = 1;
        trail.noting = true;
    }
    if (place + kTrailAhead < width)
        askAhead(&trail.notes[(place + kTrailAhead) * kTrailNotes]);
    if (!trail.noting)
        return;
    state.noting = &trail.notes[place * kTrailNotes];
    state.notesEnd = state.noting + kTrailNotes;
}

inline void RouteWalk::markLater(IConnectedField* route)
{
    Field* field = route->walkField();
    // An output asked for while its engine computes it (held here) is
    // still dirty: nothing to leave. Any other is looked at when the mark
    // is made, under its monitor.
    if (field->heldByThisThread() && !route->walkMarkNeeded())
        return;
    State& walkState = state();
    // Left by a callback that only marks, the mark needs no reference (see
    // above); one left by any other may be followed by its drops.
    const bool held = walkState.holdMarks && field->useCount() > 0;
    if (held)
        intrusive_ptr_add_ref(field);
    walkState.pending.push_back(Pending{route, field, held});
}

void walkRoutes(IConnectedField* start, bool notifyStart, bool produced)
{
    RouteWalk::walk(start, notifyStart, produced);
}

void notifyProduced(Field* field, void (*notify)(Field*))
{
    RouteWalk::State& state = RouteWalk::state();
    state.produced = field;
    try
    {
        notify(field);
    }
    catch (...)
    {
        state.produced = nullptr;
        throw;
    }
    state.produced = nullptr;
}

bool takeMarkGrant(CallbackEvent* event)
{
    RouteWalk::State& state = RouteWalk::state();
    if (!event || state.granted != event)
        return false;
    state.granted = nullptr;
    state.holdMarks = !event->getCallback() || !event->getCallback()->marksOnly();
    return true;
}

void pinWalk()
{
    RouteWalk::State& state = RouteWalk::state();
    RouteWalk::pin(state);
    // Marks left so far by a callback that only marks hold nothing either.
    for (RouteWalk::Pending& mark : state.pending)
        if (!mark.held && mark.field->useCount() > 0)
        {
            intrusive_ptr_add_ref(mark.field);
            mark.held = true;
        }
}

void markLater(IConnectedField* route)
{
    RouteWalk::markLater(route);
}

bool markChangesNothing(Field* field, IConnectedField* route)
{
    return RouteWalk::markChangesNothing(field, route);
}

__thread PullTrace* tPullTrace __attribute__((tls_model("initial-exec"))) = nullptr;

bool updateThroughContainer(FieldContainer* container, IConnectedField* field)
{
    if (PullTrace* trace = tPullTrace)
        trace->note(container, field);
    return container->updateField(field);
}

void retainContainer(FieldContainer* container)
{
    intrusive_ptr_add_ref(container);
}

void releaseContainer(FieldContainer* container)
{
    intrusive_ptr_release(container);
}

} // namespace detail

namespace detail
{

const std::string& FieldName::empty()
{
    static const std::string* text = new std::string;
    return *text;
}

} // namespace detail

Field::Field(FieldType type, std::string_view name, FieldContainer* container) : FieldNaming(container)
{
    // The container's entry shares the name: the field reads its key, and
    // makes a copy of its own only when it stays out of the map. Either
    // way the name is set here, before anything reads it.
    if (!container || !container->addNamedField(type, this, name))
        _name.set(std::string(name));
}

Field::~Field() = default;

bool Field::readText(std::string_view text)
{
    // Reads straight from the caller's characters.
    struct View : std::streambuf
    {
        explicit View(std::string_view text)
        {
            char* first = const_cast<char*>(text.data());
            setg(first, first, first + text.size());
        }
    } view(text);
    std::istream stream(&view);
    stream.imbue(std::locale::classic());
    read(stream);
    return true;
}

std::string Field::getName()
{
    KIVOScopedLock guard(this);
    return _name.get();
}

void Field::setName(std::string name)
{
    KIVOScopedLock guard(this);
    _name.set(std::move(name));
}

FieldContainer* Field::getContainer()
{
    KIVOScopedLock guard(this);
    return _container;
}

void Field::touch()
{
    detail::AnnounceGuard guard(this, [] { return false; });
    notifyListeners();
}

void Field::throwNoRoute()
{
    throw std::bad_cast();
}

const Field& Field::copyValue(Field* other)
{
    IConnectedField* route = routePart();
    if (!route)
    {
        KIVO_LOG_AT(FATAL, "include/kivo/database/fields/Field")
            << "kivo::database::Field::copyValue : Cannot copy non IConnectedField fields (Implementation not done)."
            << endl;
    }
    route->copyValue(other);
    return *this;
}

void Field::notifyListeners()
{
    detail::RouteWalk::State& walk = detail::RouteWalk::state();
    const bool fromWalk = detail::RouteWalk::takeVisit(walk, this);
    if (__builtin_expect(walk.produced == this, 0))
    {
        walk.produced = nullptr;
        notifyProducedValue(fromWalk);
        return;
    }
    auto makeEvent = [this](Callback* callback) { return CallbackEvent::Delivery(callback, this); };
    if (!fromWalk)
    {
        // A write announces its change from inside the field's monitor,
        // which it need not enter once more.
        struct EnterUnlessHeld
        {
            explicit EnterUnlessHeld(Field* field) : field(field->Lockable::heldByThisThread() ? nullptr : field)
            {
                if (this->field)
                    detail::enterMonitor(this->field);
            }
            ~EnterUnlessHeld()
            {
                if (field)
                    detail::leaveMonitor(field);
            }
            Field* field;
        } guard(this);
        if (!hasCallbacks())
            return;
        // Fields of a walk under way on this thread may lose their last
        // reference to a listener too.
        detail::RouteWalk::pin(walk);
        // A listener may drop the last reference to this field; it stays
        // alive until every listener has been called.
        detail::KeepAlive keep(this);
        raise(makeEvent, [&walk](CallbackEvent*, bool) { walk.granted = nullptr; });
        return;
    }
    // The walk holds the monitor.
    if (!hasCallbacks())
        return;
    // The walk holds a reference once pinned; a lone listener that only
    // marks leaves the stack unpinned (a list is pinned without asking
    // each of its callbacks: a field with several listeners is seldom on a
    // chain of engines). The last listener may leave the marks on its
    // engine's outputs to the walk, which makes them once it returns;
    // earlier ones mark at once, so that the listeners after them find the
    // marks made.
    if (Callback* only = soleAtOnceMarkingCallback())
    {
        // The usual listener on a chain: one delivery, no list to go
        // through.
        detail::RouteWalk::noteListener(walk, only, containerNoLock());
        CallbackEvent::Delivery event(only, this);
        walk.granted = &*event;
        only->trigger(&*event);
        return;
    }
    if (!oneMarkingCallback())
        detail::RouteWalk::pin(walk);
    raise(makeEvent, [&walk](CallbackEvent* event, bool last) { walk.granted = last ? event : nullptr; });
}

void Field::notifyProducedValue(bool fromWalk)
{
    // As notifyListeners, passing over the callbacks that only mark: they
    // heard the mark that went before the value.
    detail::RouteWalk::State& walk = detail::RouteWalk::state();
    auto makeEvent = [this](Callback* callback) { return CallbackEvent::Delivery(callback, this); };
    if (!fromWalk)
    {
        detail::FieldMonitorGuard guard(this);
        if (onlyMarkingCallbacks())
            return;
        detail::RouteWalk::pin(walk);
        detail::KeepAlive keep(this);
        raise(
            makeEvent, [&walk](CallbackEvent*, bool) { walk.granted = nullptr; }, std::true_type());
        return;
    }
    if (onlyMarkingCallbacks())
        return;
    detail::RouteWalk::pin(walk);
    raise(
        makeEvent, [&walk](CallbackEvent* event, bool last) { walk.granted = last ? event : nullptr; },
        std::true_type());
}

namespace
{

template <class F> void connectAs(Field* field, Field* source, bool init)
{
    static_cast<F*>(field)->connect(static_cast<F*>(source), init);
}

struct Connector
{
    Type* (*classType)();
    void (*connect)(Field*, Field*, bool);
};

#define KIVO_CONNECTOR(Class, Base) Connector{&Class::getClassType, &connectAs<Class>},
const Connector kConnectors[] = {KIVO_FOR_EACH_FIELD_CLASS(KIVO_CONNECTOR)};
#undef KIVO_CONNECTOR

} // namespace

void Field::connectSameType(Field* source, bool init)
{
    if (!source)
    {
        KIVO_LOG_AT(CRITICAL, "src/database/fields/Field")
            << "kivo::database::Field::connectSameType : Illegal argument." << endl;
        return;
    }
    Type* mine = getType();
    if (mine != source->getType())
    {
        kivoLog::log(ERROR) << "kivo::database::Field::connectSameType : Cannot connect two fields of different types."
                            << endl;
        return;
    }
    for (const Connector& connector : kConnectors)
    {
        if (mine && connector.classType() == mine)
        {
            connector.connect(this, source, init);
            return;
        }
    }
    KIVO_LOG_AT(FATAL, "src/database/fields/Field")
        << "kivo::database::Field::connectSameType : Unimplemented field type." << endl;
}

} // namespace database
} // namespace kivo
