#ifndef ORVANTA_TRACKER_CONSENSUS_RANDOM_NUMBER_GENERATOR_H
#define ORVANTA_TRACKER_CONSENSUS_RANDOM_NUMBER_GENERATOR_H

// Random numbers for the sample-consensus estimators. A handle holds no state:
// every draw comes from the calling thread's own MT19937 engine, so draws are
// reproducible per thread and need no lock. The mappings from engine output
// to integers and doubles are written out here (not taken from <random>'s
// distributions, whose results differ between standard libraries).

#include <Eigen/Core>

#include <cstdint>

namespace consensus {

class RandomNumberGenerator {
public:
    // Reseeds the calling thread's engine from the system clock.
    RandomNumberGenerator();
    // Reseeds the calling thread's engine with `seed`.
    explicit RandomNumberGenerator(std::uint32_t seed);

    // Standard MT19937 seeding of the calling thread's engine.
    static void seed(std::uint32_t value);
    // seed() with the low 32 bits of the clock in 100 ns ticks since the epoch.
    static void seedFromClock();

    // lower + (next output mod (upper - lower + 1)), on unsigned 32-bit values.
    int randInt(int lower, int upper) const;
    // Four doubles in [-1, 1); element 3 comes from the first draw.
    Eigen::Vector4d randVector4() const;
};

} // namespace consensus

#endif
