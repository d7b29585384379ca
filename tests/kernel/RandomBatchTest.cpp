// A run of draws must be the runtime's own rand() sequence and leave the generator where as many
// rand() calls would: over every kind of generator state the runtime offers (initstate() with 8 to
// 256 bytes and beyond; below 32 bytes it is a congruential generator on one word) and counts that
// stop anywhere in the ring, wrap it many times and cross the batch's internal chunks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kernel/RandomBatch.h"

namespace {

// 0: the runtime's own state, seeded by srand(); otherwise initstate() over that many bytes.
constexpr size_t kStateBytes[] = {0, 8, 16, 31, 32, 63, 64, 127, 128, 255, 256, 300};
constexpr size_t kCounts[] = {0, 1, 2, 3, 6, 7, 15, 30, 31, 32, 62, 63, 64, 100, 1023, 1024, 1025, 2049, 20000};

// The generator to test, installed for the life of the object; the previous one comes back after.
class cGenerator {
public:
    cGenerator(size_t bytes, unsigned seed) : bytes(bytes), seed(seed), buffer(bytes) { reseed(); }
    ~cGenerator() {
        if (previous != nullptr) setstate(previous);
    }
    cGenerator(const cGenerator&) = delete;
    cGenerator& operator=(const cGenerator&) = delete;

    void reseed() {
        if (bytes == 0) {
            std::srand(seed);
            return;
        }
        char* before = initstate(seed, buffer.data(), bytes);
        if (previous == nullptr) previous = before;
    }

private:
    size_t bytes;
    unsigned seed;
    std::vector<char> buffer;
    char* previous = nullptr;
};

// Enough calls after a run to read every word of the largest ring twice.
std::vector<int32_t> followingDraws() {
    std::vector<int32_t> next(130);
    for (int32_t& v : next) v = std::rand();
    return next;
}

TEST(RandomBatch, DrawsWhatRandDrawsAndLeavesTheGeneratorWhereRandWould) {
    unsigned seed = 1;
    for (size_t bytes : kStateBytes) {
        cGenerator generator(bytes, seed);
        for (size_t count : kCounts) {
            const std::string where = std::to_string(bytes) + " bytes of state, " + std::to_string(count) + " draws";
            generator.reseed();
            std::vector<int32_t> expected(count);
            for (int32_t& v : expected) v = std::rand();
            const std::vector<int32_t> expectedNext = followingDraws();

            generator.reseed();
            std::vector<int32_t> values(count, -1);
            KERNEL::drawRand(values.data(), count);
            EXPECT_EQ(values, expected) << where;
            EXPECT_EQ(followingDraws(), expectedNext) << where << ": the draws after";

            generator.reseed();
            std::vector<uint8_t> bytesDrawn(count);
            KERNEL::drawRandBytes(bytesDrawn.data(), count);
            for (size_t i = 0; i < count; ++i)
                if (bytesDrawn[i] != expected[i] % 256) {
                    ADD_FAILURE() << where << ": byte " << i << " is " << int(bytesDrawn[i]) << ", rand() % 256 is "
                                  << expected[i] % 256;
                    break;
                }
            EXPECT_EQ(followingDraws(), expectedNext) << where << ": the draws after the bytes";
        }
        ++seed;
    }
}

// Runs that follow one another and mix with single calls continue one sequence.
TEST(RandomBatch, RunsAndSingleCallsInterleave) {
    const size_t pieces[] = {5, 1, 31, 0, 1030, 2, 63, 4097, 1};
    for (size_t bytes : {size_t(0), size_t(8), size_t(128), size_t(256)}) {
        cGenerator generator(bytes, 77);
        std::vector<int32_t> expected;
        for (size_t count : pieces)
            for (size_t i = 0; i <= count; ++i) expected.push_back(std::rand());
        generator.reseed();
        std::vector<int32_t> got;
        for (size_t count : pieces) {
            std::vector<int32_t> run(count);
            KERNEL::drawRand(run.data(), count);
            got.insert(got.end(), run.begin(), run.end());
            got.push_back(std::rand());
        }
        EXPECT_EQ(got, expected) << bytes << " bytes of state";
    }
}

// Runs on two threads at once (which the module never does) may interleave their draws, but must
// leave the runtime's own generator installed: afterwards srand() gives its usual sequence.
TEST(RandomBatch, RunsOnTwoThreadsLeaveTheRuntimeGeneratorInstalled) {
    std::srand(3);
    const std::vector<int32_t> expected = followingDraws();
    auto hammer = [] {
        std::vector<int32_t> values(4096);
        for (int i = 0; i < 2000; ++i) KERNEL::drawRand(values.data(), values.size());
    };
    std::thread other(hammer);
    hammer();
    other.join();
    std::srand(3);
    EXPECT_EQ(followingDraws(), expected);
}

}  // namespace
