/*
 * Draws integers and vectors from the calling thread's shared engine. Generators used on one
 * thread therefore advance a single sequence, and constructing or seeding one restarts it for the
 * others.
 */
#include "tracker/consensus/random_number_generator.h"

#include "util/threads/thread_local_objects.h"

#include <chrono>

namespace consensus {
namespace {

// A uniform double in [0, 1) with 53 random bits from two engine outputs.
double uniformUnit(std::mt19937 &engine) {
    const std::uint64_t low = engine();
    const std::uint64_t high = engine();
    // The high word supplies the upper 32 bits and the low word's top 21 the rest, so the value
    // stays below 2^53 and converts to double exactly.
    const std::uint64_t bits = (high << 21) + (low >> 11);
    return static_cast<double>(bits) * 0x1.0p-53;
}

} // namespace

RandomNumberGenerator::RandomNumberGenerator() { seedFromClock(); }

RandomNumberGenerator::RandomNumberGenerator(std::uint32_t value) { seed(value); }

void RandomNumberGenerator::seed(std::uint32_t value) { util::threadRandomEngine().seed(value); }

void RandomNumberGenerator::seedFromClock() {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const auto ticks = std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Only the low 32 bits of the tick count survive, which are the fastest changing.
    seed(static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks)));
}

int RandomNumberGenerator::randInt(int lower, int upper) const {
    const std::uint32_t draw = util::threadRandomEngine()();
    // Both bounds are inclusive, and 64-bit arithmetic keeps the subtraction from overflowing. For
    // -2 to 3 the span is 6, so a draw of 10 gives offset 4 and result 2.
    const auto span = static_cast<std::uint32_t>(static_cast<std::int64_t>(upper) - lower + 1);
    // A span of 2^32 wraps to 0: every output is already in range.
    const std::uint32_t offset = span == 0 ? draw : draw % span;
    return static_cast<int>(static_cast<std::uint32_t>(lower) + offset);
}

Eigen::Vector4d RandomNumberGenerator::randVector4() const {
    std::mt19937 &engine = util::threadRandomEngine();
    double u[4];
    for (double &value : u) value = uniformUnit(engine);
    // Maps each draw to [-1, 1), with the last one drawn placed first; reordering would change the
    // vector a given seed produces.
    return Eigen::Vector4d(2 * u[3] - 1, 2 * u[2] - 1, 2 * u[1] - 1, 2 * u[0] - 1);
}

} // namespace consensus
