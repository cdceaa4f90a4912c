/*
 * Fills IVs with random bytes: drawIv asks the kernel first and, if that fails, has one
 * mutex-guarded generator shared by the process write all 16 bytes afresh, so a partly filled
 * buffer is never kept.
 */
#include "IvGenerator.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include <sys/random.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace kivo::cryptography::detail
{

namespace
{

std::uint64_t seed()
{
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
#endif
}

} // namespace

bool fillFromSystem(unsigned char* out, std::size_t n)
{
    std::size_t done = 0;
    while (done < n)
    {
        // The kernel may deliver fewer bytes than asked for, so each pass continues at out + done.
        const ssize_t got = getrandom(out + done, n - done, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

void fillFromGenerator(unsigned char* out, std::size_t n)
{
    // One sequence for the whole process: two threads must never draw the
    // same IV, nor tear the generator's state between them.
    static std::mutex lock;
    static std::optional<MultiplyWithCarry> generator;
    std::lock_guard<std::mutex> guard(lock);
    if (!generator)
    {
        const std::uint64_t s = seed();
        // The low half of the seed becomes z and the high half w; later calls skip this and
        // continue the same sequence.
        generator.emplace(static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(s >> 32));
    }
    generator->fill(out, n);
}

void drawIv(unsigned char* iv)
{
    if (!fillFromSystem(iv, 16))
        fillFromGenerator(iv, 16);
}

} // namespace kivo::cryptography::detail
