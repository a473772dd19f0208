#ifndef ORVANTA_ODOMETRY_SENSORS_VELOCITY_GENERATOR_H
#define ORVANTA_ODOMETRY_SENSORS_VELOCITY_GENERATOR_H

// Differentiates the positions of global pose inputs (local frame) into
// velocity samples, for callers that give positions but no velocities. The
// newest position is differenced with the newest older one that is at least
// one baseline and at most three baselines older. As soon as a sample
// already carries a caller's velocity the generator stops for good, so
// given and generated velocities never mix.

#include "odometry/records/synced_sample.h"
#include "slam/records/pose_sample.h"

#include <memory>
#include <optional>

namespace odometry {

struct Parameters;

class VelocityGenerator {
public:
    virtual ~VelocityGenerator();
    // Positions not later than the newest one are ignored.
    virtual void addPosition(const slam::PoseSample &pose) = 0;
    // Fills an empty `velocity` when the history allows; a filled one
    // switches the generator off.
    virtual void generate(double time, std::optional<VelocitySample> &velocity) = 0;
    virtual void setEnabled(int enabled) = 0;

    static std::unique_ptr<VelocityGenerator> build(const Parameters &parameters);
};

} // namespace odometry

#endif
