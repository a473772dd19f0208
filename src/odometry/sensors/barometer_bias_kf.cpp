/*
 * Estimates b, the barometric altitude minus the reference altitude, as a scalar Kalman state with
 * variance P. Readings go into a ring, and a reference is compared with the ring entry nearest in
 * time. A reference is used once on arrival, but until a bias exists the last one is retried with
 * every newly stored reading. correct() then subtracts b.
 */
#include "odometry/sensors/barometer_bias_kf.h"

#include "odometry/sensors/barometer_filter_settings.h"
#include "odometry/sensors/barometer_random_walk.h"
#include "util/base/error.h"
#include "util/tables/chi_squared.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace odometry {
namespace {

constexpr double RING_SPACING = 0.05; // s between stored barometer readings

class BarometerBiasKfImpl : public BarometerBiasKf {
public:
    // The ring holds a full window of readings at the storing interval plus two: a 1 s window
    // gives 20 + 2 = 22 entries. Even a zero window leaves two, so the modulo by the ring size is
    // valid.
    explicit BarometerBiasKfImpl(const BarometerFilterSettings &settings)
        : window(settings.referenceWindow), gate(settings.outlierGate),
          ring(static_cast<std::size_t>(std::floor(settings.referenceWindow / RING_SPACING)) + 2),
          P(BAROMETER_VARIANCE_SCALE * settings.biasInitialStd * settings.biasInitialStd),
          Q(BAROMETER_VARIANCE_SCALE * settings.biasProcessStd * settings.biasProcessStd) {}

    void predict(double time) override { randomWalk.predict(time, P, Q); }

    void addReference(const AltitudeSample &reference) override {
        update(reference);
        lastReference = reference;
        hasReference = true;
    }

    void addBarometer(const AltitudeSample &barometer) override {
        // Also drops readings older than the newest, so times in the ring increase from oldest to
        // newest.
        if (count > 0 && barometer.time - newest().time < RING_SPACING) return;
        ring[writeIndex] = barometer;
        writeIndex = (writeIndex + 1) % ring.size();
        // Once the ring is full the count stays put and each write replaces the oldest entry.
        if (count < ring.size()) ++count;
        // Gives a reference that came before any reading near it another chance to start the bias.
        if (!bias && hasReference) update(lastReference);
    }

    bool correct(double &altitude) const override {
        if (!bias) return false;
        altitude -= b;
        return true;
    }

    bool hasBias() const override { return bias; }

    BarometerDebugRecord debugInfo() const override {
        BarometerDebugRecord record;
        record.time = randomWalk.time();
        if (hasReference) record.referenceAltitude = lastReference.altitude;
        if (count > 0) {
            record.barometerAltitude = newest().altitude;
            // Before the first pairing b is 0, so the corrected altitude equals the raw one.
            record.correctedBarometerAltitude = static_cast<float>(newest().altitude - b);
        }
        return record;
    }

private:
    const AltitudeSample &newest() const { return ring[(writeIndex + ring.size() - 1) % ring.size()]; }

    void update(const AltitudeSample &reference) {
        // With no entries the search below would leave `nearest` null.
        if (count == 0) return;
        // Oldest to newest; the first of equally near entries wins.
        const std::size_t oldest = (writeIndex + ring.size() - count) % ring.size();
        const AltitudeSample *nearest = nullptr;
        for (std::size_t k = 0; k < count; ++k) {
            const AltitudeSample &entry = ring[(oldest + k) % ring.size()];
            if (!nearest || std::abs(entry.time - reference.time) < std::abs(nearest->time - reference.time))
                nearest = &entry;
        }
        // With a window of 1.2 s, a reference at 10.0 s and its nearest reading at 8.7 s are 1.3 s
        // apart and are not paired.
        if (std::abs(nearest->time - reference.time) > window) return;
        const float difference = nearest->altitude - reference.altitude;
        // The first pair sets b outright, so y is 0 below: it passes the gate and only shrinks P.
        if (!bias) {
            b = difference;
            bias = true;
        }
        const double R = BAROMETER_VARIANCE_SCALE * (nearest->variance + reference.variance);
        const double y = difference - b;
        // The gate factor widens the test through R and does not affect the gain. With P = 1, R =
        // 1 and gate = 3, y² may reach 4 · 3.84 ≈ 15.4. A refused reference leaves b and P as they
        // were.
        if (gate > 0 && y * y / (P + gate * R) > util::chiSquared95Quantile(1)) return;
        // With P equal to R the gain is 0.5: b moves halfway to the new difference and P halves.
        const double K = P / (P + R);
        b += K * y;
        P -= K * P;
    }

    const double window;
    const double gate;
    std::vector<AltitudeSample> ring;
    std::size_t writeIndex = 0;
    std::size_t count = 0;
    bool bias = false;
    double b = 0.0;
    double P;
    const double Q;
    BarometerRandomWalk randomWalk;
    bool hasReference = false;
    AltitudeSample lastReference;
};

} // namespace

BarometerBiasKf::~BarometerBiasKf() = default;

std::unique_ptr<BarometerBiasKf> BarometerBiasKf::build(const Parameters &parameters) {
    return std::make_unique<BarometerBiasKfImpl>(BarometerFilterSettings::fromParameters(parameters));
}

} // namespace odometry
