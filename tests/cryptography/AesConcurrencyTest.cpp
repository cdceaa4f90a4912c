// The process-wide instance used from several threads at once, as the scene
// loader and the scene graph's reader threads use it: first use, key changes
// during work, IVs and per-thread status.
#include "AesTesting.h"

#include "../../src/cryptography/IvGenerator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <thread>

using namespace kivo::cryptography;
using namespace kivo::cryptography::testing;

namespace
{

// Also the length of the per-thread result vectors, in which a worker writes just the slot of its
// own index.
constexpr int threadCount = 8;

/// Starts `count` threads that wait for each other, then run `work(index)`.
template <typename Work> void runTogether(int count, Work work)
{
    // A one-shot start gate. It begins at the thread count, each thread takes one off on arrival,
    // and none passes until it reads 0, so the calls to `work` overlap as much as possible.
    std::atomic<int> waiting{count};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back(
            [&, i]
            {
                waiting.fetch_sub(1);
                while (waiting.load() > 0)
                    std::this_thread::yield();
                work(i);
            });
    for (auto& thread : threads)
        thread.join();
}

TEST(AesConcurrencyTest, FirstUseFromManyThreadsMakesOneInstance)
{
    // Distinct elements may be written from different threads without a lock, and the joins in
    // runTogether make them visible here. The vector must not grow meanwhile.
    std::vector<Aes*> seen(threadCount, nullptr);
    runTogether(threadCount, [&](int i) { seen[static_cast<std::size_t>(i)] = Aes::getSingleton(); });
    for (Aes* aes : seen)
        EXPECT_EQ(aes, seen.front());
    EXPECT_NE(seen.front(), nullptr);
}

TEST(AesConcurrencyTest, RoundTripsInBothFormsWhileTheKeyIsSetAgain)
{
    const std::string stored = storedKey(testKeyHex);
    Aes::getSingleton()->setKey(stored.c_str());
    ScratchDirectory dir;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};

    // Sets the same key over and over, so work that overlaps a change must still round-trip; a
    // difference could come only from the change itself.
    std::thread keySetter(
        [&]
        {
            while (!done.load())
                Aes::getSingleton()->setKey(stored.c_str());
        });
    runTogether(threadCount,
                [&](int index)
                {
                    Aes& aes = *Aes::getSingleton();
                    for (int round = 0; round < 40; ++round)
                    {
                        // The lengths run 0, 997, 1994 and so on, wrapping at 5000 (round 6 gives
                        // 5982 % 5000 = 982), which covers empty input and many partial blocks.
                        const Bytes plain =
                            plaintext(static_cast<std::size_t>(round * 997 % 5000), static_cast<unsigned>(index));
                        std::istringstream in(asString(plain));
                        std::stringstream record;
                        std::ostringstream out;
                        if (!aes.encrypt(in, record) || !aes.decrypt(record, out) || asBytes(out.str()) != plain)
                            failures.fetch_add(1);

                        // One file name per thread, reused each round, so threads do not overwrite
                        // each other's files.
                        const std::string name = dir.file("t" + std::to_string(index));
                        writeFile(name, plain);
                        if (!aes.encrypt_file(name.c_str(), (name + ".enc").c_str()) ||
                            asBytes(aes.decrypt_file((name + ".enc").c_str())->str()) != plain)
                            failures.fetch_add(1);
                    }
                });
    // Set after the workers have finished, so key changes go on throughout their work. The join
    // must come before `stored` and `done` go out of scope.
    done = true;
    keySetter.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(AesConcurrencyTest, KeyChangesNeverTearAKey)
{
    // Two valid keys alternate; every record must decrypt under one of them.
    const std::string first = storedKey(testKeyHex);
    const std::string second = storedKey(otherKeyHex);
    // This one is rekeyed during the test; the two below keep one key each and serve as judges.
    Aes shared;
    shared.setKey(first.c_str());
    Aes withFirst;
    withFirst.setKey(first.c_str());
    Aes withSecond;
    withSecond.setKey(second.c_str());
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};

    std::thread keySetter(
        [&]
        {
            // Even counts set the first key and odd ones the second, so the key in force is one of
            // the two from the start.
            for (int i = 0; !done.load(); ++i)
                shared.setKey(i % 2 ? second.c_str() : first.c_str());
        });
    runTogether(threadCount,
                [&](int)
                {
                    const Bytes plain = plaintext(48);
                    for (int round = 0; round < 200; ++round)
                    {
                        const std::string record = streamRecord(shared, plain);
                        bool matched = false;
                        for (Aes* candidate : {&withFirst, &withSecond})
                        {
                            std::istringstream in(record);
                            std::ostringstream out;
                            // Success alone is not enough, the bytes must match as well. A record
                            // made with a mixture of both keys would satisfy neither judge and be
                            // counted once.
                            matched = matched || (candidate->decrypt(in, out) && asBytes(out.str()) == plain);
                        }
                        if (!matched)
                            torn.fetch_add(1);
                    }
                });
    done = true;
    keySetter.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST(AesConcurrencyTest, ThreadsNeverShareAnIv)
{
    Aes::getSingleton()->setKey(storedKey(testKeyHex).c_str());
    std::vector<std::vector<std::string>> ivs(threadCount);
    runTogether(threadCount,
                [&](int index)
                {
                    const Bytes plain = plaintext(17);
                    // The IV is the 16 bytes that follow the record's first four, hence substr(4,
                    // 16).
                    for (int round = 0; round < 300; ++round)
                        ivs[static_cast<std::size_t>(index)].push_back(
                            streamRecord(*Aes::getSingleton(), plain).substr(4, 16));
                });
    std::set<std::string> distinct;
    for (const auto& list : ivs)
        distinct.insert(list.begin(), list.end());
    // The set drops duplicates, so a single repeat among the 8 * 300 = 2400 IVs makes the count
    // fall short.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threadCount * 300));
}

TEST(AesConcurrencyTest, TheFallbackGeneratorIsSharedSafely)
{
    std::vector<std::vector<std::string>> draws(threadCount);
    runTogether(threadCount,
                [&](int index)
                {
                    for (int round = 0; round < 500; ++round)
                    {
                        std::string iv(16, '\0');
                        // Calls the generator directly, so it is exercised even where encryption
                        // would draw its IVs from elsewhere. It fills the string's own 16 bytes in
                        // place.
                        detail::fillFromGenerator(reinterpret_cast<unsigned char*>(&iv[0]), iv.size());
                        draws[static_cast<std::size_t>(index)].push_back(iv);
                    }
                });
    std::set<std::string> distinct;
    for (const auto& list : draws)
        distinct.insert(list.begin(), list.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(threadCount * 500));
}

TEST(AesConcurrencyTest, EachThreadSeesItsOwnStatus)
{
    Aes good;
    good.setKey(storedKey(testKeyHex).c_str());
    // Holds the status of the last round for each of the two threads.
    std::vector<Aes::Status> seen(2);
    ::testing::internal::CaptureStdout();
    // Capture begins before the threads start and ends after they are joined, so their output is
    // swallowed and the capture itself is not entered concurrently.
    runTogether(2,
                [&](int index)
                {
                    for (int round = 0; round < 100; ++round)
                    {
                        // Thread 0 feeds 3 bytes, too few for the 4 leading bytes and the IV,
                        // while thread 1 feeds a whole record to the same object.
                        std::istringstream in(index == 0 ? std::string("abc") : streamRecord(good, plaintext(30)));
                        std::ostringstream out;
                        good.decrypt(in, out);
                        // Has to be read on the thread that called decrypt, straight after it. A
                        // status shared between threads could show thread 0's error in thread 1's
                        // slot.
                        seen[static_cast<std::size_t>(index)] = Aes::lastStatus();
                    }
                });
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(seen[0], Aes::Status::ReadError);
    EXPECT_EQ(seen[1], Aes::Status::Ok);
}

} // namespace
