/*
 * Pins the random number generator to the exact output of std::mt19937, so that seeded runs stay
 * reproducible. A reference engine with the same seed is advanced in step with the generator, and
 * each expected value is rebuilt from its raw outputs. The thread tests draw from the per-thread
 * engine directly to show that seeding one thread leaves the others alone.
 */
#include "tracker/consensus/random_number_generator.h"
#include "util/threads/thread_local_objects.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace {

using consensus::RandomNumberGenerator;

TEST(RandomNumberGenerator, IntegersAreTheEngineOutputModuloTheSpan) {
    const RandomNumberGenerator rng(12345);
    std::mt19937 reference(12345);
    for (int i = 0; i < 100; ++i) {
        const std::uint32_t g = reference();
        // The span is 10 - (-3) + 1 = 14, so an output of 15 gives 15 % 14 = 1 and the result -2.
        ASSERT_EQ(rng.randInt(-3, 10), -3 + static_cast<int>(g % 14u));
    }
    EXPECT_EQ(rng.randInt(5, 5), 5);
    reference(); // that draw used one output too
    // The full 32-bit span wraps to zero and must not divide by it.
    const std::uint32_t g = reference();
    EXPECT_EQ(rng.randInt(std::numeric_limits<int>::min(), std::numeric_limits<int>::max()),
              static_cast<int>(g + 0x80000000u));
}

TEST(RandomNumberGenerator, Vector4TakesTwoOutputsPerElementInReverseOrder) {
    const RandomNumberGenerator rng(77);
    std::mt19937 reference(77);
    double u[4];
    for (double &value : u) {
        const std::uint64_t a = reference();
        const std::uint64_t b = reference();
        // Joins the 32 bits of b with the top 21 bits of a into a 53-bit integer and divides by
        // 2^53, giving a value in [0, 1). Both are 64-bit, so the product cannot overflow.
        value = static_cast<double>(b * (1u << 21) + (a >> 11)) / 9007199254740992.0;
    }
    const Eigen::Vector4d v = rng.randVector4();
    // The first pair drawn lands in the last element. 2u - 1 maps [0, 1) to [-1, 1), so 0.75
    // becomes 0.5.
    EXPECT_EQ(v(0), 2 * u[3] - 1);
    EXPECT_EQ(v(3), 2 * u[0] - 1);
    EXPECT_EQ(v(1), 2 * u[2] - 1);
    for (int i = 0; i < 1000; ++i) {
        const Eigen::Vector4d w = rng.randVector4();
        ASSERT_TRUE((w.array() >= -1).all() && (w.array() < 1).all());
    }
}

std::vector<std::uint32_t> drawOnNewThread(bool reseed) {
    std::vector<std::uint32_t> draws;
    std::thread([&] {
        if (reseed) RandomNumberGenerator::seed(1);
        // The join below ends the thread before draws is read, so the capture by reference needs
        // no lock.
        for (int i = 0; i < 5; ++i) draws.push_back(util::threadRandomEngine()());
    }).join();
    return draws;
}

TEST(RandomNumberGenerator, EveryThreadHasItsOwnDefaultSeededEngine) {
    std::mt19937 fresh; // 5489
    std::vector<std::uint32_t> expected;
    for (int i = 0; i < 5; ++i) expected.push_back(fresh());
    // Reseeding here reaches neither this test's later threads ...
    RandomNumberGenerator::seed(999);
    EXPECT_EQ(drawOnNewThread(false), expected);
    // ... nor a thread that reseeds its own.
    EXPECT_NE(drawOnNewThread(true), expected);
    EXPECT_EQ(drawOnNewThread(false), expected);
}

TEST(RandomNumberGenerator, ConstructingAHandleRestartsTheSequence) {
    const RandomNumberGenerator first(4649);
    const int a = first.randInt(0, 1000000);
    const RandomNumberGenerator second(4649);
    // The draw made through the first handle must not shift this one.
    EXPECT_EQ(second.randInt(0, 1000000), a);
}

} // namespace
