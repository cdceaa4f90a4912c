/*
 * Tries a decrypted model in a forked child before the parent trusts itself to read it.
 * readsInChild forks; the child caps its own memory, reads the model, checks its geometry,
 * computes the bound and exits with 0 only if all of that worked. The parent waits against a
 * deadline and turns a lost child, a time-out, a signal or a non-zero exit into a message in
 * `why`. Nothing but the exit status comes back from the child, so the caller has to read the
 * model again. The geometry check also works alone, on a tree the caller already holds.
 */
#include "IveCheck.h"

#include "../common/EncryptedRecord.h"

#include <osg/Geometry>
#include <osg/NodeVisitor>
#include <osg/PrimitiveSet>
#include <osgDB/Callbacks>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// The test is nested because a compiler without __has_feature could not parse the call even behind
// a failed `defined`. Clang reports its sanitizers this way, GCC through the __SANITIZE_ macros
// that limitMemory also looks at.
#define KIVO_CLANG_SANITIZED 1
#endif
#endif
#ifndef KIVO_CLANG_SANITIZED
#define KIVO_CLANG_SANITIZED 0
#endif

namespace kivo::display::viz3D::ive
{

namespace
{

/// How long the child may take: far longer than any sound model needs.
constexpr int childSeconds = 5;

// Keeps the first fault it meets: `sound` goes from true to false once and never back, and `why`
// belongs to that fault. One instance therefore serves one traversal.
class GeometryCheck : public osg::NodeVisitor
{
public:
    // All children, so that parts a switch or a level of detail hides at the moment are checked
    // too.
    GeometryCheck() : osg::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}

    void apply(osg::Geometry& geometry) override
    {
        // The traversal cannot be stopped from here, so later geometries are visited but skipped,
        // which keeps the first message.
        if (sound)
            check(geometry);
    }

    bool sound = true;
    std::string why;

private:
    // Counts elements, not bytes or single components. A missing array counts as 0, so without a
    // vertex array any primitive that draws something fails.
    static std::uint64_t sizeOf(const osg::Array* array) { return array != nullptr ? array->getNumElements() : 0; }

    // Returns false in every case, so a check can be written as `condition || fail(...)`.
    bool fail(const osg::Geometry& geometry, const std::string& what)
    {
        sound = false;
        why = "the model is damaged: a geometry" +
              (geometry.getName().empty() ? std::string() : " \"" + geometry.getName() + "\"") + " " + what;
        return false;
    }

    bool arrayFits(const osg::Geometry& geometry, const osg::Array* array, std::uint64_t vertices,
                   std::uint64_t primitiveSets)
    {
        if (array == nullptr)
            return true;
        const std::uint64_t size = sizeOf(array);
        // What an array must hold depends on its binding; a longer one passes. With 8 vertices, 6
        // normals bound per vertex fail and 9 pass, while an overall binding needs just one
        // element.
        switch (array->getBinding())
        {
        case osg::Array::BIND_PER_VERTEX:
            return size >= vertices || fail(geometry, "has a per-vertex array shorter than its vertices");
        case osg::Array::BIND_PER_PRIMITIVE_SET:
            return size >= primitiveSets || fail(geometry, "has a per-primitive array shorter than its primitives");
        case osg::Array::BIND_OVERALL:
            return size >= 1 || fail(geometry, "has an empty overall array");
        default:
            return true;
        }
    }

    bool primitiveFits(const osg::Geometry& geometry, const osg::PrimitiveSet& primitive, std::uint64_t vertices)
    {
        const char* outside = "draws vertices it does not have";
        switch (primitive.getType())
        {
        case osg::PrimitiveSet::DrawArraysPrimitiveType:
        {
            // The signs are tested before the casts: a first of -1 with a count of 5 would
            // otherwise wrap round to an end of 4 and pass. The sum is taken in 64 bits, so two
            // large ints cannot overflow it. With 8 vertices, first 4 and count 4 end at 8 and
            // fit; count 5 does not.
            const auto& arrays = static_cast<const osg::DrawArrays&>(primitive);
            return (arrays.getFirst() >= 0 && arrays.getCount() >= 0 &&
                    std::uint64_t(arrays.getFirst()) + std::uint64_t(arrays.getCount()) <= vertices) ||
                   fail(geometry, outside);
        }
        case osg::PrimitiveSet::DrawArrayLengthsPrimitiveType:
        {
            const auto& lengths = static_cast<const osg::DrawArrayLengths&>(primitive);
            if (lengths.getFirst() < 0)
                return fail(geometry, outside);
            // The strips lie one after another from `first`, so only the last end matters: first 2
            // with lengths 3 and 4 ends at 9 and needs 9 vertices. Refusing negative lengths keeps
            // `end` from moving back.
            std::uint64_t end = std::uint64_t(lengths.getFirst());
            for (GLsizei length : lengths)
            {
                if (length < 0)
                    return fail(geometry, outside);
                end += std::uint64_t(length);
            }
            return end <= vertices || fail(geometry, outside);
        }
        default:
        {
            // Elements and any other kind: every index it draws. Each is
            // backed by the primitive's own data, or ends at the first
            // index past the vertices.
            const unsigned int count = primitive.getNumIndices();
            // An index must be below the vertex count, whereas the end of a range above may equal
            // it: with 8 vertices, 7 is the last good index.
            for (unsigned int i = 0; i < count; ++i)
                if (primitive.index(i) >= vertices)
                    return fail(geometry, outside);
            return true;
        }
        }
    }

    void check(const osg::Geometry& geometry)
    {
        const std::uint64_t vertices = sizeOf(geometry.getVertexArray());
        const std::uint64_t primitiveSets = geometry.getNumPrimitiveSets();
        if (!arrayFits(geometry, geometry.getNormalArray(), vertices, primitiveSets) ||
            !arrayFits(geometry, geometry.getColorArray(), vertices, primitiveSets) ||
            !arrayFits(geometry, geometry.getSecondaryColorArray(), vertices, primitiveSets) ||
            !arrayFits(geometry, geometry.getFogCoordArray(), vertices, primitiveSets))
            return;
        for (const osg::ref_ptr<osg::Array>& array : geometry.getTexCoordArrayList())
            if (!arrayFits(geometry, array.get(), vertices, primitiveSets))
                return;
        for (const osg::ref_ptr<osg::Array>& array : geometry.getVertexAttribArrayList())
            if (!arrayFits(geometry, array.get(), vertices, primitiveSets))
                return;
        // An empty slot in the primitive list draws nothing and is passed over, though it still
        // counts in `primitiveSets`.
        for (unsigned int i = 0; i < geometry.getNumPrimitiveSets(); ++i)
        {
            const osg::PrimitiveSet* primitive = geometry.getPrimitiveSet(i);
            if (primitive != nullptr && !primitiveFits(geometry, *primitive, vertices))
                return;
        }
    }
};

/// The child reads no file the model names: another thread of the parent
/// may have held the registry's locks when it forked, and the real read
/// follows in the parent anyway.
class RefuseNested : public osgDB::ReadFileCallback
{
public:
    using Result = osgDB::ReaderWriter::ReadResult;
    // These overrides answer at once and do not call the base class, whose versions go on into the
    // registry.
    Result openArchive(const std::string&, osgDB::ReaderWriter::ArchiveStatus, unsigned int,
                       const osgDB::Options*) override
    {
        return Result(Result::FILE_NOT_HANDLED);
    }
    Result readObject(const std::string&, const osgDB::Options*) override { return Result(Result::FILE_NOT_HANDLED); }
    Result readImage(const std::string&, const osgDB::Options*) override { return Result(Result::FILE_NOT_HANDLED); }
    Result readHeightField(const std::string&, const osgDB::Options*) override
    {
        return Result(Result::FILE_NOT_HANDLED);
    }
    Result readNode(const std::string&, const osgDB::Options*) override { return Result(Result::FILE_NOT_HANDLED); }
    Result readShader(const std::string&, const osgDB::Options*) override { return Result(Result::FILE_NOT_HANDLED); }
    Result readScript(const std::string&, const osgDB::Options*) override { return Result(Result::FILE_NOT_HANDLED); }
};

/// Bounds the child's memory: a count damaged into a huge one would
/// otherwise make the reader fill gigabytes before the time-out comes.
/// The sanitizers reserve vast address space of their own and catch huge
/// allocations themselves.
void limitMemory(std::size_t plainSize)
{
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !KIVO_CLANG_SANITIZED
    // The first field of statm is the whole address space in pages, the same measure RLIMIT_AS
    // limits. The child inherits the parent's mappings, so the room for the model has to be added
    // on top of them.
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r"))
    {
        if (std::fscanf(statm, "%ld", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    // Without a known size no limit is set, and the parent's deadline alone bounds the child.
    if (pages <= 0)
        return;
    // A model never needs more than some multiples of its own size (the
    // "ive" writer's compressed form included); a floor leaves small ones
    // ample room.
    const std::uint64_t room = std::max<std::uint64_t>(std::uint64_t(256) << 20, std::uint64_t(plainSize) * 64);
    // The floor of 256 MiB holds up to a plaintext of 4 MiB; one of 10 MiB gets 640 MiB. An
    // allocation beyond the limit fails, and the exception `new` then throws ends in childRead's
    // catch as exit code 1.
    const rlimit limit{static_cast<rlim_t>(std::uint64_t(pages) * ::sysconf(_SC_PAGESIZE) + room),
                       static_cast<rlim_t>(std::uint64_t(pages) * ::sysconf(_SC_PAGESIZE) + room)};
    ::setrlimit(RLIMIT_AS, &limit);
#else
    (void)plainSize;
#endif
}

// Runs in the child only and leaves through _exit, so that the parent's exit handlers, static
// destructors and unflushed stdio buffers are not run a second time here.
[[noreturn]] void childRead(osgDB::ReaderWriter& reader, const std::string& plain, const osgDB::Options* options)
{
    // The parent reports; the child's notices would only repeat them.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0)
    {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
    // Set after the fork, so the parent keeps its own limits, and before the reader makes its
    // first allocation.
    limitMemory(plain.size());
    // Failure is the starting value; a missing node, unsound geometry or an exception all leave it
    // at 1.
    int code = 1;
    try
    {
        osg::ref_ptr<osgDB::Options> local = record::localOptions(options);
        // Set on a copy, as the caller's options may be shared with other reads.
        local->setReadFileCallback(new RefuseNested);
        record::ByteInput in(plain);
        // A count damaged into a huge one makes the reader go on reading
        // past the end for a long time; here the first such read ends it.
        in.exceptions(std::ios::eofbit | std::ios::failbit | std::ios::badbit);
        osgDB::ReaderWriter::ReadResult result = reader.readNode(in, local.get());
        if (osg::Node* node = result.getNode())
        {
            std::string why;
            if (geometrySound(*node, why))
            {
                // Computed here so that a crash or a hang in it hits the child too, and only after
                // the geometry check, since it goes through the vertices the primitives draw.
                node->getBound();
                code = 0;
            }
        }
    }
    catch (...)
    {
    }
    ::_exit(code);
}

/// Waits for the child until the deadline; kills and reaps it after.
/// Nothing when its status could not be had.
bool waitFor(pid_t pid, int& status, bool& timedOut)
{
    timedOut = false;
    // The steady clock, so that setting the system time neither shortens nor stretches the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(childSeconds);
    // Called by number, as the C library may have no wrapper. On a kernel without the call the
    // result is -1, and the loop falls back to looking every 5 milliseconds.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;)
    {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        // This happens, for instance, when the process ignores SIGCHLD and the kernel reaps the
        // child itself. An interrupted call goes on to the deadline test and tries again.
        if (done < 0 && errno != EINTR)
        {
            if (pidfd >= 0)
                ::close(pidfd);
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            // SIGKILL cannot be caught, so the blocking wait after it ends soon and leaves no
            // zombie.
            timedOut = true;
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
            {
            }
            break;
        }
        if (pidfd >= 0)
        {
            // The descriptor becomes readable when the child ends. The result of poll is not
            // needed: after an end, a time-out or an interruption alike, the loop asks waitpid
            // again.
            pollfd ready{pidfd, POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(left.count()));
        }
        else
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
    if (pidfd >= 0)
        ::close(pidfd);
    return true;
}

} // namespace

bool geometrySound(osg::Node& node, std::string& why)
{
    GeometryCheck check;
    node.accept(check);
    if (!check.sound)
        why = check.why;
    return check.sound;
}

bool readsInChild(osgDB::ReaderWriter& reader, const std::string& plain, const osgDB::Options* options,
                  std::string& why)
{
    // Only the calling thread exists in the child, which finds `reader` and `plain` in its copy of
    // the memory. Nothing has to be sent to it.
    const pid_t pid = ::fork();
    if (pid < 0)
    {
        why = "the model could not be checked (no child process)";
        return false;
    }
    if (pid == 0)
        childRead(reader, plain, options);
    int status = 0;
    bool timedOut = false;
    if (!waitFor(pid, status, timedOut))
    {
        why = "the model could not be checked (its child process was lost)";
        return false;
    }
    // Asked before the signal: a child killed at the deadline also shows as ended by SIGKILL and
    // would get the wrong message.
    if (timedOut)
    {
        why = "the model is damaged: reading it did not end within " + std::to_string(childSeconds) + " seconds";
        return false;
    }
    if (WIFSIGNALED(status))
    {
        why = "the model is damaged: reading it ended with signal " + std::to_string(WTERMSIG(status));
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
        why = "the model is damaged: it does not read whole or draws vertices it does not have";
        return false;
    }
    return true;
}

} // namespace kivo::display::viz3D::ive
