/*
 * Keeps a short history of positions in time order and answers a request with the displacement
 * between two of them divided by their time difference. Positions are still recorded while the
 * generator is off; only the generating stops.
 */
#include "odometry/sensors/velocity_generator.h"

#include "parameters/parameters.h"

#include <deque>

namespace odometry {
namespace {

class VelocityGeneratorImpl : public VelocityGenerator {
public:
    explicit VelocityGeneratorImpl(const Parameters &parameters)
        : baseline(parameters.core.velocityGeneratorSpan),
          span(3.0 * parameters.core.velocityGeneratorSpan + parameters.core.auxiliarySampleWindow) {}

    void addPosition(const slam::PoseSample &pose) override {
        // Strictly rising times keep `dt` in generate() above zero and let trim() work from the
        // front alone.
        if (!positions.empty() && !(pose.time > positions.back().time)) return;
        positions.push_back(Position{pose.time, pose.position});
        trim(pose.time);
    }

    void generate(double time, std::optional<VelocitySample> &velocity) override {
        if (velocity) enabled = 0;
        if (enabled == 0) return;
        trim(time);
        if (positions.size() < 2) return;
        const Position &newest = positions.back();
        // Ages grow along this walk, so the first one to reach the baseline is the closest fit.
        // With a baseline of 0.1 and ages 0.04, 0.12 and 0.2, the second is used.
        for (auto older = positions.rbegin() + 1; older != positions.rend(); ++older) {
            const double dt = newest.time - older->time;
            if (dt > 3.0 * baseline) return;
            if (dt < baseline) continue;
            VelocitySample generated;
            // Stamped with the newest position's time, not the requested `time`.
            generated.time = newest.time;
            generated.velocity = (newest.position - older->position) / dt;
            generated.covariance = Eigen::Matrix3d::Identity();
            generated.flag = true;
            velocity = generated;
            return;
        }
    }

    // A nonzero value also restarts a generator that a given velocity had switched off.
    void setEnabled(int e) override { enabled = e; }

private:
    struct Position {
        double time;
        Eigen::Vector3d position;
    };

    void trim(double time) {
        while (!positions.empty() && time - positions.front().time > span) positions.pop_front();
    }

    const double baseline;
    const double span;
    int enabled = 1;
    std::deque<Position> positions;
};

} // namespace

VelocityGenerator::~VelocityGenerator() = default;

std::unique_ptr<VelocityGenerator> VelocityGenerator::build(const Parameters &parameters) {
    return std::make_unique<VelocityGeneratorImpl>(parameters);
}

} // namespace odometry
